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

// Subscribes to the account's reports on the connection that opened; the
// account is read from the configuration again, as it stands now.
nb::object opened(nb::handle self, nb::handle ws) {
  nb::object account = self.attr("_config").attr("get")("stock_account_no", nb::none());
  std::string frame = subscribe_request(nb::str(("report:" + text_form(account)).c_str()));
  ws.attr("send")(nb::str(frame.data(), frame.size()));
  nb::str line(("连接交易服务成功，账号:" + text_form(account)).c_str());
  log_object(self.attr("_log"), INFO, line);
  return std::move(line);
}

}  // namespace

const GatewayConnection kConnection = [] {
  GatewayConnection c;
  c.thread = "ws_server";
  c.socket_field = "_ws_server";
  c.url_field = "_ws_server_url";
  c.waiting = "连接交易服务，请稍后...";
  c.failed = "连接交易服务失败！";
  c.disconnected = "交易服务断开: [";
  c.failure = "交易服务异常: ";
  c.connected_slot = "_on_connected";
  c.disconnected_slot = "_on_disconnected";
  c.polls = 10;
  c.settle = std::chrono::seconds(3);
  c.slots_by_truth = true;
  c.lines_to_slots = true;
  c.logger = "trade";
  c.opened = opened;
  c.session_fields = {"_config", "_stock_account_no", "_ctx", "_gateway_url", "_headers", "_token"};
  return c;
}();

void connect_ws(nb::handle self, const url::Origin& gateway) {
  connect(self, kConnection, socket_class, ws_url(gateway, self.attr("_token")));
}

void bind_socket(nb::module_& m) { socket_class = py::bind_websocket(m, "_GatewaySocket"); }

void add_connection(nb::dict ns) {
  ns["_connect_ws"] = method(nb::cpp_function(
      [](nb::handle self) {
        InitTurn turn(self);
        connect_ws(self, read_gateway_url(self.attr("_gateway_url")));
      },
      nb::arg("self"), nb::name("_connect_ws")));
  add_connection_methods(ns, kConnection);
}

}  // namespace velkor::trade
