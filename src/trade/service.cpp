// Service loops: the heartbeat, and the admin console on a free port.
#include <chrono>
#include <thread>

#include "common/py/pyclass.hpp"
#include "common/py/pyconsole.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyinterrupt.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pythread.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;

constexpr auto kBeat = std::chrono::seconds(3);

void beat(nb::handle self) { log(self.attr("_log"), INFO, "服务心跳"); }

// The heartbeat on the calling thread: the sleep runs without the GIL and
// Ctrl-C ends it on the main thread.
void run(nb::handle self) {
  for (;;) {
    beat(self);
    interruptible_sleep(kBeat);
  }
}

void run_background(nb::handle self) {
  nb::object owner = nb::borrow(self);
  // The body holds the owner, which is released with the thread's target.
  start_thread("trade_api_service", true, [owner] {
    for (;;) {
      bool ran = with_gil([&] { beat(owner); });
      if (!ran) park_forever();
      std::this_thread::sleep_for(kBeat);
    }
  });
}

void run_forever(nb::handle self) {
  int port = py::free_port();
  log(self.attr("_log"), INFO, "%s", nb::str(("控制台启动： http://127.0.0.1:" + std::to_string(port)).c_str()));
  start_admin_console(self, "交易控制台： ", "_stock_account_no", port);
  self.attr("_run")();
}

}  // namespace

void add_service(nb::dict ns) {
  ns["run_forever"] = method(nb::cpp_function(run_forever, nb::arg("self"), nb::name("run_forever")),
                             "Starts the admin console (thread admin_web_ui, which keeps the process alive) and\n"
                             "runs the heartbeat (\"服务心跳\" every 3 s) on the calling thread.\n"
                             "\n"
                             "Never returns normally; raises what the heartbeat raises (AttributeError before init).");
  ns["run_background"] =
      method(nb::cpp_function(run_background, nb::arg("self"), nb::name("run_background")),
             "Starts the heartbeat (\"服务心跳\" every 3 s) in the daemon thread trade_api_service and returns None.");
  ns["_run"] = method(nb::cpp_function(run, nb::arg("self"), nb::name("_run")));
  ns["_create_web_ui"] = method(nb::cpp_function(
      [](nb::handle self, int port) { serve_admin_console(self, "交易控制台： ", "_stock_account_no", port); },
      nb::arg("self"), nb::arg("port"), nb::name("_create_web_ui")));
}

}  // namespace velkor::trade
