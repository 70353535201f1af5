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
// exception, which threading.excepthook reports. Any other std::exception
// ends it the same way, as a RuntimeError with its message.
nb::object start_thread(const char* name, bool daemon, std::function<void()> body);

// False once the interpreter is shutting down.
bool python_alive();

// Registers the atexit hook behind python_alive(); start_thread does it. Code
// that calls with_gil from threads it did not start that way calls it first.
// Call with the GIL held.
void register_exit_hook();

// Runs f with the GIL held, unless the interpreter is shutting down. Returns
// whether f ran. Call without the GIL.
template <class F>
bool with_gil(F&& f) {
  if (!python_alive()) return false;
  // Not nb::gil_scoped_acquire: its constructor is noexcept, which would turn
  // the forced unwind into std::terminate. A thread ended that way while f
  // runs Python code no longer holds the GIL, so it must not release it.
  PyGILState_STATE state = PyGILState_Ensure();
  struct Release {
    PyGILState_STATE state;
    ~Release() {
      if (PyGILState_Check()) PyGILState_Release(state);
    }
  } release{state};
  if (!python_alive()) return false;
  f();
  return true;
}

// Blocks the calling thread for good: what a thread does instead of taking
// the GIL back once the interpreter is shutting down.
[[noreturn]] void park_forever();

// Runs f (which must not throw) with the GIL released, for a blocking call
// made from Python. Unlike nb::gil_scoped_release, taking the GIL back is not
// done in a destructor: a daemon thread that comes back while the
// interpreter shuts down parks instead of being unwound through noexcept
// frames. Call with the GIL held.
template <class F>
void without_gil(F&& f) {
  PyThreadState* state = PyEval_SaveThread();
  f();
  if (!python_alive()) park_forever();
  PyEval_RestoreThread(state);
}

}  // namespace velkor::py
