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

// None changes no slot. Otherwise each attribute is read and stored in kSlots order, one at a
// time. A missing attribute raises AttributeError after the earlier slots are already replaced: if
// on_cancel is missing, _on_fail, _on_place and _on_fill are set and the rest keep their values.
void register_spi(nb::handle self, nb::handle spi) {
  if (spi.is_none()) return;
  for (const auto& slot : kSlots) nb::setattr(self, slot[1], spi.attr(slot[0]));
}

}  // namespace

// Builds TradeSpi as a Python class with no bases. Its __init__ and each of the seven operations
// do nothing, and each operation takes self, ctx and a report or message argument, where ctx and
// that argument may be None.
nb::object make_trade_spi_class() {
  nb::dict ns;
  ns["__init__"] = method(nb::cpp_function([](nb::handle) {}, nb::arg("self"), nb::name("__init__")));
  const char* operations[][3] = {
      {"on_place", "report", "Called on ws_server after an accepted placement, with the Placed record."},
      {"on_fill", "report", "Called on ws_server after each fill, with the Filled record."},
      {"on_cancel", "report", "Called on ws_server after a successful cancellation, with the Cancelled record."},
      {"on_fail", "report",
       "Called on ws_server after a refused placement or margin cancellation, with the Failed record."},
      {"on_error", "message", "Called on ws_server when the gateway WebSocket fails, with the client's error object."},
      {"on_connected", "message",
       "Called on ws_server when the gateway WebSocket opens, with \"连接交易服务成功，账号:\" + account number."},
      {"on_disconnected", "message",
       "Called on ws_server when the gateway WebSocket closes, with \"交易服务断开: [\" + code + \"] \" + message."}};
  for (const auto& op : operations) {
    // op[1] names the second parameter, so the "report" operations and the "message" operations
    // accept those names as keywords.
    ns[op[0]] = method(nb::cpp_function([](nb::handle, nb::handle, nb::handle) {}, nb::arg("self"),
                                        nb::arg("ctx").none(), nb::arg(op[1]).none(), nb::name(op[0])),
                       op[2]);
  }
  ns["__doc__"] =
      "Trading callbacks, each doing nothing: derive from it, override what you need and pass an instance to\n"
      "TradeApi.register_spi before init. Order events reach the order book first, then the callback.";
  return make_class("TradeSpi", nb::make_tuple(), ns, kModule);
}

// Adds register_spi to the TradeApi class namespace, where the slots it writes are later read by
// the report stream and connection code.
void add_callbacks(nb::dict ns) {
  ns["register_spi"] =
      method(nb::cpp_function(register_spi, nb::arg("self"), nb::arg("spi").none(), nb::name("register_spi"),
                              nb::sig("def register_spi(self, spi: velkor.trade.TradeSpi) -> None")),
             "Copies the seven operations of a callback object (a TradeSpi) into the session's callback slots;\n"
             "None changes nothing. Call it before init.\n"
             "\n"
             "Returns None; raises AttributeError when the object lacks one of the operations.");
}

}  // namespace velkor::trade
