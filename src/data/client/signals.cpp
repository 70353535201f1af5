// Signal publishing: an envelope whose header and body are JSON texts inside
// the JSON request body, relayed by the gateway to its subscribers.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "data/client/session.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace {

using namespace velkor::py;

// Name and data are checked before the login check, so bad input raises its own message even when
// logged out. Both need a length: a number such as 5 raises TypeError rather than AssertionError.
bool post_signal(nb::handle self, nb::handle signal_name, nb::handle signal_data, nb::handle algo_header) {
  if (!non_empty(signal_name)) raise_assertion("信号名称无效");
  if (!non_empty(signal_data)) raise_assertion("信号数据无效");
  self.attr("assert_param")();
  std::string url = gateway_join(self, "/api/websocket/signal/");
  std::string body_text = json_dumps(signal_data);

  nb::object header = nb::borrow(algo_header);
  // A None or empty header becomes {"type": "algo"}.
  if (!truth(header)) {
    nb::dict fallback;
    fallback["type"] = "algo";
    header = fallback;
  }
  nb::dict envelope;
  // Example: signal_name "buy" gives the topic "signal:buy". Header and body stay JSON text, so
  // they are encoded a second time inside the envelope.
  envelope["topic"] = nb::str("signal:{}").attr("format")(signal_name);
  envelope["type"] = "signal";
  envelope["header"] = to_str(json_dumps(header));
  envelope["body"] = to_str(body_text);
  std::string text = json_dumps(envelope);
  log(self.attr("log"), INFO, "%s", to_str(text));
  // The result is True only for status 200; any other status returns False without raising.
  return session_request(self, "POST", url, std::move(text)).status == 200;
}

}  // namespace

void add_signals(nb::dict ns) {
  ns["post_signal"] = method(
      nb::cpp_function(post_signal, nb::arg("self"), nb::arg("signal_name").none(), nb::arg("signal_data").none(),
                       nb::arg("algo_header").none() = nb::none(), nb::name("post_signal")),
      doc({"信号发送", "用于向翎桥指定信号（signal_name）发送消息，", "订阅该信号的系统能收到该消息",
           ":param signal_name: 信号名称 str", ":param signal_data: 信号内容 dict",
           ":param algo_header: 信号头 非必填  dict", ":return:"})
          .c_str());
}

}  // namespace velkor::data
