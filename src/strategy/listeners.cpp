// StrategyQuoteSpi, the market-data callbacks of a strategy run, which pass
// each event on to the program's listener functions; and StrategySpi.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pylog.hpp"
#include "strategy/strategy_module.hpp"

namespace velkor::strategy {

namespace {

using namespace velkor::py;

constexpr const char* kListenerKeys[] = {"on_tick", "on_tick_stock", "on_tick_future", "on_minute_bar"};

void construct(nb::handle self, nb::handle log) {
  nb::setattr(self, "_log", log);
  nb::setattr(self, "_listener", nb::dict());
  nb::list keys;
  for (const char* key : kListenerKeys) keys.append(key);
  nb::setattr(self, "listener_keys", keys);
}

// Runs on the market-data dispatcher threads; catches nothing, so the first
// listener that raises ends the pass and its error reaches the dispatcher.
void trigger(nb::handle self, nb::handle name, nb::handle args) {
  nb::object registry = self.attr("_listener");
  nb::object listeners;
  if (PyDict_CheckExact(registry.ptr())) {
    PyObject* found = PyDict_GetItemWithError(registry.ptr(), name.ptr());
    if (!found) {
      if (PyErr_Occurred()) raise_current();
      return;
    }
    listeners = nb::borrow(found);
  } else {
    // A plain look-up: it must not create an entry.
    listeners = registry.attr("get")(name);
  }
  if (listeners.is_none()) return;
  nb::object positional = nb::steal(PySequence_Tuple(args.ptr()));
  if (!positional.is_valid()) raise_current();
  for (nb::handle listener : listeners) {
    nb::object result = nb::steal(PyObject_Call(listener.ptr(), positional.ptr(), nullptr));
    if (!result.is_valid()) raise_current();
  }
}

void register_listener(nb::handle self, nb::handle name, nb::handle listener) {
  nb::object list = self.attr("_listener").attr("setdefault")(name, nb::list());
  list.attr("append")(listener);
}

// on_tick and its kin: (self, ctx, data) -> the listeners of their own name.
nb::object fan_out(const char* name, const char* data) {
  nb::str key(name);
  return method(nb::cpp_function(
      [key](nb::handle self, nb::handle ctx, nb::handle value) {
        nb::list args;
        args.append(ctx);
        args.append(value);
        self.attr("_get_listener_and_trigger")(key, args);
      },
      nb::arg("self"), nb::arg("ctx").none(), nb::arg(data).none(), nb::name(name)));
}

nb::object log_line(const char* name, const char* line) {
  return method(nb::cpp_function([line](nb::handle self, nb::handle) { log(self.attr("_log"), INFO, line); },
                                 nb::arg("self"), nb::arg("ctx").none(), nb::name(name)));
}

}  // namespace

nb::object make_strategy_quote_spi_class() {
  nb::dict ns;
  ns["__init__"] = method(nb::cpp_function(construct, nb::arg("self"), nb::arg("log").none(), nb::name("__init__")));
  ns["init"] =
      method(nb::cpp_function([](nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("ctx").none(), nb::name("init")));
  ns["on_connected"] = log_line("on_connected", "行情服务已连接");
  ns["on_disconnected"] = log_line("on_disconnected", "行情服务已断开");
  ns["on_tick"] = fan_out("on_tick", "tick");
  ns["on_tick_stock"] = fan_out("on_tick_stock", "stock");
  ns["on_tick_future"] = fan_out("on_tick_future", "future");
  ns["on_minute_bar"] = fan_out("on_minute_bar", "bar");
  ns["_get_listener_and_trigger"] = method(nb::cpp_function(
      trigger, nb::arg("self"), nb::arg("name").none(), nb::arg("args").none(), nb::name("_get_listener_and_trigger")));
  ns["register_listener"] = method(nb::cpp_function(register_listener, nb::arg("self"), nb::arg("name").none(),
                                                    nb::arg("listener").none(), nb::name("register_listener")));
  return make_class("StrategyQuoteSpi", nb::make_tuple(imports().quote_spi), ns, kModule);
}

nb::object make_strategy_spi_class() {
  nb::dict ns;
  ns["on_tick"] = method(nb::cpp_function([](nb::handle, nb::handle, nb::handle) {}, nb::arg("self"),
                                          nb::arg("ctx").none(), nb::arg("tick").none(), nb::name("on_tick")));
  for (const char* name : {"on_market_open", "on_market_close"})
    ns[name] =
        method(nb::cpp_function([](nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("ctx").none(), nb::name(name)));
  return make_class("StrategySpi", nb::make_tuple(), ns, kModule);
}

}  // namespace velkor::strategy
