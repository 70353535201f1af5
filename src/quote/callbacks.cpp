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

void register_spi(nb::handle self, nb::handle spi) {
  for (const auto& slot : kSlots) nb::setattr(self, slot[1], spi.attr(slot[0]));
}

}  // namespace

nb::object make_quote_spi_class() {
  nb::dict ns;
  for (const char* name : {"on_init", "on_connected", "on_disconnected"})
    ns[name] =
        method(nb::cpp_function([](nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("ctx").none(), nb::name(name)));
  const char* operations[][2] = {{"on_tick_stock", "stock"}, {"on_tick_future", "future"}, {"on_tick", "tick"},
                                 {"on_error", "error"},      {"on_minute_bar", "bar"},     {"on_signal", "signal"}};
  for (const auto& op : operations)
    ns[op[0]] = method(nb::cpp_function([](nb::handle, nb::handle, nb::handle) {}, nb::arg("self"),
                                        nb::arg("ctx").none(), nb::arg(op[1]).none(), nb::name(op[0])));
  // Keep the interface's order: on_init, on_connected, on_disconnected, on_tick_stock, ...
  nb::dict ordered;
  for (const char* name : {"on_init", "on_connected", "on_disconnected", "on_tick_stock", "on_tick_future", "on_tick",
                           "on_error", "on_minute_bar", "on_signal"})
    ordered[name] = ns[name];
  return make_class("QuoteSpi", nb::make_tuple(), ordered, kModule);
}

void add_callbacks(nb::dict ns) {
  ns["register_spi"] =
      method(nb::cpp_function(register_spi, nb::arg("self"), nb::arg("spi").none(), nb::name("register_spi")));
}

}  // namespace velkor::quote
