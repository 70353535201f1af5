// The admin console shared by the deliverables: every GET gets the page
// prefix followed by str(owner.<value_field>), read at that request; every
// message of the request log goes to owner._log at INFO as
// "admin > <client ip> -- <message>". An error inside one request is printed
// on standard error the way socketserver reports it, and serving goes on.
#pragma once

#include <nanobind/nanobind.h>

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

// Free-port probe: the port the system picks for 0.0.0.0:0, released again.
// Raises OSError.
int free_port();

}  // namespace velkor::py
