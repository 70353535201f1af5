// Log records through Python's logging: a record below the logger's level is
// never formatted.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace velkor::py {

namespace nb = nanobind;

enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

inline constexpr const char* FORMAT = "[%(asctime)-15s] %(message)s";

nb::object get_logger(const char* name);

// Gives the root logger a standard-error handler in FORMAT when it has none.
void setup_root_logging();

// A session's logger: setup_root_logging(), then logging.getLogger(name) as
// owner._log, set to `level`.
void init_session_log(nb::handle owner, const char* name, nb::handle level);

// logger.log(level, message, *args) when the level is enabled. Call with the GIL.
template <class... Args>
void log(nb::handle logger, int level, const char* message, Args&&... args) {
  if (!nb::cast<bool>(logger.attr("isEnabledFor")(level))) return;
  logger.attr("log")(level, message, std::forward<Args>(args)...);
}

// logger.log(level, value): the record's message is the object itself,
// rendered with str() only if the record is emitted.
inline void log_object(nb::handle logger, int level, nb::handle value) {
  if (!nb::cast<bool>(logger.attr("isEnabledFor")(level))) return;
  logger.attr("log")(level, value);
}

}  // namespace velkor::py
