// Topic subscriptions on the open WebSocket, and the two REST queries.
#include "common/core/url.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pygateway.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "quote/quote_module.hpp"

namespace velkor::quote {

namespace {

using namespace velkor::py;

// One SubscribeRequest for `topic_prefix` + str(code) + `topic_suffix`, sent
// while the connection is open, after its info line.
void subscribe(nb::handle self, nb::handle code, const char* topic_prefix, const char* topic_suffix,
               const char* log_prefix) {
  // Until init has set _ready, nothing is sent: the call logs once at info level and returns None,
  // so a subscription made too early is lost, not queued.
  if (!truth(self.attr("_ready"))) {
    log(get_logger("quote"), INFO, "订阅失败: 行情服务尚未初始化[init]");
    return;
  }
  // The code is turned to text once with str(), and that text serves both the topic and the log
  // line. A None code, which the argument accepts, becomes the text "None".
  nb::str text(code);
  // For example, subscribe_stock("600000") asks for the topic "snapshot:600000:protobuf3", while
  // subscribe_minute_bar("600000") asks for "kline:600000", since its suffix is empty.
  std::string frame = subscribe_request(concat({nb::str(topic_prefix), text, nb::str(topic_suffix)}));
  log_object(self.attr("_log"), INFO, concat({nb::str(log_prefix), text}));
  self.attr("_quote_server").attr("send")(to_str(frame));
}

// One row per generated subscribe method: its Python name, argument name, topic parts, log prefix
// and docstring. The docstring may be null.
struct Subscription {
  const char* name;
  const char* argument;
  const char* topic_prefix;
  const char* topic_suffix;
  const char* log_prefix;
  const char* doc;
};

// add_subscriptions turns each row into a method of the same name. The signal and transaction rows
// carry no docstring.
constexpr Subscription kSubscriptions[] = {
    {"subscribe_stock", "security_code", "snapshot:", ":protobuf3",
     "subscribe stock snapshot: ", "订阅股票快照\n:param security_code: 股票代码\n:return:"},
    {"subscribe_future", "security_code", "future_quote:", ":protobuf3",
     "订阅期货行情: ", "订阅期货快照\n:param security_code: 期货代码\n:return:"},
    {"subscribe_minute_bar", "security_code", "kline:", "",
     "订阅分钟线行情: ", "订阅股票分钟线\n:param security_code: 代码\n:return:"},
    {"subscribe_signal", "topic", "signal:", "", "订阅信号: ", nullptr},
    {"subscribe_transaction", "topic", "transaction:", "", "订阅逐笔: ", nullptr},
};

// Both REST queries start here, so either one raises through raise_assertion when the instance has
// no gateway URL.
nb::object gateway_url(nb::handle self) {
  nb::object url = self.attr("_gateway_url");
  if (url.is_none()) raise_assertion("网关不存在");
  return url;
}

nb::object get_live_tick(nb::handle self, nb::handle codes) {
  nb::object base = gateway_url(self);
  // A list is joined with commas. Anything else goes through str(), so a tuple or set is sent as
  // its printed form, brackets included.
  nb::object joined = PyList_Check(codes.ptr()) ? nb::object(nb::str(",").attr("join")(codes)) : nb::str(codes);
  // Codes go in as given; only characters that are illegal in a URL are escaped.
  std::string url = url::requote(url_join_text(base, "/api/securities/level2?securities=" + utf8(joined)));
  HttpResponse reply = http_request("GET", url, {}, std::nullopt);
  // Any status other than 200 gives None, with nothing logged, unlike get_minute_bar.
  if (reply.status != 200) return nb::none();
  return json_loads(reply.body);
}

nb::object get_minute_bar(nb::handle self, nb::handle codes) {
  nb::object base = gateway_url(self);
  // A str is split on commas, and any other iterable is used as it is. Each item is then cut to
  // its first six characters, so "600000.SH" becomes "600000". Every item must support slicing.
  nb::object items = PyUnicode_Check(codes.ptr()) ? nb::object(codes.attr("split")(",")) : nb::borrow(codes);
  nb::list shortened;
  // The same slice(None, 6) object is reused for every item.
  nb::object first_six = checked(PySlice_New(nullptr, nb::int_(6).ptr(), nullptr));
  for (nb::handle item : items) {
    nb::object part = checked(PyObject_GetItem(item.ptr(), first_six.ptr()));
    shortened.append(part);
  }
  std::string path = "/api/securities/klines/?token=" + text_form(self.attr("_token")) + "&channel=sdk";
  std::string url = url::requote(url_join_text(base, path));
  HeaderList headers{{"Content-Type", "application/json;charset=UTF-8"}};
  // The body is the JSON list of the shortened codes, posted with the token in the query string.
  HttpResponse reply = http_request("POST", url, headers, json_dumps(shortened));
  if (reply.status != 200) {
    std::string line = "query_minute_bar失败：<Response [" + std::to_string(reply.status) + "]>";
    log_object(self.attr("_log"), ERROR, to_str(line));
    return nb::none();
  }
  return json_loads(reply.body);
}

}  // namespace

// Installs the subscribe methods and the two queries into the class namespace ns.
void add_subscriptions(nb::dict ns) {
  for (const Subscription& s : kSubscriptions) {
    // The lambda captures its row by value, and the row's strings are literals, so the method can
    // outlive this loop.
    ns[s.name] = method(
        nb::cpp_function([s](nb::handle self,
                             nb::handle code) { subscribe(self, code, s.topic_prefix, s.topic_suffix, s.log_prefix); },
                         nb::arg("self"), nb::arg(s.argument).none(), nb::name(s.name)),
        s.doc);
  }
  ns["get_live_tick"] =
      method(nb::cpp_function(get_live_tick, nb::arg("self"), nb::arg("codes").none(), nb::name("get_live_tick")),
             "获取实时tick\n:param codes: 字符串或者集合\n:return:");
  ns["get_minute_bar"] =
      method(nb::cpp_function(get_minute_bar, nb::arg("self"), nb::arg("codes").none(), nb::name("get_minute_bar")),
             "获取分钟bar\n:param codes: 证券代码，字符串（多个逗号分隔）或者集合\n:return:");
}

}  // namespace velkor::quote
