// The admin console shared by the deliverables: every GET gets the page
// prefix followed by str(owner.<value_field>), read at that request; every
// message of the request log goes to owner._log at INFO as
// "admin > <client ip> -- <message>". An error inside one request is printed
// on standard error the way socketserver reports it, and serving goes on.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/core/admin_console.hpp"

namespace velkor::py {

namespace nb = nanobind;

// Seconds a connection may take to deliver its request before it is closed.
inline constexpr double kAdminReadTimeout = kConsoleReadTimeout.count() / 1000.0;

// Serves on 0.0.0.0:port on the calling thread with the GIL released; returns
// only once the interpreter shuts down. A failure to bind raises OSError.
// Call with the GIL held.
void serve_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                         double read_timeout = kAdminReadTimeout);

// Starts the thread "admin_web_ui" serving as serve_admin_console() does and
// returns it. Its daemon flag is not set, so it is inherited from the calling
// thread as threading.Thread does. A failure to bind ends the thread with
// OSError. Call with the GIL held.
nb::object start_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                               double read_timeout = kAdminReadTimeout);

// What a console started by start_controlled_admin_console() does beyond the
// plain one; shared between its thread and its starter.
class ConsoleControl {
 public:
  // Shown after the prefix while the owner has no value field yet; without
  // it such a request fails like any other error.
  std::optional<std::string> missing;

  // Ends the console: its thread ends once the request in hand, if any, is
  // answered. From any thread; also before the console has bound its port.
  void stop();

  // Used by the console's thread.
  void attach(AdminConsole* console);
  void detach();

 private:
  std::mutex mutex_;
  AdminConsole* console_ = nullptr;
  bool stopped_ = false;
};

// serve_admin_console() and start_admin_console() under a ConsoleControl.
void serve_controlled_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                                    std::shared_ptr<ConsoleControl> control);
nb::object start_controlled_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                                          std::shared_ptr<ConsoleControl> control);

// Free-port probe: the port the system picks for 0.0.0.0:0, released again.
// Raises OSError.
int free_port();

}  // namespace velkor::py
