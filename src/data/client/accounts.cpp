// Trading accounts, capital and positions from the gateway's counter cache.
#include "common/core/url.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "data/client/session.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace {

using namespace velkor::py;

// "userId=<user_id>" form-encoded; a None user id sends no parameter.
std::string user_param(nb::handle self) {
  // Returns an empty string when user_id is None, and with_query then leaves that parameter out.
  nb::object user_id = self.attr("user_id");
  if (user_id.is_none()) return {};
  return url::query_param("userId", text_form(user_id));
}

// Appends each non-empty parameter, using "?" if the URL has none yet and "&" after that:
// "/accounts?accountType=ALL" with "userId=7" becomes "/accounts?accountType=ALL&userId=7".
std::string with_query(std::string url, std::initializer_list<std::string> params) {
  for (const std::string& param : params) {
    if (param.empty()) continue;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += param;
  }
  return url;
}

// The account number goes into the path as one escaped segment, so that it
// cannot change the path or add a query.
std::string account_path(const char* prefix, nb::handle account_no) {
  return prefix + url::quote(text_form(account_no));
}

nb::object get_accounts(nb::handle self, nb::handle account_no) {
  // assert_param is called before any URL is built or any request is sent; the methods below do
  // the same.
  self.attr("assert_param")();
  std::string url = with_query(gateway_join(self, "/api/entrust-free/accounts?accountType=ALL"), {user_param(self)});
  HttpResponse reply = session_request(self, "GET", url);
  // A failed query is logged at INFO and returns None rather than raising.
  if (reply.status != 200) {
    log(self.attr("log"), INFO, "查询账户失败：%s", reply.status);
    return nb::none();
  }
  nb::object accounts = json_loads(reply.body);
  // Without an account number, the parsed reply is returned unfiltered.
  if (account_no.is_none()) return accounts;
  nb::list matching;
  // Keeps each record whose cashAccountNo equals account_no, in the reply's order; the result is
  // an empty list when no record matches.
  for (nb::handle record : accounts) {
    nb::object number = record["cashAccountNo"];
    if (equals(number, account_no)) matching.append(record);
  }
  return matching;
}

nb::object get_capital(nb::handle self, nb::handle account_no, const char* prefix) {
  // The account number is checked before assert_param and before it is placed in the path.
  check_account(account_no);
  self.attr("assert_param")();
  std::string url = with_query(gateway_join(self, account_path(prefix, account_no)), {user_param(self)});
  HttpResponse reply = session_request(self, "GET", url);
  // The result is element 0 of the parsed reply; the status code is not checked here.
  return item_at(json_loads(reply.body), 0);
}

nb::object get_positions(nb::handle self, nb::handle account_no, bool margin) {
  check_account(account_no);
  self.attr("assert_param")();
  // Margin and ordinary positions differ only in this path prefix and in how the result is keyed
  // and logged.
  const char* prefix = margin ? "/api/counter-cache/query/margin/positions/" : "/api/counter-cache/query/positions/";
  std::string url = with_query(gateway_join(self, account_path(prefix, account_no)),
                               {user_param(self), url::query_param("size", "99999999")});
  HttpResponse reply = session_request(self, "GET", url);
  try {
    nb::object positions = json_loads(reply.body);
    nb::dict mapping;
    nb::str key("code");
    // The result maps each position's "code" to its record; a later record with the same code
    // replaces an earlier one.
    for (nb::handle position : positions) {
      // A record without "code" raises here, and the handlers below turn that into the failure
      // log.
      nb::object code = checked(PyObject_GetItem(position.ptr(), key.ptr()));
      if (margin)
        mapping[code] = position;
      else
        mapping[nb::str(code)] = position;
    }
    return mapping;
  } catch (nb::python_error& e) {
    // Only ordinary exceptions and nanobind's built-in errors fall through to the failure log;
    // anything else propagates.
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const nb::builtin_exception&) {
  }
  nb::str text = body_text(reply);
  // A margin failure is logged at ERROR without the account number; an ordinary failure is logged
  // at INFO with it. Both then return None.
  if (margin)
    log(self.attr("log"), ERROR, "查询持仓失败,%s, %s", reply.status, text);
  else
    log(self.attr("log"), INFO, "查询持仓失败%s,%s, %s", account_no, reply.status, text);
  return nb::none();
}

}  // namespace

void add_accounts(nb::dict ns) {
  ns["get_accounts"] = method(nb::cpp_function(get_accounts, nb::arg("self"), nb::arg("account_no").none() = nb::none(),
                                               nb::name("get_accounts")),
                              doc({"查询翎桥交易账户", ":param account_no: 翎桥账号 筛选条件", ":return:"}).c_str());
  // get_capital and get_margin_capital share one implementation and differ only in the path
  // prefix.
  ns["get_capital"] = method(nb::cpp_function(
                                 [](nb::handle self, nb::handle account_no) {
                                   return get_capital(self, account_no, "/api/counter-cache/query/capitals/");
                                 },
                                 nb::arg("self"), nb::arg("account_no").none(), nb::name("get_capital")),
                             doc({"账号资金查询", ":param account_no: 交易账号", ":return:"}).c_str());
  ns["get_margin_capital"] =
      method(nb::cpp_function(
                 [](nb::handle self, nb::handle account_no) {
                   return get_capital(self, account_no, "/api/counter-cache/query/margin/capitals/");
                 },
                 nb::arg("self"), nb::arg("account_no").none(), nb::name("get_margin_capital")),
             doc({"两融账号资金", ":param account_no: 交易账号", ":return:"}).c_str());
  ns["get_positions"] = method(
      nb::cpp_function([](nb::handle self, nb::handle account_no) { return get_positions(self, account_no, false); },
                       nb::arg("self"), nb::arg("account_no").none(), nb::name("get_positions")),
      doc({"普通交易账号持仓", ":param account_no:", ":return:"}).c_str());
  ns["get_margin_positions"] = method(
      nb::cpp_function([](nb::handle self, nb::handle account_no) { return get_positions(self, account_no, true); },
                       nb::arg("self"), nb::arg("account_no").none(), nb::name("get_margin_positions")),
      doc({"两融账号持仓", ":param account_no: 交易账号", ":return:"}).c_str());
}

}  // namespace velkor::data
