// The service loops of the deliverables: the heartbeat ("服务心跳" on
// owner._log at INFO every 3 s) and run_forever, which starts the admin
// console on a free port, logs its address and runs the heartbeat on the
// caller's thread. What differs between deliverables is a Service.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>

#include "common/py/pyconsole.hpp"

namespace velkor::py {

namespace nb = nanobind;

// beat(owner) (when set) then a sleep of `period`, for good, on the calling
// thread: the sleeps run without the GIL and Ctrl-C ends them on the main
// thread. Never returns normally.
void loop_forever(nb::handle owner, void (*beat)(nb::handle owner), std::chrono::seconds period);
// The same on the daemon thread `name`, which takes the GIL only to beat; an
// error of the beat ends the thread. Call with the GIL held.
nb::object start_loop(nb::handle owner, const char* name, void (*beat)(nb::handle owner), std::chrono::seconds period);

// The heartbeats: "服务心跳" every 3 s. beat_forever logs, then sleeps;
// beat_while_ready sleeps, then logs, while owner._ready is true. An error of
// the log (no _log before init) ends start_heartbeat's thread.
void beat_forever(nb::handle owner);
void beat_while_ready(nb::handle owner);
nb::object start_heartbeat(nb::handle owner, const char* name);

struct Service {
  const char* prefix;       // of the console page
  const char* value_field;  // of the owner, shown after the prefix
  // The start line "控制台启动： http://127.0.0.1:<port>" comes before the
  // console's thread starts, so that an owner without _log starts none;
  // otherwise after it.
  bool log_before_console;
  void (*heartbeat)(nb::handle owner);
  // Makes the control of the console; null for a plain console. A controlled
  // console is stopped when the start line or the heartbeat raises (Ctrl-C),
  // so that it does not keep an interrupted process alive.
  std::shared_ptr<ConsoleControl> (*control)();
};

// Adds to a class namespace run_forever(self), documented by doc: the console
// (thread admin_web_ui, daemon flag inherited) on a free port, its start
// line, then service.heartbeat(self); and _create_web_ui(self, port), which
// serves the console alone on the calling thread. `service` lives as long as
// the class (a constant).
void add_service_methods(nb::dict ns, const Service& service, const char* run_forever_doc);

}  // namespace velkor::py
