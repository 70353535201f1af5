// TradeApi's service loops, from pyservice: run_forever with the trading console, and run_background.
#include "common/py/pyclass.hpp"
#include "common/py/pyservice.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;

// The start line comes first: before init (no _log) no console starts. The
// heartbeat runs through _run.
const Service kService{"交易控制台： ", "_stock_account_no", true, [](nb::handle self) { self.attr("_run")(); },
                       nullptr};

}  // namespace

void add_service(nb::dict ns) {
  add_service_methods(ns, kService,
                      "Starts the admin console (thread admin_web_ui, which keeps the process alive) and\n"
                      "runs the heartbeat (\"服务心跳\" every 3 s) on the calling thread.\n"
                      "\n"
                      "Never returns normally; raises what the heartbeat raises (AttributeError before init).");
  ns["run_background"] =
      method(nb::cpp_function([](nb::handle self) { start_heartbeat(self, "trade_api_service"); }, nb::arg("self"),
                              nb::name("run_background")),
             "Starts the heartbeat (\"服务心跳\" every 3 s) in the daemon thread trade_api_service and returns None.");
  ns["_run"] = method(nb::cpp_function(beat_forever, nb::arg("self"), nb::name("_run")));
}

}  // namespace velkor::trade
