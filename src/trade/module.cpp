// velkor.trade: one trading session per process on `trade_api`, with the
// order book that the gateway's report stream keeps up to date.
#include <nanobind/nanobind.h>

#include "common/py/pyclass.hpp"
#include "common/py/pythread.hpp"
#include "trade/trade_module.hpp"

namespace nb = nanobind;
using namespace velkor;

namespace velkor::trade {

namespace {
Imports* loaded = nullptr;  // never destroyed: lives as long as the module
}

const Imports& imports() { return *loaded; }

void load_imports() {
  auto* names = new Imports();
  nb::object model = nb::module_::import_("velkor.model");
  names->run_context = model.attr("RunContext");
  names->order = model.attr("Order");
  names->logging = nb::module_::import_("logging");
  loaded = names;
}

}  // namespace velkor::trade

NB_MODULE(trade, m) {
  py::register_exit_hook();  // blocking calls park instead of unwinding at exit
  trade::load_imports();
  // ws_server holds its socket until the process ends: not a leak.
  nb::set_leak_warnings(false);
  trade::bind_socket(m);
  nb::object generator = trade::make_order_id_generator_class();
  m.attr("OrderIdGenerator") = generator;
  trade::make_records(m);
  nb::object manager = trade::make_order_manager_class(generator);
  m.attr("OrderManager") = manager;
  nb::object spi = trade::make_trade_spi_class();
  m.attr("TradeSpi") = spi;

  nb::dict ns;
  trade::add_session(ns, manager);
  trade::add_connection(ns);
  trade::add_report_stream(ns);
  trade::add_orders(ns);
  trade::add_callbacks(ns);
  trade::add_service(ns);
  ns["__doc__"] =
      "Trading gateway client: login, the account's report stream over a WebSocket, the order book, buy, sell\n"
      "and cancel_order over REST, a heartbeat and the admin console. trade_api is the process-wide instance.";
  nb::object cls = py::make_class("TradeApi", nb::make_tuple(), ns, trade::kModule);
  m.attr("TradeApi") = cls;
  m.attr("trade_api") = cls();

#ifdef VELKOR_TEST_HOOKS
  m.def("_clear_caches", [] { trade::clear_securities_cache(); });
#endif
}
