// Level-2 snapshots and live prices from the gateway, daily bars from the
// data service.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/core/url.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "data/client/session.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace {

using namespace velkor::py;

// assert_param raises before any request when the session has not logged in. Example: ["600000",
// "000001"] gives "...level2?securities=600000,000001". The reply body is parsed as JSON whatever
// its status.
nb::object get_ticks(nb::handle self, nb::handle codes) {
  self.attr("assert_param")();
  nb::str joined = join_codes(codes);
  // Codes go in as given; only characters that are illegal in a URL are escaped.
  std::string url = url::requote(gateway_join(self, "/api/securities/level2?securities=" + utf8(joined)));
  HttpResponse reply = session_request(self, "GET", url);
  return json_loads(reply.body);
}

// nMatch / 10000 rounded to 3 decimals like Python's round(): the exact
// binary quotient, correctly rounded, ties to even.
double live_price(nb::handle tick) {
  // A tick without nMatch counts as 0 and gives 0.0.
  nb::object match = tick.attr("get")("nMatch", 0);
  nb::object number = checked(PyNumber_Float(match.ptr()));
  double value = PyFloat_AS_DOUBLE(number.ptr());
  double quotient = value / 10000.0;
  // Infinity or NaN skips the text round trip and is returned unchanged.
  if (!std::isfinite(quotient)) return quotient;
  // 400 bytes hold the widest "%.3f" of any finite double: up to 309 integer digits plus sign,
  // point and three decimals.
  char text[400];
  // Example: nMatch 123456 gives 12.3456, which is printed as "12.346" and read back as 12.346.
  std::snprintf(text, sizeof text, "%.3f", quotient);
  return std::strtod(text, nullptr);
}

nb::object get_live_price(nb::handle self, nb::handle code) {
  nb::object ticks = self.attr("get_ticks")(code);
  // With no tick the result is the int 0, not the float 0.0.
  if (ticks.is_none() || nb::len(ticks) == 0) return nb::int_(0);
  // Only the first tick is read, even when code lists several securities.
  return nb::float_(live_price(item_at(ticks, 0)));
}

nb::object get_live_price_dict(nb::handle self, nb::handle codes) {
  nb::object ticks = self.attr("get_ticks")(codes);
  nb::dict prices;
  // Each tick's szCode is the key, so a repeated code keeps the last tick's price. A tick without
  // szCode is stored under None.
  for (nb::handle tick : ticks) {
    double price = live_price(tick);
    prices[tick.attr("get")("szCode")] = nb::float_(price);
  }
  return prices;
}

nb::object get_price(nb::handle self, nb::handle security_codes, nb::handle start_date, nb::handle end_date,
                     nb::handle frequency) {
  self.attr("assert_param")();
  // Only "day" is served; any other frequency logs a warning and returns None instead of raising.
  if (!equals(frequency, "day")) {
    log(self.attr("log"), WARNING, "frequency值不支持：%s", nb::str(frequency));
    return nb::none();
  }
  nb::object codes = nb::borrow(security_codes);
  // A str is used as it is and any other iterable is joined with ",". For a non-iterable such as
  // the int 600000, the iteration error is cleared and the value goes to text_form unchanged.
  if (!PyUnicode_Check(codes.ptr())) {
    nb::object iterator = nb::steal(PyObject_GetIter(codes.ptr()));
    if (iterator.is_valid())
      codes = nb::str(",").attr("join")(iterator);
    else
      PyErr_Clear();
  }
  std::string url = text_form(self.attr("_get_data_url")()) + "/kline_server/kline?codes=" + text_form(codes);
  if (!start_date.is_none()) url += "&start_date=" + eight_digits(start_date);
  if (!end_date.is_none()) url += "&end_date=" + eight_digits(end_date);
  log(self.attr("log"), INFO, "get_price: %s", nb::str(url.data(), url.size()));

  // Without the session headers: the data service's files need no login.
  std::string target = url::requote(url);
  HttpResponse reply = http_request("GET", target, {}, std::nullopt);
  // A status outside 2xx raises HTTPError here, before any of the body is parsed.
  check_http_status(target, reply.status);
  nb::object io = nb::module_::import_("io");
  // read_csv reads the bytes as a file, and by default its first row becomes the column names.
  nb::object buffer = io.attr("BytesIO")(nb::bytes(reply.body.data(), reply.body.size()));
  return nb::module_::import_("pandas").attr("read_csv")(buffer);
}

}  // namespace

void add_market(nb::dict ns) {
  ns["get_ticks"] =
      method(nb::cpp_function(get_ticks, nb::arg("self"), nb::arg("codes").none(), nb::name("get_ticks")));
  // This is an alias that dispatches through the attribute get_ticks, so an override of get_ticks
  // on the instance or a subclass applies here too.
  ns["get_live_tick"] =
      method(nb::cpp_function([](nb::handle self, nb::handle codes) { return self.attr("get_ticks")(codes); },
                              nb::arg("self"), nb::arg("codes").none(), nb::name("get_live_tick")),
             doc({"获取实时tick数据", ":param codes: 证券代码", ":return:"}).c_str());
  ns["get_live_price"] =
      method(nb::cpp_function(get_live_price, nb::arg("self"), nb::arg("code").none(), nb::name("get_live_price")),
             doc({"获取单个标的的最新价格", ":param code: 证券代码", ":return:"}).c_str());
  ns["get_live_price_dict"] = method(
      nb::cpp_function(get_live_price_dict, nb::arg("self"), nb::arg("codes").none(), nb::name("get_live_price_dict")),
      doc({"获取多个标的最新价", ":param codes: 证券代码", ":return:"}).c_str());
  ns["get_price"] =
      method(nb::cpp_function(get_price, nb::arg("self"), nb::arg("security_codes").none(),
                              nb::arg("start_date").none() = nb::none(), nb::arg("end_date").none() = nb::none(),
                              nb::arg("frequency").none() = "day", nb::name("get_price")),
             doc({"获取历史日线行情", ":param security_codes: 证券代码", ":param start_date: 开始日期",
                  ":param end_date: 结束日期", ":param frequency: 频率，仅支持day", ":return:"})
                 .c_str());
}

}  // namespace velkor::data
