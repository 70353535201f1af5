// Screens of held positions at their daily price limit: per account, one
// position query and one level-2 query for all held codes, then the codes
// whose last price equals the limit, as the gateway sends both (no
// conversion, no tolerance).
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyobject.hpp"
#include "data/planning/planning.hpp"

namespace velkor::data::planning {

namespace {

using namespace velkor::py;

nb::object item(nb::handle container, nb::handle key) { return checked(PyObject_GetItem(container.ptr(), key.ptr())); }

nb::object iterate(nb::handle iterable) { return checked(PyObject_GetIter(iterable.ptr())); }

// PyIter_Next returns null both at the end and on error. Only a pending error is raised, so the
// end yields an empty object that stops the while loops.
nb::object next_of(nb::handle iterator) {
  PyObject* next = PyIter_Next(iterator.ptr());
  if (!next && PyErr_Occurred()) raise_current();
  return nb::steal(next);
}

nb::list limit_codes(nb::handle self, nb::handle account_nos, const char* limit_field) {
  self.attr("assert_param")();
  nb::list result;
  // A single str account number is wrapped in a tuple, so "1001" becomes ("1001",) instead of
  // being iterated character by character.
  nb::object accounts =
      PyUnicode_CheckExact(account_nos.ptr()) ? nb::object(nb::make_tuple(account_nos)) : nb::borrow(account_nos);
  nb::str match_key("nMatch"), limit_key(limit_field), code_key("szCode"), balance_key("balance");
  nb::object account_iter = iterate(accounts);
  while (nb::object account_no = next_of(account_iter)) {
    // positions is keyed by code. Its keys go to get_ticks as one list, which join_codes joins
    // with "," for a single level-2 query.
    nb::object positions = self.attr("get_positions")(account_no);
    nb::list codes(positions.attr("keys")());
    nb::object ticks = self.attr("get_ticks")(codes);
    nb::list rows;
    nb::object tick_iter = iterate(ticks);
    while (nb::object tick = next_of(tick_iter)) {
      nb::object match = item(tick, match_key);
      nb::object limit = item(tick, limit_key);
      // The comparison is Python == with no conversion: nMatch 105000 against nHighLimited 105000
      // matches, while 105000 against 105001 is skipped.
      if (!equals(match, limit)) continue;
      nb::object code = item(tick, code_key);
      // The balance comes from the position under the tick's own szCode, so a tick for a code that
      // is not among the positions raises on that lookup.
      rows.append(list_of({code, item(item(positions, code), balance_key), nb::str("sell")}));
    }
    // Rows are appended account by account in the order given, so a code held in two accounts
    // appears twice.
    for (nb::handle row : rows) result.append(row);
  }
  return result;
}

}  // namespace

void add_limits(nb::dict ns) {
  ns["get_position_limit_high_codes"] = method(
      nb::cpp_function(
          [](nb::handle self, nb::handle account_nos) { return limit_codes(self, account_nos, "nHighLimited"); },
          nb::arg("self"), nb::arg("account_nos").none(), nb::name("get_position_limit_high_codes")),
      "Lists the held codes of the accounts (one account number or an iterable of them) whose last price is their\n"
      "limit-up price, account by account.\n"
      "\n"
      "Returns a list of [code, quantity held, \"sell\"]; raises AssertionError when not logged in, and query errors.");
  ns["get_position_limit_low_codes"] = method(
      nb::cpp_function(
          [](nb::handle self, nb::handle account_nos) { return limit_codes(self, account_nos, "nLowLimited"); },
          nb::arg("self"), nb::arg("account_nos").none(), nb::name("get_position_limit_low_codes")),
      "Lists the held codes of the accounts (one account number or an iterable of them) whose last price is their\n"
      "limit-down price, account by account.\n"
      "\n"
      "Returns a list of [code, quantity held, \"sell\"]; raises AssertionError when not logged in, and query errors.");
}

}  // namespace velkor::data::planning
