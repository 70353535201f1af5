// DataApi session: configuration, terminal headers and the gateway login.
// State lives in the instance __dict__ so that it reads and writes like the
// attributes of a plain class.
#include "data/client/session.hpp"

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pygateway.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyterminal.hpp"
#include "common/py/pytext.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace {

using namespace velkor::py;

// Every field starts as None, so assert_param fails until do_login has stored token and user_id.
void construct(nb::handle self) {
  for (const char* field : {"gateway_url", "strategy_url", "username", "password", "user_id", "token", "data_url"})
    nb::setattr(self, field, nb::none());
  nb::setattr(self, "log", get_logger("data"));
}

// The constructor sets no _headers, so they must already exist on the instance (init sets them
// through session_headers) before this runs.
nb::object do_login(nb::handle self) {
  // Joined unchanged: a trailing "/" on the base URL gives "//".
  nb::object url = url_join(self.attr("gateway_url"), "/api/user/token/");
  nb::object headers = self.attr("_headers");

  nb::dict payload;
  payload["userName"] = self.attr("username");
  payload["password"] = self.attr("password");
  // macAddress is the "mac" header, or None when that header is absent.
  payload["macAddress"] = headers.attr("get")("mac");
  std::string body = json_dumps(payload);

  HttpResponse reply = http_request("POST", utf8(url, "gateway_url"), header_list(headers), std::move(body));
  // The body is parsed before the status check, so an error page that is not JSON raises the
  // parser's error rather than AssertionError.
  nb::object parsed = json_loads(reply.body);
  if (reply.status != 200) raise_assertion(std::string("请求登录接口失败: ") + nb::str(parsed).c_str());
  // token is stored before userId is read, so a reply that lacks only "userId" raises KeyError
  // with the token already set. The header mapping is changed in place, and later session_request
  // calls send both values.
  nb::object token = parsed["token"];
  nb::setattr(self, "token", token);
  nb::object user_id = parsed["userId"];
  nb::setattr(self, "user_id", user_id);
  headers["userId"] = user_id;
  headers["token"] = token;
  return parsed;
}

void init(nb::handle self, nb::handle config, nb::handle log_level) {
  constexpr const char* kKeys[] = {"data_url", "strategy_url", "gateway_url", "username", "password"};
  nb::object values[5];
  // A missing key gives None; config only needs a get method.
  for (int i = 0; i < 5; ++i) values[i] = config.attr("get")(kKeys[i]);
  // A gateway URL refused here never becomes the session's.
  if (!values[2].is_none()) read_gateway_url(values[2]);
  // Order matters: attributes, then headers, then log level, then login, because do_login reads
  // gateway_url, the credentials and _headers.
  for (int i = 0; i < 5; ++i) nb::setattr(self, kKeys[i], values[i]);
  session_headers(self, config);

  nb::object log = self.attr("log");
  // A falsy level such as None or 0 means WARNING; any true level, such as 10 (DEBUG), is passed
  // to setLevel as it is.
  if (PyObject_IsTrue(log_level.ptr()) == 1)
    log.attr("setLevel")(log_level);
  else
    log.attr("setLevel")(static_cast<int>(WARNING));
  // An error left pending by the truth test of log_level is raised here, before any login.
  if (PyErr_Occurred()) raise_current();
  self.attr("do_login")();
}

void assert_param(nb::handle self) {
  // token is checked first, so a session missing both values reports "token无效".
  if (!non_empty(self.attr("token"))) raise_assertion("token无效");
  if (!non_empty(self.attr("user_id"))) raise_assertion("userId无效");
}

nb::object get_data_url(nb::handle self) {
  nb::object url = self.attr("data_url");
  // Only None falls back to the built-in default; any other value, even "", is returned as it is.
  if (url.is_none()) return nb::str(VELKOR_DEFAULT_DATA_URL);
  return url;
}

}  // namespace

void add_session(nb::dict ns) {
  ns["__init__"] = method(nb::cpp_function(construct, nb::arg("self"), nb::name("__init__")));
  ns["init"] = method(nb::cpp_function(init, nb::arg("self"), nb::arg("config").none(),
                                       nb::arg("log_level").none() = nb::none(), nb::name("init")),
                      "Configures the session from the configuration mapping (gateway_url, data_url, strategy_url,\n"
                      "username, password, headers), sets the level of the logger \"data\" and logs in with do_login.\n"
                      "\n"
                      "Returns None; raises what do_login raises (AssertionError when the gateway refuses).");
  ns["do_login"] =
      method(nb::cpp_function(do_login, nb::arg("self"), nb::name("do_login")),
             "Logs in to the gateway and keeps the reply's token and userId in the session and its headers.\n"
             "\n"
             "Returns the parsed reply; raises AssertionError when the status is not 200, KeyError\n"
             "when the reply lacks \"token\" or \"userId\", and transport errors.");
  ns["assert_param"] = method(nb::cpp_function(assert_param, nb::arg("self"), nb::name("assert_param")),
                              "Checks that the session has logged in.\n"
                              "\n"
                              "Returns None; raises AssertionError \"token无效\" or \"userId无效\".");
  ns["_get_data_url"] = method(nb::cpp_function(get_data_url, nb::arg("self"), nb::name("_get_data_url")));
  add_terminal_methods(ns);
}

}  // namespace velkor::data
