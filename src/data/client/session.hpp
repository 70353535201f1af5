// Helpers for DataApi methods that talk to the gateway or the data service
// with the session state of the instance.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>

#include "common/core/http.hpp"
#include "common/py/pytext.hpp"

namespace velkor::data {

namespace nb = nanobind;
using py::text_form;
using py::utf8;

// gateway_url + path, joined unchanged (None raises TypeError like "+").
std::string gateway_join(nb::handle self, const std::string& path);

// One request carrying the session headers `_headers`.
HttpResponse session_request(nb::handle self, const char* method, const std::string& url,
                             std::optional<std::string> body = std::nullopt);

// The account check of the account queries: "账号无效".
void check_account(nb::handle account_no);

// True when `value` tests true and has a length above 0; a true value
// without a length raises TypeError.
bool non_empty(nb::handle value);

// Codes as one text: a str unchanged, any other iterable joined with ","
// (its elements must be str).
nb::str join_codes(nb::handle codes);

// Runs f; an ordinary exception (not an interrupt or exit request) is logged
// at error level with its text on the session logger, and nullopt returned.
std::optional<nb::object> guarded(nb::handle self, const std::function<nb::object()>& f);

// value[index] through the mapping protocol, as Python's subscript does.
nb::object item_at(nb::handle value, long index);

// What the CSV reader raises for a status outside 2xx: urllib.error.HTTPError
// (url, status, the status phrase or "", None, None).
void check_http_status(const std::string& url, long status);

// A date in any form the date parser reads, as "%Y%m%d": "20220101".
std::string eight_digits(nb::handle date);

// Lines joined with "\n": the documentation text of a method.
std::string doc(std::initializer_list<const char*> lines);

}  // namespace velkor::data
