// StrategyApi: start-up of a strategy run (both clients, the order functions,
// the user program and its listeners), then the heartbeat and the console.
#include <ctime>
#include <memory>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyservice.hpp"
#include "strategy/strategy_module.hpp"

namespace velkor::strategy {

namespace {

using namespace velkor::py;

// The prefix kService passes to the console service.
constexpr const char* kConsolePrefix = "策略控制台： ";

void construct(nb::handle self) {
  // These fields stay None until init has run.
  for (const char* field : {"_strategy", "_trade_api", "_quote_api", "_ctx"}) nb::setattr(self, field, nb::none());
  nb::setattr(self, "_log", get_logger("strategy"));
  nb::setattr(self, "_log_level", nb::int_(static_cast<int>(INFO)));
  // _ready stays False until init has finished every step; the heartbeat checks it.
  nb::setattr(self, "_ready", nb::bool_(false));
}

// Today's local date, "YYYY-MM-DD".
nb::str today() {
  // The local time zone is used, through the thread-safe localtime_r. The text is ten characters,
  // so the 32-byte buffer is ample.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return nb::str(text);
}

void init_log(nb::handle self, nb::handle log_level) {
  // None keeps the stored level. A given level is applied to the logger but not stored in
  // _log_level, so quote_api.init later receives the stored level while trade_api.init receives
  // the argument.
  nb::object level = log_level.is_none() ? self.attr("_log_level") : nb::borrow(log_level);
  self.attr("_log").attr("setLevel")(level);
}

// The program text: the file, read whole as strict UTF-8, wins over the source.
nb::object program_text(nb::handle config) {
  // strategy_file wins when present. Otherwise strategy_source is used, and when that is absent
  // too, kTemplate.
  nb::object file = config.attr("get")("strategy_file", nb::none());
  nb::object source = config.attr("get")("strategy_source", kTemplate);
  if (file.is_none()) return source;
  nb::object stream = imports().builtins.attr("open")(file, "rb");
  nb::object data;
  // The file is closed if the read fails, then the error is rethrown. A decode error comes after
  // the close, so it needs no cleanup.
  try {
    data = stream.attr("read")();
  } catch (nb::python_error&) {
    stream.attr("close")();
    throw;
  }
  stream.attr("close")();
  // Strict decoding raises UnicodeDecodeError on bytes that are not valid UTF-8 instead of
  // replacing them.
  return data.attr("decode")("utf-8", "strict");
}

void wire_listeners(nb::handle self, nb::handle spi) {
  nb::object program = self.attr("_strategy");
  // Every name in listener_keys is looked up in the program's globals. Only names the program
  // defines, as a function or any non-None value, get registered.
  for (nb::handle name : spi.attr("listener_keys")) {
    nb::object listener = program.attr("get")(name);
    if (!listener.is_none()) spi.attr("register_listener")(name, listener);
  }
}

void init(nb::handle self, nb::handle quote_spi_class, nb::handle config, nb::handle strategy_context,
          nb::handle log_level) {
  nb::object client_id = config.attr("get")("client_id", nb::none());
  // Without a client_id in the config, today's date text is used.
  nb::setattr(self, "_client_id", client_id.is_none() ? nb::object(today()) : client_id);
  // A given context is used as is; otherwise a RunContext is built from the config.
  nb::setattr(self, "_ctx", strategy_context.is_none() ? imports().run_context(config) : nb::borrow(strategy_context));
  // Called through the attribute, so a replaced _init_log takes effect.
  self.attr("_init_log")(log_level);
  nb::setattr(self, "_trade_api", imports().trade_api);
  nb::setattr(self, "_quote_api", imports().quote_api);

  nb::object trade_api = self.attr("_trade_api");
  // The trade client starts first, and buy and sell are published before the program runs, so the
  // program's top level can already use them.
  trade_api.attr("init")(config, nb::arg("ctx") = self.attr("_ctx"), nb::arg("log_level") = log_level);
  imports().register_api("buy", trade_api.attr("buy"));
  imports().register_api("sell", trade_api.attr("sell"));

  nb::object text = program_text(config);
  // "strategy" is the file name shown in tracebacks of the user program.
  nb::object code = imports().builtins.attr("compile")(text, "strategy", "exec");
  // One fresh mapping serves the program as globals and locals.
  nb::dict program;
  // With one dict as both globals and locals, the program behaves like a module: its functions see
  // each other and its top-level names.
  imports().builtins.attr("exec")(code, program);
  nb::setattr(self, "_strategy", program);

  // The spi shares the runner's logger, and listeners are registered before quote_api sees it.
  nb::object spi = nb::borrow(quote_spi_class)(self.attr("_log"));
  wire_listeners(self, spi);
  nb::object quote_api = self.attr("_quote_api");
  quote_api.attr("register_spi")(spi);
  quote_api.attr("init")(config, nb::arg("ctx") = self.attr("_ctx"), nb::arg("log_level") = self.attr("_log_level"));
  quote_api.attr("run_background")();
  // Any step above that raises leaves _ready False, so the heartbeat method then returns at once.
  nb::setattr(self, "_ready", nb::bool_(true));
}

std::shared_ptr<ConsoleControl> console_control() {
  auto control = std::make_shared<ConsoleControl>();
  // Before init there is no client id, so the console shows an empty string instead.
  control->missing = "";  // before init there is no client id to show
  return control;
}

// The console starts first, then its line is logged. An interrupted run
// (Ctrl-C) ends its process: the console, which no longer has a heartbeat
// beside it, is stopped.
const Service kService{kConsolePrefix, "_client_id", false, beat_while_ready, console_control};

}  // namespace

nb::object make_strategy_api_class(nb::handle quote_spi_class) {
  nb::object spi_class = nb::borrow(quote_spi_class);
  nb::dict ns;
  ns["__init__"] = method(nb::cpp_function(construct, nb::arg("self"), nb::name("__init__")));
  ns["init"] = method(
      nb::cpp_function(
          [spi_class](nb::handle self, nb::handle config, nb::handle strategy_context, nb::handle log_level) {
            // The spi class captured when the class was built is passed on, so init always uses
            // the class this module made.
            init(self, spi_class, config, strategy_context, log_level);
          },
          nb::arg("self"), nb::arg("config").none(), nb::arg("strategy_context").none() = nb::none(),
          nb::arg("log_level").none() = nb::none(), nb::name("init"),
          nb::sig("def init(self, config, strategy_context: velkor.model.RunContext = None, log_level=None) -> None")),
      "Starts a strategy run on the calling thread: trade_api.init, buy and sell published to velkor.api, the\n"
      "strategy program run (strategy_file, strategy_source or the template), its on_tick, on_tick_stock,\n"
      "on_tick_future and on_minute_bar wired to quote_api, then quote_api.init and run_background.\n"
      "\n"
      "Returns None; raises what a step raises, the program's own top-level errors included.");
  ns["_init_log"] =
      method(nb::cpp_function(init_log, nb::arg("self"), nb::arg("log_level").none(), nb::name("_init_log")));
  // Adds the heartbeat and console methods described by kService, with their docstring.
  add_service_methods(ns, kService,
                      "Starts the strategy console (thread admin_web_ui) and logs \"服务心跳\" every 3 s\n"
                      "on the calling thread while the run is ready.\n"
                      "\n"
                      "Returns at once when init has not completed; otherwise never returns.");
  ns["__doc__"] =
      "Strategy runner: runs one strategy program per process with the trading and market-data clients, a\n"
      "heartbeat and the strategy console. strategy_api is the process-wide instance.";
  return make_class("StrategyApi", nb::make_tuple(), ns, kModule);
}

}  // namespace velkor::strategy
