#include "common/py/pyconsole.hpp"

#include <nanobind/stl/string.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "common/core/admin_console.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pythread.hpp"

namespace velkor::py {

namespace {

using namespace nb::literals;

// What the console reads from Python; destroyed with the GIL held.
struct Owner {
  nb::object owner;
  std::string prefix;
  std::string field;
  std::shared_ptr<ConsoleControl> control;  // may be null
};

[[noreturn]] void raise_os_error(int code) {
  errno = code;
  PyErr_SetFromErrno(PyExc_OSError);
  throw nb::python_error();
}

nb::object fetch_error() {
  nb::python_error error;
  return nb::borrow(error.value());
}

// The Python exception for a failure: itself, OSError for a system error,
// RuntimeError otherwise.
nb::object to_python(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (nb::python_error& e) {
    return nb::borrow(e.value());
  } catch (const std::system_error& e) {
    errno = e.code().value();
    PyErr_SetFromErrno(PyExc_OSError);
    return fetch_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return fetch_error();
  }
}

// socketserver's handle_error(): the report of a request that failed.
void report_failure(const ConsolePeer& peer, std::exception_ptr failure) {
  nb::object exc = to_python(failure);
  try {
    nb::object stderr_ = nb::module_::import_("sys").attr("stderr");
    nb::object print = nb::module_::import_("builtins").attr("print");
    nb::str rule(std::string(40, '-').c_str());
    print(rule, "file"_a = stderr_);
    print("Exception occurred during processing of request from", nb::make_tuple(peer.ip, peer.port),
          "file"_a = stderr_);
    nb::module_::import_("traceback").attr("print_exception")(exc.type(), exc, exc.attr("__traceback__"));
    print(rule, "file"_a = stderr_);
  } catch (nb::python_error&) {
    // Nowhere left to report to; the console goes on.
  }
}

std::string page(const Owner& o) {
  if (o.control && o.control->missing && !nb::hasattr(o.owner, o.field.c_str())) return o.prefix + *o.control->missing;
  nb::object value = o.owner.attr(o.field.c_str());
  nb::object text = nb::steal(PyObject_Str(value.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw nb::python_error();
  return o.prefix + std::string(data, static_cast<size_t>(size));
}

void log(const Owner& o, const ConsolePeer& peer, const std::string& message) {
  nb::object logger = o.owner.attr("_log");
  if (!nb::cast<bool>(logger.attr("isEnabledFor")(static_cast<int>(INFO)))) return;
  nb::object decoded =
      nb::steal(PyUnicode_DecodeLatin1(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr));
  if (!decoded.is_valid()) throw nb::python_error();
  nb::object text = nb::steal(PyUnicode_FromFormat("admin > %s -- %U", peer.ip.c_str(), decoded.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  logger.attr("log")(static_cast<int>(INFO), text);
}

// Runs without the GIL until the interpreter shuts down; Python errors leave
// as nb::python_error.
void run(const Owner& o, int port, double read_timeout) {
  ConsoleHandlers handlers;
  handlers.page = [&o](const ConsolePeer&) {
    std::string body;
    if (!with_gil([&] { body = page(o); })) throw StopServing{};
    return body;
  };
  handlers.log = [&o](const ConsolePeer& peer, const std::string& message) {
    if (!with_gil([&] { log(o, peer, message); })) throw StopServing{};
  };
  handlers.failed = [](const ConsolePeer& peer, std::exception_ptr failure) {
    if (!with_gil([&] { report_failure(peer, failure); })) throw StopServing{};
  };
  if (port < 0 || port > 65535) {
    with_gil([] {
      PyErr_SetString(PyExc_OverflowError, "bind(): port must be 0-65535.");
      throw nb::python_error();
    });
    return;
  }
  auto timeout = std::chrono::milliseconds(static_cast<long long>(read_timeout * 1000));
  std::optional<AdminConsole> console;
  // Detached before the console goes, on every path out.
  struct Attachment {
    ConsoleControl* control = nullptr;
    ~Attachment() {
      if (control) control->detach();
    }
  } attachment;
  try {
    console.emplace(static_cast<uint16_t>(port), std::move(handlers), timeout);
    if (o.control) {
      attachment.control = o.control.get();
      o.control->attach(&*console);
    }
    console->serve_forever();
  } catch (const StopServing&) {
  } catch (const std::exception&) {
    std::exception_ptr failure = std::current_exception();
    if (attachment.control) attachment.control->detach();
    attachment.control = nullptr;
    console.reset();  // the listening socket closes before the error leaves
    with_gil([&] {
      nb::object exc = to_python(failure);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw nb::python_error();
    });
  }
}

void check_timeout(double read_timeout) {
  if (!(read_timeout > 0 && read_timeout < 1e6)) throw nb::value_error("read_timeout must be positive seconds");
}

}  // namespace

void ConsoleControl::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  if (console_) console_->stop();
}

void ConsoleControl::attach(AdminConsole* console) {
  std::lock_guard<std::mutex> lock(mutex_);
  console_ = console;
  if (stopped_) console_->stop();
}

void ConsoleControl::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  console_ = nullptr;
}

void serve_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port, double read_timeout) {
  check_timeout(read_timeout);
  Owner o{nb::borrow(owner), prefix, value_field, nullptr};
  nb::gil_scoped_release release;
  run(o, port, read_timeout);
}

nb::object start_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                               double read_timeout) {
  check_timeout(read_timeout);
  bool daemon = nb::cast<bool>(nb::module_::import_("threading").attr("current_thread")().attr("daemon"));
  Owner o{nb::borrow(owner), prefix, value_field, nullptr};
  return start_thread("admin_web_ui", daemon, [o, port, read_timeout] { run(o, port, read_timeout); });
}

void serve_controlled_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                                    std::shared_ptr<ConsoleControl> control) {
  Owner o{nb::borrow(owner), prefix, value_field, std::move(control)};
  nb::gil_scoped_release release;
  run(o, port, kAdminReadTimeout);
}

nb::object start_controlled_admin_console(nb::handle owner, const char* prefix, const char* value_field, int port,
                                          std::shared_ptr<ConsoleControl> control) {
  bool daemon = nb::cast<bool>(nb::module_::import_("threading").attr("current_thread")().attr("daemon"));
  Owner o{nb::borrow(owner), prefix, value_field, std::move(control)};
  return start_thread("admin_web_ui", daemon, [o, port] { run(o, port, kAdminReadTimeout); });
}

int free_port() {
  try {
    return velkor::free_port();
  } catch (const std::system_error& e) {
    raise_os_error(e.code().value());
  }
}

}  // namespace velkor::py
