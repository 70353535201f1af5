// Plain Python classes whose method bodies are C++: the class is made with
// type(name, bases, namespace) so instances behave like those of a class
// written in Python (an instance __dict__, subclassing, attribute order),
// and each method is a nanobind function behind a descriptor that carries
// the exact documentation text and, for inspect and help(), the function's
// signature (read from nanobind's own rendering on first use).
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::py {

namespace nb = nanobind;

// Wraps callable so that it binds like a function defined in a class body and
// its __doc__ is doc (None when doc is null).
nb::object method(nb::object callable, const char* doc = nullptr);

// type(name, bases, namespace) with __module__ set to module.
nb::object make_class(const char* name, nb::handle bases, nb::dict ns, const char* module);

}  // namespace velkor::py
