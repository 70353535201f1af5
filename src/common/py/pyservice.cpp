/*
 * Runs the heartbeat loops and the two console methods that add_service_methods puts on a class.
 * run_forever picks a free port, starts the plain or controlled console, and writes the start line
 * before or after it as the Service says. It then gives the caller's thread to the heartbeat.
 * _create_web_ui serves the console on the calling thread instead. A heartbeat either sleeps on
 * the calling thread or runs on a daemon thread that takes the GIL only to beat.
 */
#include "common/py/pyservice.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "common/py/pyclass.hpp"
#include "common/py/pyinterrupt.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pythread.hpp"

namespace velkor::py {

namespace {

constexpr auto kBeat = std::chrono::seconds(3);

void beat(nb::handle owner) { log(owner.attr("_log"), INFO, "服务心跳"); }

void log_start(nb::handle owner, int port) {
  log(owner.attr("_log"), INFO, "%s", nb::str(("控制台启动： http://127.0.0.1:" + std::to_string(port)).c_str()));
}

void run_service(nb::handle owner, const Service& service) {
  int port = free_port();
  if (service.log_before_console) log_start(owner, port);
  // The control is made once per run and held here, so the catch below can stop the console if a
  // later step raises.
  std::shared_ptr<ConsoleControl> control = service.control ? service.control() : nullptr;
  try {
    // Inside: a Ctrl-C while the thread starts (Thread.start waits for it in
    // Python) comes after the console exists.
    if (control) {
      start_controlled_admin_console(owner, service.prefix, service.value_field, port, control);
    } else {
      start_admin_console(owner, service.prefix, service.value_field, port);
    }
    if (!service.log_before_console) log_start(owner, port);
    service.heartbeat(owner);
  } catch (...) {
    if (control) control->stop();
    throw;
  }
}

void serve_console(nb::handle owner, const Service& service, int port) {
  if (service.control) {
    serve_controlled_admin_console(owner, service.prefix, service.value_field, port, service.control());
  } else {
    serve_admin_console(owner, service.prefix, service.value_field, port);
  }
}

}  // namespace

void loop_forever(nb::handle owner, void (*beat)(nb::handle), std::chrono::seconds period) {
  for (;;) {
    if (beat) beat(owner);
    interruptible_sleep(period);
  }
}

nb::object start_loop(nb::handle owner, const char* name, void (*beat)(nb::handle), std::chrono::seconds period) {
  // The body holds the owner only to beat; it is released with the thread's target.
  nb::object held = beat ? nb::borrow(owner) : nb::object();
  return start_thread(name, true, [held, beat, period] {
    for (;;) {
      // with_gil returns false only once Python is gone, and the thread then parks. A beat that
      // raises leaves the loop, and that exception ends the thread.
      if (beat && !with_gil([&] { beat(held); })) park_forever();
      std::this_thread::sleep_for(period);
    }
  });
}

void beat_forever(nb::handle owner) { loop_forever(owner, beat, kBeat); }

void beat_while_ready(nb::handle owner) {
  // _ready is checked before each sleep, so clearing it during a sleep still lets one more beat
  // run.
  while (truth(owner.attr("_ready"))) {
    interruptible_sleep(kBeat);
    beat(owner);
  }
}

nb::object start_heartbeat(nb::handle owner, const char* name) { return start_loop(owner, name, beat, kBeat); }

void add_service_methods(nb::dict ns, const Service& service, const char* run_forever_doc) {
  const Service* s = &service;
  ns["run_forever"] = method(
      nb::cpp_function([s](nb::handle self) { run_service(self, *s); }, nb::arg("self"), nb::name("run_forever")),
      run_forever_doc);
  ns["_create_web_ui"] = method(nb::cpp_function([s](nb::handle self, int port) { serve_console(self, *s, port); },
                                                 nb::arg("self"), nb::arg("port"), nb::name("_create_web_ui")));
}

}  // namespace velkor::py
