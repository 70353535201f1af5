// The admin console shared by the deliverables: Python's socketserver.TCPServer
// serving a handler class made at each start, based on
// http.server.BaseHTTPRequestHandler, whose methods are C++. Every GET gets
// the page prefix followed by str(owner.<value_field>), read at that request;
// every message of the facility's log goes to owner._log at INFO as
// "admin > <client ip> -- <message>", control characters escaped as
// http.server escapes them. A connection error (the client reset or went
// away) is one such line; any other failure of a request is reported on
// standard error by socketserver. Serving goes on either way. One connection
// at a time, in accept order, closed after its answer.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

namespace velkor::py {

namespace nb = nanobind;

// Seconds a connection may take to deliver its whole request, counted from
// accept: one silent or dripping client would otherwise hold the console.
inline constexpr double kAdminReadTimeout = 5.0;

// Serves on ("", port) on the calling thread; never returns normally. A
// failure to bind raises OSError. Call with the GIL held.
void serve_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                         double read_timeout = kAdminReadTimeout);

// Starts the thread "admin_web_ui" serving as serve_admin_console() does and
// returns it. Its daemon flag is not set, so it is inherited from the calling
// thread as threading.Thread does. A failure to bind ends the thread with
// OSError. Call with the GIL held.
nb::object start_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                               double read_timeout = kAdminReadTimeout);

// What a console started by start_controlled_admin_console() does beyond the
// plain one; shared between its thread and its starter. Used with the GIL
// held, which guards it.
class ConsoleControl {
 public:
  // Shown after the prefix while the owner has no value field yet; without
  // it such a request fails like any other error.
  std::optional<std::string> missing;

  // Ends the console and waits until it has stopped serving. The connection
  // in hand, if any, is shut down unanswered: a client that sends nothing
  // would otherwise hold the stop for the whole read time-out. From any
  // thread but the console's; also before the console has bound its port.
  void stop();
  bool stopped() const { return stopped_; }

  // Used by the console's thread around serve_forever(); attach() is false
  // when stop() came first.
  bool attach(nb::handle server);
  void detach();

  // Used by the console's thread around each request, `connection` being its
  // socket's descriptor, open until release(). After stop() the request is
  // cut at once.
  void hold(int connection);
  void release();

 private:
  nb::object server_;
  int fd_ = -1;
  int connection_ = -1;
  bool stopped_ = false;
};

// serve_admin_console() and start_admin_console() under a ConsoleControl;
// serving ends (the first returns) when it is stopped.
void serve_controlled_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                                    std::shared_ptr<ConsoleControl> control);
nb::object start_controlled_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                                          std::shared_ptr<ConsoleControl> control);

// Free-port probe: the port the system picks for ("", 0), released again.
// Raises OSError.
int free_port();

}  // namespace velkor::py
