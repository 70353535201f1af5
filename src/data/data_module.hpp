// Pieces of the velkor.data module, each adding to the DataApi namespace.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::data {

namespace nb = nanobind;

inline constexpr const char* kModule = "velkor.data";

// Session: constructor, init, do_login, assert_param, _get_data_url and the
// terminal identity.
void add_session(nb::dict ns);

// Security reference data and Instrument look-ups; `instrument` is the class.
void add_securities(nb::dict ns, nb::handle instrument);

// Empties the process-wide caches of the module (test builds only).
void clear_securities_cache();

// Accounts, capital and positions.
void add_accounts(nb::dict ns);

// Level-2 snapshots, live prices and daily bars.
void add_market(nb::dict ns);

// Signal publishing.
void add_signals(nb::dict ns);

// Trade calendar: trading days from the cached calendar file.
void add_calendar(nb::dict ns);

// Financial factors of one or more securities.
void add_factors(nb::dict ns);

// Test builds: sets the limit of get_factor's wait, in seconds; returns the
// one it replaces.
double set_factor_wait_limit(double seconds);

// Test builds: the CSV writer and the literal reader of the strategy books.
void add_strategy_book_hooks(nb::module_ m);

// The module constant _FINANCE_FACTOR_DICT: factor name to statement table.
nb::dict finance_factor_dict();

// The Instrument record class.
nb::object make_instrument_class();

}  // namespace velkor::data
