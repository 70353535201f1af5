#include "common/py/pyconsole.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pythread.hpp"

namespace velkor::py {

namespace {

constexpr const char* kServer = "VelkorConsole/1.0";

// What one console reads from Python; destroyed with the GIL held.
struct Console {
  nb::object owner;
  nb::str prefix;
  std::string field;
  double read_timeout;
  std::shared_ptr<ConsoleControl> control;  // may be null
};

using ConsolePtr = std::shared_ptr<const Console>;

// Runs f, a C API call, for the console's thread. Python code there may give
// the GIL away; a daemon thread that takes it back while the interpreter
// exits is ended with a forced unwind. That unwind must neither run C++
// destructors (they would touch Python without the GIL) nor reach nanobind's
// dispatcher (which swallows it and crashes the process), so the thread parks
// here until the process ends. Hence every call into Python that may run
// Python code on that thread goes through parked(), with its owned arguments
// outside f.
template <class F>
auto parked(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {  // the C API throws nothing else
    park_forever();
  }
}

nb::object get(nb::handle object, const char* name) {
  return checked(parked([&] { return PyObject_GetAttrString(object.ptr(), name); }));
}

template <class... Args>
nb::object call(nb::handle callable, const Args&... args) {
  return checked(parked([&] { return PyObject_CallFunctionObjArgs(callable.ptr(), args.ptr()..., nullptr); }));
}

template <class... Args>
nb::object call_method(nb::handle object, const char* name, const Args&... args) {
  nb::str method(name);
  return checked(
      parked([&] { return PyObject_CallMethodObjArgs(object.ptr(), method.ptr(), args.ptr()..., nullptr); }));
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The body: the prefix and the owner's value, read now, in UTF-8.
nb::object page(const Console& c) {
  const ConsoleControl* control = c.control.get();
  nb::object text;
  if (control && control->missing && !parked([&] { return PyObject_HasAttrString(c.owner.ptr(), c.field.c_str()); })) {
    text = nb::str(control->missing->c_str());
  } else {
    nb::object value = get(c.owner, c.field.c_str());
    text = checked(parked([&] { return PyObject_Str(value.ptr()); }));
  }
  return checked(PyUnicode_AsUTF8String(checked(PyUnicode_Concat(c.prefix.ptr(), text.ptr())).ptr()));
}

void do_get(const Console& c, nb::handle self) {
  call_method(self, "send_response", nb::int_(200));
  call_method(self, "send_header", nb::str("Content-Type"), nb::str("text/html;charset=UTF-8"));
  call_method(self, "end_headers");
  nb::object body = page(c);
  call_method(get(self, "wfile"), "write", body);
}

// The str.translate table of http.server's log: control characters as \xNN,
// a backslash doubled. Releases before Python 3.8.16, 3.9.16, 3.10.9 and
// 3.11.1 lack it and log such characters raw; there the same table is made.
nb::object control_char_table(nb::handle handler_base) {
  nb::object table = nb::getattr(handler_base, "_control_char_table", nb::none());
  if (!table.is_none()) return table;
  static PyObject* own = nullptr;
  PyObject* made = kept(own, [] {
    nb::dict escapes;
    for (int c = 0; c < 0xa0; c = c == 0x1f ? 0x7f : c + 1) {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02x", c);
      escapes[nb::int_(c)] = text;
    }
    escapes[nb::int_('\\')] = "\\\\";
    return escapes.release().ptr();
  });
  return nb::borrow(made);
}

// The owner's logger when it takes INFO records, else None: a record it would
// drop is not even formatted.
nb::object admin_logger(const Console& c) {
  nb::object logger = get(c.owner, "_log");
  if (!nb::cast<bool>(call_method(logger, "isEnabledFor", nb::int_(static_cast<int>(INFO))))) return nb::none();
  return logger;
}

// Every line of the console's log goes here.
void log_admin(nb::handle logger, nb::handle handler_base, nb::handle address, nb::handle message) {
  nb::object text = call_method(message, "translate", control_char_table(handler_base));
  call_method(logger, "log", nb::int_(static_cast<int>(INFO)),
              checked(PyUnicode_FromFormat("admin > %U -- %U", address.ptr(), text.ptr())));
}

void log_message(const Console& c, nb::handle handler_base, nb::handle self, nb::handle format, nb::handle args) {
  nb::object logger = admin_logger(c);
  if (logger.is_none()) return;
  nb::object message = checked(parked([&] { return PyUnicode_Format(format.ptr(), args.ptr()); }));
  log_admin(logger, handler_base, call_method(self, "address_string"), message);
}

// socketserver's report of a failed request, but a connection error (reset,
// aborted, broken pipe: the client's doing, and frequent) is one log line
// rather than a traceback on standard error. A connection that stop() cut is
// not the client's doing and is not logged.
void handle_error(const Console& c, nb::handle handler_base, nb::handle server_base, nb::handle self,
                  nb::handle request, nb::handle client_address) {
  PyObject *type, *value, *traceback;
  PyErr_GetExcInfo(&type, &value, &traceback);
  nb::object error = nb::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (!error.is_valid() || !PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_ConnectionError))) {
    call_method(server_base, "handle_error", self, request, client_address);
    return;
  }
  if (c.control && c.control->stopped()) return;
  nb::object logger = admin_logger(c);
  if (logger.is_none()) return;
  nb::object address = checked(PySequence_GetItem(client_address.ptr(), 0));
  nb::object message = checked(parked([&] { return PyUnicode_FromFormat("Connection error: %R", error.ptr()); }));
  log_admin(logger, handler_base, address, message);
}

// socket.SocketIO whose reads share one deadline, the instance's _deadline
// (now() seconds), which also bounds writing the answer: http.server's own
// time-out bounds each read alone, so a client sending a byte now and then
// could hold the console for good.
nb::object reader_class(const ConsolePtr& c, const char* module) {
  nb::object socket_io = nb::module_::import_("socket").attr("SocketIO");
  nb::object readinto = socket_io.attr("readinto");
  nb::dict ns;
  ns["readinto"] = method(nb::cpp_function(
      [c, readinto](nb::handle self, nb::handle buffer) {
        // Past the deadline the time-out stays positive, so bytes already
        // there are still read; only a wait ends in TimeoutError.
        double left = std::max(nb::cast<double>(get(self, "_deadline")) - now(), 1e-6);
        call_method(get(self, "_connection"), "settimeout", nb::float_(left));
        nb::object read = call(readinto, self, buffer);
        // stop() cut the connection: the request is dropped, not parsed as
        // far as it came.
        if (c->control && c->control->stopped() && PyLong_Check(read.ptr()) && PyLong_AsLong(read.ptr()) == 0)
          raise(PyExc_ConnectionAbortedError, "console stopped");
        return read;
      },
      nb::arg("self"), nb::arg("b"), nb::name("readinto")));
  return make_class("DeadlineReader", nb::make_tuple(socket_io), ns, module);
}

// The request handler class of one console.
nb::object handler_class(const ConsolePtr& c) {
  nb::object base = nb::module_::import_("http.server").attr("BaseHTTPRequestHandler");
  nb::object buffered = nb::module_::import_("io").attr("BufferedReader");
  nb::str module(c->owner.type().attr("__module__"));
  nb::object reader = reader_class(c, module.c_str());
  nb::dict ns;
  ns["do_GET"] =
      method(nb::cpp_function([c](nb::handle self) { do_get(*c, self); }, nb::arg("self"), nb::name("do_GET")));
  ns["log_message"] = method(nb::cpp_function(
      [c, base](nb::handle self, nb::handle format, nb::args args) { log_message(*c, base, self, format, args); },
      nb::arg("self"), nb::arg("format"), nb::arg("args"), nb::name("log_message")));
  // After the stream set-up, the request is read through a DeadlineReader.
  ns["setup"] = method(nb::cpp_function(
      [base, buffered, reader, timeout = c->read_timeout](nb::handle self) {
        call_method(base, "setup", self);
        nb::object plain = get(self, "rfile");
        nb::object connection = get(self, "connection");
        nb::object raw = call(reader, connection, nb::str("rb"));
        nb::setattr(raw, "_connection", connection);
        nb::setattr(raw, "_deadline", nb::float_(now() + timeout));
        nb::setattr(self, "rfile", call(buffered, raw));
        call_method(plain, "close");
      },
      nb::arg("self"), nb::name("setup")));
  ns["version_string"] =
      method(nb::cpp_function([](nb::handle) { return kServer; }, nb::arg("self"), nb::name("version_string")));
  return make_class("AdminHandler", nb::make_tuple(base), ns, module.c_str());
}

// The server class of one console.
nb::object server_class(const ConsolePtr& c, nb::handle handler) {
  nb::object base = nb::module_::import_("socketserver").attr("TCPServer");
  nb::object handler_base = nb::module_::import_("http.server").attr("BaseHTTPRequestHandler");
  nb::dict ns;
  ns["allow_reuse_address"] = true;  // as http.server's server
  ns["handle_error"] = method(nb::cpp_function(
      [c, base, handler_base](nb::handle self, nb::handle request, nb::handle client_address) {
        handle_error(*c, handler_base, base, self, request, client_address);
      },
      nb::arg("self"), nb::arg("request"), nb::arg("client_address"), nb::name("handle_error")));
  if (c->control) {
    // The request in hand is known to the control, which may cut it.
    ns["finish_request"] = method(nb::cpp_function(
        [c, base](nb::handle self, nb::handle request, nb::handle client_address) {
          c->control->hold(nb::cast<int>(call_method(request, "fileno")));
          struct Release {
            ConsoleControl& control;
            ~Release() { control.release(); }  // before socketserver closes the socket
          } release{*c->control};
          call_method(base, "finish_request", self, request, client_address);
        },
        nb::arg("self"), nb::arg("request"), nb::arg("client_address"), nb::name("finish_request")));
  }
  nb::str module(handler.attr("__module__"));
  return make_class("AdminServer", nb::make_tuple(base), ns, module.c_str());
}

// Serves on the calling thread until stopped; the GIL is held, and released
// by Python while it waits for a connection or for data.
void serve(const ConsolePtr& c, int port) {
  nb::object handler = handler_class(c);
  nb::object server = call(server_class(c, handler), nb::make_tuple("", port), handler);
  if (c->control && !c->control->attach(server)) {
    call_method(server, "server_close");
    return;
  }
  auto end = [&] {
    if (c->control) c->control->detach();
    call_method(server, "server_close");
  };
  try {
    // No poll interval: the thread wakes only for a connection, or for
    // ConsoleControl::stop(), which shuts the listening socket down.
    call_method(server, "serve_forever", nb::none());
  } catch (nb::python_error&) {
    end();
    throw;
  }
  end();
}

ConsolePtr make_console(nb::handle owner, const char* prefix, const char* value_field, double read_timeout,
                        std::shared_ptr<ConsoleControl> control) {
  if (!(read_timeout > 0 && read_timeout < 1e6)) throw nb::value_error("read_timeout must be positive seconds");
  return std::make_shared<const Console>(
      Console{nb::borrow(owner), nb::str(prefix), value_field, read_timeout, std::move(control)});
}

nb::object start(ConsolePtr c, int port) {
  bool daemon = nb::cast<bool>(nb::module_::import_("threading").attr("current_thread")().attr("daemon"));
  return start_thread("admin_web_ui", daemon, [c = std::move(c), port] { with_gil([&] { serve(c, port); }); });
}

}  // namespace

void ConsoleControl::stop() {
  stopped_ = true;
  if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);  // wakes a read or write of the request
  if (!server_.is_valid()) return;
  nb::object server = server_;
  ::shutdown(fd_, SHUT_RDWR);  // wakes serve_forever()
  server.attr("shutdown")();   // which then ends
}

bool ConsoleControl::attach(nb::handle server) {
  int fd = nb::cast<int>(call_method(server, "fileno"));
  // No Python runs from here on, so stop() cannot slip in between.
  if (stopped_) return false;
  server_ = nb::borrow(server);
  fd_ = fd;
  return true;
}

void ConsoleControl::detach() {
  server_.reset();
  fd_ = -1;
}

void ConsoleControl::hold(int connection) {
  connection_ = connection;
  if (stopped_) ::shutdown(connection, SHUT_RDWR);  // accepted as stop() came
}

void ConsoleControl::release() { connection_ = -1; }

void serve_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port, double read_timeout) {
  serve(make_console(owner, prefix, value_field, read_timeout, nullptr), port);
}

nb::object start_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                               double read_timeout) {
  return start(make_console(owner, prefix, value_field, read_timeout, nullptr), port);
}

void serve_controlled_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                                    std::shared_ptr<ConsoleControl> control) {
  serve(make_console(owner, prefix, value_field, kAdminReadTimeout, std::move(control)), port);
}

nb::object start_controlled_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                                          std::shared_ptr<ConsoleControl> control) {
  return start(make_console(owner, prefix, value_field, kAdminReadTimeout, std::move(control)), port);
}

int free_port() {
  nb::object probe = nb::module_::import_("socket").attr("socket")();
  nb::object port;
  try {
    probe.attr("bind")(nb::make_tuple("", 0));
    port = probe.attr("getsockname")()[1];
  } catch (nb::python_error&) {
    probe.attr("close")();
    throw;
  }
  probe.attr("close")();
  return nb::cast<int>(port);
}

}  // namespace velkor::py
