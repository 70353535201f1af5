// The order book: client order ids, orders keyed by them, and the status
// moves that placement, fill, failure and cancellation reports make.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyobject.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;
using namespace nb::literals;

// Seeds the counter from the clock: time() * 100000, truncated to an int. For a time of
// 1704159000.12345 the seed is 170415900012345, so the first id is "170415900012346".
void init_generator(nb::handle self) {
  nb::object time = nb::module_::import_("time");
  // The clock in units of 10 microseconds: ids of a later process start higher.
  double now = nb::cast<double>(time.attr("time")());
  nb::object seed = checked(PyLong_FromDouble(now * 100000));
  nb::setattr(self, "_seed", seed);
  // One threading.Lock per generator; gen_order_id takes it, so ids handed out from different
  // threads never repeat.
  nb::setattr(self, "_lock", nb::module_::import_("threading").attr("Lock")());
}

// Acquires and releases the lock explicitly; the catch releases it when the add or the store
// fails, then rethrows. The read, the increment and the store all happen under the lock.
nb::object gen_order_id(nb::handle self) {
  nb::object lock = self.attr("_lock");
  lock.attr("acquire")();
  nb::object text;
  try {
    // Python int arithmetic, so the counter cannot overflow.
    nb::object seed = checked(PyNumber_Add(self.attr("_seed").ptr(), nb::int_(1).ptr()));
    nb::setattr(self, "_seed", seed);
    text = nb::str(seed);
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return text;
}

// Each manager gets its own generator and an empty book. _get_security_info stays None until init
// supplies a look-up.
void init_manager(nb::handle self, nb::handle generator_class) {
  nb::setattr(self, "_ctx", nb::none());
  nb::setattr(self, "_orders", nb::dict());
  nb::setattr(self, "_order_id_generator", generator_class());
  nb::setattr(self, "_get_security_info", nb::none());
}

// Before init, _get_security_info is None and this call raises TypeError. The exchange text is
// upper-cased, so "sh" gives 1 and "sz" gives 2; a missing record, a missing field or any other
// text gives 0.
nb::object get_security_exchange(nb::handle self, nb::handle code) {
  nb::object record = self.attr("_get_security_info")(code);
  if (record.is_none()) return nb::int_(0);
  nb::object exchange = nb::str(record.attr("get")("exchange", "")).attr("upper")();
  if (equals(exchange, "SH")) return nb::int_(1);
  if (equals(exchange, "SZ")) return nb::int_(2);
  return nb::int_(0);
}

// Takes the new id first, then builds the Order with it. The exchange comes through self.attr, so
// a subclass's get_security_exchange is used. The order is stored under its id before it is
// returned.
nb::object create_order(nb::handle self, nb::handle code, nb::handle volume, nb::handle price, nb::handle side,
                        nb::kwargs) {
  nb::object id = self.attr("_order_id_generator").attr("gen_order_id")();
  nb::object order =
      imports().order("order_original_id"_a = id, "code"_a = code, "quantity"_a = volume, "order_side"_a = side,
                      "price"_a = price, "exchange"_a = self.attr("get_security_exchange")(code));
  self.attr("_orders")[id] = order;
  return order;
}

// dict.get, so an unknown id returns None instead of raising.
nb::object get_order(nb::handle self, nb::handle order_id) { return self.attr("_orders").attr("get")(order_id); }

void order_placed(nb::handle self, nb::handle placed) {
  nb::object order = get_order(self, placed.attr("order_id"));
  if (order.is_none()) return;
  nb::object status = order.attr("status");
  // Moves to "已报" only from "未知" or "正报". Any other status, such as one a fill already set, is
  // kept, while the exchange id and the time are still recorded.
  if (equals(status, "未知") || equals(status, "正报")) nb::setattr(order, "status", nb::str("已报"));
  nb::setattr(order, "order_exchange_id", placed.attr("exchange_id"));
  // Local time of processing the report, not a time carried by the report.
  nb::setattr(order, "placed_time", nb::module_::import_("datetime").attr("datetime").attr("now")());
}

// A fill whose code differs from the order's is ignored. For an order of 300, a fill of 200 gives
// fill_quantity 200 and "部分成交"; a further fill of 100 reaches 300 and gives "全部成交".
void order_fill(nb::handle self, nb::handle filled) {
  nb::object order = get_order(self, filled.attr("original_id"));
  nb::object report = filled.attr("report");
  if (order.is_none()) return;
  if (!equals(order.attr("code"), report.attr("code"))) return;
  nb::object total = checked(PyNumber_InPlaceAdd(order.attr("fill_quantity").ptr(), report.attr("quantity").ptr()));
  nb::setattr(order, "fill_quantity", total);
  if (equals(total, order.attr("quantity"))) {
    nb::setattr(order, "status", nb::str("全部成交"));
    return;
  }
  nb::object status = order.attr("status");
  // When the status is already one of these final ones, only fill_quantity grows and the status is
  // kept.
  for (const char* final_status : {"全部成交", "已撤", "部分成交其余已撤", "废单"}) {
    if (equals(status, final_status)) return;
  }
  nb::setattr(order, "status", nb::str("部分成交"));
}

void order_failed(nb::handle self, nb::handle failed) {
  nb::object order = get_order(self, failed.attr("order_id"));
  // Overwrites whatever status the order had.
  if (!order.is_none()) nb::setattr(order, "status", nb::str("废单"));
}

void order_cancelled(nb::handle self, nb::handle cancelled) {
  nb::object order = get_order(self, cancelled.attr("order_id"));
  if (order.is_none()) return;
  nb::object report = cancelled.attr("report");
  // For a report with quantity 300 and cancelled_quantity 100, the order becomes "部分成交其余已撤"; with
  // 300 and 300 it becomes "已撤". The earlier status is overwritten in either case.
  bool whole = equals(report.attr("quantity"), report.attr("cancelled_quantity"));
  nb::setattr(order, "status", nb::str(whole ? "已撤" : "部分成交其余已撤"));
}

}  // namespace

nb::object make_order_id_generator_class() {
  nb::dict ns;
  ns["__init__"] = method(nb::cpp_function(init_generator, nb::arg("self"), nb::name("__init__")));
  ns["gen_order_id"] =
      method(nb::cpp_function(gen_order_id, nb::arg("self"), nb::name("gen_order_id")),
             "Returns the next client order id: the counter plus 1, as decimal text. Safe from any thread.");
  ns["__doc__"] = "Client order ids of an order book: a counter seeded from the clock, taken under a lock.";
  return make_class("OrderIdGenerator", nb::make_tuple(), ns, kModule);
}

nb::object make_order_manager_class(nb::handle id_generator_class) {
  nb::dict ns;
  // The closure holds its own reference to the generator class, so every manager's __init__ can
  // still create one.
  nb::object generator = nb::borrow(id_generator_class);
  ns["__init__"] = method(nb::cpp_function([generator](nb::handle self) { init_manager(self, generator); },
                                           nb::arg("self"), nb::name("__init__")));
  // Replaces only the run context and the security look-up; orders already in the book stay.
  ns["init"] = method(
      nb::cpp_function(
          [](nb::handle self, nb::handle ctx, nb::handle get_security_info) {
            nb::setattr(self, "_ctx", ctx);
            nb::setattr(self, "_get_security_info", get_security_info);
          },
          nb::arg("self"), nb::arg("ctx").none(), nb::arg("get_security_info").none() = nb::none(), nb::name("init")),
      "Keeps the run context and the security look-up that get_security_exchange uses; the orders stay.\n"
      "\n"
      "Returns None.");
  ns["__create_order__"] =
      method(nb::cpp_function(create_order, nb::arg("self"), nb::arg("code").none(), nb::arg("volume").none(),
                              nb::arg("price").none(), nb::arg("order_side").none(), nb::arg("kwargs"),
                              nb::name("__create_order__")),
             "Creates an Order with a new client order id and the exchange of code, stores it in the book\n"
             "and returns it; order_side is 1 to buy, 2 to sell. Further keyword arguments are ignored.");
  ns["get_security_exchange"] = method(nb::cpp_function(get_security_exchange, nb::arg("self"), nb::arg("code").none(),
                                                        nb::name("get_security_exchange")),
                                       "Returns the exchange of code as a number: 1 for SH, 2 for SZ, else 0.");
  ns["get_order"] =
      method(nb::cpp_function(get_order, nb::arg("self"), nb::arg("order_id").none(), nb::name("get_order")),
             "Returns the Order stored under a client order id, or None.");
  // Returns the book's dict itself, so callers see later updates and any change they make lands in
  // the book.
  ns["get_orders"] = method(nb::cpp_function([](nb::handle self, nb::kwargs) { return self.attr("_orders"); },
                                             nb::arg("self"), nb::arg("kwargs"), nb::name("get_orders")),
                            "Returns the live dict of client order id to Order (not a copy); ignores its arguments.");
  ns["order_placed"] =
      method(nb::cpp_function(order_placed, nb::arg("self"), nb::arg("placed").none(), nb::name("order_placed")),
             "Applies a Placed record: its order becomes \"已报\" (from \"未知\" or \"正报\") and takes\n"
             "the exchange order id and the local time. An unknown order is ignored. Returns None.");
  ns["order_fill"] =
      method(nb::cpp_function(order_fill, nb::arg("self"), nb::arg("filled").none(), nb::name("order_fill")),
             "Applies a Filled record to an order of the same code: adds the quantity, then \"全部成交\"\n"
             "when complete, else \"部分成交\" unless the status is final. An unknown order is ignored. Returns None.");
  ns["order_failed"] =
      method(nb::cpp_function(order_failed, nb::arg("self"), nb::arg("failed").none(), nb::name("order_failed")),
             "Applies a Failed record: its order becomes \"废单\". An unknown order is ignored. Returns None.");
  ns["order_cancelled"] = method(
      nb::cpp_function(order_cancelled, nb::arg("self"), nb::arg("cancelled").none(), nb::name("order_cancelled")),
      "Applies a Cancelled record: its order becomes \"已撤\", or \"部分成交其余已撤\" when only part\n"
      "was cancelled. An unknown order is ignored. Returns None.");
  ns["__doc__"] =
      "The order book of a trading session: every Order that buy and sell create, by client order id, kept up\n"
      "to date from the report stream. No lock: orders are added by callers and updated on ws_server.";
  return make_class("OrderManager", nb::make_tuple(), ns, kModule);
}

}  // namespace velkor::trade
