// Order placement, cancellation and the order book view over REST.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pygateway.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

namespace {

using namespace velkor::py;

// Builds the account-scoped gateway URL from `_gateway_url`, the given path, str() of
// `_stock_account_no` and the tail. An int account of 123 therefore becomes the text "123" between
// path and tail, as in ".../api/entrust-free/accounts/123/orders?channel=sdk".
std::string account_url(nb::handle self, const char* path, const char* tail) {
  // base + path + account + tail, each joined as plain text.
  nb::object url = url_join(self.attr("_gateway_url"), path);
  url = url_join(url, nb::str(self.attr("_stock_account_no")));
  url = url_join(url, tail);
  // The check runs on the joined result, after all three joins, so a non-str result raises
  // TypeError here instead of reaching utf8.
  if (!PyUnicode_Check(url.ptr())) raise(PyExc_TypeError, "gateway_url must be str");
  return utf8(url);
}

// One request with the session headers and the JSON text of `body`.
HttpResponse send_json(nb::handle self, const char* method, const std::string& url, nb::handle body) {
  // `_headers` is set to None in `__init__`, so any request made before the session has headers
  // stops here with AssertionError.
  nb::object headers = self.attr("_headers");
  if (headers.is_none()) raise_assertion("headers不能为空");
  // The body is always sent as JSON text, GET requests included: get_order passes its query this
  // way, not as URL parameters.
  return http_request(method, url, header_list(headers), json_dumps(body));
}

// Maps the Order's attributes to the gateway's field names. The cash account always comes from the
// session, not from the order. The reply's status is only logged; the body is parsed and returned
// whatever the status.
nb::object submit_order(nb::handle self, nb::handle order) {
  std::string url = account_url(self, "/api/entrust-free/accounts/", "/orders?channel=sdk");
  nb::dict body;
  body["originalId"] = order.attr("order_original_id");
  body["code"] = order.attr("code");
  body["exchange"] = order.attr("exchange");
  body["price"] = order.attr("price");
  body["quantity"] = order.attr("quantity");
  body["side"] = order.attr("order_side");
  body["orderType"] = order.attr("order_type");
  body["cashAccountNo"] = self.attr("_stock_account_no");
  body["tag"] = "sdk";
  HttpResponse reply = send_json(self, "POST", url, body);
  log(self.attr("_log"), INFO, "报单：%s, status: %s", order, reply.status);
  return json_loads(reply.body);
}

// Shared by buy (side 1) and sell (side 2). The call is logged first, then the order is made and
// sent through the `_create_order` and `_submit_order` attributes of self. It returns the created
// Order, not the gateway's answer, so the caller never sees the reply's status.
nb::object place(nb::handle self, const char* side_name, int side, nb::handle code, nb::handle volume, nb::handle price,
                 nb::kwargs kwargs) {
  log_object(self.attr("_log"), INFO, list_of({nb::str(side_name), code, volume, price}));
  nb::object order = self.attr("_create_order")(code, volume, price, side, **kwargs);
  self.attr("_submit_order")(order);
  return order;
}

// Any status other than 200 yields None, which cancel_order treats the same as an empty result.
nb::object get_order(nb::handle self, nb::handle order_exchange_id) {
  std::string url = account_url(self, "/api/counter-cache/query/orders/", "?channel=sdk");
  nb::dict query;
  query["exchange_id"] = order_exchange_id;
  HttpResponse reply = send_json(self, "GET", url, query);
  if (reply.status != 200) return nb::none();
  return json_loads(reply.body);
}

// Names the order to cancel by both its client id and its exchange id. Any status other than 200
// returns None.
nb::object cancel(nb::handle self, nb::handle order) {
  std::string url = account_url(self, "/api/entrust-free/accounts/", "/order_cancellations?channel=sdk");
  nb::dict body;
  body["originalId"] = order.attr("order_original_id");
  body["code"] = order.attr("code");
  body["exchange"] = order.attr("exchange");
  body["cancelOrderExchangeId"] = order.attr("order_exchange_id");
  body["tag"] = "sdk";
  HttpResponse reply = send_json(self, "POST", url, body);
  // An answer of 200 that is not JSON raises before the line is written.
  nb::object answer = reply.status == 200 ? json_loads(reply.body) : nb::none();
  log(self.attr("_log"), INFO, "撤单：%s, status: %s", order, reply.status);
  return answer;
}

// The kwargs are accepted and ignored. The order is rebuilt from the first row of the gateway's
// query. For example, [{"code":"600000","exchange":"SH","originalId":"a1","quantity":100}] gives
// Order(quantity=100, code="600000", exchange="SH", order_original_id="a1", order_exchange_id=X).
// With None or an empty list, only order_exchange_id is passed, and the cancellation is still
// posted.
void cancel_order(nb::handle self, nb::handle order_exchange_id, nb::kwargs) {
  log_object(self.attr("_log"), INFO, list_of({nb::str("cancel_order"), order_exchange_id}));
  nb::object rows = self.attr("_get_order")(order_exchange_id);
  nb::dict fields;
  bool found = !rows.is_none() && nb::len(rows) > 0;
  if (found) {
    // Item 0 is taken with PyObject_GetItem, and checked turns a failed lookup into a raised
    // exception.
    nb::object row = checked(PyObject_GetItem(rows.ptr(), nb::int_(0).ptr()));
    // quantity has no default, so a missing key gives None; the other three fields fall back to
    // "".
    fields["quantity"] = row.attr("get")("quantity");
    fields["code"] = row.attr("get")("code", "");
    fields["exchange"] = row.attr("get")("exchange", "");
    fields["order_original_id"] = row.attr("get")("originalId", "");
  }
  fields["order_exchange_id"] = order_exchange_id;
  nb::object order = imports().order(**fields);
  self.attr("_cancel_order")(order);
}

}  // namespace

void add_orders(nb::dict ns) {
  // buy and sell differ only in the side number they pass to place (1 or 2) and in their
  // docstrings.
  ns["buy"] =
      method(nb::cpp_function([](nb::handle self, nb::handle code, nb::handle volume, nb::handle price,
                                 nb::kwargs kwargs) { return place(self, "buy", 1, code, volume, price, kwargs); },
                              nb::arg("self"), nb::arg("code").none(), nb::arg("volume").none(),
                              nb::arg("price").none(), nb::arg("kwargs"), nb::name("buy")),
             "买入委托\n:param code: 代码\n:param volume: 委托数量\n:param price: 价格\n:param kwargs:\n:return:");
  ns["sell"] =
      method(nb::cpp_function([](nb::handle self, nb::handle code, nb::handle volume, nb::handle price,
                                 nb::kwargs kwargs) { return place(self, "sell", 2, code, volume, price, kwargs); },
                              nb::arg("self"), nb::arg("code").none(), nb::arg("volume").none(),
                              nb::arg("price").none(), nb::arg("kwargs"), nb::name("sell")));
  ns["cancel_order"] = method(nb::cpp_function(cancel_order, nb::arg("self"), nb::arg("order_exchange_id").none(),
                                               nb::arg("kwargs"), nb::name("cancel_order")),
                              "撤单\n:param order_exchange_id: 交易所编号\n:param kwargs:\n:return:");
  // The order manager's own dict is returned, so changes the caller makes to it change the book.
  ns["get_orders"] =
      method(nb::cpp_function([](nb::handle self) { return self.attr("_order_manager").attr("get_orders")(); },
                              nb::arg("self"), nb::name("get_orders")),
             "Returns the order book: the live dict of client order id to Order (not a copy).");
  ns["_create_order"] = method(nb::cpp_function(
      [](nb::handle self, nb::handle code, nb::handle volume, nb::handle price, nb::handle side, nb::kwargs kwargs) {
        // The side is passed as the fourth positional argument to `__create_order__`, after code,
        // volume and price.
        return self.attr("_order_manager").attr("__create_order__")(code, volume, price, side, **kwargs);
      },
      nb::arg("self"), nb::arg("code").none(), nb::arg("volume").none(), nb::arg("price").none(),
      nb::arg("order_side").none(), nb::arg("kwargs"), nb::name("_create_order")));
  ns["_submit_order"] =
      method(nb::cpp_function(submit_order, nb::arg("self"), nb::arg("order").none(), nb::name("_submit_order")));
  ns["_get_order"] =
      method(nb::cpp_function(get_order, nb::arg("self"), nb::arg("order_exchange_id").none(), nb::name("_get_order")));
  ns["_cancel_order"] =
      method(nb::cpp_function(cancel, nb::arg("self"), nb::arg("order").none(), nb::name("_cancel_order")));
}

}  // namespace velkor::trade
