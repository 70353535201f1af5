/*
 * Registers the target, order-plan and price-limit methods into one class namespace.
 */
#include "data/planning/planning.hpp"

#include "data/data_module.hpp"

namespace velkor::data {

void add_planning(nb::dict ns) {
  planning::add_target(ns);
  planning::add_order_plan(ns);
  planning::add_limits(ns);
}

}  // namespace velkor::data
