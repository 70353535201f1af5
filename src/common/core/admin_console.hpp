// One-page HTTP/1.0 admin console: answers every GET with a page from a
// callback and behaves like Python's http.server (BaseHTTPRequestHandler with
// only do_GET) for everything else. Single-threaded and blocking: one
// connection at a time, in accept order, closed after its answer. Holds no
// Python objects.
//
// Request text is handled as Python's handler sees it, decoded as latin-1:
// log messages are latin-1 bytes (one byte per code point).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace velkor {

struct ConsolePeer {
  std::string ip;  // dotted IPv4 address
  uint16_t port = 0;
};

struct ConsoleHandlers {
  // Body of a 200 answer, as sent; called after its headers are written.
  std::function<std::string(const ConsolePeer&)> page;
  // One message of the facility's request and error log, in latin-1.
  std::function<void(const ConsolePeer&, const std::string& message)> log;
  // A request ended by an exception (from a callback or the connection's
  // I/O); the connection is then closed and serving goes on.
  std::function<void(const ConsolePeer&, std::exception_ptr error)> failed;
};

// Thrown by a handler to end serve_forever(): no further request is served.
struct StopServing {};

// A connection that has not delivered its request line and headers within
// this time (counted from accept) is closed: one silent client would
// otherwise hold the single-threaded console for good. The same deadline
// bounds waiting for a client that does not read its answer.
inline constexpr std::chrono::milliseconds kConsoleReadTimeout{5000};

class AdminConsole {
 public:
  // Binds 0.0.0.0:port (with SO_REUSEADDR, as http.server does) and listens;
  // throws std::system_error carrying the errno of a failure.
  AdminConsole(uint16_t port, ConsoleHandlers handlers, std::chrono::milliseconds read_timeout = kConsoleReadTimeout);
  ~AdminConsole();
  AdminConsole(const AdminConsole&) = delete;
  AdminConsole& operator=(const AdminConsole&) = delete;

  uint16_t port() const { return port_; }

  // Serves until StopServing (from a handler or after stop()) or a failure
  // of the listening socket, both of which propagate; never returns normally.
  [[noreturn]] void serve_forever();

  // Makes serve_forever() throw StopServing once the connection in hand, if
  // any, is done; from any thread, any number of times.
  void stop();

 private:
  void serve(int fd, const ConsolePeer& peer);
  int listener_ = -1;
  uint16_t port_ = 0;
  ConsoleHandlers handlers_;
  std::chrono::milliseconds read_timeout_;
  std::atomic<bool> stopping_{false};
};

// Port that the system picks for 0.0.0.0:0, read back and released at once.
// Throws std::system_error.
uint16_t free_port();

}  // namespace velkor
