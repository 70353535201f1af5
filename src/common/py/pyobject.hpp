// Python's operators on objects, from C++: what Python would raise is raised.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::py {

namespace nb = nanobind;

// bool(value).
bool truth(nb::handle value);

// bool(a == b), as the operator decides it: no identity shortcut, so an
// object that is not equal to itself (NaN) is not equal here either.
bool equals(nb::handle a, nb::handle b);

// value == text, for a text given in C++.
bool equals(nb::handle value, const char* text);

// a - b.
nb::object subtract(nb::handle a, nb::handle b);

}  // namespace velkor::py
