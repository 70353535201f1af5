// Target positions: target weights times a target value, priced live,
// rounded down to board lots, then one pass that spends the leftover cash of
// the rounding on at most one more minimum order unit per code.
//
// The arithmetic is that of a float64 data frame: quantities are whole
// numbers held as doubles, a missing value is NaN until the table is filled,
// and sums are numpy's, so the result matches a frame computation exactly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "common/core/float_sum.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyobject.hpp"
#include "data/planning/planning.hpp"

namespace velkor::data::planning {

namespace {

using namespace velkor::py;

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Python's float floor division (x // y); numpy's floor_divide agrees.
double floor_div(double vx, double wx) {
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0 && ((wx < 0) != (mod < 0))) div -= 1.0;
  if (div != 0) {
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
  }
  return std::copysign(0.0, vx / wx);
}

double as_double(nb::handle value) {
  double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred()) raise_current();
  return result;
}

// int(x) of a double: OverflowError for infinities, ValueError for NaN.
nb::object int_of(double value) { return checked(PyLong_FromDouble(value)); }

double zero_if_missing(double value) { return std::isnan(value) ? 0.0 : value; }

nb::str class_name(nb::handle value) {
  return nb::borrow<nb::str>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

nb::object get_min_buy_share(nb::handle code) {
  nb::str text(code);
  nb::object head = checked(PyUnicode_Substring(text.ptr(), 0, 3));
  bool star_market = PyUnicode_CompareWithASCIIString(head.ptr(), "688") == 0 ||
                     PyUnicode_CompareWithASCIIString(head.ptr(), "689") == 0;
  return nb::int_(star_market ? 200 : 100);
}

// One row of the planning table.
struct Row {
  nb::object code;
  nb::object weight;
  nb::object amount;  // 目标金额, an int
  double amount_value = 0;
  nb::object price_object;  // as the price query gave it
  double price = 0;         // 下单价格
  double unit = 0;          // 最小下单单位
  double target_qty = kMissing;
  double order_qty = kMissing;
  double order_amount = kMissing;
  double qty_gap = kMissing;
  double amount_gap = kMissing;
  double gap_weight = kMissing;
};

std::vector<Row> weighted_rows(nb::handle target_percent) {
  if (!target_percent.is_none() && !PyDict_CheckExact(target_percent.ptr()))
    raise(PyExc_TypeError, "target_percent must be dict, not " + utf8(class_name(target_percent)));
  if (target_percent.is_none()) raise(PyExc_TypeError, "target_percent is None: no planning table without targets");
  // A snapshot: the price queries below run Python code that could change the dict.
  nb::object items = checked(PyDict_Items(target_percent.ptr()));
  nb::int_ zero(0);
  std::vector<Row> rows;
  for (nb::handle item : items) {
    Row row;
    row.code = item[0];
    row.weight = item[1];
    if (row.weight.is_none()) continue;  // a missing weight
    if (truth(compare(row.weight, zero, Py_GT))) rows.push_back(std::move(row));
  }
  if (rows.empty()) raise(PyExc_ValueError, "target_percent has no code with a weight above 0");
  return rows;
}

nb::object calculate_target_position(nb::handle self, nb::handle target_percent, nb::handle target_total_value) {
  std::vector<Row> rows = weighted_rows(target_percent);

  for (Row& row : rows) {
    double product = as_double(row.weight) * as_double(target_total_value);
    row.amount = int_of(product);
    row.amount_value = std::trunc(product);
  }

  // Every price is asked for before any quantity is computed.
  nb::object live_price = self.attr("get_live_price");
  for (Row& row : rows) row.price_object = live_price(row.code);
  nb::object min_buy_share = self.attr("get_min_buy_share");
  std::vector<nb::object> units;
  for (Row& row : rows) units.push_back(min_buy_share(row.code));

  // The price column stays integral only when every price is an int.
  bool integral_prices = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    integral_prices = integral_prices && PyLong_Check(row.price_object.ptr());
    row.unit = as_double(units[i]);
    row.price = as_double(row.price_object);
    if (row.price > 0) {
      double quotient = row.amount_value / row.price;
      if (std::isinf(quotient)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
      row.target_qty = std::trunc(quotient);
    }
    if (std::isnan(row.target_qty))
      row.order_qty = kMissing;
    else if (row.target_qty >= row.unit)
      row.order_qty = floor_div(row.target_qty, 100.0) * 100.0;
    else
      row.order_qty = 0.0;
    row.order_amount = row.order_qty * row.price;
    row.qty_gap = row.target_qty - row.order_qty;
    row.amount_gap = row.amount_value - row.order_amount;
    row.gap_weight = row.qty_gap / row.unit;
  }

  std::vector<double> gaps;
  for (const Row& row : rows) gaps.push_back(zero_if_missing(row.amount_gap));
  double not_used_cash = float_sum(gaps.data(), gaps.size());

  // Largest shortfall weight first; ties keep their order, codes without a
  // price come last.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (std::isnan(a.gap_weight)) return false;
    if (std::isnan(b.gap_weight)) return true;
    return a.gap_weight > b.gap_weight;
  });
  for (Row& row : rows) {
    for (double* value : {&row.price, &row.target_qty, &row.order_qty, &row.order_amount, &row.qty_gap, &row.amount_gap,
                          &row.gap_weight})
      *value = zero_if_missing(*value);
  }

  // One pass: a skipped dear row does not stop a cheaper one further down.
  nb::dict result;
  for (Row& row : rows) {
    double cash_used = row.price * row.unit;
    if (not_used_cash >= cash_used) {
      not_used_cash -= cash_used;
      row.order_qty += row.unit;
      row.qty_gap = row.target_qty - row.order_qty;
      row.order_amount = row.order_qty * row.price;
      row.amount_gap = row.amount_value - row.order_amount;
    }
    nb::object price = integral_prices ? row.price_object : nb::object(nb::float_(row.price));
    result[row.code] = list_of({int_of(row.order_qty), row.amount, price, nb::float_(row.target_qty)});
  }

  nb::object planned = nb::int_(0);
  std::vector<double> amounts, amount_gaps;
  for (const Row& row : rows) {
    planned = checked(PyNumber_Add(planned.ptr(), row.amount.ptr()));
    amounts.push_back(row.order_amount);
    amount_gaps.push_back(row.amount_gap);
  }
  nb::object ordered = int_of(float_sum(amounts.data(), amounts.size()));
  nb::object shortfall = int_of(float_sum(amount_gaps.data(), amount_gaps.size()));
  info(self, [&] {
    return "目标市值" + text_form(planned) + "， 计划下单市值" + text_form(ordered) + "， 计划差额" +
           text_form(shortfall);
  });
  return result;
}

}  // namespace

void add_target(nb::dict ns) {
  nb::object staticmethod = nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type));
  ns["get_min_buy_share"] = staticmethod(method(
      nb::cpp_function(get_min_buy_share, nb::arg("code").none(), nb::name("get_min_buy_share")),
      "Returns the minimum order quantity of a code: 200 when its text begins with \"688\" or \"689\", else 100."));
  ns["calculate_target_position"] =
      method(nb::cpp_function(calculate_target_position, nb::arg("self"), nb::arg("target_percent").none(),
                              nb::arg("target_total_value").none(), nb::name("calculate_target_position")),
             "Turns target weights (a dict of code to weight) of a total value into order quantities: one live price\n"
             "per code, whole lots of 100, then one more minimum order unit per code while the leftover cash lasts.\n"
             "\n"
             "Returns a dict of code to [order quantity, target amount, price, target quantity]; raises TypeError\n"
             "when target_percent is not a dict, ValueError when no weight is positive, and price query errors.");
}

}  // namespace velkor::data::planning
