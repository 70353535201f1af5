// The gateway WebSocket of the session: its URL, and what the trading client
// does when it opens. The rest of its life is the shared gateway connection's.
#include <nanobind/stl/string.h>

#include "common/py/pyclass.hpp"
#include "common/py/pyconnection.hpp"
#include "common/py/pygateway.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pytext.hpp"
#include "common/py/pyws.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;

nb::handle socket_class;

// Subscribes to the account's reports; the account is read from the
// configuration again, as it stands now.
nb::object opened(nb::handle self) {
  nb::object account = self.attr("_config").attr("get")("stock_account_no", nb::none());
  std::string frame = subscribe_request(nb::str(("report:" + text_form(account)).c_str()));
  self.attr("_ws_server").attr("send")(nb::str(frame.data(), frame.size()));
  nb::str line(("连接交易服务成功，账号:" + text_form(account)).c_str());
  log_object(self.attr("_log"), INFO, line);
  return std::move(line);
}

void connect_ws(nb::handle self) {
  url::Origin gateway = read_gateway_url(self.attr("_gateway_url"));
  nb::object ws = open_connection(self, kConnection, socket_class, ws_url(gateway, self.attr("_token")));
  start_connection(ws, kConnection);
  wait_connection(self, kConnection, ws);
}

}  // namespace

const GatewayConnection kConnection{
    "ws_server",
    "_ws_server",
    "_ws_server_url",
    "连接交易服务，请稍后...",
    "连接交易服务失败！",
    "交易服务断开: [",
    "交易服务异常: ",
    "_on_connected",
    "_on_disconnected",
    nullptr,
    10,
    std::chrono::seconds(3),
    true,
    true,
    "trade",
    opened,
};

void bind_socket(nb::module_& m) { socket_class = py::bind_websocket(m, "_GatewaySocket"); }

void add_connection(nb::dict ns) {
  ns["_connect_ws"] = method(nb::cpp_function(connect_ws, nb::arg("self"), nb::name("_connect_ws")));
  add_connection_methods(ns, kConnection);
}

}  // namespace velkor::trade
