// TradeSpi, the callback interface, and register_spi, which copies a
// callback object's operations into the session's slots.
#include "common/py/pyclass.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;

// In the order in which register_spi reads them.
constexpr const char* kSlots[][2] = {
    {"on_fail", "_on_fail"},
    {"on_place", "_on_place"},
    {"on_fill", "_on_fill"},
    {"on_cancel", "_on_cancel"},
    {"on_error", "_on_error"},
    {"on_connected", "_on_connected"},
    {"on_disconnected", "_on_disconnected"},
};

void register_spi(nb::handle self, nb::handle spi) {
  if (spi.is_none()) return;
  for (const auto& slot : kSlots) nb::setattr(self, slot[1], spi.attr(slot[0]));
}

}  // namespace

nb::object make_trade_spi_class() {
  nb::dict ns;
  ns["__init__"] = method(nb::cpp_function([](nb::handle) {}, nb::arg("self"), nb::name("__init__")));
  const char* operations[][2] = {{"on_place", "report"},        {"on_fill", "report"},   {"on_cancel", "report"},
                                 {"on_fail", "report"},         {"on_error", "message"}, {"on_connected", "message"},
                                 {"on_disconnected", "message"}};
  for (const auto& op : operations) {
    ns[op[0]] = method(nb::cpp_function([](nb::handle, nb::handle, nb::handle) {}, nb::arg("self"),
                                        nb::arg("ctx").none(), nb::arg(op[1]).none(), nb::name(op[0])));
  }
  return make_class("TradeSpi", nb::make_tuple(), ns, kModule);
}

void add_callbacks(nb::dict ns) {
  ns["register_spi"] =
      method(nb::cpp_function(register_spi, nb::arg("self"), nb::arg("spi").none(), nb::name("register_spi")));
}

}  // namespace velkor::trade
