// Pieces of the velkor.strategy module.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::strategy {

namespace nb = nanobind;

inline constexpr const char* kModule = "velkor.strategy";

// The default program: it only star-imports the user API module.
inline constexpr const char* kTemplate = "\nfrom velkor.api import *\n";

// Names taken from the other modules when the module loads.
struct Imports {
  nb::object register_api;  // velkor.api.register_api
  nb::object run_context;   // velkor.model.RunContext
  nb::object quote_spi;     // velkor.quote.QuoteSpi
  nb::object quote_api;     // velkor.quote.quote_api
  nb::object trade_api;     // velkor.trade.trade_api
  nb::object builtins;
};
const Imports& imports();
void load_imports();

// StrategySpi and StrategyQuoteSpi (a QuoteSpi).
nb::object make_strategy_spi_class();
nb::object make_strategy_quote_spi_class();

// StrategyApi; its init builds listeners with quote_spi_class.
nb::object make_strategy_api_class(nb::handle quote_spi_class);

}  // namespace velkor::strategy
