// velkor.quote: one market-data session per process on `quote_api`, fanning
// snapshots, minute bars and signals out to callbacks on dispatcher threads.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "common/py/pythread.hpp"
#include "common/py/pyws.hpp"
#include "quote/quote_module.hpp"

namespace nb = nanobind;
using namespace velkor;

namespace velkor::quote {

namespace {

// imports() dereferences this without a check, so every caller relies on load_imports having run
// first in the module's init. A failed lookup there leaves it null, and the import of the module
// fails.
Imports* loaded = nullptr;  // never destroyed: lives as long as the module
// A plain handle to the class that bind_socket registers; socket_class hands it to connect. It is
// null until bind_socket has run.
nb::handle socket_type;

// Each lookup raises a Python error out of the module's init if its module or attribute is
// missing. `loaded` is assigned only at the end, after every lookup has succeeded.
void load_imports() {
  auto* names = new Imports();
  nb::object model = nb::module_::import_("velkor.model");
  names->run_context = model.attr("RunContext");
  names->bar_data = model.attr("BarData");
  // Fetching Type.STOCK and Type.FUTURE and discarding them makes the load fail at once if the
  // generated module lacks either value.
  nb::object market_data = nb::module_::import_("velkor.pb.Quotation_pb2").attr("MarketData");
  (void)market_data.attr("Type").attr("STOCK");
  (void)market_data.attr("Type").attr("FUTURE");
  // The classes of the two sub-messages, as the message itself gives them.
  nb::object sample = market_data();
  // A default MarketData's `stock` attribute is an instance of the sub-message class. Py_TYPE
  // gives that class, whose FromString builds a new message from serialized bytes, so the class
  // never has to be named.
  names->stock_parse = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(sample.attr("stock").ptr()))).attr("FromString");
  names->future_parse =
      nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(sample.attr("future").ptr()))).attr("FromString");
  names->decode_error = nb::module_::import_("google.protobuf.message").attr("DecodeError");
  names->print = nb::module_::import_("builtins").attr("print");
  loaded = names;
}

// Same exception type and text as collections.deque.pop on an empty deque, so both queue classes
// pop like a deque.
[[noreturn]] void empty_deque() { py::raise(PyExc_IndexError, "pop from an empty deque"); }

}  // namespace

const Imports& imports() { return *loaded; }

nb::handle socket_class() { return socket_type; }

// The bytes are copied into a Python bytes object and parsed by the stock or future class, chosen
// by `future`. A failed parse leaves as a Python exception from FromString.
nb::object snapshot_message(const Snapshot& entry, bool future) {
  nb::bytes data(entry.message.data(), entry.message.size());
  return (future ? imports().future_parse : imports().stock_parse)(data);
}

// Passing the tuple (code, text) to OSError fills its errno and strerror. The python_error then
// unwinds C++ with that error already set.
void raise_pipe_error(const PipeError& error) {
  nb::object args = nb::make_tuple(error.code(), nb::str(error.what()));
  PyErr_SetObject(PyExc_OSError, args.ptr());
  throw nb::python_error();
}

// No constructors are bound, so these objects reach Python only through the new_* functions below.
void bind_types(nb::module_& m) {
  nb::class_<SnapshotQueueObject>(m, "_SnapshotQueue")
      .def("__len__", [](SnapshotQueueObject& q) { return q.queue->size(); })
      .def_prop_ro("maxlen", [](SnapshotQueueObject& q) { return q.queue->capacity(); })
      .def(
          "pop",
          [](SnapshotQueueObject& q) -> nb::object {
            // An empty optional means an empty queue; the docstring calls the popped entry the
            // newest.
            std::optional<Snapshot> entry = q.queue->pop();
            if (!entry) empty_deque();
            return py::list_of({py::to_str(entry->code), snapshot_message(*entry, q.future)});
          },
          "Removes and returns the newest entry, [code, snapshot message].")
#ifdef VELKOR_TEST_HOOKS
      // Entries appended since construction, for benchmarks.
      .def_prop_ro("_appends", [](SnapshotQueueObject& q) { return q.queue->appends(); })
#endif
      ;
  nb::class_<BarQueueObject>(m, "_BarQueue")
      .def("__len__", [](BarQueueObject& q) { return q.queue->size(); })
      .def_prop_ro("maxlen", [](BarQueueObject& q) { return q.queue->capacity(); })
      .def(
          "pop",
          [](BarQueueObject& q) -> nb::object {
            // Entries are already the Python lists [key, kline]. The entry is moved out, with no
            // further reference taken.
            std::optional<nb::object> entry = q.queue->pop();
            if (!entry) empty_deque();
            return std::move(*entry);
          },
          "Removes and returns the newest entry, [key, kline].");
  // Only carries the shared pipe; outside test builds it has no Python methods.
  nb::class_<PipeObject>(m, "_SignalContext")
#ifdef VELKOR_TEST_HOOKS
      // Takes the signal dispatcher's endpoint, so that its own bind fails.
      .def("_bind_first", [](PipeObject& p) { (void)p.pipe->bind_receiver(); })
#endif
      ;
  nb::class_<SenderObject>(m, "_SignalSender");
}

// `future` stays with the object and picks the parser that pop uses for its entries.
nb::object new_snapshot_queue(bool future) {
  return nb::cast(SnapshotQueueObject{std::make_shared<SnapshotQueue>(kQueueCapacity), future});
}

nb::object new_bar_queue() { return nb::cast(BarQueueObject{std::make_shared<BarQueue>(kQueueCapacity)}); }

// raise_pipe_error never returns, so a PipeError reaches Python as OSError and there is no path
// without a return value.
nb::object new_pipe() {
  try {
    return nb::cast(PipeObject{std::make_shared<SignalPipe>()});
  } catch (const PipeError& e) {
    raise_pipe_error(e);
  }
}

nb::object new_sender(std::shared_ptr<SignalSender> sender) { return nb::cast(SenderObject{std::move(sender)}); }

// The cast throws if the handle is not a _SnapshotQueue. The returned shared_ptr keeps the queue
// alive apart from the Python object.
std::shared_ptr<SnapshotQueue> snapshot_queue(nb::handle queue) { return nb::cast<SnapshotQueueObject&>(queue).queue; }

std::shared_ptr<BarQueue> bar_queue(nb::handle queue) { return nb::cast<BarQueueObject&>(queue).queue; }

std::shared_ptr<SignalPipe> signal_pipe(nb::handle context) { return nb::cast<PipeObject&>(context).pipe; }

void bind_socket(nb::module_& m) { socket_type = py::bind_websocket(m, "_QuoteSocket"); }

}  // namespace velkor::quote

NB_MODULE(quote, m) {
  // The imports load before quiet_parse_logs and before any class is bound. A missing dependency
  // therefore stops the import before anything is registered.
  py::register_exit_hook();  // blocking calls park instead of unwinding at exit
  quote::load_imports();
  quote::quiet_parse_logs();
  // The WebSocket thread and the dispatchers hold their objects until the
  // process ends: not leaks.
  nb::set_leak_warnings(false);
  quote::bind_types(m);
  quote::bind_socket(m);
  m.attr("QuoteSpi") = quote::make_quote_spi_class();

  // Every add_* writes its attributes into this one dict. A name written twice keeps the later
  // value.
  nb::dict ns;
  quote::add_session(ns);
  quote::add_callbacks(ns);
  quote::add_frames(ns);
  quote::add_dispatch(ns);
  quote::add_subscriptions(ns);
  ns["__doc__"] =
      "Market-data gateway client: subscriptions to snapshots, minute bars, signals and transactions over a\n"
      "WebSocket, handed to callbacks on dispatcher threads, and snapshot and minute-bar queries. Subscribe\n"
      "after init has returned. quote_api is the process-wide instance.";
  // The class has no bases (the empty tuple) and reports kModule as its module.
  nb::object cls = py::make_class("QuoteApi", nb::make_tuple(), ns, quote::kModule);
  m.attr("QuoteApi") = cls;
  // Creating the instance runs __init__ with all defaults, so the queues and the signal pipe exist
  // as soon as the module is imported. A pipe failure makes the import raise OSError.
  m.attr("quote_api") = cls();
}
