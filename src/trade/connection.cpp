// The gateway WebSocket of the session: its URL, the ws_server thread, the
// open/close/error handlers and the wait for the connection to open.
#include <nanobind/stl/string.h>

#include <chrono>
#include <memory>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pygateway.hpp"
#include "common/py/pyinterrupt.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pytext.hpp"
#include "common/py/pythread.hpp"
#include "common/py/pyws.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;

nb::handle socket_class;

nb::str connected_text(nb::handle self) {
  nb::object account = self.attr("_config").attr("get")("stock_account_no", nb::none());
  return nb::str(("连接交易服务成功，账号:" + text_form(account)).c_str());
}

void on_open(nb::handle self, nb::handle) {
  guarded(log_failure, log_failure, [&] {
    nb::setattr(self, "_ready", nb::bool_(true));
    nb::object account = self.attr("_config").attr("get")("stock_account_no", nb::none());
    std::string frame = subscribe_request(nb::str(("report:" + text_form(account)).c_str()));
    self.attr("_ws_server").attr("send")(nb::str(frame.data(), frame.size()));
    log(self.attr("_log"), INFO, "%s", connected_text(self));
    call_slot(self, "_on_connected", connected_text(self));
  });
}

nb::str disconnected_text(nb::handle code, nb::handle message) {
  return nb::str(("交易服务断开: [" + text_form(code) + "] " + text_form(message)).c_str());
}

void on_close(nb::handle self, nb::handle, nb::handle code, nb::handle message) {
  guarded(log_failure, log_failure, [&] {
    log(self.attr("_log"), INFO, "%s", disconnected_text(code, message));
    call_slot(self, "_on_disconnected", disconnected_text(code, message));
    nb::setattr(self, "_ready", nb::bool_(false));
  });
}

void on_error(nb::handle self, nb::handle, nb::handle error) {
  guarded(log_failure, log_failure, [&] {
    log(self.attr("_log"), ERROR, "%s", nb::str(("交易服务异常: " + text_form(error)).c_str()));
    call_slot(self, "_on_error", error);
  });
}

void connect_ws(nb::handle self) {
  std::string url = ws_url(self.attr("_gateway_url"), self.attr("_token"));
  nb::setattr(self, "_ws_server_url", nb::str(url.c_str()));
  nb::object ws = socket_class(nb::str(url.c_str()), self.attr("_on_ws_open"), self.attr("_on_ws_error"),
                               self.attr("_on_ws_close"), self.attr("_on_ws_data"));
  nb::setattr(self, "_ws_server", ws);
  auto* client = nb::cast<WebSocket*>(ws);
  auto keep = std::make_shared<nb::object>(ws);  // released by the thread's owner, with the GIL
  start_thread("ws_server", true, [keep, client] { client->run(*keep); });

  // Sleeps that Ctrl-C breaks at once, also when the signal reaches another thread.
  for (int poll = 0; poll < 10; ++poll) {
    int ready = PyObject_IsTrue(self.attr("_ready").ptr());
    if (ready < 0) raise_current();
    if (ready) {
      interruptible_sleep(std::chrono::seconds(3));
      return;
    }
    log(self.attr("_log"), INFO, "连接交易服务，请稍后...");
    interruptible_sleep(std::chrono::seconds(1));
  }
  raise(PyExc_RuntimeError, "连接交易服务失败！");
}

}  // namespace

void bind_socket(nb::module_& m) { socket_class = py::bind_websocket(m, "_GatewaySocket"); }

void add_connection(nb::dict ns) {
  ns["_connect_ws"] = method(nb::cpp_function(connect_ws, nb::arg("self"), nb::name("_connect_ws")));
  ns["_on_ws_open"] = method(nb::cpp_function(on_open, nb::arg("self"), nb::arg("ws").none(), nb::name("_on_ws_open")));
  ns["_ws_run"] = method(nb::cpp_function(
      [](nb::handle self) {
        nb::object ws = self.attr("_ws_server");
        nb::cast<WebSocket*>(ws)->run_forever(ws);
      },
      nb::arg("self"), nb::name("_ws_run")));
  ns["_on_ws_close"] =
      method(nb::cpp_function(on_close, nb::arg("self"), nb::arg("ws").none(), nb::arg("status_code").none(),
                              nb::arg("msg").none(), nb::name("_on_ws_close")));
  ns["_on_ws_error"] = method(nb::cpp_function(on_error, nb::arg("self"), nb::arg("ws").none(), nb::arg("error").none(),
                                               nb::name("_on_ws_error")));
}

}  // namespace velkor::trade
