// Trade calendar: the data service's calendar file, parsed into an index of
// trading days and cached per instance and market; ranges and neighbouring
// trading days are binary searches on that index.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/ttl_cache.hpp"
#include "common/core/url.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "data/client/session.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace {

using namespace velkor::py;
using namespace nb::literals;

constexpr std::string_view kLineSeparator = "\n";  // os.linesep on the Linux hosts this builds for

// The instance's address, and how the market was passed (absent, by
// position, by keyword) followed by its text: the same market passed another
// way is another entry.
using CalendarKey = std::pair<std::uintptr_t, std::string>;

struct CalendarEntry {
  nb::object owner;  // holds the instance, so its address is not reused while the entry lives
  nb::object index;
};

// 20 entries for five hours.
using CalendarCache = TtlCache<CalendarKey, CalendarEntry>;
CalendarCache& calendar_cache() {
  static CalendarCache* cache = nullptr;
  return kept_new(cache, [] { return new CalendarCache(20, std::chrono::seconds(18000)); });
}

nb::object pandas() { return nb::module_::import_("pandas"); }

bool is_cn(nb::handle market) {
  return PyUnicode_Check(market.ptr()) && PyUnicode_CompareWithASCIIString(market.ptr(), "CN") == 0;
}

[[noreturn]] void calendar_error(nb::handle market) {
  raise(PyExc_ValueError, "获取交易日历失败：market=" + text_form(market));
}

// Second ","-separated field of every line after the header; empty lines are
// skipped wherever they stand.
std::vector<std::string> date_fields(std::string_view text) {
  std::vector<std::string> fields;
  bool header = true;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(kLineSeparator, pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!header && !line.empty()) {
      size_t comma = line.find(',');
      if (comma == std::string_view::npos) raise(PyExc_IndexError, "list index out of range");
      std::string_view rest = line.substr(comma + 1);
      fields.emplace_back(rest.substr(0, rest.find(',')));
    }
    header = false;
    if (end == std::string_view::npos) break;
    pos = end + kLineSeparator.size();
  }
  return fields;
}

nb::object load_trade_date(nb::handle self, nb::handle market) {
  std::string base = text_form(self.attr("_get_data_url")());
  if (!is_cn(market)) calendar_error(market);

  // Only the user id: the calendar file takes no session headers.
  nb::dict headers;
  nb::object user_id = self.attr("user_id");
  if (!user_id.is_none()) headers["userId"] = user_id;
  std::string url = url::requote(base + "/nas/trade_dates.SSE.csv");
  HttpResponse reply = http_request("GET", url, header_list(headers), std::nullopt);
  if (reply.status != 200) calendar_error(market);

  std::vector<std::string> fields = date_fields(utf8(body_text(reply)));
  if (fields.empty()) calendar_error(market);

  log(self.attr("log"), INFO, "加载交易日历, total: %s, range: [%s,%s]", fields.size(), to_str(fields.front()),
      to_str(fields.back()));
  nb::list dates;
  for (const std::string& field : fields) dates.append(to_str(field));
  return pandas().attr("to_datetime")(dates);
}

// The memoised _load_trade_date(self, market="CN"): keyed by the arguments as
// passed. Only a load that returns is stored.
nb::object load_trade_date_cached(nb::handle self, nb::args args, nb::kwargs kwargs) {
  if (args.size() > 1)
    raise(PyExc_TypeError, "_load_trade_date() takes from 1 to 2 positional arguments but " +
                               std::to_string(args.size() + 1) + " were given");
  for (auto [name, value] : kwargs) {
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_CompareWithASCIIString(name.ptr(), "market") != 0)
      raise(PyExc_TypeError, "_load_trade_date() got an unexpected keyword argument '" + text_form(name) + "'");
  }
  nb::object market = nb::str("CN");
  std::string form = "-";
  if (args.size() == 1) {
    if (kwargs.size() == 1) raise(PyExc_TypeError, "_load_trade_date() got multiple values for argument 'market'");
    market = args[0];
    form = "p";
  } else if (kwargs.size() == 1) {
    market = kwargs["market"];
    form = "k";
  }
  // Only "CN" ever loads, so a market that is no text never has an entry.
  if (!PyUnicode_Check(market.ptr())) return load_trade_date(self, market);
  CalendarKey key{reinterpret_cast<std::uintptr_t>(self.ptr()), form + utf8(market)};
  CalendarEntry entry = calendar_cache().get_or_load(key, [&] {
    return CalendarEntry{nb::borrow(self), load_trade_date(self, market)};
  });
  return entry.index;
}

nb::object trading_index(nb::handle self, nb::handle market) {
  return self.attr("_load_trade_date")("market"_a = market);
}

nb::object parse_moment(nb::handle value) { return pandas().attr("to_datetime")(nb::str(value)); }

nb::object slice_dates(nb::handle index, nb::handle left, nb::handle right) {
  nb::object range = checked(PySlice_New(left.ptr(), right.ptr(), nullptr));
  return index[range].attr("date");
}

nb::object get_trading_dates(nb::handle self, nb::handle start_date, nb::handle end_date, nb::handle market) {
  self.attr("assert_param")();
  nb::object index = trading_index(self, market);
  if (start_date.is_none() && end_date.is_none()) return index.attr("date");
  nb::object left = nb::int_(0);
  if (!start_date.is_none()) left = index.attr("searchsorted")(parse_moment(start_date), "left");
  // Without an end the range stops now, so today counts when it is a trading day.
  nb::object end = end_date.is_none() ? pandas().attr("Timestamp").attr("now")() : parse_moment(end_date);
  nb::object right = index.attr("searchsorted")(end, "right");
  return slice_dates(index, left, right);
}

nb::object day_of(nb::handle trade_date) {
  if (trade_date.is_none()) return nb::module_::import_("datetime").attr("date").attr("today")();
  return parse_moment(trade_date).attr("date")();
}

nb::object get_last_trade_date(nb::handle self, nb::handle trade_date, nb::handle market) {
  nb::object day = day_of(trade_date);
  nb::object days = self.attr("get_trading_dates")("end_date"_a = day, "market"_a = market);
  size_t count = nb::len(days);
  if (count == 0) return nb::none();
  nb::object last = days[count - 1];
  // A non-trading day's previous trading day is the last one before it, even
  // when it is the only one.
  if (!equals(nb::str(last), nb::str(day))) return last;
  if (count < 2) return nb::none();
  return days[count - 2];
}

nb::object get_next_trade_date(nb::handle self, nb::handle trade_date, nb::handle market) {
  nb::object day = day_of(trade_date);
  self.attr("assert_param")();
  nb::object index = trading_index(self, market);
  // The whole calendar after the day, as the previous day is searched in the
  // whole calendar before it: the next trading day after today is found too.
  nb::object left = index.attr("searchsorted")(pandas().attr("Timestamp")(day), "left");
  nb::object right = left + nb::int_(2);
  nb::object days = slice_dates(index, left, right);
  size_t count = nb::len(days);
  if (count == 0) return nb::none();
  nb::object first = days[0];
  if (!equals(nb::str(first), nb::str(day))) return first;
  if (count < 2) return nb::none();
  return days[1];
}

}  // namespace

void add_calendar(nb::dict ns) {
  ns["_load_trade_date"] = method(nb::cpp_function(load_trade_date_cached, nb::name("_load_trade_date")));
  ns["get_trading_dates"] =
      method(nb::cpp_function(get_trading_dates, nb::arg("self"), nb::arg("start_date") = nb::none(),
                              nb::arg("end_date") = nb::none(), nb::arg("market").none() = "CN",
                              nb::name("get_trading_dates")),
             doc({"获取交易日历", "alias: get_trade_date", ":param start_date: 开始日期 包含",
                  ":param end_date:  结束日期 包含", ":param market: 市场 默认 CN 中国市场", ":return:"})
                 .c_str());
  ns["get_trade_date"] =
      method(nb::cpp_function(
                 [](nb::handle self, nb::handle start_date, nb::handle end_date, nb::handle market) {
                   return self.attr("get_trading_dates")("start_date"_a = start_date, "end_date"_a = end_date,
                                                         "market"_a = market);
                 },
                 nb::arg("self"), nb::arg("start_date") = nb::none(), nb::arg("end_date") = nb::none(),
                 nb::arg("market").none() = "CN", nb::name("get_trade_date")),
             "alias for #get_trading_dates");
  ns["get_last_trade_date"] =
      method(nb::cpp_function(get_last_trade_date, nb::arg("self"), nb::arg("trade_date") = nb::none(),
                              nb::arg("market").none() = "CN", nb::name("get_last_trade_date")),
             doc({"获取上一个交易日", "alias: get_prev_trade_date", ":param trade_date: 当前日期，默认今天",
                  ":param market: 默认 CN 中国市场", ":return:"})
                 .c_str());
  ns["get_prev_trade_date"] = method(nb::cpp_function(
      [](nb::handle self, nb::handle trade_date, nb::handle market) {
        return self.attr("get_last_trade_date")(trade_date, "market"_a = market);
      },
      nb::arg("self"), nb::arg("trade_date") = nb::none(), nb::arg("market").none() = "CN",
      nb::name("get_prev_trade_date")));
  ns["get_next_trade_date"] = method(
      nb::cpp_function(get_next_trade_date, nb::arg("self"), nb::arg("trade_date") = nb::none(),
                       nb::arg("market").none() = "CN", nb::name("get_next_trade_date")),
      doc({"获取下一个交易日", ":param trade_date: 当前日期，默认今天", ":param market: 默认 CN 中国市场", ":return:"})
          .c_str());
}

}  // namespace velkor::data
