// TradeApi session: configuration, logger, login, terminal headers and the
// trading client's own securities cache.
#include <chrono>

#include "common/core/ttl_cache.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pygateway.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pyterminal.hpp"
#include "common/py/pytext.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;

// Separate from the data client's cache, though the key text is the same.
using SecuritiesCache = TtlCache<std::string, nb::object>;
// A single cache created on first use and shared by every TradeApi instance. Entries live 18000 s.
// Only the fixed key "securities_info_dict" is stored, so sessions on different gateways share the
// one mapping loaded first.
SecuritiesCache& securities_cache() {
  static SecuritiesCache* cache = nullptr;
  return kept_new(cache, [] { return new SecuritiesCache(1, std::chrono::seconds(18000)); });
}

// Every attribute exists from construction on, holding None, an empty dict or False, so later code
// can test it before init. Each session gets its own order manager instance. The callback slots
// start as None, which call_slot skips.
void construct(nb::handle self, nb::handle order_manager_class) {
  nb::setattr(self, "_token", nb::none());
  nb::setattr(self, "_ctx", nb::none());
  nb::setattr(self, "_log", nb::none());
  nb::setattr(self, "_gateway_url", nb::none());
  nb::setattr(self, "_ws_server", nb::none());
  nb::setattr(self, "_config", nb::dict());
  nb::setattr(self, "_ready", nb::bool_(false));
  nb::setattr(self, "_stock_account_no", nb::none());
  nb::setattr(self, "_order_manager", order_manager_class());
  nb::setattr(self, "_headers", nb::none());
  for (const char* slot :
       {"_on_place", "_on_fill", "_on_cancel", "_on_fail", "_on_error", "_on_connected", "_on_disconnected"})
    nb::setattr(self, slot, nb::none());
}

nb::object login(nb::handle gateway_url, nb::handle username, nb::handle password, nb::handle headers) {
  // The "mac" value is read from the same headers mapping that is sent with the login; a mapping
  // without it passes None.
  return gateway_login(gateway_url, username, password, header_list(headers), headers.attr("get")("mac"));
}

void init_log(nb::handle self, nb::handle log_level) {
  // When no level is given, the "trade" logger uses WARNING.
  nb::object level = log_level.is_none() ? nb::object(nb::int_(static_cast<int>(WARNING))) : nb::borrow(log_level);
  init_session_log(self, "trade", level);
}

// The steps run in a fixed order: the config is stored, the account is checked, then the context,
// logger, gateway URL and headers are set, then the token is obtained and the order book set up.
// The WebSocket is opened only after all of that has completed inside before_connecting.
void init(nb::handle self, nb::handle config, nb::handle ctx, nb::handle log_level) {
  InitTurn turn(self);
  std::optional<url::Origin> gateway;
  before_connecting(self, kConnection, [&] {
    nb::setattr(self, "_config", config);
    nb::object account = config.attr("get")("stock_account_no");
    // The account is stored before the check, so after a failure `_stock_account_no` is still
    // None.
    nb::setattr(self, "_stock_account_no", account);
    if (account.is_none()) raise_assertion("配置错误：交易账号<stock_account_no>不能为空");
    nb::setattr(self, "_ctx", ctx.is_none() ? imports().run_context(config) : nb::borrow(ctx));
    self.attr("_init_log")(log_level);
    gateway = take_gateway_url(self, config);
    nb::object gateway_url = self.attr("_gateway_url");

    nb::object headers = session_headers(self, config);

    nb::object token = config.attr("get")("token");
    // A configured token skips the login entirely. The login answer is read with .get, so an
    // answer without a "token" key leaves None and fails the assertion below.
    if (token.is_none()) {
      nb::object answer =
          self.attr("_login")(gateway_url, config.attr("get")("username"), config.attr("get")("password"), headers);
      token = answer.attr("get")("token");
    }
    nb::setattr(self, "_token", token);
    if (token.is_none()) raise_assertion("账号验证失败！");
    // The token is added only after the login, so the login request itself goes out without one.
    headers["token"] = token;

    nb::dict lookup;
    lookup["get_security_info"] = self.attr("get_security_info");
    // The bound get_security_info is passed as a keyword, so the book can look up securities
    // through this session.
    self.attr("_order_manager").attr("init")(self.attr("_ctx"), **lookup);
  });
  connect_ws(self, *gateway);
}

// Asks for stock and fund records, sent as a JSON body on a GET. It raises on a status other than
// 200 or on an empty or null list. The result maps each record's "symbol" to the record, and a
// repeated symbol keeps its last record.
nb::object load_securities(nb::handle self) {
  std::string url = url_join_text(self.attr("_gateway_url"), "/api/securities/securities");
  nb::dict headers;
  headers["Content-Type"] = "application/json";
  headers["token"] = self.attr("_token");
  nb::dict filter;
  filter["types"] = "股票,基金";
  HttpResponse reply = http_request("GET", url, header_list(headers), json_dumps(filter));
  if (reply.status != 200) raise(PyExc_Exception, "获取券信息失败！");
  nb::object list = json_loads(reply.body);
  if (list.is_none() || nb::len(list) == 0) raise(PyExc_Exception, "获取券信息失败！");
  nb::dict mapping;
  for (nb::handle record : list) mapping[record["symbol"]] = record;
  return mapping;
}

nb::object get_security_info(nb::handle self, nb::handle code) {
  nb::object info = nb::none();
  // Every failure, interrupts included, is logged with its traceback.
  auto report = [&](const auto& error) { log_failure_on(self.attr("_log"), error); };
  guarded(report, report, [&] {
    nb::str text(code);
    // The key is the first six characters of str(code): "600000.SH" gives "600000", and a shorter
    // code is used whole.
    nb::object key = checked(PyUnicode_Substring(text.ptr(), 0, 6));
    // The mapping is read through `_load_A_stock_securities`, so the shared cache applies; a load
    // failure raises inside the guard and the result is None.
    nb::object mapping = self.attr("_load_A_stock_securities")();
    info = mapping.attr("get")(key);
  });
  return info;
}

}  // namespace

void add_session(nb::dict ns, nb::handle order_manager_class) {
  nb::object manager = nb::borrow(order_manager_class);
  // The lambda holds its own reference to the order manager class, keeping it alive as long as
  // `__init__` exists.
  ns["__init__"] = method(nb::cpp_function([manager](nb::handle self) { construct(self, manager); }, nb::arg("self"),
                                           nb::name("__init__")));
  ns["_load_A_stock_securities"] = method(nb::cpp_function(
      [](nb::handle self) {
        // The loader runs only when the fixed key is absent or older than the cache's 18000 s.
        return securities_cache().get_or_load("securities_info_dict", [&] { return load_securities(self); });
      },
      nb::arg("self"), nb::name("_load_A_stock_securities")));
  ns["get_security_info"] = method(
      nb::cpp_function(get_security_info, nb::arg("self"), nb::arg("code").none(), nb::name("get_security_info")),
      "Looks up a security (the first six characters of code's text) in the trading securities reference,\n"
      "loaded from the gateway and cached for 18000 s.\n"
      "\n"
      "Returns its record, or None when the code is unknown or anything failed (the traceback is logged).");
  add_terminal_methods(ns);
  ns["init"] =
      method(nb::cpp_function(init, nb::arg("self"), nb::arg("config").none(), nb::arg("ctx").none() = nb::none(),
                              nb::arg("log_level").none() = nb::none(), nb::name("init")),
             "Starts the session: reads stock_account_no and gateway_url, takes the configured token or logs in,\n"
             "connects the order book and opens the gateway WebSocket (thread ws_server), waiting up to 10 s.\n"
             "\n"
             "Returns None; raises AssertionError on missing configuration or token, RuntimeError when the login\n"
             "is refused or the connection does not open (\"连接交易服务失败！\").");
  ns["_init_log"] =
      method(nb::cpp_function(init_log, nb::arg("self"), nb::arg("log_level").none(), nb::name("_init_log")));
  nb::dict default_headers;
  default_headers["Content-Type"] = "application/json";
  // Wrapped as a staticmethod, `_login` takes no self. One dict, created here, serves as the
  // default headers for every call that omits them.
  nb::object staticmethod = nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type));
  ns["_login"] = staticmethod(method(
      nb::cpp_function(login, nb::arg("gateway_url").none(), nb::arg("username").none(), nb::arg("password").none(),
                       nb::arg("headers").none() = default_headers, nb::name("_login"))));
}

// Empties the one shared cache, so the next lookup reloads from the gateway.
void clear_securities_cache() { securities_cache().clear(); }

}  // namespace velkor::trade
