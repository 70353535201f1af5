#include "common/py/pyconnection.hpp"

#include <memory>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pyinterrupt.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "common/py/pythread.hpp"
#include "common/py/pyws.hpp"

namespace velkor::py {

namespace {

// Long enough for a closing handshake, which the WebSocket client bounds at
// 3 s; a thread still held after that (by a callback that does not return)
// is left behind, silent.
constexpr double kRetireWait = 5.0;

// A handler's guard: what the body raises is reported, never let out to the
// WebSocket client.
template <class Body>
void handled(const GatewayConnection& c, Body&& body) {
  if (c.logger)
    guarded(LogFailure{c.logger}, LogFailure{c.logger}, body);
  else
    guarded(print_traceback, body);
}

void retire(nb::handle ws) {
  if (nb::isinstance<WebSocket>(ws)) nb::cast<WebSocket&>(ws).retire(kRetireWait);
}

bool retired(nb::handle ws) { return nb::isinstance<WebSocket>(ws) && nb::cast<WebSocket&>(ws).retired(); }

void on_open(const GatewayConnection& c, nb::handle self) {
  handled(c, [&] {
    nb::setattr(self, "_ready", nb::bool_(true));
    nb::object line = c.opened ? c.opened(self) : nb::object();
    call_slot(self, c, c.connected_slot, line);
  });
}

void on_close(const GatewayConnection& c, nb::handle self, nb::handle ws, nb::handle code, nb::handle message) {
  handled(c, [&] {
    nb::object line = concat({nb::str(c.disconnected), nb::str(code), nb::str("] "), nb::str(message)});
    log_object(self.attr("_log"), INFO, line);
    call_slot(self, c, c.disconnected_slot, c.lines_to_slots ? nb::handle(line) : nb::handle());
    // A callback that called init again has retired this connection: the
    // flag is the new one's now.
    if (!retired(ws)) nb::setattr(self, "_ready", nb::bool_(false));
  });
}

void on_error(const GatewayConnection& c, nb::handle self, nb::handle error) {
  handled(c, [&] {
    log_object(self.attr("_log"), ERROR, concat({nb::str(c.failure), nb::str(error)}));
    call_slot(self, c, "_on_error", error);
  });
}

void ws_run(const GatewayConnection& c, nb::handle self) {
  nb::object ws = self.attr(c.socket_field);
  if (c.not_started && ws.is_none()) raise_assertion(c.not_started);
  ws.attr("run_forever")();
}

}  // namespace

void call_slot(nb::handle self, const GatewayConnection& c, const char* slot, nb::handle payload) {
  nb::object callback = self.attr(slot);
  if (c.slots_by_truth ? !truth(callback) : callback.is_none()) return;
  if (payload.is_valid())
    callback(self.attr("_ctx"), payload);
  else
    callback(self.attr("_ctx"));
}

nb::object open_connection(nb::handle self, const GatewayConnection& c, nb::handle socket_class,
                           const std::string& url) {
  retire(self.attr(c.socket_field));
  nb::setattr(self, "_ready", nb::bool_(false));
  nb::str text(url.data(), url.size());
  nb::setattr(self, c.url_field, text);
  nb::object ws = socket_class(text, self.attr("_on_ws_open"), self.attr("_on_ws_error"), self.attr("_on_ws_close"),
                               self.attr("_on_ws_data"));
  nb::setattr(self, c.socket_field, ws);
  return ws;
}

void start_connection(nb::handle ws, const GatewayConnection& c) {
  auto& client = nb::cast<WebSocket&>(ws);
  auto keep = std::make_shared<nb::object>(nb::borrow(ws));  // released by the thread's owner, with the GIL
  client.set_thread(start_thread(c.thread, true, [keep, &client] { client.run(*keep); }));
}

void wait_connection(nb::handle self, const GatewayConnection& c, nb::handle ws) {
  bool open = false;
  try {
    for (int poll = 0; poll < c.polls && !open; ++poll) {
      open = truth(self.attr("_ready"));
      if (open) break;
      log(self.attr("_log"), INFO, c.waiting);
      interruptible_sleep(std::chrono::seconds(1));
    }
    if (open && c.settle.count()) interruptible_sleep(c.settle);
  } catch (nb::python_error&) {
    retire(ws);  // init raises (Ctrl-C): its connection must not report later
    throw;
  }
  if (open) return;
  retire(ws);
  raise(PyExc_RuntimeError, c.failed);
}

void add_connection_methods(nb::dict ns, const GatewayConnection& c) {
  const GatewayConnection* spec = &c;
  ns["_ws_run"] =
      method(nb::cpp_function([spec](nb::handle self) { ws_run(*spec, self); }, nb::arg("self"), nb::name("_ws_run")));
  ns["_on_ws_open"] = method(nb::cpp_function([spec](nb::handle self, nb::handle) { on_open(*spec, self); },
                                              nb::arg("self"), nb::arg("ws").none(), nb::name("_on_ws_open")));
  ns["_on_ws_close"] = method(nb::cpp_function([spec](nb::handle self, nb::handle ws, nb::handle code,
                                                      nb::handle message) { on_close(*spec, self, ws, code, message); },
                                               nb::arg("self"), nb::arg("ws").none(), nb::arg("status_code").none(),
                                               nb::arg("msg").none(), nb::name("_on_ws_close")));
  ns["_on_ws_error"] = method(
      nb::cpp_function([spec](nb::handle self, nb::handle, nb::handle error) { on_error(*spec, self, error); },
                       nb::arg("self"), nb::arg("ws").none(), nb::arg("error").none(), nb::name("_on_ws_error")));
}

}  // namespace velkor::py
