// JSON between reply bytes / request bodies and Python objects, with the
// results of the standard json module: loads() gives the values of
// json.loads, dumps() the text of json.dumps with its default arguments.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace velkor::py {

namespace nb = nanobind;

// Raises what json.loads(bytes) raises: json.JSONDecodeError (a ValueError)
// with the standard message and position, UnicodeDecodeError for bytes that
// are not text, RecursionError for nesting past the recursion limit.
nb::object json_loads(std::string_view text);

// json.loads(text) for a str or bytes-like value, with its errors
// (TypeError for other kinds).
nb::object json_loads_value(nb::handle text);

// Raises TypeError for what cannot be written, ValueError on a cycle.
std::string json_dumps(nb::handle value);

}  // namespace velkor::py
