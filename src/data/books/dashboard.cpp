// The strategy dashboard: the service's worker processes with their
// heartbeats, its running tasks and their position differences.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "data/books/books.hpp"
#include "data/books/literal.hpp"

namespace velkor::data::books {

namespace {

using namespace velkor::py;
using namespace nb::literals;

// Docstring of strategy_dashboard, listing the keys of each position_diff row and each task_info
// entry.
constexpr const char* kDoc =
    "策略仪表盘\n"
    "用于策略关键数据的展示和策略运行监控\n"
    ":return: {\n"
    "    'position_diff': 策略、账户持仓差异 {task_id: [{...}]}\n"
    "        code: 证券代码\n"
    "        trade_date: 交易日\n"
    "        exchange: 交易所\n"
    "        total: 策略持仓数\n"
    "        closable: 持仓可用数\n"
    "        market_value: 市值\n"
    "        frozen: 策略冻结数\n"
    "        price: 持仓价格\n"
    "        total_account: 账户持仓数\n"
    "        closable_account: 账户可卖数\n"
    "        total_diff: 持仓数差异\n"
    "        closable_diff: 可卖数差异\n"
    "        position_in_strategy: 策略持仓是否包含该标的 1包含 0不包含\n"
    "    'task_info': 策略任务数据展示 [{...}]\n"
    "        task_id: 任务id\n"
    "        task_type: 进程类型\n"
    "        pid: 进程id\n"
    "        ppid: 父进程id\n"
    "        process_status: 进程状态\n"
    "        heartbeat_time: 心跳时间\n"
    "        task_url: 任务接口\n"
    "        task_pid: 任务pid 理论上应该和pid一致\n"
    "        message: 错误信息\n"
    "}";

// The second field of `token` split at every "=".
nb::object after_equals(nb::handle token) {
  // Like Python's token.split("=")[1]: "pid=42" gives "42", and a token without "=" raises the
  // IndexError that the list index would.
  nb::object fields = token.attr("split")("=");
  if (nb::len(fields) < 2) raise(PyExc_IndexError, "list index out of range");
  return fields[1];
}

// tokens[i], raising Python's IndexError message when the list is shorter.
nb::object token_at(nb::handle tokens, size_t i) {
  if (nb::len(tokens) <= i) raise(PyExc_IndexError, "list index out of range");
  return tokens[i];
}

// The process table: a mapping written as a Python literal whose process
// descriptions stand unquoted between angle brackets. It is read as a
// literal, never evaluated.
nb::object process_table(nb::handle member) {
  // Angle brackets become double quotes, so an unquoted <a b> is read as the string "a b".
  std::string text = text_form(member);
  for (char& c : text)
    if (c == '<' || c == '>') c = '"';
  nb::object table = parse_literal(text);
  // A literal of any other type, such as a list, raises ValueError, which dashboard catches and
  // logs.
  if (!PyDict_Check(table.ptr())) raise(PyExc_ValueError, "the process table is not a mapping");
  return table;
}

// GET with the session headers; None after the error line when the status
// is not 200.
std::optional<nb::object> fetch(nb::handle self, const std::string& url, const char* member) {
  // A non-200 reply is logged with the URL and the bytes repr of the body, and the caller then
  // returns None.
  HttpResponse response = session_call(self, "GET", url);
  if (response.status != 200) {
    log(self.attr("log"), ERROR, "%s", to_str("请求服务接口失败,服务地址：" + url + "，" + utf8(body_repr(response))));
    return std::nullopt;
  }
  // A member missing from the decoded JSON raises KeyError, which dashboard logs.
  return json_loads(response.body)[member];
}

nb::object dashboard(nb::handle self) {
  nb::dict result;
  // Checked before the try, so a missing service address reaches the caller instead of being
  // logged.
  if (self.attr("strategy_url").is_none()) raise_assertion("参数策略服务地址[strategy_url]不能为空！");
  try {
    std::optional<nb::object> process = fetch(self, strategy_url(self, "/master/process"), "process");
    if (!process) return nb::none();
    nb::dict entries;  // task_process_dict
    // Each description is split on single spaces: token 0 is the task type, tokens 2 and 3 carry
    // pid= and ppid=, token 4 is the status, and token 1 is not used.
    for (auto [key, description] : nb::borrow<nb::dict>(process_table(*process))) {
      nb::object tokens = nb::str(description).attr("split")(" ");
      nb::dict entry;
      entry["task_id"] = key;
      entry["task_type"] = token_at(tokens, 0);
      entry["pid"] = after_equals(token_at(tokens, 2));
      entry["ppid"] = after_equals(token_at(tokens, 3));
      entry["process_status"] = token_at(tokens, 4);
      entries[key] = entry;
    }

    // A failed workers request returns None even though the process table was read.
    std::optional<nb::object> workers = fetch(self, strategy_url(self, "/master/workers"), "workers");
    if (!workers) return nb::none();
    nb::module_ time = nb::module_::import_("time");
    for (auto [key, entry] : entries) {
      // A task without a worker record keeps only its process fields.
      nb::object record = workers->attr("get")(key);
      if (record.is_none()) continue;
      nb::object update_time = get(record, "update_time");
      // update_time is read as seconds since the epoch and shown in local time.
      nb::object heartbeat = time.attr("strftime")("%Y-%m-%d %H:%M:%S", time.attr("localtime")(update_time));
      entry["heartbeat_time"] = heartbeat;
      entry["task_url"] = get(record, "worker_url");
      nb::str task_pid(get(record, "pid"));
      entry["task_pid"] = task_pid;
      nb::object pid = entry["pid"];
      // The worker's pid as str is compared with the pid text from the process table; when they
      // are equal the message is empty.
      entry["message"] = equals(task_pid, pid) ? "" : "任务pid和进程pid不一致！！！";
      // A heartbeat older than 360 seconds is logged as a warning; the entry is still kept.
      nb::object age = subtract(time.attr("time")(), update_time);
      if (truth(compare(age, nb::int_(360), Py_GT)))
        log(self.attr("log"), WARNING, "最近心跳时间：%s，心跳超时！", heartbeat);
    }

    nb::dict position_diff;
    nb::object tasks = self.attr("get_strategy_tasks")();
    for (nb::handle task : tasks) {
      // Only tasks in state 0 get task fields and a position comparison; such a task missing from
      // the process table gets a fresh entry holding just its id.
      if (!equals(get(task, "state"), nb::int_(0))) continue;
      nb::object task_id = get(task, "task_id");
      nb::object entry = entries.attr("get")(task_id);
      if (entry.is_none()) {
        nb::dict fresh;
        fresh["task_id"] = task_id;
        entries[task_id] = fresh;
        entry = fresh;
      }
      entry["name"] = get(task, "name");
      entry["strategy_name"] = get(task, "strategy_name");
      entry["mode"] = get(task, "mode");
      entry["account_no"] = get(task, "account_no");
      entry["task_state"] = get(task, "state");
      // One call per state-0 task, with df=False.
      position_diff[task_id] = self.attr("compare_strategy_position_with_account")(task_id, "df"_a = false);
    }
    result["position_diff"] = position_diff;
    // task_info lists every entry, including processes whose task is not in state 0.
    result["task_info"] = nb::list(entries.attr("values")());
    return result;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log(self.attr("log"), ERROR, "%s", to_str("请求策略服务异常：" + text_form(e.value())));
  } catch (const nb::builtin_exception& e) {
    log(self.attr("log"), ERROR, "%s", to_str(std::string("请求策略服务异常：") + e.what()));
  }
  // Reached only after a logged exception. Since result is filled just before the success return,
  // it is empty unless the failure came after position_diff was stored, unlike the None of a
  // failed request.
  return result;
}

}  // namespace

void add_dashboard(nb::dict ns) {
  // kDoc becomes the docstring of the strategy_dashboard method.
  ns["strategy_dashboard"] = method(nb::cpp_function(dashboard, nb::arg("self"), nb::name("strategy_dashboard")), kDoc);
}

}  // namespace velkor::data::books
