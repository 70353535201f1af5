// Pieces of the velkor.trade module, each adding to a class namespace.
#pragma once

#include <nanobind/nanobind.h>

#include "common/core/url.hpp"
#include "common/py/pyconnection.hpp"
#include "common/py/pyfailure.hpp"

namespace velkor::trade {

namespace nb = nanobind;

inline constexpr const char* kModule = "velkor.trade";

// Names imported from the outside modules when the module loads.
struct Imports {
  nb::object run_context;  // velkor.model.RunContext
  nb::object order;        // velkor.model.Order
  nb::object logging;
};
const Imports& imports();
void load_imports();

// OrderIdGenerator and OrderManager.
nb::object make_order_id_generator_class();
nb::object make_order_manager_class(nb::handle id_generator_class);

// The event records Failed, Cancelled, Filled and Placed, set on the module.
void make_records(nb::module_& m);

// TradeSpi, the callback interface.
nb::object make_trade_spi_class();

// TradeApi pieces.
void add_session(nb::dict ns, nb::handle order_manager_class);
void add_orders(nb::dict ns);
void add_callbacks(nb::dict ns);
void add_service(nb::dict ns);
void add_connection(nb::dict ns);
void add_report_stream(nb::dict ns);
// The WebSocket client class of the session (private to the module).
void bind_socket(nb::module_& m);

// Empties the trading securities cache (test builds only).
void clear_securities_cache();

// Logs a failure at error level on the logger "trade": the traceback text of a
// Python exception, the message of a C++ one. The report of the WebSocket
// handlers' guard (py::guarded), which then return normally.
inline constexpr py::LogFailure log_failure{"trade"};

// The trading client's gateway connection.
extern const py::GatewayConnection kConnection;
// Opens it for the gateway as init read it (the session's init turn held).
void connect_ws(nb::handle self, const url::Origin& gateway);

// Calls the callback slot of the session with (_ctx, payload) when it holds
// a value that tests true.
inline void call_slot(nb::handle self, const char* slot, nb::handle payload) {
  py::call_slot(self, kConnection, slot, payload);
}

}  // namespace velkor::trade
