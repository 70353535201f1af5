// The standard json module behind pyjson. Reading: the general reader for the
// replies the fast reader declines, json.loads itself, so NaN/Infinity, lone
// surrogates, huge numbers and every error message and position are Python's.
// Only nesting deeper than the native stack holds is refused first
// (RecursionError), whatever sys.getrecursionlimit() says. Writing: the C
// encoder of json.dumps, under the same nesting bound. Their errors carry no
// traceback entries of the json package's own Python code, as when its C
// code raises them.
#pragma once

#include <Python.h>

#include <string_view>

namespace velkor::py::json_detail {

// Nesting refused with RecursionError by both readers and the writer. The
// interpreter's recursion limit bounds the standard reader and writer, but a
// caller may raise it far beyond what the native stack holds; this bound does
// not move.
inline constexpr int kMaxDepth = 10000;

// The codec json.detect_encoding picks for these bytes.
const char* detect_encoding(std::string_view bytes);

// json.loads(bytes): a new reference, or null with the Python error set.
PyObject* loads_general(std::string_view bytes);

// json.loads(text) for a str, or a bytes-like value of another kind than
// bytes: a new reference, or null with the Python error set.
PyObject* loads_standard(PyObject* text);

// json.dumps(value) with its default arguments: a new reference to the str,
// or null with the Python error set.
PyObject* dumps_standard(PyObject* value);

}  // namespace velkor::py::json_detail
