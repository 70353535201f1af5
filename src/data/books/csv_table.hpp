// CSV text of a table of row mappings, as the data-frame facility writes the
// frame built from those rows with its defaults, without building the frame.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace velkor::data::books {

namespace nb = nanobind;

// True when `rows` is a list or tuple of dicts, the tables written here.
bool is_dict_table(nb::handle rows);

// The CSV text of a dict table: a header with an empty first field and the
// keys in order of first appearance, then per row its 0-based index and its
// values. A column of numbers and gaps is written in one numeric type.
std::string csv_text(nb::handle rows);

// Writes csv_text(rows) to `path`, replacing a file of that name. Errors
// are raised as the Python errors of open() and str().
void write_csv(nb::handle rows, const std::string& path);

// Raises the OSError of errno for the file `path`, as open() does.
[[noreturn]] void raise_os_error(const std::string& path);

}  // namespace velkor::data::books
