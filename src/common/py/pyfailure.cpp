#include "common/py/pyfailure.hpp"

#include "common/py/pyerrors.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"

namespace velkor::py {

namespace {

nb::handle traceback_module() {
  static PyObject* module = nullptr;
  if (!kept_import(module, "traceback")) raise_current();
  return module;
}

// An error raised in C++ has passed no Python frame, so it has no traceback
// object; the formatter wants None for that, not a null.
nb::object frames_of(const nb::python_error& error) {
  nb::object frames = error.traceback();
  if (!frames.is_valid()) frames = nb::none();
  return frames;
}

}  // namespace

nb::str traceback_text(const nb::python_error& error) {
  nb::object frames = frames_of(error);
  nb::object lines = traceback_module().attr("format_exception")(error.type(), error.value(), frames);
  return nb::borrow<nb::str>(nb::str("").attr("join")(lines));
}

void print_traceback(const nb::python_error& error) {
  try {
    nb::object frames = frames_of(error);
    traceback_module().attr("print_exception")(error.type(), error.value(), frames);
  } catch (nb::python_error&) {
    // No usable stderr: there is nowhere left to report to.
  }
}

void log_failure_on(nb::handle logger, const nb::python_error& error) { logger.attr("error")(traceback_text(error)); }

void log_failure_on(nb::handle logger, const std::exception& error) { logger.attr("error")(nb::str(error.what())); }

void LogFailure::operator()(const nb::python_error& error) const { log_failure_on(get_logger(name), error); }

void LogFailure::operator()(const std::exception& error) const { log_failure_on(get_logger(name), error); }

}  // namespace velkor::py
