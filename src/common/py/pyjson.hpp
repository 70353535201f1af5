// JSON between reply bytes / request bodies and Python objects, with the
// results of the standard json module: loads() gives the values of
// json.loads, dumps() is json.dumps with its default arguments.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

namespace velkor::py {

namespace nb = nanobind;

// Raises what json.loads(bytes) raises: json.JSONDecodeError (a ValueError)
// with the standard message and position, UnicodeDecodeError for bytes that
// are not text, RecursionError for nesting past the recursion limit.
nb::object json_loads(std::string_view text);

// json_loads for a reply object that carries a table: each array of objects
// under `member` of the top-level object is built straight as rows, one new
// dict per element holding exactly `columns` in order, each the element's
// value under that key (the last one when the key repeats) or None. Values
// under other keys of an element are never built. `rows` tells whether the
// member's final value was built that way; when it was not (no such member,
// not an array of objects, or text only the general reader takes) the value
// is as json_loads gives it.
nb::object json_loads_rows(std::string_view text, std::string_view member, const std::vector<nb::str>& columns,
                           bool& rows);

// json.loads(text) for a str or bytes-like value, with its errors
// (TypeError for other kinds).
nb::object json_loads_value(nb::handle text);

// json.dumps(value): raises TypeError for what cannot be written, ValueError
// on a cycle, RecursionError past the nesting bound of the reader.
std::string json_dumps(nb::handle value);

}  // namespace velkor::py
