#include "common/core/ws_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace velkor::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Url {
  bool tls = false;
  std::string host;  // without brackets: what is resolved and verified
  std::string port;
  std::string host_header;
  std::string target;
};

[[noreturn]] void bad_url(const std::string& why) { throw std::invalid_argument("invalid WebSocket URL: " + why); }

bool is_ip(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Keeps the target verbatim but percent-encodes what cannot appear in a
// request line (space, other controls, non-ASCII), so the framing holds.
std::string request_target(const std::string& raw) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  if (raw.empty() || raw[0] != '/') out += '/';
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Url parse_url(const std::string& url) {
  for (char c : url) {
    if (c == '\r' || c == '\n' || c == '\0') bad_url("it contains CR, LF or NUL");
  }
  size_t sep = url.find("://");
  if (sep == std::string::npos) bad_url("no scheme in " + url);
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Url u;
  if (scheme == "wss") {
    u.tls = true;
  } else if (scheme != "ws") {
    bad_url("scheme must be ws or wss: " + url);
  }
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  u.target = request_target(url.substr(end));

  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) bad_url("unterminated IPv6 address");
    u.host = authority.substr(1, close - 1);
    error_code ec;
    asio::ip::make_address_v6(u.host, ec);
    if (ec) bad_url("bad IPv6 address " + u.host);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') bad_url("junk after the IPv6 address");
      port = rest.substr(1);
      if (port.empty()) bad_url("empty port");
    }
  } else {
    size_t colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) bad_url("empty port");
    }
    for (unsigned char c : u.host) {
      if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') bad_url("bad host name " + u.host);
    }
  }
  if (u.host.empty()) bad_url("no host in " + url);
  const char* default_port = u.tls ? "443" : "80";
  if (port.empty()) port = default_port;
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
      std::stoi(port) > 65535)
    bad_url("bad port " + port);
  u.port = std::to_string(std::stoi(port));
  u.host_header = authority[0] == '[' ? "[" + u.host + "]" : u.host;
  if (u.port != default_port) u.host_header += ":" + u.port;
  return u;
}

enum class State { idle, connecting, open, closing, closed };

struct Write {
  std::string text;
  std::shared_ptr<std::promise<void>> done;
};

ErrorInfo closed_error(State state) {
  switch (state) {
    case State::idle:
    case State::connecting:
      return {ErrorKind::closed, "WebSocket is not connected"};
    case State::closing:
      return {ErrorKind::closed, "WebSocket is closing"};
    default:
      return {ErrorKind::closed, "WebSocket is closed"};
  }
}

ErrorInfo read_error(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated)
    return {ErrorKind::lost, "connection to remote host was lost (" + ec.message() + ")"};
  if (ec == websocket::condition::protocol_violation)
    return {ErrorKind::protocol, "WebSocket protocol error: " + ec.message()};
  return {ErrorKind::io, "WebSocket read failed: " + ec.message()};
}

// The transport of one connection; the stream type differs for ws and wss.
class Session {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  virtual void write(const std::string& text) = 0;
  virtual void close() = 0;
  virtual void shutdown() = 0;
};

}  // namespace

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::resolve:
      return "resolve";
    case ErrorKind::refused:
      return "refused";
    case ErrorKind::connect:
      return "connect";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::certificate:
      return "certificate";
    case ErrorKind::handshake:
      return "handshake";
    case ErrorKind::lost:
      return "lost";
    case ErrorKind::protocol:
      return "protocol";
    case ErrorKind::closed:
      return "closed";
    case ErrorKind::io:
      return "io";
  }
  return "unknown";
}

namespace detail {

struct ClientState {
  Url url;
  Handlers handlers;
  asio::io_context ioc{1};

  std::mutex mutex;  // guards state, queue, loop_thread and running
  State state = State::idle;
  std::deque<Write> queue;
  std::thread::id loop_thread;
  bool running = false;

  // Touched only by the thread in run().
  std::optional<ssl::context> tls;
  std::unique_ptr<Session> session;
  std::deque<std::function<void()>> events;
  bool finished = false;
  bool opened = false;
  bool writing = false;
  bool close_requested = false;
  bool close_sent = false;
  Write current;

  void start();
  void connected() {
    opened = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state == State::connecting) state = State::open;
    }
    events.emplace_back([this] {
      if (handlers.open) handlers.open();
    });
    pump();
  }
  void received(std::string payload, bool text) {
    events.emplace_back([this, payload = std::move(payload), text]() mutable {
      if (handlers.data) handlers.data(std::move(payload), text ? kText : kBinary, true);
    });
  }
  void peer_closed(std::optional<int> code, std::optional<std::string> reason) {
    events.emplace_back([this, code, reason = std::move(reason)] {
      if (handlers.close) handlers.close(code, reason);
    });
    finish();
  }
  void failed(ErrorInfo info) {
    events.emplace_back([this, info = std::move(info)] {
      if (handlers.error) handlers.error(info);
    });
    peer_closed(std::nullopt, std::nullopt);
  }
  void abort_now() {
    if (!finished) peer_closed(std::nullopt, std::nullopt);
  }
  void close_now() {
    if (finished) return;
    if (!opened) return abort_now();
    close_requested = true;
    pump();
  }
  // Marks the connection over: no more sends, socket closed, queued sends failed.
  void finish() {
    finished = true;
    std::deque<Write> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      state = State::closed;
      dropped.swap(queue);
    }
    if (session) session->shutdown();
    for (auto& w : dropped) w.done->set_exception(std::make_exception_ptr(Error(closed_error(State::closed))));
  }
  // Starts the next queued write, or the close frame once the queue is empty.
  void pump() {
    if (writing || finished || !opened) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!queue.empty()) {
        current = std::move(queue.front());
        queue.pop_front();
        writing = true;
      }
    }
    if (writing) {
      session->write(current.text);
    } else if (close_requested && !close_sent) {
      close_sent = true;
      session->close();
    }
  }
  void written(const error_code& ec) {
    writing = false;
    auto done = std::move(current.done);
    current.text.clear();
    if (!ec) {
      done->set_value();
    } else if (finished || ec == asio::error::operation_aborted || ec == websocket::error::closed) {
      done->set_exception(std::make_exception_ptr(Error(closed_error(State::closed))));
    } else {
      done->set_exception(std::make_exception_ptr(Error({ErrorKind::io, "WebSocket send failed: " + ec.message()})));
    }
    pump();
  }
  // Settles everything of this run so that nothing outlives it: pending
  // operations complete (aborted) before the session goes away.
  void wind_down(asio::executor_work_guard<asio::io_context::executor_type>& work) {
    if (!finished) finish();
    work.reset();
    ioc.run();
    session.reset();
    tls.reset();
    std::lock_guard<std::mutex> lock(mutex);
    loop_thread = std::thread::id();
  }
};

}  // namespace detail

using detail::ClientState;

namespace {

template <class Layer>
class Connection : public Session {
 public:
  template <class... Args>
  Connection(ClientState& impl, Args&&... args) : impl_(impl), resolver_(impl.ioc), ws_(std::forward<Args>(args)...) {
    // No time-outs and no keep-alive pings: the gateway may stay silent for hours.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(0);  // no limit, like other clients
    ws_.auto_fragment(false);
  }

  void start() override {
    resolver_.async_resolve(impl_.url.host, impl_.url.port, [this](error_code ec, tcp::resolver::results_type found) {
      if (impl_.finished) return;
      if (ec) return impl_.failed({ErrorKind::resolve, "cannot resolve " + impl_.url.host + ": " + ec.message()});
      connect(found);
    });
  }

  void write(const std::string& text) override {
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [this](error_code ec, size_t) { impl_.written(ec); });
  }

  void close() override {
    // A pending read completes as aborted; this operation reads the answer.
    ws_.async_close(websocket::close_code::normal, [this](error_code ec) {
      if (impl_.finished) return;
      if (ec) return impl_.failed(read_error(ec));
      closed();
    });
  }

  void shutdown() override {
    error_code ec;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  std::string where() const { return impl_.url.host_header; }

  void connect(const tcp::resolver::results_type& found) {
    asio::async_connect(beast::get_lowest_layer(ws_), found, [this](error_code ec, const tcp::endpoint&) {
      if (impl_.finished) return;
      if (ec) {
        ErrorKind kind = ec == asio::error::connection_refused ? ErrorKind::refused : ErrorKind::connect;
        return impl_.failed({kind, "cannot connect to " + where() + ": " + ec.message()});
      }
      error_code ignored;
      beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
      beast::get_lowest_layer(ws_).set_option(asio::socket_base::keep_alive(true), ignored);
      if constexpr (std::is_same_v<Layer, tcp::socket>) {
        handshake();
      } else {
        tls_handshake();
      }
    });
  }

  void tls_handshake() {
    SSL* ssl = ws_.next_layer().native_handle();
    const std::string& host = impl_.url.host;
    bool ok;
    if (is_ip(host)) {
      // No SNI for addresses; the certificate must name the address.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!ok) return impl_.failed({ErrorKind::tls, "cannot set up TLS for " + host});
    ws_.next_layer().async_handshake(ssl::stream_base::client, [this, ssl](error_code ec) {
      if (impl_.finished) return;
      if (!ec) return handshake();
      long verify = SSL_get_verify_result(ssl);
      if (verify == X509_V_OK)
        return impl_.failed({ErrorKind::tls, "TLS handshake with " + where() + " failed: " + ec.message()});
      std::string message = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
        message += ", certificate is not valid for '" + impl_.url.host + "'";
      impl_.failed({ErrorKind::certificate, message, static_cast<int>(verify)});
    });
  }

  void handshake() {
    ws_.async_handshake(response_, impl_.url.host_header, impl_.url.target, [this](error_code ec) {
      if (impl_.finished) return;
      if (!ec) {
        impl_.connected();
        return read();
      }
      if (ec != websocket::error::upgrade_declined)
        return impl_.failed({ErrorKind::handshake, "WebSocket handshake failed: " + ec.message()});
      int status = static_cast<int>(response_.result_int());
      std::string message = "handshake status " + std::to_string(status) + " " + std::string(response_.reason());
      std::string body = response_.body().substr(0, 200);
      while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
      if (!body.empty()) message += ": " + body;
      impl_.failed({ErrorKind::handshake, message, status});
    });
  }

  void read() {
    ws_.async_read(buffer_, [this](error_code ec, size_t) {
      if (impl_.finished) return;
      if (!ec) {
        impl_.received(beast::buffers_to_string(buffer_.data()), ws_.got_text());
        buffer_.consume(buffer_.size());
        return read();
      }
      if (ec == websocket::error::closed) return closed();
      if (ec == asio::error::operation_aborted && impl_.close_sent) return;  // the close operation reads on
      impl_.failed(read_error(ec));
    });
  }

  void closed() {
    const websocket::close_reason& why = ws_.reason();
    if (why.code == websocket::close_code::none) return impl_.peer_closed(std::nullopt, std::nullopt);
    impl_.peer_closed(static_cast<int>(why.code), std::string(why.reason.data(), why.reason.size()));
  }

  ClientState& impl_;
  tcp::resolver resolver_;
  websocket::stream<Layer> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
};

}  // namespace

void ClientState::start() {
  if (!url.tls) {
    session = std::make_unique<Connection<tcp::socket>>(*this, ioc);
    return session->start();
  }
  tls.emplace(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  // The platform's trust setting, like the HTTP transport; else the system store.
  error_code ec;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  bool file_set = file && *file, dir_set = dir && *dir;
  if (file_set) tls->load_verify_file(file, ec);
  if (!ec && dir_set) tls->add_verify_path(dir, ec);
  if (!file_set && !dir_set) tls->set_default_verify_paths(ec);
  if (ec) return failed({ErrorKind::tls, "cannot load the trusted certificates: " + ec.message()});
  tls->set_verify_mode(ssl::verify_peer);
  session = std::make_unique<Connection<ssl::stream<tcp::socket>>>(*this, ioc, *tls);
  session->start();
}

Client::Client(const std::string& url, Handlers handlers) : impl_(new ClientState) {
  impl_->url = parse_url(url);
  impl_->handlers = std::move(handlers);
}

Client::~Client() = default;

const std::string& Client::target() const { return impl_->url.target; }
const std::string& Client::host_header() const { return impl_->url.host_header; }

void Client::run() {
  ClientState& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.running) throw std::logic_error("WebSocket is already running");
    d.running = true;
    d.state = State::connecting;
    d.loop_thread = std::this_thread::get_id();
  }
  struct Running {
    ClientState& d;
    ~Running() {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.running = false;
    }
  } running{d};
  d.events.clear();
  d.finished = d.opened = d.writing = d.close_requested = d.close_sent = false;
  d.ioc.restart();
  {
    auto work = asio::make_work_guard(d.ioc);
    struct WindDown {
      ClientState& d;
      asio::executor_work_guard<asio::io_context::executor_type>& work;
      ~WindDown() { d.wind_down(work); }
    } wind_down{d, work};
    d.start();
    // Handlers run here, between Asio's completions, never inside them: a
    // handler may send (which runs the loop until written) or be unwound.
    for (;;) {
      if (d.finished) break;
      if (d.events.empty()) {
        d.ioc.run_one();
        continue;
      }
      auto event = std::move(d.events.front());
      d.events.pop_front();
      event();
    }
  }
  // The last events (error, close) come after the connection is fully torn down.
  while (!d.events.empty()) {
    auto event = std::move(d.events.front());
    d.events.pop_front();
    event();
  }
}

void Client::send_text(std::string text) {
  ClientState& d = *impl_;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  bool on_loop;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.state != State::open) throw Error(closed_error(d.state));
    d.queue.push_back({std::move(text), done});
    on_loop = d.loop_thread == std::this_thread::get_id();
    asio::post(d.ioc, [&d] { d.pump(); });
  }
  if (on_loop) {
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) d.ioc.run_one();
  }
  result.get();
}

void Client::close() {
  ClientState& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.state != State::connecting && d.state != State::open) return;
  if (d.state == State::open) d.state = State::closing;
  asio::post(d.ioc, [&d] { d.close_now(); });
}

void Client::abort() {
  ClientState& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.state == State::idle || d.state == State::closed) return;
  asio::post(d.ioc, [&d] { d.abort_now(); });
}

}  // namespace velkor::ws
