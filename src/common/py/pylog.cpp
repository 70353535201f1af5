/*
 * Gets loggers through Python's logging module. Root setup adds one formatted stream handler only
 * when the root has none, so running it for every session never stacks handlers.
 */
#include "common/py/pylog.hpp"

namespace velkor::py {

nb::object get_logger(const char* name) { return nb::module_::import_("logging").attr("getLogger")(name); }

void setup_root_logging() {
  nb::object logging = nb::module_::import_("logging");
  nb::object root = logging.attr("getLogger")();
  nb::object handlers = root.attr("handlers");
  if (nb::len(handlers) != 0) return;
  nb::object handler = logging.attr("StreamHandler")();
  handler.attr("setFormatter")(logging.attr("Formatter")(FORMAT));
  root.attr("addHandler")(handler);
}

void init_session_log(nb::handle owner, const char* name, nb::handle level) {
  setup_root_logging();
  nb::object log = get_logger(name);
  // _log is set on the owner before setLevel runs, so a level that setLevel rejects still leaves
  // the logger attached.
  nb::setattr(owner, "_log", log);
  log.attr("setLevel")(level);
}

}  // namespace velkor::py
