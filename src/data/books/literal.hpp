// A reader of Python literals that never evaluates code: texts, bytes,
// numbers, True/False/None, and the displays of dicts, lists, tuples and
// sets; a sign only directly before a number. Names, calls, operators and
// nesting deeper than the interpreter's parser allows are refused.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace velkor::data::books {

namespace nb = nanobind;

// The value of the literal in `text` (UTF-8). Raises ValueError for text
// that is not one literal, the interpreter's own errors for numbers it
// refuses to convert, and TypeError for an unhashable key or set member.
nb::object parse_literal(std::string_view text);

}  // namespace velkor::data::books
