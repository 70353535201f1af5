// Threads that Python sees: each is a threading.Thread with its name and
// daemon flag, whose target is a C++ body run with the GIL released. The body
// takes the GIL only to call back into Python, through with_gil().
//
// At interpreter exit an atexit hook marks Python as gone; from then on
// with_gil() refuses, so daemon bodies stay in C++ until the process ends. A
// body that still blocks on the GIL during finalization is ended by the
// interpreter with a forced unwind: bodies must not swallow it (no bare
// catch (...) without rethrow on that path).
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace velkor::py {

namespace nb = nanobind;

// Starts threading.Thread(name=name, daemon=daemon) running body; returns the
// Thread object. Call with the GIL held. A body may end by throwing
// nb::python_error (made under with_gil): the thread then ends with that
// exception, which threading.excepthook reports.
nb::object start_thread(const char* name, bool daemon, std::function<void()> body);

// False once the interpreter is shutting down.
bool python_alive();

// Runs f with the GIL held, unless the interpreter is shutting down. Returns
// whether f ran. Call without the GIL.
template <class F>
bool with_gil(F&& f) {
  if (!python_alive()) return false;
  nb::gil_scoped_acquire gil;
  if (!python_alive()) return false;
  f();
  return true;
}

}  // namespace velkor::py
