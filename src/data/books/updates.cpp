// Updates of the strategy service: a task's target positions and its
// balance. Outcomes are only logged; the caller always gets None.
#include <functional>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "data/books/books.hpp"

namespace velkor::data::books {

namespace {

using namespace velkor::py;

// Sets AssertionError with no message and raises it; the two update methods use it to reject a
// missing strategy_url, a None balance or a negative balance.
[[noreturn]] void fail_bare() {
  PyErr_SetNone(PyExc_AssertionError);
  raise_current();
}

// POSTs the body and logs the outcome; `success` is the info line's text.
void post_update(nb::handle self, const std::string& url, nb::handle body, const std::function<nb::object()>& success) {
  // The body is serialised to JSON text, which is then moved into the POST request.
  std::string text = json_dumps(body);
  HttpResponse response = session_call(self, "POST", url, std::move(text));
  nb::object log_to = self.attr("log");
  // A status other than 200 is logged with the URL and the reply, and the reply body is never
  // parsed as JSON.
  if (response.status != 200) {
    log(log_to, ERROR, "%s", to_str("请求服务接口失败,服务地址：" + url + "，" + utf8(body_repr(response))));
    return;
  }
  // On HTTP 200 the service's own "code" field decides the outcome: a reply with code 500 logs its
  // "message" at ERROR instead of the success line.
  nb::object reply = json_loads(response.body);
  nb::object code = reply["code"];
  if (equals(code, nb::int_(200))) {
    // success() runs only when INFO is enabled, so the success text is not built otherwise.
    if (nb::cast<bool>(log_to.attr("isEnabledFor")(static_cast<int>(INFO)))) log(log_to, INFO, "%s", success());
  } else {
    log(log_to, ERROR, "更新失败: %s", reply["message"]);
  }
}

void update_strategy_position(nb::handle self, nb::handle task_id, nb::handle positions, nb::handle mode) {
  if (self.attr("strategy_url").is_none()) fail_bare();
  std::string url = strategy_url(self, "/position/update/" + text_form(task_id));
  nb::dict body;
  body["mode"] = mode;
  body["init_position"] = positions;
  // The lambda takes positions by reference and is called only inside post_update, while positions
  // is still alive.
  post_update(self, url, body, [&] { return nb::str("更新成功，更新目标持仓：{}").attr("format")(positions); });
}

void update_strategy_capital(nb::handle self, nb::handle task_id, nb::handle init_balance, nb::handle mode) {
  if (self.attr("strategy_url").is_none() || init_balance.is_none()) fail_bare();
  // The balance is converted with int(): 1500.7 is sent as 1500 and "2000" as 2000, while "abc"
  // fails and is handled below.
  nb::object balance = nb::steal(PyNumber_Long(init_balance.ptr()));
  if (!balance.is_valid()) {
    // Only Exception subclasses become the log line below; others, such as KeyboardInterrupt,
    // propagate unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
    PyErr_Clear();
    log(self.attr("log"), ERROR, "init_balance必须为数字");
    return;
  }
  // Zero is accepted and sent; -1 raises AssertionError before any request is made.
  if (truth(compare(balance, nb::int_(0), Py_LT))) fail_bare();
  std::string url = strategy_url(self, "/capital/update/" + text_form(task_id));
  nb::dict body;
  body["mode"] = mode;
  // The converted integer is sent, not the value the caller passed.
  body["init_balance"] = balance;
  post_update(self, url, body, [&] { return nb::str("更新成功，目标可用：{}").attr("format")(balance); });
}

}  // namespace

void add_updates(nb::dict ns) {
  // Every argument except self may be None, and mode defaults to "production" for both methods.
  ns["update_strategy_position"] =
      method(nb::cpp_function(update_strategy_position, nb::arg("self"), nb::arg("task_id").none(),
                              nb::arg("update_position_dict").none(), nb::arg("mode").none() = "production",
                              nb::name("update_strategy_position")),
             "Replaces the target positions of a strategy task on the strategy service with update_position_dict.\n"
             "\n"
             "Returns None (the outcome is only logged); raises AssertionError when strategy_url is not set, and\n"
             "transport errors.");
  ns["update_strategy_capital"] =
      method(nb::cpp_function(update_strategy_capital, nb::arg("self"), nb::arg("task_id").none(),
                              nb::arg("init_balance").none(), nb::arg("mode").none() = "production",
                              nb::name("update_strategy_capital")),
             "Sets the initial balance of a strategy task on the strategy service.\n"
             "\n"
             "Returns None (the outcome is only logged); raises AssertionError when strategy_url is not set or the\n"
             "balance is None or negative, and transport errors.");
}

}  // namespace velkor::data::books
