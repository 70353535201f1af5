// StrategyQuoteSpi, the market-data callbacks of a strategy run, which pass
// each event on to the program's listener functions; and StrategySpi.
#include <cstring>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "strategy/strategy_module.hpp"

namespace velkor::strategy {

namespace {

using namespace velkor::py;

// The callback names, in this order, that construct exposes as listener_keys. The runner looks up
// exactly these names in the user program.
constexpr const char* kListenerKeys[] = {"on_tick", "on_tick_stock", "on_tick_future", "on_minute_bar"};

// Each instance gets its own empty registry, so listeners never leak between two spi objects.
void construct(nb::handle self, nb::handle log) {
  nb::setattr(self, "_log", log);
  nb::setattr(self, "_listener", nb::dict());
  nb::list keys;
  for (const char* key : kListenerKeys) keys.append(key);
  nb::setattr(self, "listener_keys", keys);
}

// The listeners registered under name: a new reference, or null (no error
// set) when there are none. A plain look-up: it never creates an entry.
PyObject* listeners_of(PyObject* self, PyObject* name) {
  // Caches the attribute name across calls through kept_name.
  static PyObject* field = nullptr;
  nb::object registry = checked(PyObject_GetAttr(self, kept_name(field, "_listener").ptr()));
  // For an exact dict the item is fetched borrowed and increfed to keep the new-reference
  // contract. Any other registry goes through its get(), where a stored None counts as no
  // listeners.
  if (PyDict_CheckExact(registry.ptr())) {
    PyObject* found = PyDict_GetItemWithError(registry.ptr(), name);
    if (!found && PyErr_Occurred()) raise_current();
    Py_XINCREF(found);
    return found;
  }
  nb::object found = registry.attr("get")(nb::handle(name));
  return found.is_none() ? nullptr : found.release().ptr();
}

// Calls each listener of name with args, in registration order. Runs on the
// market-data dispatcher threads and catches nothing: the first listener that
// raises ends the pass, and its error reaches the dispatcher.
void trigger(PyObject* self, PyObject* name, PyObject* const* args, size_t nargs) {
  // steal adopts the new reference that listeners_of returns; a null stays not valid and means
  // nothing is registered.
  nb::object listeners = nb::steal(listeners_of(self, name));
  if (!listeners.is_valid() || listeners.is_none()) return;
  if (PyList_CheckExact(listeners.ptr())) {
    // By index, reading the size each time, as a list iterator does.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listeners.ptr()); ++i) {
      // A strong reference is taken before the call, so a listener that removes itself from the
      // list stays alive until it returns. Listeners appended during the pass are reached too,
      // because the size is read again each step.
      nb::object listener = nb::borrow(PyList_GET_ITEM(listeners.ptr(), i));
      // A null result raises through checked, which ends the pass at that listener.
      checked(PyObject_Vectorcall(listener.ptr(), args, nargs, nullptr));
    }
    return;
  }
  // Other containers, such as a tuple or a user sequence, go through the iterator protocol.
  for (nb::handle listener : listeners) {
    checked(PyObject_Vectorcall(listener.ptr(), args, nargs, nullptr));
  }
}

// The Python-level _get_listener_and_trigger(name, args): args may be any sequence. For example,
// [ctx, tick] becomes (ctx, tick), and each listener is called as listener(ctx, tick).
void trigger_sequence(nb::handle self, nb::handle name, nb::handle args) {
  nb::object positional = checked(PySequence_Tuple(args.ptr()));
  trigger(self.ptr(), name.ptr(), PySequence_Fast_ITEMS(positional.ptr()),
          static_cast<size_t>(PyTuple_GET_SIZE(positional.ptr())));
}

// The class's own _get_listener_and_trigger; a subclass or an instance may
// replace it, and the fan-out then calls the replacement.
PyObject* own_trigger = nullptr;

// True when the type resolves the name to anything other than own_trigger (a subclass override),
// or the instance's own dict holds that name.
bool trigger_replaced(PyObject* self) {
  static PyObject* slot = nullptr;
  PyObject* name = kept_name(slot, "_get_listener_and_trigger").ptr();
  // _PyType_Lookup returns a borrowed pointer, so identity with the stored function is enough.
  if (_PyType_Lookup(Py_TYPE(self), name) != own_trigger) return true;
  PyObject** dict = _PyObject_GetDictPtr(self);
  // Without an instance dict, or one never created, there can be no per-instance replacement.
  if (!dict || !*dict) return false;
  PyObject* found = PyDict_GetItemWithError(*dict, name);
  if (!found && PyErr_Occurred()) raise_current();
  return found != nullptr;
}

// on_tick and its kin, (self, ctx, <data>), as vectorcall functions: they run
// for every snapshot, so they skip the generic binding and the argument list.
// m_self is the tuple (callback name, name of the data argument).
PyObject* fan_out_call(PyObject* spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* key = PyTuple_GET_ITEM(spec, 0);
  PyObject* bound[3] = {nullptr, nullptr, nullptr};
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Called as a method, spi.on_tick(ctx, tick) arrives as args (spi, ctx, tick) with nargs 3; more
  // than that is rejected before any binding.
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "%U() takes 3 positional arguments but %zd were given", key, nargs);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  try {
    // Keyword values follow the positional ones in args and are matched by equality against self,
    // ctx and this callback's data name, such as "tick" or "bar".
    if (kwnames) {
      static PyObject* self_name = nullptr;
      static PyObject* ctx_name = nullptr;
      nb::handle names[3] = {kept_name(self_name, "self"), kept_name(ctx_name, "ctx"), PyTuple_GET_ITEM(spec, 1)};
      for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* given = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int j = 0; j < 3 && slot < 0; ++j)
          if (equals(given, names[j])) slot = j;
        if (slot < 0) {
          PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", key, given);
          return nullptr;
        }
        // The slot was already filled positionally or by an earlier keyword.
        if (bound[slot]) {
          PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", key, given);
          return nullptr;
        }
        bound[slot] = args[nargs + k];
      }
    }
    // All three parameters are required; there are no defaults.
    if (!bound[0] || !bound[1] || !bound[2]) {
      PyErr_Format(PyExc_TypeError, "%U() missing required arguments: expected (self, ctx, %U)", key,
                   PyTuple_GET_ITEM(spec, 1));
      return nullptr;
    }
    PyObject* self = bound[0];
    // A replacement gets the same (name, [ctx, data]) call the class's own method would. Otherwise
    // the listeners are called directly from bound[1..2], with no list built.
    if (trigger_replaced(self)) {
      nb::handle(self).attr("_get_listener_and_trigger")(nb::handle(key), list_of({bound[1], bound[2]}));
    } else {
      trigger(self, key, &bound[1], 2);
    }
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  // Returns None whatever the listeners returned.
  Py_RETURN_NONE;
}

// One definition per callback, for its __name__ and its __text_signature__
// (the part of the doc before "--"; the descriptor carries the doc itself).
PyMethodDef fan_out_defs[] = {
    {"on_tick", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fan_out_call)),
     METH_FASTCALL | METH_KEYWORDS, "on_tick(self, ctx, tick)\n--\n\n"},
    {"on_tick_stock", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fan_out_call)),
     METH_FASTCALL | METH_KEYWORDS, "on_tick_stock(self, ctx, stock)\n--\n\n"},
    {"on_tick_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fan_out_call)),
     METH_FASTCALL | METH_KEYWORDS, "on_tick_future(self, ctx, future)\n--\n\n"},
    {"on_minute_bar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fan_out_call)),
     METH_FASTCALL | METH_KEYWORDS, "on_minute_bar(self, ctx, bar)\n--\n\n"},
};

// Picks the PyMethodDef whose name matches. The (name, data) tuple becomes the function's m_self
// and is shared by every call, and method() adds the docstring.
nb::object fan_out(const char* name, const char* data, const char* doc) {
  PyMethodDef* def = nullptr;
  for (auto& candidate : fan_out_defs)
    if (std::strcmp(candidate.ml_name, name) == 0) def = &candidate;
  nb::object spec = nb::make_tuple(nb::str(name), nb::str(data));
  nb::object function = checked(PyCFunction_New(def, spec.ptr()));
  return method(function, doc);
}

void register_listener(nb::handle self, nb::handle name, nb::handle listener) {
  // setdefault creates the list on first registration. Nothing is checked, so the same listener
  // added twice is called twice per event.
  nb::object list = self.attr("_listener").attr("setdefault")(name, nb::list());
  list.attr("append")(listener);
}

nb::object log_line(const char* name, const char* line, const char* doc) {
  // ctx is accepted and ignored; line points to a string literal, so capturing the pointer is
  // enough.
  return method(nb::cpp_function([line](nb::handle self, nb::handle) { log(self.attr("_log"), INFO, line); },
                                 nb::arg("self"), nb::arg("ctx").none(), nb::name(name)),
                doc);
}

}  // namespace

nb::object make_strategy_quote_spi_class() {
  nb::dict ns;
  ns["__init__"] = method(nb::cpp_function(construct, nb::arg("self"), nb::arg("log").none(), nb::name("__init__")));
  // A no-op taking ctx.
  ns["init"] =
      method(nb::cpp_function([](nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("ctx").none(), nb::name("init")),
             "Does nothing; returns None.");
  ns["on_connected"] =
      log_line("on_connected", "行情服务已连接", "Logs \"行情服务已连接\" at info level on the runner's logger.");
  ns["on_disconnected"] =
      log_line("on_disconnected", "行情服务已断开", "Logs \"行情服务已断开\" at info level on the runner's logger.");
  ns["on_tick"] = fan_out("on_tick", "tick",
                          "Calls the listeners registered under \"on_tick\" with (ctx, tick), in order, on the\n"
                          "dispatcher's thread. The first that raises ends the pass; its error propagates.");
  ns["on_tick_stock"] = fan_out("on_tick_stock", "stock",
                                "Calls the listeners registered under \"on_tick_stock\" with (ctx, stock), in order,\n"
                                "on stock_q_dispatcher. The first that raises ends the pass; its error propagates.");
  ns["on_tick_future"] =
      fan_out("on_tick_future", "future",
              "Calls the listeners registered under \"on_tick_future\" with (ctx, future), in order,\n"
              "on future_q_dispatcher. The first that raises ends the pass; its error propagates.");
  ns["on_minute_bar"] = fan_out("on_minute_bar", "bar",
                                "Calls the listeners registered under \"on_minute_bar\" with (ctx, bar), in order,\n"
                                "on bar_q_dispatcher. The first that raises ends the pass; its error propagates.");
  nb::object own = method(nb::cpp_function(trigger_sequence, nb::arg("self"), nb::arg("name").none(),
                                           nb::arg("args").none(), nb::name("_get_listener_and_trigger")));
  // This is the identity trigger_replaced compares against, so it must be set before any fan-out
  // call. Building the class twice would overwrite it.
  own_trigger = own.ptr();  // the class keeps it alive
  ns["_get_listener_and_trigger"] = own;
  ns["register_listener"] =
      method(nb::cpp_function(register_listener, nb::arg("self"), nb::arg("name").none(), nb::arg("listener").none(),
                              nb::name("register_listener")),
             "Adds listener to the listeners of a callback name (on_tick, on_tick_stock,\n"
             "on_tick_future, on_minute_bar), unchecked; twice means called twice. Returns None.");
  ns["__doc__"] =
      "The market-data callbacks of a strategy run: each data callback hands its event to the program's\n"
      "listener functions registered under its name; StrategyApi.init makes one and registers it with quote_api.";
  // The base is the QuoteSpi that load_imports fetched, so load_imports must have run before this.
  return make_class("StrategyQuoteSpi", nb::make_tuple(imports().quote_spi), ns, kModule);
}

nb::object make_strategy_spi_class() {
  nb::dict ns;
  ns["on_tick"] = method(nb::cpp_function([](nb::handle, nb::handle, nb::handle) {}, nb::arg("self"),
                                          nb::arg("ctx").none(), nb::arg("tick").none(), nb::name("on_tick")),
                         "Does nothing; nothing in the package calls it.");
  // Both no-op methods are made from the same lambda, each under its own name.
  for (const char* name : {"on_market_open", "on_market_close"})
    ns[name] =
        method(nb::cpp_function([](nb::handle, nb::handle) {}, nb::arg("self"), nb::arg("ctx").none(), nb::name(name)),
               "Does nothing; nothing in the package calls it.");
  ns["__doc__"] = "A callback interface for user code whose operations do nothing; nothing in the package calls them.";
  return make_class("StrategySpi", nb::make_tuple(), ns, kModule);
}

}  // namespace velkor::strategy
