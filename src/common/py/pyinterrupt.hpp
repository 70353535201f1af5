// Blocking calls that Ctrl-C can break. Python runs signal handlers only on
// the main thread, and only while that thread holds the GIL: a call blocked
// in C++ with the GIL released would never see them, and a signal that the
// kernel hands to another thread does not even wake it. So a blocking call
// on the main thread takes the GIL back every kInterruptCheck and runs the
// handlers (PyErr_CheckSignals); when one raises (KeyboardInterrupt from the
// default SIGINT handler), the call gives up and that exception is raised in
// the caller. On other threads nothing is checked, as in Python.
//
// Use:
//   Interrupt interrupt;                 // GIL held
//   without_gil([&] { wait(interrupt.checker()); });
//   interrupt.raise_if_set();            // GIL held again
// where wait calls the checker (when it is not empty) at least every
// kInterruptCheck while it blocks, and returns once it answers true. Or the
// ready-made forms below.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/core/interrupt.hpp"
#include "common/py/pythread.hpp"

namespace velkor::py {

namespace nb = nanobind;

class Interrupt {
 public:
  // Call with the GIL held: notes whether this is the main thread.
  Interrupt();

  // Without the GIL. On the main thread: takes the GIL, runs the pending
  // signal handlers, and answers whether one raised (its exception is kept).
  // Elsewhere: false.
  bool check();
  // A function calling check(), or an empty one off the main thread (nothing
  // to check, so the wait need not wake up for it).
  std::function<bool()> checker();
  // With the GIL held: raises the kept exception, if any.
  void raise_if_set();

 private:
  bool main_;
  std::unique_ptr<nb::python_error> error_;
};

// Runs wait(checker) with the GIL released (see above), then raises what a
// signal handler raised meanwhile. Call with the GIL held.
template <class Wait>
void interruptible(Wait&& wait) {
  Interrupt interrupt;
  without_gil([&] { wait(interrupt.checker()); });
  interrupt.raise_if_set();
}

// time.sleep(seconds) with the GIL released that Ctrl-C ends within
// kInterruptCheck on the main thread. Call with the GIL held.
void interruptible_sleep(std::chrono::duration<double> seconds);

}  // namespace velkor::py
