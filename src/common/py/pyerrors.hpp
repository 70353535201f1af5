// Raising Python exceptions from C++: of a given built-in kind, or the one a
// C API call left set.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace velkor::py {

[[noreturn]] inline void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw nanobind::python_error();
}

[[noreturn]] inline void raise_assertion(const std::string& message) { raise(PyExc_AssertionError, message); }

// Raises the Python error that a C API call left set.
[[noreturn]] inline void raise_current() { throw nanobind::python_error(); }

// The new reference a C API call returned, owned; its error raised when it
// returned null.
inline nanobind::object checked(PyObject* result) {
  if (!result) raise_current();
  return nanobind::steal(result);
}

}  // namespace velkor::py
