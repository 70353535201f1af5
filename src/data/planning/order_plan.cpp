// The order plan of one account: sell-outs of held codes outside the target,
// then one buy or sell row per target code, logged in full and returned as
// the five-column file-order table of the QMT terminal.
//
// Quantities are Python ints (they come from the gateway's records and from
// the target position), so the lot arithmetic is exact at any size.
#include <string>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyobject.hpp"
#include "data/client/session.hpp"
#include "data/data_module.hpp"
#include "data/planning/planning.hpp"

namespace velkor::data::planning {

namespace {

using namespace velkor::py;

// x // 100 * 100: whole board lots, rounded toward minus infinity.
nb::object whole_lots(nb::handle x) {
  // PyNumber_FloorDivide rounds toward minus infinity, so 250 gives 2 and then 200, while -150
  // gives -2 and then -200. The lot is always 100, whatever the code's minimum unit.
  nb::int_ lot(100);
  nb::object lots = checked(PyNumber_FloorDivide(x.ptr(), lot.ptr()));
  return checked(PyNumber_Multiply(lots.ptr(), lot.ptr()));
}

// int(record.get(key, 0)): a number truncated, or a text that spells an integer.
nb::object quantity_of(nb::handle record, const char* key) {
  // A missing key gives 0. PyNumber_Long acts like int(), so 3.9 becomes 3 and "12" becomes 12,
  // but a text such as "3.5" raises ValueError.
  nb::object value = record.attr("get")(key, 0);
  return checked(PyNumber_Long(value.ptr()));
}

bool contains(nb::handle container, nb::handle key) {
  // PySequence_Contains returns -1 on failure, and that failure is raised as the pending Python
  // exception. For a dict it tests the keys.
  int result = PySequence_Contains(container.ptr(), key.ptr());
  if (result < 0) raise_current();
  return result != 0;
}

nb::list plan_row(bool buy, nb::handle code, nb::handle quantity, nb::handle difference, nb::handle price,
                  const std::string& message) {
  // The row holds the direction, code, quantity to order, unrounded difference, price and log
  // text. calculate_order_plan later reads columns 0, 1 and 2 to build the table.
  return list_of({nb::str(buy ? "buy" : "sell"), code, quantity, difference, price, to_str(message)});
}

// The row of one target code, from its target entry and its holding (none
// when the account does not hold it).
nb::list target_row(nb::handle code, nb::handle entry, nb::handle position, nb::handle min_buy_share) {
  // Index 0 of the target entry is the planned order quantity and index 2 is the price. The
  // planned quantity is compared against the shares held.
  nb::object order_qty = entry[0];
  nb::object price = entry[2];
  std::string name = text_form(code);
  nb::int_ zero(0);

  // No holding: buy the planned quantity only if it reaches the minimum unit. For example, 100
  // planned with a unit of 200 gives a zero row.
  if (!position.is_valid()) {
    nb::object quantity = truth(compare(order_qty, min_buy_share, Py_GE)) ? order_qty : nb::object(zero);
    return plan_row(true, code, quantity, order_qty, price, "建仓" + name + ": " + text_form(quantity));
  }

  nb::object total = quantity_of(position, "balance");
  nb::object closable = quantity_of(position, "availableQuantity");
  // Planned quantity minus the held balance. A negative value means the holding must shrink.
  nb::object signed_diff = subtract(order_qty, total);
  if (truth(compare(signed_diff, zero, Py_LT))) {
    nb::object diff = checked(PyNumber_Negative(signed_diff.ptr()));
    // Sell the smaller of the excess and the closable quantity, rounded down to lots. Example:
    // balance 1000, closable 350, planned 500 gives an excess of 500, then 350, then 300.
    nb::object close = whole_lots(truth(compare(closable, diff, Py_LT)) ? closable : diff);
    if (truth(compare(close, min_buy_share, Py_GE)))
      return plan_row(false, code, close, diff, price, "减仓" + name + ": " + text_form(close));
    // An odd-lot holding can only be sold whole.
    if (truth(compare(total, min_buy_share, Py_LT)))
      return plan_row(false, code, diff, diff, price, "减仓" + name + ": " + text_form(diff));
    // Excess exists but too little can be sold. The zero quantity makes the table step drop this
    // row, though it is still logged.
    return plan_row(false, code, zero, diff, price, "减仓" + name + ": 0, 可卖数不足" + text_form(min_buy_share));
  }
  // Buy side: a difference of at least one unit is rounded down to lots, so 250 gives 200. A
  // smaller or zero difference yields a zero buy row.
  if (truth(compare(signed_diff, min_buy_share, Py_GE))) {
    nb::object quantity = whole_lots(signed_diff);
    return plan_row(true, code, quantity, signed_diff, price, "增仓" + name + "：" + text_form(quantity));
  }
  return plan_row(true, code, zero, signed_diff, price,
                  "增仓" + name + "：0, 下单数不足" + text_form(min_buy_share) + "股");
}

nb::object calculate_order_plan(nb::handle self, nb::handle target_percent, nb::handle account_no,
                                nb::handle total_value_arg, nb::handle total_percent_arg, nb::handle /*fmt*/) {
  self.attr("assert_param")();

  nb::object accounts = self.attr("get_accounts")(nb::arg("account_no") = account_no);
  // Both a None answer and an empty account list end the plan with None rather than an empty
  // table.
  if (accounts.is_none() || !truth(accounts)) {
    info(self, [&] { return "查询账户失败，account_no:" + text_form(account_no); });
    return nb::none();
  }
  nb::object account = accounts[0];
  nb::object account_type = account.attr("get")("accountType");
  // A margin account reads margin positions and must be given total_value; other accounts can take
  // it from their capital record.
  bool margin = equals(account_type, "MARGIN");
  // Both keys are read whether or not the line is emitted: a record without
  // them is an error either way.
  nb::object name = account["name"];
  nb::object type_field = account["accountType"];
  info(self, [&] { return "当前账户：" + text_form(name) + " " + text_form(type_field) + " "; });

  // A caller's total_value is used as given. Otherwise the capital record's "total" is used, or 0
  // when it is missing.
  nb::object total_value = nb::borrow(total_value_arg);
  if (total_value.is_none()) {
    if (margin) {
      info(self, [] { return std::string("两融目标总资产total_value必填"); });
      return nb::none();
    }
    nb::object capital = self.attr("get_capital")(account_no);
    if (capital.is_none()) {
      info(self, [&] { return "查询资金失败,account_no:" + text_form(account_no); });
      return nb::none();
    }
    total_value = capital.attr("get")("total", 0);
    nb::object market_value = capital.attr("get")("marketValue");
    info(self, [&] { return "当前总资产：" + text_form(total_value) + ", 总市值：" + text_form(market_value); });
  }

  nb::object total_percent = nb::borrow(total_percent_arg);
  nb::object target_total_value;
  // Without total_percent the weight shown is 1 and the target value is the total itself.
  // Otherwise the target is total times weight, e.g. 1000000 × 0.8 = 800000.
  if (total_percent.is_none()) {
    total_percent = nb::int_(1);
    target_total_value = total_value;
  } else {
    target_total_value = checked(PyNumber_Multiply(total_value.ptr(), total_percent.ptr()));
  }
  info(self, [&] {
    return "总资产: " + text_form(total_value) + ", 目标资产: " + text_form(target_total_value) +
           ", 目标权重: " + text_form(total_percent);
  });

  // The positions result is used as a mapping from code to a record with "balance" and
  // "availableQuantity".
  nb::object positions = self.attr(margin ? "get_margin_positions" : "get_positions")(account_no);
  if (positions.is_none()) {
    info(self, [&] { return "查询持仓失败,account_no: " + text_form(account_no); });
    return nb::none();
  }

  // The target maps each code to an entry read by target_row. Codes held but absent from it are
  // sold out in the first pass below.
  nb::object target = self.attr("calculate_target_position")(target_percent, target_total_value);
  info(self, [&] { return "目标持仓：" + text_form(target); });

  nb::list order_plan;
  nb::int_ zero(0);
  // Balances of zero or less are skipped. The order quantity is the closable amount, which can be
  // below the balance, while the difference column holds the balance.
  for (nb::handle code : positions) {
    nb::object position = positions[code];
    nb::object total = quantity_of(position, "balance");
    nb::object closable = quantity_of(position, "availableQuantity");
    if (truth(compare(total, zero, Py_LE))) continue;
    if (contains(target, code)) continue;  // planned with the target rows
    nb::object price = self.attr("get_live_price")(code);
    // The whole sellable quantity, odd lots included.
    order_plan.append(
        plan_row(false, code, closable, total, price,
                 "减仓" + text_form(code) + "：" + text_form(total) + ",实际可卖出" + text_form(closable)));
  }

  // The bound method is looked up once and called with the code's text for each target code.
  nb::object min_buy_share = self.attr("get_min_buy_share");
  for (nb::handle code : target) {
    nb::object unit = min_buy_share(nb::str(code));
    nb::object entry = target[code];
    nb::object position;
    // When the code is not held, position stays an invalid object rather than None, and target_row
    // tests exactly that.
    if (contains(positions, code)) position = positions[code];
    order_plan.append(target_row(code, entry, position, unit));
  }

  nb::object logger = self.attr("log");
  // Rows are logged before the table filter, so zero-quantity rows and rows without an exchange
  // appear in the log but not in the result.
  if (nb::cast<bool>(logger.attr("isEnabledFor")(static_cast<int>(INFO)))) {
    logger.attr("info")("********下单计划START********");
    for (nb::handle row : order_plan) logger.attr("info")(row);
    logger.attr("info")("********下单计划END********");
  }

  nb::list order_plan_3rd;
  // Table row: code, exchange, quantity, relative weight 0, and direction 0 for buy or 1 for sell.
  // Rows with no exchange or a quantity not above zero are left out.
  for (nb::handle row : order_plan) {
    nb::object code = row[1];
    nb::object exchange = self.attr("get_security_exchange")(code);
    if (exchange.is_none()) {
      info(self, [&] { return "获取交易所失败" + text_form(code) + "，检查是否是股票标的！"; });
      continue;
    }
    nb::object quantity = row[2];
    if (!truth(compare(quantity, zero, Py_GT))) continue;
    bool buy = equals(row[0], "buy");
    order_plan_3rd.append(list_of({code, exchange, quantity, nb::int_(0), nb::int_(buy ? 0 : 1)}));
  }
  nb::list columns;
  for (const char* column : {"代码", "市场", "数量", "相对权重", "方向"}) columns.append(column);
  nb::object frame_type = nb::module_::import_("pandas").attr("DataFrame");
  // pandas is imported at call time. An empty plan still yields a frame with the five column
  // names.
  return frame_type(order_plan_3rd, nb::arg("columns") = columns);
}

}  // namespace

void add_order_plan(nb::dict ns) {
  const std::string plan_doc = doc({"生成下单计划", ":param target_percent: 目标权重", ":param account_no: 交易账号",
                                    ":param total_value: 目标总资产", ":param total_percent: 目标总资产权重",
                                    ":param fmt: 格式", ":return: QMT文件单格式数据"});
  // target_percent and account_no have no default. fmt defaults to "qmt" and is not read by
  // calculate_order_plan.
  ns["calculate_order_plan"] =
      method(nb::cpp_function(calculate_order_plan, nb::arg("self"), nb::arg("target_percent").none(),
                              nb::arg("account_no").none(), nb::arg("total_value").none() = nb::none(),
                              nb::arg("total_percent").none() = nb::none(), nb::arg("fmt").none() = "qmt",
                              nb::name("calculate_order_plan")),
             plan_doc.c_str());
}

}  // namespace velkor::data::planning
