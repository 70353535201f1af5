// The report stream: frames of the gateway WebSocket decoded into order
// events that update the book and reach the callbacks.
#include "common/py/pybase64.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;

// Holds the message classes, api_id values, status values and record classes read by the report
// handlers. The global `names` is filled only by make_records, so make_records must run before any
// frame is handled.
struct Names {
  nb::object header;  // ReportHeader
  nb::object placed, margin_placed, fill, margin_fill, cancellation, margin_cancellation;
  nb::object app_placed, app_margin_placed, app_fill, app_margin_fill, app_cancellation, app_margin_cancellation;
  nb::object code_ok, status_placing, status_placed, status_failed;
  nb::object failed_cls, cancelled_cls, filled_cls, placed_cls;
};
Names* names = nullptr;  // never destroyed: lives as long as the module

// Makes an empty message of the given class and fills it from the protobuf bytes in `data`.
nb::object parse(nb::handle message_class, nb::handle data) {
  nb::object message = message_class();
  message.attr("ParseFromString")(data);
  return message;
}

// The failure reason is the message carried in the report's header, not a field of the report
// itself.
nb::object make_failed(nb::handle id, nb::handle report, nb::handle header) {
  return names->failed_cls(id, report, nb::arg("reason") = header.attr("message"));
}

// Checks the level first, so str(value) of a report is built only when the line will actually be
// written. The prefix and the text are joined with no separator.
void log_text(nb::handle logger, int level, const std::string& prefix, nb::handle value) {
  if (!nb::cast<bool>(logger.attr("isEnabledFor")(level))) return;
  nb::object text = checked(PyUnicode_Concat(nb::str(prefix.c_str()).ptr(), nb::str(value).ptr()));
  logger.attr("log")(level, text);
}

// An order event: the book takes it first, then the callback.
void deliver(nb::handle self, nb::handle book, const char* update, const char* slot, nb::handle event) {
  // If the book's update raises, the callback is skipped; the exception reaches the guard in
  // on_data and is logged there.
  book.attr(update)(event);
  call_slot(self, slot, event);
}

// Chooses the event for a placement report. A header code other than OK means Failed, whatever the
// status. PLACING gives no event at all. PLACED gives Placed with the exchange id. FAILED gives
// Failed. Any other status is only logged at INFO. For example, code OK with status PLACED and ids
// "a1"/"E9" gives Placed("a1", "E9", report) to `order_placed` and then `_on_place`.
void placement(nb::handle self, nb::handle book, nb::handle header, nb::handle report) {
  nb::object id = report.attr("order_original_id");
  if (!equals(header.attr("code"), names->code_ok))
    return deliver(self, book, "order_failed", "_on_fail", make_failed(id, report, header));
  nb::object status = report.attr("status");
  if (equals(status, names->status_placing)) return;
  if (equals(status, names->status_placed)) {
    nb::object placed = names->placed_cls(id, report.attr("order_exchange_id"), report);
    return deliver(self, book, "order_placed", "_on_place", placed);
  }
  if (equals(status, names->status_failed))
    return deliver(self, book, "order_failed", "_on_fail", make_failed(id, report, header));
  log_text(self.attr("_log"), INFO, "report status not process: ", report);
}

// The header code is not checked here. Any status other than FAILED counts as a cancellation. A
// failed cancellation is always logged as a warning, but only the margin kind reaches the book's
// `order_failed` and the `_on_fail` slot.
void cancellation(nb::handle self, nb::handle book, nb::handle header, nb::handle report, bool margin) {
  nb::object id = report.attr("order_original_id");
  if (!equals(report.attr("status"), names->status_failed))
    return deliver(self, book, "order_cancelled", "_on_cancel", names->cancelled_cls(id, report));
  nb::object failed = make_failed(id, report, header);
  log_text(self.attr("_log"), WARNING, "cancel failure: ", failed);
  if (margin) deliver(self, book, "order_failed", "_on_fail", failed);
}

// The frame's "body" is JSON text, and its "header" and "body" fields are URL-safe base64 of
// protobuf bytes. The header is decoded first, and its api_id picks the report class for the body.
// An api_id matching none of the six values is dropped without a log.
void handle_report(nb::handle self, nb::handle frame) {
  nb::object envelope = json_loads_value(frame["body"]);
  nb::object header = parse(names->header, urlsafe_b64decode(envelope["header"]));
  nb::bytes body = urlsafe_b64decode(envelope["body"]);
  nb::object api_id = header.attr("api_id");
  nb::object book = self.attr("_order_manager");
  if (equals(api_id, names->app_placed)) {
    placement(self, book, header, parse(names->placed, body));
  } else if (equals(api_id, names->app_margin_placed)) {
    placement(self, book, header, parse(names->margin_placed, body));
  } else if (equals(api_id, names->app_fill) || equals(api_id, names->app_margin_fill)) {
    // Plain and margin fills share one branch and one Filled record, so api_id is tested again
    // here only to pick the message class.
    nb::object report = parse(equals(api_id, names->app_fill) ? names->fill : names->margin_fill, body);
    deliver(self, book, "order_fill", "_on_fill", names->filled_cls(report.attr("order_original_id"), report));
  } else if (equals(api_id, names->app_cancellation)) {
    cancellation(self, book, header, parse(names->cancellation, body), false);
  } else if (equals(api_id, names->app_margin_cancellation)) {
    cancellation(self, book, header, parse(names->margin_cancellation, body), true);
  }
}

// The ws and flag arguments are unused. Only data types 0 and 1 are decoded, and others are
// dropped. Of the frame types, SUB_RESPONSE is logged at debug, HEARTBEAT is ignored,
// SUB_MESSAGE_REPORT is dispatched, and any other type is dropped silently.
void on_data(nb::handle self, nb::handle, nb::handle data, nb::handle data_type, nb::handle) {
  // One guard for the whole frame: a failure is one logged traceback, and
  // what was done before it (book first, then callback) stays done.
  guarded(log_failure, log_failure, [&] {
    if (!equals(data_type, nb::int_(1)) && !equals(data_type, nb::int_(0))) return;
    nb::object frame = json_loads_value(data);
    nb::object type = frame["type"];
    if (equals(type, "SUB_RESPONSE")) {
      // Any JSON value: converted with str() below, never taken as text as is.
      nb::object topic = frame["topic"];
      nb::object message = frame["message"];
      nb::object logger = self.attr("_log");
      // The "topic message" text is only formatted when debug output is enabled.
      if (nb::cast<bool>(logger.attr("isEnabledFor")(static_cast<int>(DEBUG)))) {
        nb::object text = checked(PyUnicode_FromFormat("%S %S", topic.ptr(), message.ptr()));
        logger.attr("debug")(text);
      }
      return;
    }
    if (equals(type, "HEARTBEAT")) return;
    if (equals(type, "SUB_MESSAGE_REPORT")) handle_report(self, frame);
  });
}

// Event records: plain classes whose text form is their __repr__.
nb::object percent_format(const char* format, nb::handle value) {
  return checked(PyUnicode_Format(nb::str(format).ptr(), value.ptr()));
}

// Makes a base-less class in kModule whose `__init__` and `__repr__` are the given functions.
nb::object make_record(const char* name, nb::object init, nb::object represent, const char* doc) {
  nb::dict ns;
  ns["__init__"] = method(init);
  ns["__repr__"] = method(represent);
  ns["__doc__"] = doc;
  return make_class(name, nb::make_tuple(), ns, kModule);
}

// Shared `__repr__` of Cancelled, Filled and Placed: the stored type text as is.
nb::object repr_type(nb::handle self) { return self.attr("type"); }

}  // namespace

// Loads the protobuf classes and enum values, then builds the four record classes. `names` is
// assigned only after every lookup and class has succeeded, so a failed import or missing
// attribute leaves it unset and raises out of module load.
void make_records(nb::module_& m) {
  auto* loaded = new Names();
  nb::object api = nb::module_::import_("velkor.pb.api_pb2");
  nb::object types = nb::module_::import_("velkor.pb.type_pb2");
  loaded->header = api.attr("ReportHeader");
  loaded->placed = api.attr("PlacedReport");
  loaded->margin_placed = api.attr("MarginPlacedReport");
  loaded->fill = api.attr("FillReport");
  loaded->margin_fill = api.attr("MarginFillReport");
  loaded->cancellation = api.attr("CancellationReport");
  loaded->margin_cancellation = api.attr("MarginCancellationReport");
  loaded->app_placed = types.attr("APP_ID_REPORT_PLACED");
  loaded->app_margin_placed = types.attr("APP_ID_REPORT_MARGIN_PLACED");
  loaded->app_fill = types.attr("APP_ID_REPORT_FILL");
  loaded->app_margin_fill = types.attr("APP_ID_REPORT_MARGIN_FILL");
  loaded->app_cancellation = types.attr("APP_ID_REPORT_CANCELLATION");
  loaded->app_margin_cancellation = types.attr("APP_ID_REPORT_MARGIN_CANCELLATION");
  loaded->code_ok = types.attr("RESPONSE_CODE_OK");
  loaded->status_placing = types.attr("ORDER_STATUS_PLACING");
  loaded->status_placed = types.attr("ORDER_STATUS_PLACED");
  loaded->status_failed = types.attr("ORDER_STATUS_FAILED");

  loaded->failed_cls = make_record(
      "Failed",
      nb::cpp_function(
          [](nb::handle self, nb::handle order_id, nb::handle report, nb::handle reason) {
            // %S applies str(), so an int id of 7 gives "failed(7)". Unlike Filled, Failed accepts
            // any order id.
            nb::object type = checked(PyUnicode_FromFormat("failed(%S)", order_id.ptr()));
            nb::setattr(self, "type", type);
            nb::setattr(self, "order_id", order_id);
            nb::setattr(self, "report", report);
            nb::setattr(self, "reason", reason);
          },
          nb::arg("self"), nb::arg("order_id").none(), nb::arg("report").none(), nb::arg("reason").none() = nb::str(""),
          nb::name("__init__")),
      nb::cpp_function(
          [](nb::handle self) {
            // The repr joins type and str(reason) with a comma; with the default reason of "", the
            // result is "failed(a1),".
            return checked(PyUnicode_FromFormat("%S,%S", self.attr("type").ptr(), self.attr("reason").ptr()));
          },
          nb::arg("self"), nb::name("__repr__")),
      "A refused placement or margin cancellation: order_id (client order id), report, reason; type is\n"
      "\"failed(<order_id>)\" and the text form is type + \",\" + reason.");
  loaded->cancelled_cls =
      make_record("Cancelled",
                  nb::cpp_function(
                      [](nb::handle self, nb::handle order_id, nb::handle report) {
                        nb::setattr(self, "type", percent_format("cancelled(%s)", order_id));
                        nb::setattr(self, "order_id", order_id);
                        nb::setattr(self, "report", report);
                      },
                      nb::arg("self"), nb::arg("order_id").none(), nb::arg("report").none(), nb::name("__init__")),
                  nb::cpp_function(repr_type, nb::arg("self"), nb::name("__repr__")),
                  "A successful cancellation: order_id (client order id), report (with quantity and\n"
                  "cancelled_quantity); type and text form \"cancelled(<order_id>)\".");
  loaded->filled_cls =
      make_record("Filled",
                  nb::cpp_function(
                      [](nb::handle self, nb::handle original_id, nb::handle report) {
                        // A join of texts: an id that is not text is refused.
                        nb::object type = checked(PyNumber_Add(nb::str("filled(").ptr(), original_id.ptr()));
                        type = checked(PyNumber_Add(type.ptr(), nb::str(")").ptr()));
                        nb::setattr(self, "type", type);
                        nb::setattr(self, "order_id", original_id);
                        nb::setattr(self, "original_id", original_id);
                        nb::setattr(self, "report", report);
                        // code is copied from the report when the record is built, so it does not
                        // follow later changes to the report.
                        nb::setattr(self, "code", report.attr("code"));
                      },
                      nb::arg("self"), nb::arg("original_id").none(), nb::arg("report").none(), nb::name("__init__")),
                  nb::cpp_function(repr_type, nb::arg("self"), nb::name("__repr__")),
                  "A fill: original_id and order_id (client order id), code, report (with code and quantity);\n"
                  "type and text form \"filled(<original_id>)\".");
  loaded->placed_cls =
      make_record("Placed",
                  nb::cpp_function(
                      [](nb::handle self, nb::handle original_id, nb::handle exchange_id, nb::handle report) {
                        nb::setattr(self, "type", percent_format("placed(%s)", original_id));
                        nb::setattr(self, "original_id", original_id);
                        nb::setattr(self, "exchange_id", exchange_id);
                        nb::setattr(self, "order_id", original_id);
                        nb::setattr(self, "report", report);
                        // placed_time is copied from the report when the record is built.
                        nb::setattr(self, "placed_time", report.attr("placed_time"));
                      },
                      nb::arg("self"), nb::arg("original_id").none(), nb::arg("exchange_id").none(),
                      nb::arg("report").none(), nb::name("__init__")),
                  nb::cpp_function(repr_type, nb::arg("self"), nb::name("__repr__")),
                  "An accepted placement: original_id and order_id (client order id), exchange_id, report,\n"
                  "placed_time; type and text form \"placed(<original_id>)\".");
  // Published last so that the handlers never see a partly filled Names.
  names = loaded;
  m.attr("Failed") = loaded->failed_cls;
  m.attr("Cancelled") = loaded->cancelled_cls;
  m.attr("Filled") = loaded->filled_cls;
  m.attr("Placed") = loaded->placed_cls;
}

void add_report_stream(nb::dict ns) {
  // The five parameters are taken positionally as (self, ws, data, data_type, flag).
  ns["_on_ws_data"] =
      method(nb::cpp_function(on_data, nb::arg("self"), nb::arg("ws").none(), nb::arg("data").none(),
                              nb::arg("data_type").none(), nb::arg("flag").none(), nb::name("_on_ws_data")));
}

}  // namespace velkor::trade
