// Reads of the strategy service: the task list and, per task, the books of
// positions, trades, orders and capital. The service answers one JSON object
// whose `code` 200 means success; the HTTP status is never looked at.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "data/books/books.hpp"
#include "data/client/session.hpp"

namespace velkor::data::books {

namespace {

using namespace velkor::py;

// Provides the strategy service's read endpoints as methods, which add_reads registers into a
// class namespace. Each read builds a URL with strategy_url, fetches it with read_request, decodes
// the JSON and checks succeeded; a refusal is logged and gives None. Table reads decode through
// decode_table, whose fast path may build the rows while decoding, and otherwise fall back to
// build_rows. check_total then asserts that the reply holds as many records as its total. Task
// list rows are reshaped and filtered in memory.
bool succeeded(nb::handle reply) { return equals(get(reply, "code"), nb::int_(200)); }

// Raises AssertionError when strategy_url is None.
void require_url(nb::handle self) {
  if (self.attr("strategy_url").is_none()) raise_assertion("strategy_url不能为空！");
}

// The completeness check: the service must have sent every record it holds.
void check_total(nb::handle reply, size_t count) {
  // Example: a total of 3 with 2 records received raises AssertionError naming both numbers.
  nb::object total = to_int(get(reply, "total"));
  nb::object received = nb::int_(count);
  if (!equals(received, total))
    raise_assertion("查询数据不完整：total:" + text_form(total) + ", record count: " + std::to_string(count));
}

// One new row per element: the element's value under each column, or None.
nb::list build_rows(nb::handle elements, const std::vector<nb::str>& columns) {
  nb::list rows;
  for (nb::handle element : elements) {
    nb::dict row;
    for (const nb::str& key : columns) {
      // Exact dicts are read through PyDict_GetItemWithError without a method call; other mappings
      // go through their get. A missing column becomes None, so every row has all the columns, in
      // their order.
      if (PyDict_CheckExact(element.ptr())) {
        PyObject* found = PyDict_GetItemWithError(element.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) raise_current();
        row[key] = nb::borrow(found ? found : Py_None);
      } else {
        row[key] = element.attr("get")(key);
      }
    }
    rows.append(row);
  }
  return rows;
}

// Decodes a table reply; the payload's rows are built while decoding when
// the reply has the usual shape, else from the decoded elements.
struct TableReply {
  nb::object reply;
  // True when the payload's rows were already built while decoding, so build_rows must not run
  // again.
  bool rows_built = false;
};

TableReply decode_table(const HttpResponse& response, const char* member, const std::vector<nb::str>& columns) {
  TableReply table;
  table.reply = json_loads_rows(response.body, member, columns, table.rows_built);
  // The fast path builds rows only inside a dict reply.
  if (!PyDict_CheckExact(table.reply.ptr())) table.rows_built = false;
  return table;
}

nb::object get_strategy_tasks(nb::handle self, nb::handle state, nb::handle name, nb::handle account_no,
                              nb::handle task_id, nb::handle mode) {
  // assert_param and require_url run before any request is made.
  self.attr("assert_param")();
  require_url(self);
  std::string url = strategy_url(self, "/task?mode=" + text_form(mode));
  // guarded runs the read; when it yields nothing, the method returns None.
  std::optional<nb::object> result = guarded(self, [&]() -> nb::object {
    HttpResponse response = read_request(self, url);
    nb::object reply = json_loads(response.body);
    if (!succeeded(reply)) {
      log(self.attr("log"), WARNING, "get_strategy_tasks with error: %s", get(reply, "message"));
      return nb::none();
    }
    nb::object data = reply["data"];
    nb::list rows;
    for (nb::handle task : data) {
      nb::dict row;
      row["task_id"] = get(task, "tid");
      row["name"] = get(task, "name");
      row["strategy_name"] = get(task, "strategy_name");
      row["state"] = get(task, "state");
      row["mode"] = get(task, "mode");
      nb::object account = get(task, "account");
      row["account"] = account;
      row["user_global_var_input"] = get(task, "user_global_var_input");
      // A task without an account gets an empty text as account_no rather than None.
      row["account_no"] = account.is_none() ? nb::str("") : get(account, "account_id");
      rows.append(row);
    }
    // The filters apply in turn, each narrowing the previous result, and a None filter is skipped.
    // Example: with state and name given, only rows equal to both are kept.
    const std::pair<const char*, nb::handle> filters[] = {
        {"state", state}, {"name", name}, {"account_no", account_no}, {"task_id", task_id}};
    for (const auto& [key, wanted] : filters) {
      if (wanted.is_none()) continue;
      nb::list kept;
      for (nb::handle row : rows)
        if (equals(row[key], wanted)) kept.append(row);
      rows = kept;
    }
    return rows;
  });
  return result ? *result : nb::none();
}

// Without a date the query names today's date in digits, so trades and orders always send
// trade_date.
std::string day_query(nb::handle trade_date) {
  return "&trade_date=" + (trade_date.is_none() ? today_digits() : text_form(trade_date));
}

nb::object get_strategy_positions(nb::handle self, nb::handle task_id, nb::handle trade_date) {
  // One page of up to 100000 positions is asked for. trade_date is sent only when given, leaving
  // the day to the service otherwise.
  std::string url = strategy_url(self, "/production/" + text_form(task_id) + "/position?page=1&size=100000");
  if (!trade_date.is_none()) url += "&trade_date=" + text_form(trade_date);
  TableReply table = decode_table(read_request(self, url), "position", position_columns());
  if (!succeeded(table.reply)) {
    log(self.attr("log"), INFO, "get_strategy_positions with error:%s, %s", task_id, get(table.reply, "message"));
    return nb::none();
  }
  nb::object position = get(table.reply, "position");
  if (position.is_none()) return nb::none();
  // The count is taken from the payload before rows are built. build_rows keeps one row per
  // element, so the count is the same.
  check_total(table.reply, nb::len(position));
  return table.rows_built ? position : build_rows(position, position_columns());
}

nb::object get_strategy_trades(nb::handle self, nb::handle task_id, nb::handle trade_date) {
  std::string url =
      strategy_url(self, "/production/" + text_form(task_id) + "/trades?size=300000&page=1" + day_query(trade_date));
  TableReply table = decode_table(read_request(self, url), "trades", trade_columns());
  if (!succeeded(table.reply)) {
    log(self.attr("log"), WARNING, "get_strategy_trades with error:%s, %s", task_id, get(table.reply, "message"));
    return nb::none();
  }
  nb::object trades = get(table.reply, "trades");
  if (trades.is_none()) return nb::none();
  nb::object rows = table.rows_built ? trades : nb::object(build_rows(trades, trade_columns()));
  check_total(table.reply, nb::len(rows));
  return rows;
}

nb::object get_strategy_orders(nb::handle self, nb::handle task_id, nb::handle trade_date) {
  std::string url =
      strategy_url(self, "/production/" + text_form(task_id) + "/orders?size=300000&page=1" + day_query(trade_date));
  // Orders come back as decoded, without building column rows.
  nb::object reply = json_loads(read_request(self, url).body);
  if (!succeeded(reply)) {
    log(self.attr("log"), WARNING, "get_strategy_orders with error:%s, %s", task_id, get(reply, "message"));
    return nb::none();
  }
  nb::object orders = get(reply, "orders");
  if (orders.is_none()) return nb::none();
  check_total(reply, nb::len(orders));
  return orders;
}

nb::object get_strategy_capital(nb::handle self, nb::handle task_id, nb::handle trade_date) {
  self.attr("assert_param")();
  require_url(self);
  std::string url = strategy_url(self, "/production/capital/" + text_form(task_id));
  // This URL has no query yet, so the date opens it with '?'.
  if (!trade_date.is_none()) url += "?trade_date=" + text_form(trade_date);
  nb::object reply = json_loads(read_request(self, url).body);
  if (!succeeded(reply)) {
    log(self.attr("log"), WARNING, "get_strategy_capitals with error: %s", get(reply, "message"));
    return nb::none();
  }
  nb::object data = get(reply, "data");
  if (data.is_none()) return nb::none();
  // The capital mapping is the task member of data.
  return get(data, "task");
}

}  // namespace

// Registers five reads into ns as methods, each with its docstring.
void add_reads(nb::dict ns) {
  ns["get_strategy_tasks"] =
      method(nb::cpp_function(get_strategy_tasks, nb::arg("self"), nb::arg("state").none() = nb::none(),
                              nb::arg("name").none() = nb::none(), nb::arg("account_no").none() = nb::none(),
                              nb::arg("task_id").none() = nb::none(), nb::arg("mode").none() = "production",
                              nb::name("get_strategy_tasks")),
             "Reads the strategy service's task list of mode and keeps the tasks that equal every filter given\n"
             "(state, name, account_no, task_id).\n"
             "\n"
             "Returns a list of task rows, or None when the service refuses or the read fails (logged); raises\n"
             "AssertionError when not logged in or strategy_url is not set.");
  // The four per-task reads share one signature, so a single table drives their registration.
  struct PerTask {
    const char* name;
    nb::object (*body)(nb::handle, nb::handle, nb::handle);
    const char* doc;
  };
  const PerTask per_task[] = {
      {"get_strategy_positions", get_strategy_positions,
       "Reads the positions of a strategy task's book on trade_date (YYYYMMDD; the service's default day when None).\n"
       "\n"
       "Returns a list of position rows, or None when the service refuses (logged); raises AssertionError when\n"
       "the reply's record count differs from its total, and transport errors."},
      {"get_strategy_trades", get_strategy_trades,
       "Reads the trades (fills) of a strategy task's book on trade_date (YYYYMMDD; today when None).\n"
       "\n"
       "Returns a list of trade rows, or None when the service refuses (logged); raises AssertionError when\n"
       "the reply's record count differs from its total, and transport errors."},
      {"get_strategy_orders", get_strategy_orders,
       "Reads the orders of a strategy task's book on trade_date (YYYYMMDD; today when None).\n"
       "\n"
       "Returns the service's list of orders, or None when the service refuses (logged); raises AssertionError\n"
       "when the reply's record count differs from its total, and transport errors."},
      {"get_strategy_capital", get_strategy_capital,
       "Reads the capital of a strategy task's book on trade_date (YYYYMMDD; the service's default day when None).\n"
       "\n"
       "Returns the capital mapping, or None when the service refuses (logged); raises AssertionError when not\n"
       "logged in or strategy_url is not set, and transport errors."},
  };
  // task_id accepts None but has no default, so it must be passed; trade_date defaults to None.
  for (const PerTask& read : per_task)
    ns[read.name] = method(nb::cpp_function(read.body, nb::arg("self"), nb::arg("task_id").none(),
                                            nb::arg("trade_date").none() = nb::none(), nb::name(read.name)),
                           read.doc);
}

}  // namespace velkor::data::books
