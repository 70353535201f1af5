// Reconciliation of a strategy task's book with its account's holdings,
// code by code.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "data/books/books.hpp"

namespace velkor::data::books {

namespace {

using namespace velkor::py;
using namespace nb::literals;

// Compares a strategy task's positions with the holdings of the account behind it, code by code.
// compare calls other methods on self in order to look up the task, its positions, the account and
// the account's holdings. It stops with a logged None when the task, account number, account or
// holdings are missing. Each strategy row is extended in place with the account's quantities and
// their differences, and codes held only in the account get rows of their own with zero strategy
// quantities. add_reconcile registers compare as a method.
void info(nb::handle self, const std::string& text) { log(self.attr("log"), INFO, "%s", to_str(text)); }

nb::object compare(nb::handle self, nb::handle task_id, nb::handle trade_date, nb::handle df) {
  self.attr("assert_param")();
  // Raises AssertionError when task_id is None or its text form is empty.
  if (task_id.is_none() || text_form(task_id).empty()) raise_assertion("task_id不能为空！");
  nb::object tasks = self.attr("get_strategy_tasks")("task_id"_a = task_id);
  if (tasks.is_none() || !truth(tasks)) {
    info(self, "策略[" + text_form(task_id) + "]不存在！");
    return nb::none();
  }
  // Only the first matching task's account is used.
  nb::object account_no = get(tasks[0], "account_no");
  if (account_no.is_none()) {
    info(self, "参数错误：策略持仓账户为空！");
    return nb::none();
  }
  nb::object positions = self.attr("get_strategy_positions")(task_id, "trade_date"_a = trade_date);
  if (positions.is_none() || !truth(positions)) {
    info(self, "策略[" + text_form(task_id) + "]持仓为空！");
    // An empty strategy book does not stop the comparison; every holding then shows up as an
    // account-only row.
    positions = nb::list();
  }
  nb::object accounts = self.attr("get_accounts")(account_no);
  if (accounts.is_none() || !truth(accounts)) {
    info(self, "翎桥账户不存在:" + text_form(account_no));
    return nb::none();
  }
  nb::object account_type = get(accounts[0], "accountType", nb::str("COMMON"));
  // MARGIN accounts read margin positions. Any other type, including a missing one that defaults
  // to COMMON, reads ordinary positions. held is used as a mapping from code to record.
  const char* read = equals(account_type, nb::str("MARGIN")) ? "get_margin_positions" : "get_positions";
  nb::object held = self.attr(read)(account_no);
  if (held.is_none()) {
    info(self, "查询账户持仓失败，account_no=" + text_form(account_no));
    return nb::none();
  }

  nb::object zero = nb::int_(0);
  nb::list result;
  nb::list codes;
  for (nb::handle row : positions) {
    nb::object code = get(row, "code");
    codes.append(code);
    nb::object record = held.attr("get")(code);
    nb::object total_account = record.is_none() ? zero : get(record, "balance", zero);
    nb::object closable_account = record.is_none() ? zero : get(record, "availableQuantity", zero);
    row["total_account"] = total_account;
    row["closable_account"] = closable_account;
    // Differences are account minus strategy: a balance of 80 against a total of 100 gives
    // total_diff -20.
    row["total_diff"] = subtract(to_int(total_account), to_int(get(row, "total", zero)));
    row["closable_diff"] = subtract(to_int(closable_account), to_int(get(row, "closable", zero)));
    row["position_in_strategy"] = 1;
    result.append(row);
  }
  for (nb::handle item : held.attr("items")()) {
    nb::object key = item[0];
    nb::object record = item[1];
    // Each account key is matched as str(key) against the strategy's codes, so a code already
    // listed from the strategy is skipped here.
    int listed = PySequence_Contains(codes.ptr(), nb::str(key).ptr());
    if (listed < 0) raise_current();
    if (listed) continue;
    nb::object total_account = get(record, "balance", zero);
    nb::object closable_account = get(record, "availableQuantity", zero);
    nb::dict row;
    row["code"] = get(record, "code");
    row["trade_date"] = "";
    row["exchange"] = get(record, "exchange", zero);
    row["total"] = zero;
    row["closable"] = zero;
    row["market_value"] = zero;
    row["frozen"] = zero;
    row["price"] = get(record, "price", zero);
    row["total_account"] = total_account;
    row["closable_account"] = closable_account;
    // With no strategy quantity, each diff equals the account's own quantity.
    row["total_diff"] = to_int(total_account);
    row["closable_diff"] = to_int(closable_account);
    row["position_in_strategy"] = 0;
    result.append(row);
  }
  // df defaults to True, giving a pandas DataFrame; a false df returns the plain list of dicts.
  if (truth(df)) return nb::module_::import_("pandas").attr("DataFrame")(result);
  return result;
}

}  // namespace

void add_reconcile(nb::dict ns) {
  ns["compare_strategy_position_with_account"] = method(
      nb::cpp_function(compare, nb::arg("self"), nb::arg("task_id").none(), nb::arg("trade_date").none() = nb::none(),
                       nb::arg("df").none() = true, nb::name("compare_strategy_position_with_account")),
      "比较策略持仓和账号真实持仓");
}

}  // namespace velkor::data::books
