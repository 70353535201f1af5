// Order planning on DataApi: target positions, the order plan with its
// file-order table, and the price-limit screens of held positions.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "common/py/pylog.hpp"
#include "common/py/pytext.hpp"

namespace velkor::data::planning {

namespace nb = nanobind;

void add_target(nb::dict ns);
void add_order_plan(nb::dict ns);
void add_limits(nb::dict ns);

// One info line on the session logger; the text is only built when the
// line is emitted. The message is the text itself, with no arguments.
template <class MakeText>
void info(nb::handle self, MakeText&& make_text) {
  nb::object logger = self.attr("log");
  if (!nb::cast<bool>(logger.attr("isEnabledFor")(static_cast<int>(py::INFO)))) return;
  std::string text = make_text();
  logger.attr("info")(py::to_str(text));
}

}  // namespace velkor::data::planning
