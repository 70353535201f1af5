// QuoteApi session: construction, init with the login, the logger and the run
// loops. The connection's thread and handlers are the shared gateway
// connection's (pyconnection).
#include <nanobind/stl/string.h>

#include <chrono>
#include <thread>

#include "common/py/pyclass.hpp"
#include "common/py/pyconnection.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pygateway.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyinterrupt.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pyservice.hpp"
#include "common/py/pytext.hpp"
#include "common/py/pythread.hpp"
#include "common/py/pyws.hpp"
#include "quote/quote_module.hpp"

namespace velkor::quote {

namespace {

using namespace velkor::py;

// Built once by calling the lambda. The slot names match entries of kSlots, so the connection
// finds its callbacks among the attributes the constructor set. The quoted texts are the
// user-facing messages for waiting, failure and disconnection.
const GatewayConnection kConnection = [] {
  GatewayConnection c;
  c.thread = "quote_server";
  c.socket_field = "_quote_server";
  c.url_field = "_quote_server_url";
  c.waiting = "连接行情服务，请稍后";
  c.failed = "连接行情服务失败！";
  c.disconnected = "行情服务断开: [";
  c.failure = "行情服务异常: ";
  c.connected_slot = "_on_quote_connected";
  c.disconnected_slot = "_on_quote_disconnected";
  c.not_started = "行情服务尚未初始化[init]!";
  c.polls = 10;
  // Names of attributes that init sets.
  c.session_fields = {"_client_id", "_ctx", "_config", "_gateway_url", "_login_info", "_token"};
  return c;
}();

// In the order of the constructor's arguments.
constexpr const char* kSlots[] = {"_on_tick",
                                  "_on_minute_bar",
                                  "_on_tick_future",
                                  "_on_tick_etf",
                                  "_on_tick_stock",
                                  "_on_quote_connected",
                                  "_on_quote_disconnected",
                                  "_on_signal",
                                  "_on_init",
                                  "_on_error"};

// Gives a fresh QuoteApi every attribute the other methods read, each with a default or None until
// init.
void construct(nb::handle self, nb::handle on_tick, nb::handle on_minute_bar, nb::handle on_tick_future,
               nb::handle on_tick_etf, nb::handle on_tick_stock, nb::handle on_quote_connected,
               nb::handle on_quote_disconnected, nb::handle on_signal, nb::handle on_init, nb::handle on_error,
               nb::handle debug_flag) {
  // kCount is 10. `values` must list the arguments in kSlots order, or each callback lands on the
  // wrong attribute.
  constexpr size_t kCount = sizeof(kSlots) / sizeof(kSlots[0]);
  nb::handle values[kCount] = {
      on_tick,   on_minute_bar, on_tick_future, on_tick_etf, on_tick_stock, on_quote_connected, on_quote_disconnected,
      on_signal, on_init,       on_error};
  // Python truthiness: debug=None or 0 counts as False.
  bool debug = truth(debug_flag);
  // init_log falls back to this level when init is given log_level=None.
  nb::setattr(self, "_log_level", nb::int_(static_cast<int>(debug ? DEBUG : WARNING)));
  nb::setattr(self, "_config", nb::dict());
  nb::setattr(self, "_spi", nb::none());
  nb::setattr(self, "_log", nb::none());
  nb::setattr(self, "_ctx", nb::none());
  nb::setattr(self, "_client_id", nb::none());
  nb::setattr(self, "_running", nb::bool_(false));
  nb::setattr(self, "_token", nb::none());
  nb::setattr(self, "_login_info", nb::none());
  // Each instance has its own queues; BinaryFrames later shares the same two snapshot queues by
  // shared_ptr.
  nb::setattr(self, "_bar_q", new_bar_queue());
  nb::setattr(self, "_tick_stock_q", new_snapshot_queue(false));
  nb::setattr(self, "_tick_future_q", new_snapshot_queue(true));
  nb::setattr(self, "_ready", nb::bool_(false));
  // Creating the pipe can raise OSError; attributes already set stay on the half-made object.
  nb::setattr(self, "_zmq_context", new_pipe());
  // Callbacks are stored as given; None stands for no callback.
  for (size_t i = 0; i < kCount; ++i) nb::setattr(self, kSlots[i], values[i]);
  nb::setattr(self, "_inited", nb::bool_(false));
  // Set by init; None until then, so that the operations can tell.
  nb::setattr(self, "_gateway_url", nb::none());
  nb::setattr(self, "_quote_server_url", nb::none());
  nb::setattr(self, "_quote_server", nb::none());
  nb::setattr(self, "_zmq_sender", nb::none());
}

// Static; init calls it through self._login, so a replacement on the class or the instance is the
// one used.
nb::object login(nb::handle gateway_url, nb::handle username, nb::handle password) {
  return gateway_login(gateway_url, username, password, {{"Content-Type", "application/json"}});
}

// A None level falls back to the constructor's _log_level, which is DEBUG or WARNING.
void init_log(nb::handle self, nb::handle log_level) {
  nb::object level = log_level.is_none() ? self.attr("_log_level") : nb::borrow(log_level);
  init_session_log(self, "quote", level);
}

// Binary frames never reach Python on the connection's thread: they are
// parsed and queued in C++ without the GIL.
void take_frames_natively(nb::handle self, nb::handle ws) {
  // The handler's lambda holds the shared_ptr, so the decoder, the reused entry and both queues
  // live as long as the socket keeps the handler.
  auto frames = std::make_shared<BinaryFrames>();
  frames->stocks = snapshot_queue(self.attr("_tick_stock_q"));
  frames->futures = snapshot_queue(self.attr("_tick_future_q"));
  nb::cast<WebSocket&>(ws).set_native_data([frames](std::string_view payload, int opcode) {
    // Only WebSocket binary frames (opcode 2) are decoded here; any other frame makes the handler
    // return false.
    if (opcode != 2) return false;
    return frames->take(payload);
  });
}

// Order matters. Everything that can fail runs inside before_connecting, then the connection
// opens, then on_init runs. _inited turns true last, so it stays false if on_init raises.
void init(nb::handle self, nb::handle config, nb::handle log_level, nb::handle ctx) {
  InitTurn turn(self);
  std::optional<url::Origin> gateway;
  nb::object token, sender;
  before_connecting(self, kConnection, [&] {
    // With no client_id configured, today's date in ISO format stands in.
    nb::object client_id = config.attr("get")("client_id");
    if (client_id.is_none())
      client_id = nb::module_::import_("datetime").attr("date").attr("today")().attr("isoformat")();
    nb::setattr(self, "_client_id", client_id);
    // Without a ctx argument, a RunContext is built from the config.
    nb::setattr(self, "_ctx", ctx.is_none() ? imports().run_context(config) : nb::borrow(ctx));
    nb::setattr(self, "_config", config);
    self.attr("_init_log")(log_level);

    // `gateway` must be set here, because connect dereferences it afterwards.
    gateway = take_gateway_url(self, config);
    token = config.attr("get")("token");
    // A configured token skips the login; otherwise the reply's token is used and the reply is
    // kept as _login_info.
    if (token.is_none()) {
      nb::object reply = self.attr("_login")(self.attr("_gateway_url"), config.attr("get")("username"),
                                             config.attr("get")("password"));
      nb::setattr(self, "_login_info", reply);
      token = reply.attr("get")("token");
    }
    nb::setattr(self, "_token", token);
    // Reached when neither the config nor the login reply gave a token.
    if (token.is_none()) raise_assertion("验证失败");
    // What can still fail runs before the connection starts.
    sender = start_dispatchers(self);
  });
  // _zmq_sender is set and frames are routed to C++ inside the callback, with the open socket in
  // hand.
  connect(self, kConnection, socket_class(), ws_url(*gateway, token), [&](nb::handle ws) {
    nb::setattr(self, "_zmq_sender", sender);
    take_frames_natively(self, ws);
  });

  nb::object on_init = self.attr("_on_init");
  if (!on_init.is_none()) on_init(self.attr("_ctx"));
  nb::setattr(self, "_inited", nb::bool_(true));
}

// Sleeps for good on the calling thread; Ctrl-C reaches a main-thread caller.
void run(nb::handle self) { loop_forever(self, nullptr, std::chrono::seconds(1)); }

// _ready starts False in the constructor; if it is still false, run_forever raises before any
// looping.
void run_forever(nb::handle self) {
  if (!truth(self.attr("_ready"))) raise_assertion("API未初始化，请调用init完成初始化!");
  self.attr("_run")();
}

// Returns at once; the same 1-second loop as _run runs on the thread quote_api_service.
void run_background(nb::handle self) { start_loop(self, "quote_api_service", nullptr, std::chrono::seconds(1)); }

}  // namespace

// Every callback argument accepts None and defaults to it.
void add_session(nb::dict ns) {
  ns["__init__"] = method(nb::cpp_function(
      construct, nb::arg("self"), nb::arg("on_tick").none() = nb::none(), nb::arg("on_minute_bar").none() = nb::none(),
      nb::arg("on_tick_future").none() = nb::none(), nb::arg("on_tick_etf").none() = nb::none(),
      nb::arg("on_tick_stock").none() = nb::none(), nb::arg("on_quote_connected").none() = nb::none(),
      nb::arg("on_quote_disconnected").none() = nb::none(), nb::arg("on_signal").none() = nb::none(),
      nb::arg("on_init").none() = nb::none(), nb::arg("on_error").none() = nb::none(), nb::arg("debug").none() = false,
      nb::name("__init__")));
  ns["init"] =
      method(nb::cpp_function(init, nb::arg("self"), nb::arg("config").none(), nb::arg("log_level").none() = nb::none(),
                              nb::arg("ctx").none() = nb::none(), nb::name("init")),
             "Starts the client: takes the configured token or logs in, starts the dispatcher threads and the\n"
             "WebSocket thread quote_server, waits up to 10 s for the connection, then calls on_init(ctx).\n"
             "\n"
             "Returns None; raises AssertionError on a missing gateway_url or token, RuntimeError when the login\n"
             "is refused or the connection does not open (\"连接行情服务失败！\").");
  ns["_init_log"] =
      method(nb::cpp_function(init_log, nb::arg("self"), nb::arg("log_level").none(), nb::name("_init_log")));
  // The staticmethod type wraps _login, so self._login(...) passes no self argument.
  nb::object staticmethod = nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type));
  ns["_login"] = staticmethod(method(nb::cpp_function(login, nb::arg("gateway_url").none(), nb::arg("username").none(),
                                                      nb::arg("password").none(), nb::name("_login"))));
  // Adds the connection's methods built from the same kConnection that init uses.
  add_connection_methods(ns, kConnection);
  ns["run_forever"] = method(nb::cpp_function(run_forever, nb::arg("self"), nb::name("run_forever")),
                             "Keeps the calling thread alive in 1-second sleeps; the client works on its threads.\n"
                             "\n"
                             "Never returns; raises AssertionError when the connection is not open.");
  ns["run_background"] =
      method(nb::cpp_function(run_background, nb::arg("self"), nb::name("run_background")),
             "Starts the idle loop of run_forever in the daemon thread quote_api_service and returns None at once.");
  ns["_run"] = method(nb::cpp_function(run, nb::arg("self"), nb::name("_run")));
}

}  // namespace velkor::quote
