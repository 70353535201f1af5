// Failures of Python code called from C++: their text, their report, and the
// guard that hands them to a report instead of letting them pass.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

namespace velkor::py {

namespace nb = nanobind;

// The text traceback.format_exception gives for the exception, joined.
nb::str traceback_text(const nb::python_error& error);

// traceback.print_exception to standard error; a failure to print is dropped.
void print_traceback(const nb::python_error& error);

// Logs a failure at error level on `logger`: the traceback text of a Python
// exception, the message of a C++ one.
void log_failure_on(nb::handle logger, const nb::python_error& error);
void log_failure_on(nb::handle logger, const std::exception& error);

// log_failure_on the logger `name`, looked up only when there is something
// to log.
struct LogFailure {
  const char* name;
  void operator()(const nb::python_error& error) const;
  void operator()(const std::exception& error) const;
};

// Runs body and hands what it raises to a report instead of letting it pass:
// a Python exception to on_python, a C++ one of kind CppError (by default
// nanobind's own, nb::builtin_exception) to on_cpp; without on_cpp those pass
// on. A report may pass its exception on with `throw;`. Nothing else is
// caught: a thread's forced unwind at exit passes through.
template <class CppError = nb::builtin_exception, class OnPython, class OnCpp, class Body>
void guarded(OnPython&& on_python, OnCpp&& on_cpp, Body&& body) {
  try {
    body();
  } catch (nb::python_error& e) {
    on_python(e);
  } catch (const CppError& e) {
    on_cpp(e);
  }
}

template <class OnPython, class Body>
void guarded(OnPython&& on_python, Body&& body) {
  guarded(
      on_python, [](const nb::builtin_exception&) { throw; }, body);
}

}  // namespace velkor::py
