// The general JSON reader behind json_loads, for the replies the fast reader
// declines: the standard json.loads itself, so NaN/Infinity, lone
// surrogates, huge numbers and every error message and position are
// Python's. Only nesting deeper than the native stack holds is refused first
// (RecursionError), whatever sys.getrecursionlimit() says.
#pragma once

#include <Python.h>

#include <string_view>

namespace velkor::py::json_detail {

// The codec json.detect_encoding picks for these bytes.
const char* detect_encoding(std::string_view bytes);

// json.loads(bytes): a new reference, or null with the Python error set.
PyObject* loads_general(std::string_view bytes);

}  // namespace velkor::py::json_detail
