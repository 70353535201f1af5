/*
 * Implements the interrupt checks declared in the header. An Interrupt records, while the GIL is
 * held, whether it runs on Python's main thread. Only then does check take the GIL, run the signal
 * handlers and keep the first raised error until raise_if_set rethrows it.
 */
#include "common/py/pyinterrupt.hpp"

#include <thread>

#include "common/py/pyerrors.hpp"
#include "common/py/pyobject.hpp"

namespace velkor::py {

namespace {

// Python's own notion of the main thread (the one that runs signal handlers).
unsigned long main_thread_ident() {
  // The ident is looked up once and kept for the process; a failed lookup raises the pending
  // Python error.
  static PyObject* ident = nullptr;
  auto load = [] {
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    return nb::object(main.attr("ident")).release().ptr();
  };
  if (!kept(ident, load)) raise_current();
  return nb::cast<unsigned long>(nb::handle(ident));
}

}  // namespace

Interrupt::Interrupt() : main_(PyThread_get_thread_ident() == main_thread_ident()) {}

bool Interrupt::check() {
  // Once an error is kept, later calls answer true without taking the GIL, so handlers are not run
  // again.
  if (!main_ || error_) return error_ != nullptr;
  with_gil([&] {
    if (PyErr_CheckSignals() != 0) error_ = std::make_unique<nb::python_error>();
  });
  return error_ != nullptr;
}

std::function<bool()> Interrupt::checker() {
  if (!main_) return {};
  return [this] { return check(); };
}

void Interrupt::raise_if_set() {
  if (!error_) return;
  nb::python_error error = std::move(*error_);
  error_.reset();
  throw error;
}

void interruptible_sleep(std::chrono::duration<double> seconds) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds);
  interruptible([&](const std::function<bool()>& interrupted) {
    for (;;) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return;
      // Off the main thread the checker is empty, so the whole remaining time is slept in one
      // call.
      if (!interrupted) return std::this_thread::sleep_for(left);
      std::this_thread::sleep_for(std::min<Clock::duration>(left, kInterruptCheck));
      if (interrupted()) return;
    }
  });
}

}  // namespace velkor::py
