// velkor.strategy: runs one user strategy program per process on
// `strategy_api`, fed by the market-data client and trading through the
// trading client.
#include <nanobind/nanobind.h>

#include "common/py/pylog.hpp"
#include "common/py/pythread.hpp"
#include "strategy/strategy_module.hpp"

namespace nb = nanobind;
using namespace velkor;

namespace velkor::strategy {

namespace {
Imports* loaded = nullptr;  // never destroyed: lives as long as the module
}

const Imports& imports() { return *loaded; }

void load_imports() {
  auto* names = new Imports();
  // In this order: the clients' modules run their top level here.
  names->register_api = nb::module_::import_("velkor.api").attr("register_api");
  names->run_context = nb::module_::import_("velkor.model").attr("RunContext");
  nb::object quote = nb::module_::import_("velkor.quote");
  names->quote_spi = quote.attr("QuoteSpi");
  names->quote_api = quote.attr("quote_api");
  names->trade_api = nb::module_::import_("velkor.trade").attr("trade_api");
  names->builtins = nb::module_::import_("builtins");
  loaded = names;
}

}  // namespace velkor::strategy

NB_MODULE(strategy, m) {
  py::register_exit_hook();  // blocking calls park instead of unwinding at exit
  strategy::load_imports();
  py::setup_root_logging();
  m.attr("_STRATEGY_TEMPLATE") = strategy::kTemplate;
  m.attr("StrategySpi") = strategy::make_strategy_spi_class();
  nb::object quote_spi = strategy::make_strategy_quote_spi_class();
  m.attr("StrategyQuoteSpi") = quote_spi;
  nb::object api = strategy::make_strategy_api_class(quote_spi);
  m.attr("StrategyApi") = api;
  m.attr("strategy_api") = api();
}
