// Private module for the test suite: exposes shared code that no deliverable
// exposes on its own, so tests can check it against Python's oracles.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/core/float_sum.hpp"
#include "common/core/terminal.hpp"
#include "common/core/ttl_cache.hpp"
#include "common/py/pybase64.hpp"
#include "common/py/pyconsole.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pythread.hpp"
#include "common/py/pyws.hpp"

namespace nb = nanobind;
using namespace velkor;

// Both are called from NB_MODULE below, so the protobuf and libcurl hooks sit in the same
// _testhooks module.
void add_pb_hooks(nb::module_& m);    // pb_hooks.cpp
void add_curl_hooks(nb::module_& m);  // curl_hooks.cpp

namespace {

// Wraps TtlCache with string keys and Python object values. The ttl in seconds is kept as a
// fractional duration, so 0.5 means half a second.
struct PyTtlCache {
  PyTtlCache(size_t capacity, double ttl) : cache(capacity, std::chrono::duration<double>(ttl)) {}
  TtlCache<std::string, nb::object> cache;
};

}  // namespace

NB_MODULE(_testhooks, m) {
  add_pb_hooks(m);
  // nanobind converts the Python sequence into a vector<double> first; float_sum then reads its
  // contiguous data.
  m.def("float_sum", [](const std::vector<double>& values) { return float_sum(values.data(), values.size()); });
  add_curl_hooks(m);
  m.def("json_loads", [](nb::bytes data) { return py::json_loads(std::string_view(data.c_str(), data.size())); });
  // Takes the str's UTF-8 form without copying it. A str with no UTF-8 form, such as one holding a
  // lone surrogate, makes the call return null, and that Python error is rethrown.
  m.def("json_loads_str", [](nb::str text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return py::json_loads(std::string_view(data, static_cast<size_t>(size)));
  });
  // .none() lets None reach the function instead of being refused by nanobind's argument check.
  m.def("json_loads_value", &py::json_loads_value, nb::arg("text").none());
  m.def(
      "json_dumps",
      [](nb::handle value) {
        std::string text = py::json_dumps(value);
        return nb::str(text.data(), text.size());
      },
      nb::arg("value").none());
  m.def(
      "http_request",
      [](const char* method, const std::string& url, nb::handle headers, nb::object body) {
        std::optional<std::string> payload;
        // None becomes no payload at all, while b"" or "" becomes an empty payload; the two cases
        // stay distinct.
        if (!body.is_none()) payload = nb::cast<std::string>(body);
        HttpResponse reply = py::http_request(method, url, py::header_list(headers), std::move(payload));
        nb::list reply_headers;
        // Headers come back as a list of (name, value) tuples, so their order and any repeated
        // names are kept.
        for (const auto& [name, value] : reply.headers)
          reply_headers.append(nb::make_tuple(nb::str(name.c_str()), nb::str(value.c_str())));
        return nb::make_tuple(reply.status, nb::bytes(reply.body.data(), reply.body.size()), reply_headers);
      },
      nb::arg("method"), nb::arg("url"), nb::arg("headers"), nb::arg("body") = nb::none());
  m.def("urlsafe_b64decode", &py::urlsafe_b64decode, nb::arg("text").none());
  m.def("format_mac", [](uint64_t address) { return terminal::format_mac(address); });

  // get_or_load calls loader only from inside the call, with the GIL held, so capturing it by
  // reference is enough.
  nb::class_<PyTtlCache>(m, "TtlCache")
      .def(nb::init<size_t, double>())
      .def("get_or_load", [](PyTtlCache& self, const std::string& key,
                             nb::object loader) { return self.cache.get_or_load(key, [&] { return loader(); }); })
      .def("size", [](PyTtlCache& self) { return self.cache.size(); })
      .def("clear", [](PyTtlCache& self) { self.cache.clear(); });

  m.def("start_admin_console", &py::start_admin_console, nb::arg("owner"), nb::arg("prefix"), nb::arg("value_field"),
        nb::arg("port"), nb::arg("read_timeout") = py::kAdminReadTimeout);
  m.def("serve_admin_console", &py::serve_admin_console, nb::arg("owner"), nb::arg("prefix"), nb::arg("value_field"),
        nb::arg("port"), nb::arg("read_timeout") = py::kAdminReadTimeout);
  m.def("free_port", &py::free_port);
  // A console under a ConsoleControl, as the strategy runner starts it: the
  // thread and a function that stops it; stopped first if asked.
  m.def(
      "start_controlled_admin_console",
      [](nb::handle owner, const char* prefix, const char* value_field, int port, bool stopped) {
        // The control is shared by the console and the returned stop function. With stopped=True
        // it is stopped before the console starts, so a test can see that case.
        auto control = std::make_shared<py::ConsoleControl>();
        if (stopped) control->stop();
        nb::object thread = py::start_controlled_admin_console(owner, prefix, value_field, port, control);
        // The returned function holds its own reference to control, so calling it stays valid
        // after the console thread ends.
        return nb::make_tuple(thread, nb::cpp_function([control] { control->stop(); }));
      },
      nb::arg("owner"), nb::arg("prefix"), nb::arg("value_field"), nb::arg("port"), nb::arg("stopped") = false);

  // A named thread whose body blocks in C++ without the GIL, calling back
  // into Python every interval seconds.
  m.def("start_ticker", [](const char* name, bool daemon, double interval, nb::object callback) {
    // The callback goes into a shared_ptr so the thread body owns it. Its last reference is
    // dropped under the GIL at the end, because releasing a Python reference needs the GIL.
    auto shared = std::make_shared<nb::object>(std::move(callback));
    return py::start_thread(name, daemon, [shared, interval] {
      for (;;) {
        // Sleeps before each call, so with interval 0.1 the first call comes about 0.1 s after the
        // start.
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
        bool stop = false;
        // The loop ends when with_gil reports it did not run, when the callback returns a true
        // value, or when the callback raises; an exception is printed first.
        bool ran = py::with_gil([&] {
          try {
            stop = nb::cast<bool>((*shared)());
          } catch (nb::python_error& e) {
            e.restore();
            PyErr_Print();
            stop = true;
          }
        });
        if (!ran || stop) break;
      }
      py::with_gil([&] { shared->reset(); });
    });
  });

  // A named thread whose body throws a C++ exception.
  m.def("start_throwing_thread", [](const char* name, std::string message) {
    // The exception leaves the thread body, which checks how start_thread handles a C++ exception
    // thrown on its thread.
    return py::start_thread(name, true, [message] { throw std::runtime_error(message); });
  });

  // run_forever passes the Python object that wraps self, found with nb::find, so the loop works
  // with the same wrapper that Python holds.
  nb::class_<py::WebSocket>(m, "WebSocket", nb::type_slots(py::WebSocket::type_slots()))
      .def(nb::init<const std::string&, nb::object, nb::object, nb::object, nb::object>(), nb::arg("url"),
           nb::arg("on_open") = nb::none(), nb::arg("on_error") = nb::none(), nb::arg("on_close") = nb::none(),
           nb::arg("on_data") = nb::none())
      .def("run_forever", [](py::WebSocket& self) { self.run_forever(nb::find(&self)); })
      .def("send", &py::WebSocket::send)
      .def("close", &py::WebSocket::close);
  // A native handler that takes binary messages into a log shared with
  // native_log_note (called from Python handlers), to check their order.
  struct NativeLog {
    // The native handler runs on the socket's loop thread while Python calls native_log_note and
    // native_log, so every access takes this mutex.
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back(std::move(entry));
    }
  };
  // Allocated once and never deleted, so a loop that ends after the module is torn down still
  // finds the log.
  static NativeLog* native_log = new NativeLog;  // used by loops that may outlive the module
  m.def("take_binary_natively", [](py::WebSocket& ws) {
    ws.set_native_data([](std::string_view payload, int opcode) {
      // Only opcode 2, the WebSocket binary frame, is logged and answered with true. Every other
      // opcode returns false without logging.
      if (opcode != 2) return false;
      native_log->add("binary:" + std::string(payload));
      return true;
    });
  });
  m.def("native_log_note", [](std::string text) { native_log->add("text:" + text); });
  m.def("native_log", [] {
    // Swapping drains the log: each call returns the entries since the previous call and leaves
    // the log empty.
    std::lock_guard<std::mutex> lock(native_log->mutex);
    std::vector<std::string> all;
    all.swap(native_log->entries);
    return all;
  });
  // run_forever's loop on a named service thread, as the deliverables run it.
  m.def("start_ws_thread", [](nb::object ws, const char* name, bool daemon) {
    // The raw pointer is taken before ws is moved. shared keeps the Python object alive for the
    // whole thread, so client stays valid while run uses it.
    py::WebSocket* client = nb::cast<py::WebSocket*>(ws);
    auto shared = std::make_shared<nb::object>(std::move(ws));
    return py::start_thread(name, daemon, [shared, client] {
      client->run(*shared);
      // After run returns, the thread's reference to the socket object is dropped under the GIL.
      py::with_gil([&] { shared->reset(); });
    });
  });
}
