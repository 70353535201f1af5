// Helpers shared by the strategy-book operations of DataApi: the strategy
// service's request forms, row columns, dates and mapping look-ups.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/core/http.hpp"

namespace velkor::data::books {

namespace nb = nanobind;

// Keys of the position and trade rows, in row order.
const std::vector<nb::str>& position_columns();
const std::vector<nb::str>& trade_columns();

// mapping.get(key, fallback): a dict directly, anything else through its own
// get (so a list or None raises AttributeError as in Python).
nb::object get(nb::handle mapping, const char* key, nb::handle fallback = nb::none());

// int(value).
nb::object to_int(nb::handle value);

// str(strategy_url) + tail, as the strategy operations join their URLs.
std::string strategy_url(nb::handle self, const std::string& tail);

// GET to the strategy service with the reads' one header, "userId".
HttpResponse read_request(nb::handle self, const std::string& url);

// A request carrying the session headers `_headers` whole.
HttpResponse session_call(nb::handle self, const char* method, const std::string& url,
                          std::optional<std::string> body = std::nullopt);

// repr() of the reply body as bytes: b'...'.
nb::str body_repr(const HttpResponse& reply);

// Today's local date as "%Y%m%d".
std::string today_digits();

// The "%Y%m%d" text of the calendar date in str(value): eight digits, or
// year-month-day with "-" or "/" and an optional time of day. ValueError
// for anything else.
std::string date_digits(nb::handle value);

void add_reads(nb::dict ns);
void add_updates(nb::dict ns);
void add_archive(nb::dict ns);
void add_reconcile(nb::dict ns);
void add_dashboard(nb::dict ns);

}  // namespace velkor::data::books
