// QuoteSpi, the callback interface, and register_spi, which copies a
// callback object's operations into the session's slots.
#include "common/py/pyclass.hpp"
#include "quote/quote_module.hpp"

namespace velkor::quote {

namespace {

using namespace velkor::py;

// In the order in which register_spi fills them; _on_tick_etf is not one.
constexpr const char* kSlots[][2] = {
    {"on_tick", "_on_tick"},
    {"on_connected", "_on_quote_connected"},
    {"on_disconnected", "_on_quote_disconnected"},
    {"on_tick_stock", "_on_tick_stock"},
    {"on_minute_bar", "_on_minute_bar"},
    {"on_tick_future", "_on_tick_future"},
    {"on_signal", "_on_signal"},
    {"on_init", "_on_init"},
    {"on_error", "_on_error"},
};

// Slots are assigned in kSlots order. If a lookup raises AttributeError partway, earlier slots
// already hold the new operations and later ones keep their old values.
void register_spi(nb::handle self, nb::handle spi) {
  for (const auto& slot : kSlots) nb::setattr(self, slot[1], spi.attr(slot[0]));
}

}  // namespace

// Builds a class with no bases whose nine operations do nothing. Each accepts self and ctx, and
// six also accept one named event argument.
nb::object make_quote_spi_class() {
  nb::dict ns;
  // In the interface's order; the first three take the run context alone.
  const char* operations[][3] = {
      {"on_init", nullptr, "Called by init on its caller's thread once the connection is open."},
      {"on_connected", nullptr, "Called on quote_server when the market-data WebSocket opens."},
      {"on_disconnected", nullptr, "Called on quote_server when the market-data WebSocket closes."},
      {"on_tick_stock", "stock",
       "Called on stock_q_dispatcher with each stock snapshot (the stock part of a MarketData), before on_tick."},
      {"on_tick_future", "future",
       "Called on future_q_dispatcher with each future snapshot (the future part of a MarketData), before on_tick."},
      {"on_tick", "tick",
       "Called on stock_q_dispatcher and future_q_dispatcher with every snapshot, after on_tick_stock or\n"
       "on_tick_future."},
      {"on_error", "error",
       "Called on quote_server with the WebSocket's error object, and on signal_dispatcher with the traceback\n"
       "text of a signal that failed."},
      {"on_minute_bar", "bar", "Called on bar_q_dispatcher with each minute bar, as a BarData."},
      {"on_signal", "signal", "Called on signal_dispatcher with the body of each signal received."}};
  for (const auto& op : operations) {
    // op[1] names the extra parameter. A null entry selects the form with ctx alone, used by
    // on_init, on_connected and on_disconnected. Both forms accept None for every argument.
    nb::object body = op[1] ? nb::cpp_function([](nb::handle, nb::handle, nb::handle) {}, nb::arg("self"),
                                               nb::arg("ctx").none(), nb::arg(op[1]).none(), nb::name(op[0]))
                            : nb::cpp_function([](nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("ctx").none(),
                                               nb::name(op[0]));
    // The operation is stored under its interface name with op[2] as its docstring, so
    // register_spi finds overrides by these names.
    ns[op[0]] = method(body, op[2]);
  }
  ns["__doc__"] =
      "Market-data callbacks, each doing nothing: derive from it, override what you need and pass an instance\n"
      "to QuoteApi.register_spi. ctx is the client's run context.";
  // An empty tuple means no base classes, and kModule sets the module the class reports.
  return make_class("QuoteSpi", nb::make_tuple(), ns, kModule);
}

void add_callbacks(nb::dict ns) {
  // The spi argument accepts None. A None spi then fails on the first attribute lookup with
  // AttributeError, before any slot is changed.
  ns["register_spi"] =
      method(nb::cpp_function(register_spi, nb::arg("self"), nb::arg("spi").none(), nb::name("register_spi")),
             "Fills nine callback slots with the operations of a callback object (a QuoteSpi); allowed at any\n"
             "time, the next event uses them.\n"
             "\n"
             "Returns None; raises AttributeError when the object lacks one of the operations.");
}

}  // namespace velkor::quote
