// velkor.data: reference data, market data, accounts and signals on one
// process-wide DataApi instance.
#include <nanobind/nanobind.h>

#include "common/py/pyclass.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pythread.hpp"
#include "data/books/books.hpp"
#include "data/data_module.hpp"
#include "data/planning/planning.hpp"

namespace nb = nanobind;
using namespace velkor;

NB_MODULE(data, m) {
  // Our HTTP client issues no warnings of its own, so there is none to mute.
  py::register_exit_hook();  // blocking calls park instead of unwinding at exit
  m.attr("FORMAT") = py::FORMAT;
  py::setup_root_logging();
  m.attr("_FINANCE_FACTOR_DICT") = data::finance_factor_dict();

  nb::object instrument = data::make_instrument_class();
  m.attr("Instrument") = instrument;

  nb::dict ns;
  data::add_session(ns);
  data::add_securities(ns, instrument);
  data::add_accounts(ns);
  data::add_market(ns);
  data::add_signals(ns);
  data::add_calendar(ns);
  data::add_factors(ns);
  data::planning::add_target(ns);
  data::planning::add_order_plan(ns);
  data::planning::add_limits(ns);
  data::books::add_reads(ns);
  data::books::add_updates(ns);
  data::books::add_archive(ns);
  data::books::add_reconcile(ns);
  data::books::add_dashboard(ns);
  ns["__doc__"] =
      "Data service client: reference data, trade calendar, market data, financial factors, account queries,\n"
      "signals, order planning and strategy books, all on the caller's thread. Call init first; data_api is\n"
      "the process-wide instance.";
  nb::object cls = py::make_class("DataApi", nb::make_tuple(), ns, data::kModule);
  m.attr("DataApi") = cls;
  m.attr("data_api") = cls();

#ifdef VELKOR_TEST_HOOKS
  // Lets the suite start each test with cold caches.
  m.def("_clear_caches", [] { data::clear_securities_cache(); });
  data::add_strategy_book_hooks(m);
  // Lets the suite try the time limit without waiting out a minute.
  m.def("_set_factor_wait_limit", &data::set_factor_wait_limit, nb::arg("seconds"));
#endif
}
