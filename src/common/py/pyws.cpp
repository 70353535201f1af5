#include "common/py/pyws.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pyinterrupt.hpp"
#include "common/py/pytext.hpp"
#include "common/py/pythread.hpp"

namespace velkor::py {

namespace {

nb::object decode(const std::string& text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// "error from callback <handler>:" and the traceback, like websocket-client.
void print_failure(nb::handle handler, const nb::python_error& e) {
  try {
    nb::object err = nb::module_::import_("sys").attr("stderr");
    err.attr("write")(nb::str("error from callback ") + nb::repr(handler) + nb::str(":\n"));
    print_traceback(e);
  } catch (nb::python_error&) {
    // No usable stderr: there is nowhere left to report to.
  }
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<WebSocket>(self)->visit_handlers(visit, arg);
}

int clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<WebSocket>(self)->clear_handlers();
  return 0;
}

PyType_Slot gc_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)}, {Py_tp_clear, reinterpret_cast<void*>(clear)}, {0, nullptr}};

// Takes the GIL back after released(). Once the interpreter is shutting down
// that would end the thread with a forced unwind, which nanobind's dispatcher
// (below run_forever and send) cannot pass: the thread parks until the
// process ends instead.
void take_back(PyThreadState* saved) {
  while (!python_alive()) std::this_thread::sleep_for(std::chrono::hours(1));
  PyEval_RestoreThread(saved);
}

// Runs f with the GIL released (call with it held).
template <class F>
void released(F&& f) {
  PyThreadState* saved = PyEval_SaveThread();
  try {
    f();
    take_back(saved);
  } catch (...) {
    take_back(saved);  // parks, never returns, if this is the forced unwind
    throw;
  }
}

void set_attr(nb::handle obj, const char* name, int value) { nb::setattr(obj, name, nb::int_(value)); }

}  // namespace

nb::object ws_error(const ws::ErrorInfo& info) {
  nb::object kind;
  switch (info.kind) {
    case ws::ErrorKind::refused:
      kind = nb::borrow(PyExc_ConnectionRefusedError);
      break;
    case ws::ErrorKind::lost:
      kind = nb::borrow(PyExc_ConnectionResetError);
      break;
    case ws::ErrorKind::certificate:
      kind = nb::module_::import_("ssl").attr("SSLCertVerificationError");
      break;
    case ws::ErrorKind::tls:
      kind = nb::module_::import_("ssl").attr("SSLError");
      break;
    default:
      kind = nb::borrow(PyExc_ConnectionError);
  }
  // ssl errors read their message from strerror, as Python's own do (errno 1,
  // SSL_ERROR_SSL); with the message alone, str() would show the args tuple.
  bool tls = info.kind == ws::ErrorKind::certificate || info.kind == ws::ErrorKind::tls;
  nb::object error = tls ? kind(1, decode(info.message)) : kind(decode(info.message));
  if (info.kind == ws::ErrorKind::handshake && info.code) set_attr(error, "status_code", info.code);
  if (info.kind == ws::ErrorKind::certificate) set_attr(error, "verify_code", info.code);
  return error;
}

const PyType_Slot* WebSocket::type_slots() { return gc_slots; }

int WebSocket::visit_handlers(visitproc visit, void* arg) {
  for (nb::object* h : {&on_open_, &on_error_, &on_close_, &on_data_}) Py_VISIT(h->ptr());
  return 0;
}

// Only for unreachable objects, so never while a loop runs (it holds a reference).
void WebSocket::clear_handlers() {
  for (nb::object* h : {&on_open_, &on_error_, &on_close_, &on_data_}) *h = nb::none();
}

WebSocket::WebSocket(const std::string& url, nb::object on_open, nb::object on_error, nb::object on_close,
                     nb::object on_data)
    : on_open_(std::move(on_open)),
      on_error_(std::move(on_error)),
      on_close_(std::move(on_close)),
      on_data_(std::move(on_data)),
      client_(url,
              ws::Handlers{
                  [this] { deliver(on_open_, [&] { on_open_(ws_); }); },
                  [this](const ws::ErrorInfo& info) { deliver(on_error_, [&] { on_error_(ws_, ws_error(info)); }); },
                  [this](std::optional<int> code, std::optional<std::string> reason) {
                    deliver(on_close_, [&] {
                      on_close_(ws_, code ? nb::object(nb::int_(*code)) : nb::none(),
                                reason ? decode(*reason) : nb::none());
                    });
                  },
                  [this](std::string payload, int opcode, bool fin) {
                    deliver(on_data_, [&] {
                      nb::object data =
                          opcode == ws::kText ? decode(payload) : nb::object(nb::bytes(payload.data(), payload.size()));
                      on_data_(ws_, data, opcode, fin);
                    });
                  },
                  [this](std::string_view payload, int opcode) {
                    if (retired_.load(std::memory_order_relaxed)) return true;  // dropped
                    return native_data_ && native_data_(payload, opcode);
                  },
              }) {
  register_exit_hook();  // handlers may run on threads start_thread did not make
}

// Takes the GIL for one handler call. Only Python errors are caught here: the
// interpreter may end this thread with a forced unwind while it waits for the
// GIL, and that must pass through.
template <class F>
void WebSocket::deliver(const nb::object& handler, F&& call) {
  if (handler.is_none()) return;
  with_gil([&] {
    if (stop_ || interrupted_ || retired_.load(std::memory_order_relaxed)) return;
    try {
      call();
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_Exception)) return print_failure(handler, e);
      stop_ = std::make_unique<nb::python_error>(std::move(e));
      stop_handler_ = handler;
      client_.abort();
    }
  });
}

void WebSocket::run_forever(nb::handle ws) {
  ws_ = ws;
  // On the main thread Ctrl-C ends the loop like a handler's KeyboardInterrupt.
  Interrupt interrupt;
  interrupted_ = false;
  std::function<bool()> checker = interrupt.checker();
  released([&] {
    if (!checker) return client_.run();
    client_.run_interruptible([&] { return interrupted_ = interrupted_ || interrupt.check(); });
  });
  stop_handler_.reset();
  if (stop_) {
    nb::python_error e = std::move(*stop_);
    stop_.reset();
    throw e;
  }
  interrupt.raise_if_set();
}

void WebSocket::run(nb::handle ws) {
  ws_ = ws;
  client_.run();
  bool reported = with_gil([&] { stop_pending_report(); });
  if (!reported) {  // Python is gone: these can no longer be freed
    (void)stop_.release();
    (void)stop_handler_.release();
  }
}

void WebSocket::stop_pending_report() {
  if (stop_ && !stop_->matches(PyExc_SystemExit)) print_failure(stop_handler_, *stop_);
  stop_.reset();
  stop_handler_.reset();
}

void WebSocket::retire(bool drop) {
  retired_.store(true, std::memory_order_relaxed);
  if (drop)
    client_.abort();
  else
    client_.close();
}

void WebSocket::send(const nb::str& text) {
  std::string payload = utf8(text);
  std::optional<ws::ErrorInfo> failure;
  released([&] {
    try {
      client_.send_text(std::move(payload));
    } catch (const ws::Error& e) {
      failure = e.info();
    }
  });
  if (failure) {
    nb::object error = ws_error(*failure);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
  }
}

nb::handle bind_websocket(nb::module_& m, const char* name) {
  return nb::class_<WebSocket>(m, name, nb::type_slots(WebSocket::type_slots()))
      .def(nb::init<const std::string&, nb::object, nb::object, nb::object, nb::object>(), nb::arg("url"),
           nb::arg("on_open").none(), nb::arg("on_error").none(), nb::arg("on_close").none(), nb::arg("on_data").none())
      .def("run_forever", [](WebSocket& self) { self.run_forever(nb::find(&self)); })
      .def("send", &WebSocket::send, nb::arg("text"))
      .def("close", &WebSocket::close);
}

}  // namespace velkor::py
