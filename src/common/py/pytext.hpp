// Text between Python objects and UTF-8 std::string.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>

namespace velkor::py {

namespace nb = nanobind;

// UTF-8 of a str; TypeError naming `what` for anything else.
std::string utf8(nb::handle value, const char* what = "value");

// str(value) as UTF-8.
std::string text_form(nb::handle value);

inline nb::str to_str(const std::string& text) { return nb::str(text.data(), text.size()); }

// The parts, each a str, joined end to end: TypeError naming the first that
// is not. A lone part is returned as it is; no parts give "".
nb::object concat(std::initializer_list<nb::handle> parts);

}  // namespace velkor::py
