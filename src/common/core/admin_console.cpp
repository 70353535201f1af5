/*
 * Serves the console one connection at a time. serve_forever accepts each connection as
 * non-blocking and calls serve inline, which gives it a Closer, a Connection with one deadline
 * counted from accept, and a Request that reads the request line and headers and then answers. A
 * valid GET gets the page callback's body, and anything else gets an error page shaped like
 * http.server's send_error. A timeout is logged through the log callback, other std::exceptions go
 * to failed, and StopServing, not being one, passes out of serve_forever.
 */
#include "common/core/admin_console.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace velkor {

namespace {

using Clock = std::chrono::steady_clock;

// Limits of http.server / http.client: longest line, most header lines.
constexpr size_t kMaxLine = 65536;
constexpr int kMaxHeaders = 100;
constexpr const char* kServer = "VelkorConsole/1.0";

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Not a std::exception: only the request handler below catches it.
struct TimedOut {};

// Buffered reads and whole writes on a non-blocking socket, with one deadline
// for the connection. Waits only when the socket is not ready, so a prompt
// client never times out.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Python's readline(limit): through the first '\n', at most limit bytes;
  // shorter only at the end of the stream.
  std::string readline(size_t limit) {
    std::string line;
    while (line.size() < limit) {
      // Receives only when every buffered byte has been used. At end of stream the line comes back
      // short or empty, and an empty result is how handle() sees a client that sent nothing.
      if (pos_ == len_ && !fill()) break;
      size_t take = std::min(len_ - pos_, limit - line.size());
      const char* start = buf_ + pos_;
      const void* nl = memchr(start, '\n', take);
      // Stops just after the newline and leaves the rest in buf_ for the next call: with "GET /
      // HTTP/1.0\r\nHost: x\r\n" buffered, the first call returns 16 bytes and sets pos_ to 16,
      // and the next returns "Host: x\r\n" without another recv.
      if (nl) take = static_cast<const char*>(nl) - start + 1;
      line.append(start, take);
      pos_ += take;
      if (nl) break;
    }
    return line;
  }

  void write(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A client that stops reading fills the socket buffer; waiting here is bounded by the same
        // deadline, so it ends in TimedOut.
        wait(POLLOUT);
      } else if (errno != EINTR) {
        throw_errno("send");
      }
    }
  }

 private:
  bool fill() {
    for (;;) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n >= 0) {
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        // recv returning 0 is an orderly close: the buffer is left empty and false reports end of
        // stream.
        return n > 0;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLIN);
      } else if (errno != EINTR) {
        throw_errno("recv");
      }
    }
  }

  void wait(short events) {
    for (;;) {
      // Rounded up so that a fraction of a millisecond left becomes a 1 ms wait instead of 0 and
      // an early throw.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) throw TimedOut{};
      pollfd p{fd_, events, 0};
      // Capped at a minute so the count fits poll's int argument; after a poll timeout the loop
      // recomputes what is left and throws once nothing is.
      int n = ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, 60000)));
      if (n > 0) return;  // ready, or an error the next call reports
      if (n < 0 && errno != EINTR) throw_errno("poll");
    }
  }

  int fd_;
  Clock::time_point deadline_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Closes like socketserver: shutdown for writing, then close. Bytes the client
// sent that were not read are drained first when already there, so the close
// does not reset the connection before the client has read its answer.
class Closer {
 public:
  explicit Closer(int fd) : fd_(fd) {}
  ~Closer() {
    ::shutdown(fd_, SHUT_WR);
    // Drains at most 16 reads of 4096 bytes, 64 KiB, without blocking; a client still sending more
    // is not waited for.
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd_);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  int fd_;
};

// str.split() separators among latin-1 code points.
bool is_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  // Runs of separators count as one, and leading or trailing ones give no word: "GET  /x HTTP/1.0"
  // gives three words, and an all-space line gives none.
  while (i < text.size()) {
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Python's repr() of a str whose code points are the bytes of text.
std::string py_repr(const std::string& text) {
  bool single = text.find('\'') != std::string::npos;
  bool dbl = text.find('"') != std::string::npos;
  char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : text) {
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + quote;
}

// html.escape(text, quote=False)
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A byte at or above 0x80 takes two UTF-8 bytes: 0xe9 becomes 0xc3 0xa9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// email.utils.formatdate(usegmt=True)
std::string http_date() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday, months[t.tm_mon],
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

constexpr const char* kErrorPage =
    "<!DOCTYPE HTML>\n"
    "<html lang=\"en\">\n"
    "    <head>\n"
    "        <meta charset=\"utf-8\">\n"
    "        <title>Error response</title>\n"
    "    </head>\n"
    "    <body>\n"
    "        <h1>Error response</h1>\n"
    "        <p>Error code: %CODE%</p>\n"
    "        <p>Message: %MESSAGE%.</p>\n"
    "        <p>Error code explanation: %CODE% - %EXPLAIN%.</p>\n"
    "    </body>\n"
    "</html>\n";

std::string error_page(int code, const std::string& message, const std::string& explain) {
  std::string page = kErrorPage;
  auto fill = [&](const std::string& key, const std::string& value) {
    // Searching resumes after the inserted value, so a value that itself contains the key is not
    // filled again.
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + value.size()))
      page.replace(at, key.size(), value);
  };
  fill("%MESSAGE%", html_escape(message));
  fill("%EXPLAIN%", html_escape(explain));
  fill("%CODE%", std::to_string(code));
  // The template and the escaped texts are latin-1 code points, so the page is re-encoded as UTF-8
  // to match the declared charset; Content-Length is then taken from the UTF-8 size.
  return latin1_to_utf8(page);
}

// HTTPStatus descriptions of the codes sent with the default explanation.
const char* description(int code) {
  switch (code) {
    case 400:
      return "Bad request syntax or unsupported method";
    case 414:
      return "URI is too long";
    case 501:
      return "Server does not support this operation";
    default:
      return "Cannot fulfill request";  // 505
  }
}

// Valid "HTTP/major.minor" as http.server accepts it; the number pair or none.
std::optional<std::pair<uint64_t, uint64_t>> parse_version(const std::string& version) {
  if (version.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  std::string number = version.substr(5);
  size_t dot = number.find('.');
  if (dot == std::string::npos || number.find('.', dot + 1) != std::string::npos) return std::nullopt;
  std::string parts[2] = {number.substr(0, dot), number.substr(dot + 1)};
  uint64_t values[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // At most ten digits per part, so the largest part is 9999999999 and the value cannot overflow
    // uint64_t.
    if (parts[i].empty() || parts[i].size() > 10) return std::nullopt;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      values[i] = values[i] * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return std::make_pair(values[0], values[1]);
}

// One request, answered as BaseHTTPRequestHandler with only do_GET answers it.
class Request {
 public:
  Request(Connection& conn, const ConsolePeer& peer, const ConsoleHandlers& handlers)
      : conn_(conn), peer_(peer), handlers_(handlers) {}

  void handle() {
    // One byte over the limit is read so that a line of exactly kMaxLine bytes can be told from a
    // longer one.
    std::string raw = conn_.readline(kMaxLine + 1);
    if (raw.size() > kMaxLine) {
      // With the version cleared, the 414 answer carries a status line and headers, since no
      // request line was parsed.
      version_.clear();
      command_ = "";
      return send_error(414, "Request-URI Too Long");
    }
    if (raw.empty() || !parse(raw)) return;
    if (*command_ != "GET") return send_error(501, "Unsupported method (" + py_repr(*command_) + ")");
    log_request(200);
    // An HTTP/0.9 request (two words) gets the bare page, with no status line or headers.
    if (version_ != "HTTP/0.9") conn_.write(status_line(200, "OK") + "Content-Type: text/html;charset=UTF-8\r\n\r\n");
    // The page callback runs only after the headers are out. An exception from it leaves them sent
    // and reaches failed through serve().
    conn_.write(handlers_.page(peer_));
  }

  void log(const std::string& message) { handlers_.log(peer_, message); }

 private:
  // parse_request(): false when the request was answered with an error or
  // needs no answer.
  bool parse(std::string raw) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
    line_ = raw;
    std::vector<std::string> words = split_words(line_);
    if (words.empty()) return false;
    // version_ is set before the word count is checked, so "GET / x HTTP/1.0" (four words) gets
    // its 400 with a status line.
    if (words.size() >= 3) {
      const std::string& version = words.back();
      auto number = parse_version(version);
      if (!number) return send_error(400, "Bad request version (" + py_repr(version) + ")"), false;
      // A major version of 2 or more is refused: "HTTP/2.0" gives 505 with "Invalid HTTP version
      // (2.0)".
      if (number->first >= 2) return send_error(505, "Invalid HTTP version (" + version.substr(5) + ")"), false;
      version_ = version;
    }
    if (words.size() > 3 || words.size() < 2)
      return send_error(400, "Bad request syntax (" + py_repr(line_) + ")"), false;
    // Two words are allowed only as an HTTP/0.9 GET; version_ stays "HTTP/0.9", so this error goes
    // out as a bare page.
    if (words.size() == 2 && words[0] != "GET")
      return send_error(400, "Bad HTTP/0.9 request type (" + py_repr(words[0]) + ")"), false;
    // command_ is set only once the line has passed every check; until then it holds no value,
    // which send_error treats as not HEAD.
    command_ = words[0];
    // Headers are read and discarded. The count is checked before the blank-line test, so the
    // terminating blank line counts too: 100 header lines followed by the blank line already give
    // 431.
    for (int count = 1;; ++count) {
      std::string header = conn_.readline(kMaxLine + 1);
      if (header.size() > kMaxLine)
        return send_error(431, "Line too long", "got more than 65536 bytes when reading header line"), false;
      if (count > kMaxHeaders) return send_error(431, "Too many headers", "got more than 100 headers"), false;
      if (header == "\r\n" || header == "\n" || header.empty()) break;
    }
    return true;
  }

  void log_request(int code) { log("\"" + line_ + "\" " + std::to_string(code) + " -"); }

  // Status line and the facility's own headers; nothing for HTTP/0.9.
  std::string status_line(int code, const std::string& reason) {
    return "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\nServer: " + kServer + "\r\nDate: " + http_date() +
           "\r\n";
  }

  // The facility's send_error(); explain defaults to the status description.
  void send_error(int code, const std::string& message, const char* explain = nullptr) {
    // Each error produces two log messages: the code and message first, then the access line with
    // the error code.
    log("code " + std::to_string(code) + ", message " + message);
    log_request(code);
    std::string body = error_page(code, message, explain ? explain : description(code));
    if (version_ != "HTTP/0.9")
      conn_.write(status_line(code, message) +
                  "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
    // A HEAD request reaches here only as an unsupported method, so it gets the 501 status and
    // headers but no body.
    if (command_ != "HEAD") conn_.write(body);
  }

  Connection& conn_;
  const ConsolePeer& peer_;
  const ConsoleHandlers& handlers_;
  std::string line_;
  std::string version_ = "HTTP/0.9";  // as parsed so far: decides whether a status line is sent
  std::optional<std::string> command_;
};

bool transient_accept_error(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

AdminConsole::AdminConsole(uint16_t port, ConsoleHandlers handlers, std::chrono::milliseconds read_timeout)
    : handlers_(std::move(handlers)), read_timeout_(read_timeout) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw_errno("socket");
  // A failure after socket() closes the descriptor before the exception leaves, so the descriptor
  // is not left open.
  try {
    int one = 1;
    if (::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) throw_errno("setsockopt");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) throw_errno("bind");
    socklen_t len = sizeof addr;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) throw_errno("getsockname");
    port_ = ntohs(addr.sin_port);
    if (::listen(listener_, 5) < 0) throw_errno("listen");  // socketserver's request_queue_size
  } catch (...) {
    ::close(listener_);
    throw;
  }
}

AdminConsole::~AdminConsole() { ::close(listener_); }

void AdminConsole::stop() {
  stopping_.store(true);
  // Wakes a blocked accept(), which then fails with EINVAL.
  ::shutdown(listener_, SHUT_RDWR);
}

void AdminConsole::serve_forever() {
  for (;;) {
    // Checked before every accept, so a stop() made during a connection takes effect once serve()
    // returns.
    if (stopping_.load()) throw StopServing{};
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // After stop(), the failing accept is the expected wake-up, so the flag takes priority over
      // whatever errno says.
      if (stopping_.load()) throw StopServing{};
      if (transient_accept_error(errno)) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources: wait instead of spinning on the pending connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      throw_errno("accept");
    }
    // serve() runs inline, so the next connection waits in the backlog of 5 until this one is
    // closed.
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    serve(fd, ConsolePeer{ip, ntohs(addr.sin_port)});
  }
}

void AdminConsole::serve(int fd, const ConsolePeer& peer) {
  // Declared first so it is destroyed last: the socket is drained and closed on every way out,
  // StopServing included.
  Closer closer(fd);
  try {
    // The deadline starts now and covers the request line, the headers and the whole answer.
    Connection conn(fd, Clock::now() + read_timeout_);
    Request request(conn, peer, handlers_);
    try {
      request.handle();
    } catch (const TimedOut&) {
      request.log("Request timed out: TimeoutError('timed out')");
    }
  } catch (const std::exception&) {
    handlers_.failed(peer, std::current_exception());
  }
}

// Binds to port 0 so the system picks a port, reads it back, and closes the socket without
// listening.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace velkor
