// WebSocket client (Boost.Beast over Asio and OpenSSL). Holds no Python
// objects. One connection per run(): run() blocks on the calling thread, and
// every handler runs on that thread, outside Asio's own frames (the native
// message handler excepted: see Handlers).
//
// What the handlers see:
// - connected: open(), then data() for each message, in arrival order;
// - server close frame with a status: close(code, reason) (reason may be "");
//   with an empty payload: close(nullopt, nullopt); no error;
//   a failure to tear the connection down after that frame is no error;
// - dropped without a close frame (EOF, reset, truncated TLS):
//   error({lost, ...}) then close(nullopt, nullopt);
// - invalid frame from the server (masked, reserved opcode or bits, text that
//   is not UTF-8, a message over kMaxMessage, ...): error({protocol, ...}) at
//   once, the close frame (1002, 1007 or 1009) sent, then close(nullopt,
//   nullopt) once the server has closed or kCloseTimeout has passed;
// - resolve, connect, TLS or upgrade failure: error(...) then
//   close(nullopt, nullopt); open() is never called;
// - close() called locally: once the server answers, as for a server close
//   frame; close(nullopt, nullopt) without an error when it has not answered
//   within kCloseTimeout; before the connection is open, like abort();
// - abort() called locally: close(nullopt, nullopt), no error;
// - an exception inside the client (out of memory, a handler that throws):
//   error({io, ...}) then close(nullopt, nullopt); it never leaves run().
// close() is always the last handler of a run, called exactly once.
//
// No client pings, no time-outs on an open connection (an idle connection
// stays open for as long as the server keeps it), no reconnection: call run()
// again for a new connection. Only the closing handshake is bounded. Fragmented
// messages are delivered whole, with the opcode of their first frame and
// fin = true; memory grows only with the bytes received, and a large message's
// buffer is released once it is handed over. Outgoing text goes as one frame
// per message.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/core/interrupt.hpp"

namespace velkor::ws {

// Largest message accepted, far above any gateway message; a larger one
// (declared or received) fails the connection with close code 1009.
constexpr std::size_t kMaxMessage = std::size_t{64} << 20;
// How long the closing handshake may take, in every direction, before the
// socket is closed regardless.
constexpr std::chrono::seconds kCloseTimeout{3};

enum class ErrorKind {
  resolve,      // host name not resolved
  refused,      // TCP connection refused
  connect,      // other TCP connect failure
  tls,          // TLS failure other than certificate verification
  certificate,  // certificate or host name rejected
  handshake,    // the HTTP upgrade failed (code: HTTP status when the server answered)
  lost,         // connection dropped without a close frame
  protocol,     // the server broke the WebSocket protocol
  closed,       // sending on a connection that is not open
  io,           // any other read or write failure
};

struct ErrorInfo {
  ErrorKind kind;
  std::string message;
  // HTTP status for handshake, X509 verification result for certificate; else 0.
  int code = 0;
};

// Thrown by Client::send_text.
class Error : public std::runtime_error {
 public:
  explicit Error(ErrorInfo info) : std::runtime_error(info.message), info_(std::move(info)) {}
  const ErrorInfo& info() const { return info_; }

 private:
  ErrorInfo info_;
};

namespace detail {
struct ClientState;
}

enum Opcode { kContinuation = 0, kText = 1, kBinary = 2 };

struct Handlers {
  std::function<void()> open;
  std::function<void(const ErrorInfo&)> error;
  std::function<void(std::optional<int> code, std::optional<std::string> reason)> close;
  std::function<void(std::string payload, int opcode, bool fin)> data;
  // Optional, for a handler in C++ that takes messages at the rate they
  // arrive: sees each message first, with payload pointing into the receive
  // buffer (valid only during the call). When it returns true the message is
  // taken and data() is not called. It runs on the loop's thread, as soon as
  // the message is read when no other handler is pending or running (so the
  // order of handlers holds), else in its turn. It must not throw nor call the
  // client.
  std::function<bool(std::string_view payload, int opcode)> native;
};

class Client {
 public:
  // url: "ws://host[:port]/path?query" or "wss://...". The path and query go
  // out verbatim as the request target, except that spaces, other control
  // characters and non-ASCII bytes are percent-encoded so they cannot break
  // the request line. Throws std::invalid_argument for a malformed URL or one
  // containing CR, LF or NUL.
  Client(const std::string& url, Handlers handlers);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and reads until the connection ends; returns after close().
  // wss verifies the certificate chain and the host name against
  // SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
  // Handlers should not throw: an exception ends the connection (see above).
  // Throws only std::logic_error, when the client is already running.
  void run();
  // run(), asking interrupted about every kInterruptCheck while the loop
  // waits; when it answers true the connection is dropped as by abort().
  void run_interruptible(const std::function<bool()>& interrupted);

  // Sends one text message. From another thread: waits until it is written.
  // From a handler: also waits (the loop keeps running meanwhile; events it
  // reads are delivered after the handler returns). Throws Error when the
  // connection is not open or the write fails.
  void send_text(std::string text);

  // Starts the closing handshake (code 1000); from any thread, never blocks.
  // Before the first run: that run returns at once, with no handler called.
  void close();
  // Drops the connection at once; from any thread, never blocks. Before the
  // first run: as close().
  void abort();

 private:
  std::unique_ptr<detail::ClientState> impl_;
};

}  // namespace velkor::ws
