// The general JSON reader behind json_loads: it decodes the bytes exactly as
// json.loads(bytes) does and scans the text with the standard module's
// grammar, so NaN/Infinity, lone surrogates, huge numbers and every error
// message and position come out as Python's. It runs only on replies the
// fast reader declines.
#pragma once

#include <Python.h>

#include <string_view>

namespace velkor::py::json_detail {

// The codec json.detect_encoding picks for these bytes.
const char* detect_encoding(std::string_view bytes);

// json.loads(bytes): a new reference, or null with the Python error set.
PyObject* loads_general(std::string_view bytes);

}  // namespace velkor::py::json_detail
