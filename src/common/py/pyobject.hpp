// Python's operators on objects, from C++: what Python would raise is raised.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace velkor::py {

namespace nb = nanobind;

// bool(value).
bool truth(nb::handle value);

// a <op> b for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE: the
// operator's own result (a mask for a pandas column); truth() of it for a
// test.
nb::object compare(nb::handle a, nb::handle b, int op);

// bool(a == b), as the operator decides it: no identity shortcut, so an
// object that is not equal to itself (NaN) is not equal here either.
bool equals(nb::handle a, nb::handle b);

// value == text, for a text given in C++.
bool equals(nb::handle value, const char* text);

// a - b.
nb::object subtract(nb::handle a, nb::handle b);

// [items...], a new list.
nb::list list_of(std::initializer_list<nb::handle> items);

// What load() makes (a new reference, or null with the Python error set),
// made on first use with the GIL held and kept for the life of the process:
// a static owner would release it after the interpreter is gone. A plain
// pointer, not a guarded static: load may let the GIL go (an import does),
// and a thread waiting on a guard while it holds the GIL would block the
// first. A thread that loses that race drops its own copy.
template <class Load>
PyObject* kept(PyObject*& slot, Load&& load) {
  if (slot) return slot;
  PyObject* made = load();
  if (!made) return nullptr;
  if (slot) {
    Py_DECREF(made);
  } else {
    slot = made;
  }
  return slot;
}

// The module, or its attribute `name`, kept as kept() does.
PyObject* kept_import(PyObject*& slot, const char* module, const char* name = nullptr);

// The interned str `text`, kept as kept() does; raises what interning raises.
// For names looked up often: a str made from a C string each time is a new
// string to hash on every lookup.
nb::handle kept_name(PyObject*& slot, const char* text);

// A C++ object that holds Python objects (a cache, a list of names), kept as
// kept() does and for the same reason: made by make(), a new T, on first use
// with the GIL held, and never destroyed. What make() raises passes on, and
// the next call tries again.
template <class T, class Make>
T& kept_new(T*& slot, Make&& make) {
  if (slot) return *slot;
  T* made = make();
  if (slot) {
    delete made;
  } else {
    slot = made;
  }
  return *slot;
}

}  // namespace velkor::py
