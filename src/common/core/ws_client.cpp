#include "common/core/ws_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "common/core/url.hpp"

namespace velkor::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Bound to the loop's own executor type: with the default polymorphic
// executor every operation of every message copies a type-erased executor.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

struct Url {
  bool tls = false;
  std::string host;  // without brackets: what is resolved and verified
  std::string port;
  std::string host_header;
  std::string target;
};

// Names the URL without what may carry a token or a password.
[[noreturn]] void bad_url(const std::string& text, const char* why) {
  throw std::invalid_argument("invalid WebSocket URL " + velkor::url::redacted(text) + ": " + why);
}

bool is_ip(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Checks on top of url::cut, which only finds where each piece ends: ws or
// wss, no user information, a host name or IPv6 address, a port in 1..65535.
// A "#" right after the authority counts as part of it, and so refuses the URL.
Url parse_url(const std::string& text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    bad_url(text, "it contains CR, LF or NUL");
  url::Pieces p = url::cut(text);
  std::string scheme(p.scheme);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Url u;
  if (scheme == "wss") {
    u.tls = true;
  } else if (scheme != "ws") {
    bad_url(text, text.find("://") == std::string::npos ? "no scheme" : "the scheme must be ws or wss");
  }
  if (p.user) bad_url(text, "bad host name");
  bool hash = !p.rest.empty() && p.rest.front() == '#';
  // What a "#" adds to the authority: up to the path or query.
  std::string_view spill = hash ? p.rest.substr(0, p.rest.find_first_of("/?")) : std::string_view();
  // The port runs into a "#", or (host name) from the first of several ":".
  bool bad_port = hash;
  if (p.ipv6) {
    if (p.unclosed) bad_url(text, spill.find(']') == spill.npos ? "unterminated IPv6 address" : "bad IPv6 address");
    u.host = std::string(p.host);
    error_code ec;
    asio::ip::make_address_v6(u.host, ec);
    if (ec) bad_url(text, "bad IPv6 address");
    if (!p.junk.empty() || (hash && !p.port)) bad_url(text, "junk after the IPv6 address");
    if (p.port && p.port->empty() && !bad_port) bad_url(text, "empty port");
  } else {
    u.host = std::string(p.host.substr(0, p.host.find(':')));
    bad_port = bad_port || u.host.size() != p.host.size();
    if (p.port && p.port->empty() && !bad_port) bad_url(text, "empty port");
    if (hash && !p.port) bad_url(text, spill.find(':') + 1 == spill.size() ? "empty port" : "bad host name");
    for (unsigned char c : u.host) {
      if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') bad_url(text, "bad host name");
    }
  }
  if (u.host.empty()) bad_url(text, "no host");
  const char* default_port = u.tls ? "443" : "80";
  std::string port = p.port ? std::string(*p.port) : default_port;
  if (bad_port || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) == 0 || std::stoi(port) > 65535)
    bad_url(text, "bad port");
  u.port = std::to_string(std::stoi(port));
  u.host_header = p.ipv6 ? "[" + u.host + "]" : u.host;
  if (u.port != default_port) u.host_header += ":" + u.port;
  u.target = url::request_target(p.rest);
  return u;
}

// Where a run is, in order: each step only goes forward, and a new run
// starts again at connecting.
enum class State : unsigned char {
  idle,             // no run yet
  connecting,       // resolving, connecting, TLS, upgrade
  open,             // upgraded: sends are taken
  closing,          // close() asked; the loop has yet to act on it
  close_requested,  // the close frame goes once the queued writes are out
  close_sent,       // the close frame is on its way; the answer is read
  ending,           // the outcome is known: only the close handler is left
  finished,         // the socket is closed and the close handler queued: nothing left to abort
};

struct Write {
  std::string text;
  std::shared_ptr<std::promise<void>> done;
};

// Messages are read in steps of this size, so that a frame header declaring
// a large length reserves nothing: the buffer grows with the bytes received.
constexpr size_t kReadStep = 64 * 1024;
// A receive buffer larger than this is released once its message is handed over.
constexpr size_t kKeptBuffer = 256 * 1024;

ErrorInfo closed_error(State state) {
  switch (state) {
    case State::idle:
    case State::connecting:
      return {ErrorKind::closed, "WebSocket is not connected"};
    case State::closing:
    case State::close_requested:
    case State::close_sent:
      return {ErrorKind::closed, "WebSocket is closing"};
    default:
      return {ErrorKind::closed, "WebSocket is closed"};
  }
}

bool is_lost(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == ssl::error::stream_truncated;
}

ErrorInfo read_error(const error_code& ec) {
  if (is_lost(ec)) return {ErrorKind::lost, "connection to remote host was lost (" + ec.message() + ")"};
  if (ec == websocket::condition::protocol_violation)
    return {ErrorKind::protocol, "WebSocket protocol error: " + ec.message()};
  if (ec == websocket::error::message_too_big)
    return {ErrorKind::protocol, "WebSocket message larger than " + std::to_string(kMaxMessage) + " bytes"};
  return {ErrorKind::io, "WebSocket read failed: " + ec.message()};
}

// The size of one read from the socket (or from TLS, which returns at most a
// record of 16 KiB per read).
constexpr size_t kChunk = 64 * 1024;

// Size of the WebSocket frame whose header starts at p (n bytes buffered):
// header plus payload, saturated far above kMaxMessage; 0 when the header is
// not all there yet. Reads nothing but the length fields, as the stream above
// will: whether the frame is valid is for the stream to say.
uint64_t frame_size(const unsigned char* p, size_t n) {
  if (n < 2) return 0;
  uint64_t header = 2 + ((p[1] & 0x80) ? 4 : 0);
  uint64_t length = p[1] & 0x7f;
  if (length == 126) {
    header += 2;
    if (n < header) return 0;
    length = (uint64_t{p[2]} << 8) | p[3];
  } else if (length == 127) {
    header += 8;
    if (n < header) return 0;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
    length = std::min<uint64_t>(length, uint64_t{1} << 62);
  } else if (n < header) {
    return 0;
  }
  return header + length;
}

// How many bytes of "\r\n\r\n" (the end of an HTTP header) are matched once
// c follows `matched` of them.
int header_end_step(int matched, unsigned char c) {
  return c == "\r\n\r\n"[matched] ? matched + 1 : (c == '\r' ? 1 : 0);
}

// Under the WebSocket stream: reads the socket in large chunks, and hands
// the stream no byte past the end of the frame it is reading (during the
// upgrade, past the end of the HTTP header). So the stream never holds the
// start of the next frame, and whole frames waiting here can be taken
// without it (take_binary): one read then serves many messages, where the
// stream costs a queued completion per message.
//
// Beast also tears the connection down inside its read and close operations
// and waits there for the server to close, without a limit and before it
// reports what happened. Under this layer that step returns at once; the
// client then reports the outcome and tears down itself, bounded
// (ClientState::end).
template <class Next>
class Layer {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit Layer(Args&&... args) : next_(std::forward<Args>(args)...), buf_(new unsigned char[kChunk]) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The upgrade is done: from here on the bytes are frames.
  void start_frames() {
    framed_ = true;
    frame_left_ = 0;
  }

  // Takes the next message when it is a whole unfragmented binary frame,
  // already buffered, that the stream would accept as it stands; the payload
  // stays valid until the next read. Only between messages of the stream.
  bool take_binary(std::string_view& payload) {
    if (!framed_ || frame_left_ != 0) return false;
    size_t have = tail_ - head_;
    const unsigned char* p = buf_.get() + head_;
    if (have < 2 || p[0] != 0x82 || (p[1] & 0x80)) return false;
    uint64_t size = frame_size(p, have);
    if (size == 0 || size > have) return false;
    int form = p[1] & 0x7f;
    size_t header = form == 127 ? 10 : form == 126 ? 4 : 2;
    uint64_t length = size - header;
    // A length not in its shortest form is a violation; past the bound, a 1009.
    if ((form == 126 && length < 126) || (form == 127 && (length <= 0xffff || length > kMaxMessage))) return false;
    payload = std::string_view(reinterpret_cast<const char*>(p + header), static_cast<size_t>(length));
    head_ += static_cast<size_t>(size);
    return true;
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(error_code, size_t)>(ReadOp<Buffers>{*this, buffers}, handler, next_);
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // How many buffered bytes the stream may take now.
  size_t ready() const {
    size_t have = tail_ - head_;
    if (have == 0) return 0;
    if (framed_) {
      if (frame_left_ > 0) return static_cast<size_t>(std::min<uint64_t>(have, frame_left_));
      uint64_t size = frame_size(buf_.get() + head_, have);
      if (size == 0) return failure_ ? have : 0;  // the rest of the header is not coming
      return static_cast<size_t>(std::min<uint64_t>(have, size));
    }
    if (header_done_) return have;
    // Up to the end of the HTTP header.
    int matched = matched_;
    for (size_t i = 0; i < have; ++i) {
      if ((matched = header_end_step(matched, buf_[head_ + i])) == 4) return i + 1;
    }
    return have;
  }

  // Hands the stream up to n bytes (at most ready()).
  template <class Buffers>
  size_t give(const Buffers& buffers, size_t n) {
    n = asio::buffer_copy(buffers, asio::buffer(buf_.get() + head_, n));
    if (framed_) {
      if (frame_left_ == 0) frame_left_ = frame_size(buf_.get() + head_, tail_ - head_);
      frame_left_ = frame_left_ > n ? frame_left_ - n : 0;
    } else if (!header_done_) {
      for (size_t i = 0; i < n; ++i) matched_ = header_end_step(matched_, buf_[head_ + i]);
      header_done_ = matched_ == 4;
    }
    head_ += n;
    return n;
  }

  // Room for the next read; what is left is at most a frame header.
  asio::mutable_buffer space() {
    if (head_ == tail_) {
      head_ = tail_ = 0;
    } else if (head_ > 0) {
      std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    return asio::buffer(buf_.get() + tail_, kChunk - tail_);
  }

  template <class Buffers>
  struct ReadOp {
    Layer& layer;
    Buffers buffers;
    enum { start, buffered, filled } step = start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      switch (step) {
        case start:
          if (asio::buffer_size(buffers) == 0 || layer.ready() > 0 || layer.failure_) {
            // Completions never run inside the call that starts them.
            step = buffered;
            return asio::post(layer.get_executor(), std::move(self));
          }
          break;
        case buffered:
          break;
        case filled:
          layer.tail_ += n;
          if (ec) layer.failure_ = ec;
          break;
      }
      if (asio::buffer_size(buffers) == 0) return self.complete(error_code(), 0);
      if (size_t ready = layer.ready()) return self.complete(error_code(), layer.give(buffers, ready));
      if (layer.failure_) return self.complete(layer.failure_, 0);
      step = filled;
      layer.next_.async_read_some(layer.space(), std::move(self));
    }
  };

  Next next_;
  std::unique_ptr<unsigned char[]> buf_;
  size_t head_ = 0, tail_ = 0;
  error_code failure_;   // the read that ended the stream, reported once the buffer is empty
  bool framed_ = false;  // past the upgrade
  bool header_done_ = false;
  int matched_ = 0;          // bytes of "\r\n\r\n" seen at the end of what was handed over
  uint64_t frame_left_ = 0;  // bytes of the current frame not yet handed over; 0 between frames
};

template <class Next, class Handler>
void async_teardown(beast::role_type, Layer<Next>& layer, Handler&& handler) {
  asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code()));
}

// The transport of one connection; the stream type differs for ws and wss.
class Session {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  virtual void write(const std::string& text) = 0;
  virtual void close() = 0;
  // The closing handshake has begun (the stream is no longer open).
  virtual bool closing() const = 0;
  // Waits for the server to close (TLS close_notify, then TCP), then finishes.
  virtual void teardown() = 0;
  virtual void shutdown() = 0;
};

}  // namespace

namespace detail {

struct ClientState {
  Url url;
  Handlers handlers;
  asio::io_context ioc{1};
  asio::steady_timer close_timer{ioc};

  std::mutex mutex;  // guards the changes of state, and queue, loop_thread, running and cancelled
  // Changed only under the mutex, and read under it, except by the loop's
  // thread (phase()), which makes every change but open -> closing. That one
  // (close() on any thread) changes nothing the loop decides, so a relaxed
  // load is enough there.
  std::atomic<State> state{State::idle};
  std::deque<Write> queue;
  std::thread::id loop_thread;
  bool running = false;
  bool cancelled = false;  // close() or abort() before the first run: it does not start

  // Touched only by the thread in run().
  std::optional<ssl::context> tls;
  std::unique_ptr<Session> session;
  std::deque<std::function<void()>> events;
  bool writing = false;
  bool peer_close = false;  // the server's close frame has arrived
  bool timer_armed = false;
  bool timed_out = false;
  bool in_handler = false;  // an event is running (it may run the loop to send)
  std::optional<int> end_code;
  std::optional<std::string> end_reason;
  Write current;

  void reset() {
    events.clear();
    writing = peer_close = timer_armed = timed_out = false;
    end_code.reset();
    end_reason.reset();
  }

  // On the loop's thread.
  State phase() const { return state.load(std::memory_order_relaxed); }
  bool opened() const {
    State s = phase();
    return s >= State::open && s < State::ending;
  }
  bool ending() const { return phase() >= State::ending; }
  bool close_sent() const { return phase() == State::close_sent; }
  void set(State next) {
    std::lock_guard<std::mutex> lock(mutex);
    state = next;
  }

  void start();
  void connected() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state == State::connecting) state = State::open;
    }
    events.emplace_back([this] {
      if (handlers.open) handlers.open();
    });
    pump();
  }
  // A whole message, still in the receive buffer. Taken at once by the
  // native handler when nothing is ahead of it; else copied into an event.
  void received(std::string_view payload, bool text) {
    int opcode = text ? kText : kBinary;
    if (handlers.native && events.empty() && !in_handler && handlers.native(payload, opcode)) return;
    events.emplace_back([this, payload = std::string(payload), opcode]() mutable {
      if (handlers.native && handlers.native(payload, opcode)) return;
      if (handlers.data) handlers.data(std::move(payload), opcode, true);
    });
  }
  void report(ErrorInfo info) {
    events.emplace_back([this, info = std::move(info)] {
      if (handlers.error) handlers.error(info);
    });
  }
  // The server closed with a close frame (or answered ours).
  void peer_closed(std::optional<int> code, std::optional<std::string> reason) {
    end(code, std::move(reason), !timed_out);
  }
  // A failure that leaves nothing to close gracefully.
  void failed(ErrorInfo info) {
    if (ending()) return;
    report(std::move(info));
    end(std::nullopt, std::nullopt, false);
  }
  // The server broke the protocol: reported now; the close frame is sent.
  void violated(ErrorInfo info) {
    if (ending()) return;
    report(std::move(info));
    end(std::nullopt, std::nullopt, !timed_out);
  }
  // An exception inside the loop: reported, and the connection dropped.
  void crashed(const char* what) {
    if (!ending()) return failed({ErrorKind::io, std::string("WebSocket client failed: ") + what});
    finish();
  }
  void abort_now() {
    if (!ending()) return end(std::nullopt, std::nullopt, false);
    finish();  // also cuts a teardown short
  }
  void close_now() {
    if (ending()) return;
    if (!opened()) return abort_now();
    if (phase() < State::close_requested) set(State::close_requested);
    pump();
  }
  // The outcome is known: no more sends; the close handler gets code and
  // reason once the socket is closed, after the server has closed its side
  // (graceful) or at once.
  void end(std::optional<int> code, std::optional<std::string> reason, bool graceful) {
    if (ending()) return;
    end_code = code;
    end_reason = std::move(reason);
    drop_sends(State::ending);
    if (graceful && session) {
      arm_close_timer();
      session->teardown();
    } else {
      finish();
    }
  }
  // Moves on to ending or finished: refuses further sends and fails the
  // queued ones.
  void drop_sends(State next) {
    std::deque<Write> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      state = next;
      dropped.swap(queue);
    }
    for (auto& w : dropped) w.done->set_exception(std::make_exception_ptr(Error(closed_error(State::ending))));
  }
  void finish() {
    if (phase() == State::finished) return;
    drop_sends(State::finished);
    close_timer.cancel();
    if (session) session->shutdown();
    events.emplace_back([this, code = end_code, reason = end_reason] {
      if (handlers.close) handlers.close(code, reason);
    });
  }
  // Bounds the closing handshake from its first step, whoever began it.
  void arm_close_timer() {
    if (timer_armed) return;
    timer_armed = true;
    close_timer.expires_after(kCloseTimeout);
    close_timer.async_wait([this](error_code ec) {
      if (ec || phase() == State::finished) return;
      timed_out = true;
      if (ending()) return finish();
      // Operations still pending complete with an error and settle the outcome.
      if (session) session->shutdown();
    });
  }
  // After every completion: Beast may have begun closing on its own (the
  // server's close frame, or a violation it answers with a close frame).
  void watch() {
    if (opened() && !timer_armed && session && session->closing()) arm_close_timer();
  }
  // Starts the next queued write, or the close frame once the queue is empty.
  void pump() {
    if (writing || !opened()) return;
    bool send_close = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!queue.empty()) {
        current = std::move(queue.front());
        queue.pop_front();
        writing = true;
      } else if (state == State::close_requested) {
        state = State::close_sent;
        send_close = true;
      }
    }
    if (writing) {
      session->write(current.text);
    } else if (send_close) {
      arm_close_timer();
      session->close();
    }
  }
  void written(const error_code& ec) {
    writing = false;
    auto done = std::move(current.done);
    current.text.clear();
    if (!ec) {
      done->set_value();
    } else if (ending() || ec == asio::error::operation_aborted || ec == websocket::error::closed) {
      done->set_exception(std::make_exception_ptr(Error(closed_error(State::ending))));
    } else {
      done->set_exception(std::make_exception_ptr(Error({ErrorKind::io, "WebSocket send failed: " + ec.message()})));
    }
    pump();
  }
  // Settles everything of this run so that nothing outlives it: pending
  // operations complete (aborted) before the session goes away.
  void wind_down(asio::executor_work_guard<asio::io_context::executor_type>& work) {
    finish();
    work.reset();
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception&) {
        // The connection is over; what is left only completes aborted operations.
      }
    }
    session.reset();
    tls.reset();
    std::lock_guard<std::mutex> lock(mutex);
    loop_thread = std::thread::id();
  }
};

}  // namespace detail

using detail::ClientState;

namespace {

template <class Next>
class Connection : public Session {
 public:
  template <class... Args>
  Connection(ClientState& impl, Args&&... args) : impl_(impl), resolver_(impl.ioc), ws_(std::forward<Args>(args)...) {
    // No time-outs and no keep-alive pings: the gateway may stay silent for
    // hours. The closing handshake has its own bound (ClientState).
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) impl_.peer_close = true;
    });
  }

  void start() override {
    resolver_.async_resolve(impl_.url.host, impl_.url.port, [this](error_code ec, tcp::resolver::results_type found) {
      if (impl_.ending()) return;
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
      if (impl_.ending()) return;
      if (!ec || impl_.peer_close) return closed();
      if (impl_.timed_out) return impl_.end(std::nullopt, std::nullopt, false);  // never answered
      impl_.failed(read_error(ec));
    });
  }

  bool closing() const override { return !ws_.is_open(); }

  void teardown() override {
    using beast::websocket::async_teardown;
    async_teardown(beast::role_type::client, ws_.next_layer().next_layer(), [this](error_code) { impl_.finish(); });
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
      if (impl_.ending()) return;
      if (ec) {
        ErrorKind kind = ec == asio::error::connection_refused ? ErrorKind::refused : ErrorKind::connect;
        return impl_.failed({kind, "cannot connect to " + where() + ": " + ec.message()});
      }
      error_code ignored;
      beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
      beast::get_lowest_layer(ws_).set_option(asio::socket_base::keep_alive(true), ignored);
      if constexpr (std::is_same_v<Next, Socket>) {
        handshake();
      } else {
        tls_handshake();
      }
    });
  }

  void tls_handshake() {
    auto& tls = ws_.next_layer().next_layer();
    SSL* ssl = tls.native_handle();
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
    tls.async_handshake(ssl::stream_base::client, [this, ssl](error_code ec) {
      if (impl_.ending()) return;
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
      if (impl_.ending()) return;
      if (!ec) {
        ws_.next_layer().start_frames();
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
    if (!mid_message_) take_buffered();
    if (impl_.ending()) return;
    ws_.async_read_some(buffer_, kReadStep, [this](error_code ec, size_t) {
      if (impl_.ending()) return;
      if (!ec) {
        mid_message_ = !ws_.is_message_done();
        if (mid_message_) return read();
        auto data = buffer_.data();
        impl_.received(std::string_view(static_cast<const char*>(data.data()), data.size()), ws_.got_text());
        buffer_.clear();
        if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
        return read();
      }
      // Once the server's close frame is in, its status is the outcome,
      // whatever failed after it (answering it on a reset connection).
      if (impl_.peer_close || ec == websocket::error::closed) return closed();
      if (impl_.close_sent() && !impl_.timed_out && ec == asio::error::operation_aborted)
        return;  // the close operation reads on
      if (impl_.timed_out) {
        if (impl_.close_sent()) return impl_.end(std::nullopt, std::nullopt, false);
        return impl_.failed({ErrorKind::io, "WebSocket closing handshake timed out"});
      }
      ErrorInfo info = read_error(ec);
      if (info.kind == ErrorKind::protocol) return impl_.violated(std::move(info));
      impl_.failed(std::move(info));
    });
  }

  // Messages already read, in plain binary frames, go to the client without a
  // trip through the stream; the first other frame (control, text, a
  // fragment, one not all there, anything the stream must judge) stops this,
  // and the stream reads it.
  void take_buffered() {
    std::string_view payload;
    while (impl_.phase() < State::close_sent && ws_.is_open() && ws_.next_layer().take_binary(payload))
      impl_.received(payload, false);
  }

  void closed() {
    const websocket::close_reason& why = ws_.reason();
    if (why.code == websocket::close_code::none) return impl_.peer_closed(std::nullopt, std::nullopt);
    impl_.peer_closed(static_cast<int>(why.code), std::string(why.reason.data(), why.reason.size()));
  }

  ClientState& impl_;
  tcp::resolver resolver_;
  websocket::stream<Layer<Next>> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool mid_message_ = false;  // the stream has read part of a message
};

}  // namespace

void ClientState::start() {
  if (!url.tls) {
    session = std::make_unique<Connection<Socket>>(*this, ioc.get_executor());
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
  session = std::make_unique<Connection<ssl::stream<Socket>>>(*this, ioc.get_executor(), *tls);
  session->start();
}

Client::Client(const std::string& url, Handlers handlers) : impl_(new ClientState) {
  impl_->url = parse_url(url);
  impl_->handlers = std::move(handlers);
}

Client::~Client() = default;

void Client::run() { run_interruptible({}); }

void Client::run_interruptible(const std::function<bool()>& interrupted) {
  using Clock = std::chrono::steady_clock;
  ClientState& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.running) throw std::logic_error("WebSocket is already running");
    if (d.cancelled) return;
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
  d.reset();
  d.ioc.restart();
  {
    auto work = asio::make_work_guard(d.ioc);
    struct WindDown {
      ClientState& d;
      asio::executor_work_guard<asio::io_context::executor_type>& work;
      ~WindDown() { d.wind_down(work); }
    } wind_down{d, work};
    // Handlers run here, between Asio's completions, never inside them: a
    // handler may send (which runs the loop until written) or be unwound.
    // No C++ exception leaves this loop: it ends the connection instead.
    bool started = false;
    auto next_check = Clock::now() + kInterruptCheck;
    while (d.phase() != State::finished) {
      try {
        if (!started) {
          started = true;
          d.start();
        } else if (d.events.empty()) {
          if (!interrupted) {
            d.ioc.run_one();
          } else if (Clock::now() < next_check) {
            d.ioc.run_one_until(next_check);
          } else {
            next_check = Clock::now() + kInterruptCheck;
            if (interrupted()) d.abort_now();
          }
          d.watch();
        } else {
          auto event = std::move(d.events.front());
          d.events.pop_front();
          d.in_handler = true;
          struct Done {
            bool& flag;
            ~Done() { flag = false; }
          } done{d.in_handler};
          event();
        }
      } catch (const std::exception& e) {
        d.crashed(e.what());
      }
    }
  }
  // The last events (error, close) come after the connection is fully torn down.
  while (!d.events.empty()) {
    auto event = std::move(d.events.front());
    d.events.pop_front();
    try {
      event();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "WebSocket handler failed: %s\n", e.what());
    }
  }
}

void Client::send_text(std::string text) {
  ClientState& d = *impl_;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  bool on_loop;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    State state = d.state;
    if (state != State::open) throw Error(closed_error(state));
    d.queue.push_back({std::move(text), done});
    on_loop = d.loop_thread == std::this_thread::get_id();
    asio::post(d.ioc, [&d] { d.pump(); });
  }
  if (on_loop) {
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      d.ioc.run_one();
      d.watch();
    }
  }
  result.get();
}

void Client::close() {
  ClientState& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  State state = d.state;
  if (state == State::idle) d.cancelled = true;
  if (state != State::connecting && state != State::open) return;
  if (state == State::open) d.state = State::closing;
  asio::post(d.ioc, [&d] { d.close_now(); });
}

void Client::abort() {
  ClientState& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  // A run that is tearing down can still be cut short.
  State state = d.state;
  if (state == State::idle) d.cancelled = true;
  if (state == State::idle || state == State::finished) return;
  asio::post(d.ioc, [&d] { d.abort_now(); });
}

}  // namespace velkor::ws
