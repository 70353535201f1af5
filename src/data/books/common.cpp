// Helpers of the strategy-book operations, and the books' test hooks.
#include <ctime>

#include "common/core/url.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "data/books/books.hpp"
#include "data/books/csv_table.hpp"
#include "data/books/literal.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace books {

using namespace velkor::py;

namespace {

// Each name becomes an interned str, so equal names interned elsewhere are the very same object.
std::vector<nb::str> interned(std::initializer_list<const char*> names) {
  std::vector<nb::str> keys;
  for (const char* name : names) keys.push_back(nb::borrow<nb::str>(checked(PyUnicode_InternFromString(name))));
  return keys;
}

// Returns false when the range runs past the end, so callers can probe past the string without
// their own bounds check: is_digits("12", 1, 2) is false.
bool is_digits(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking of its own; callers first confirm the range with is_digits. For example,
// number("0915", 0, 4) is 915.
int number(const std::string& s, size_t from, size_t count) {
  int n = 0;
  for (size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - '0');
  return n;
}

// 1 or 2 digits at `at`; -1 when there are none.
int small_number(const std::string& s, size_t& at) {
  // Takes at most two digits, so "123" gives 12 and leaves `at` on the "3"; `at` moves only when a
  // number was read.
  size_t n = 0;
  while (n < 2 && is_digits(s, at + n, 1)) ++n;
  if (n == 0) return -1;
  int value = number(s, at, n);
  at += n;
  return value;
}

// kDays holds the non-leap month lengths; February gains a day in Gregorian leap years, so
// February 29 passes for year 2000 and fails for year 1900.
bool valid_date(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// " HH:MM[:SS[.ffffff]]" or "T..." with an optional zone "Z" / "+HH:MM" / "+HHMM".
bool valid_time(const std::string& s, size_t at) {
  // An empty tail, a date with nothing after it, is valid.
  if (at == s.size()) return true;
  if (s[at] != ' ' && s[at] != 'T') return false;
  ++at;
  int hour = small_number(s, at);
  // The hour may be one or two digits, but minutes and seconds need exactly two.
  if (hour < 0 || hour > 23 || at >= s.size() || s[at] != ':') return false;
  ++at;
  if (!is_digits(s, at, 2) || number(s, at, 2) > 59) return false;
  at += 2;
  // Seconds are optional, and a fraction is allowed only after seconds, with 1 to 9 digits.
  if (at < s.size() && s[at] == ':') {
    if (!is_digits(s, at + 1, 2) || number(s, at + 1, 2) > 59) return false;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      size_t digits = 0;
      while (is_digits(s, at + 1 + digits, 1)) ++digits;
      if (digits == 0 || digits > 9) return false;
      at += 1 + digits;
    }
  }
  if (at == s.size()) return true;
  // A "Z" must be the last character.
  if (s[at] == 'Z') return at + 1 == s.size();
  // A sign starts an offset: hours 00 to 23, an optional colon, minutes 00 to 59, and nothing
  // after.
  if (s[at] != '+' && s[at] != '-') return false;
  ++at;
  if (!is_digits(s, at, 2) || number(s, at, 2) > 23) return false;
  at += 2;
  if (at < s.size() && s[at] == ':') ++at;
  return is_digits(s, at, 2) && number(s, at, 2) <= 59 && at + 2 == s.size();
}

}  // namespace

// Built on the first call through kept_new; later calls return the same vector by reference.
const std::vector<nb::str>& position_columns() {
  static std::vector<nb::str>* keys = nullptr;
  return kept_new(keys, [] {
    return new std::vector<nb::str>(
        interned({"code", "trade_date", "exchange", "total", "closable", "market_value", "frozen", "price"}));
  });
}

const std::vector<nb::str>& trade_columns() {
  static std::vector<nb::str>* keys = nullptr;
  return kept_new(keys, [] {
    return new std::vector<nb::str>(
        interned({"code", "create_time", "fill_time", "exchange", "fill_amount", "clear_amount", "fill_exchange_id",
                  "fill_price", "fill_quantity", "fill_status", "order_exchange_id", "order_original_id", "order_side",
                  "quantity", "trade_date", "account_no"}));
  });
}

// An exact dict is looked up directly, and a missing key gives the fallback. Dict subclasses take
// the .get path, so their own get methods are honoured.
nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemString(mapping.ptr(), key);
    return nb::borrow(found ? found : fallback.ptr());
  }
  return mapping.attr("get")(key, fallback);
}

// PyNumber_Long gives int(value): "12" becomes 12, 3.9 becomes 3, and bad input raises the Python
// error.
nb::object to_int(nb::handle value) { return checked(PyNumber_Long(value.ptr())); }

std::string strategy_url(nb::handle self, const std::string& tail) {
  return text_form(self.attr("strategy_url")) + tail;
}

HttpResponse read_request(nb::handle self, const std::string& url) {
  // An unset user id sends no header, as a header mapping with None does.
  nb::dict headers;
  nb::object user_id = self.attr("user_id");
  // When user_id is None the header dict stays empty, so the request carries no headers.
  if (!user_id.is_none()) headers["userId"] = user_id;
  return http_request("GET", url::requote(url), header_list(headers), std::nullopt);
}

HttpResponse session_call(nb::handle self, const char* method, const std::string& url,
                          std::optional<std::string> body) {
  // _headers is sent unchanged; without a body, std::nullopt is passed through.
  return http_request(method, url::requote(url), header_list(self.attr("_headers")), std::move(body));
}

// A bytes repr shows binary or non-UTF-8 bodies in a form that can be logged, e.g. b'not found'.
nb::str body_repr(const HttpResponse& reply) { return nb::repr(nb::bytes(reply.body.data(), reply.body.size())); }

std::string today_digits() {
  // tzset re-reads TZ, so a change to the environment shows before localtime_r.
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Sixteen bytes hold the eight digits and the NUL.
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

std::string date_digits(nb::handle value) {
  std::string raw = text_form(value);
  // Surrounding whitespace is trimmed; a blank value becomes empty, matches neither form and
  // raises ValueError.
  size_t begin = raw.find_first_not_of(" \t\r\n");
  size_t end = raw.find_last_not_of(" \t\r\n");
  std::string s = begin == std::string::npos ? std::string() : raw.substr(begin, end - begin + 1);
  int year = -1, month = -1, day = -1;
  size_t at = 0;
  // In the compact form the ninth character, if there is one, must not be a digit, so nine digits
  // fail instead of being read as eight; whatever follows must pass valid_time.
  if (is_digits(s, 0, 8) && (s.size() == 8 || !is_digits(s, 8, 1))) {
    year = number(s, 0, 4), month = number(s, 4, 2), day = number(s, 6, 2);
    at = 8;
  } else if (is_digits(s, 0, 4) && s.size() > 4 && (s[4] == '-' || s[4] == '/')) {
    char sep = s[4];
    at = 5;
    year = number(s, 0, 4);
    month = small_number(s, at);
    if (month >= 0 && at < s.size() && s[at] == sep) {
      ++at;
      day = small_number(s, at);
    } else {
      // Without a second separator the month is reset, so valid_date rejects it.
      month = -1;
    }
  }
  // year, month and day stay -1 when neither form matched, which valid_date rejects; the message
  // quotes the untrimmed input.
  if (!valid_date(year, month, day) || !valid_time(s, at))
    raise(PyExc_ValueError, "time data " + std::string(nb::repr(nb::str(raw.data(), raw.size())).c_str()) +
                                " is not a date (expected YYYYMMDD or YYYY-MM-DD)");
  char text[40];
  // %04d and %02d pad each part, so a one-digit month 1 becomes "01".
  std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
  return text;
}

}  // namespace books

// _csv_text returns the CSV text as bytes; _parse_literal parses UTF-8 text with parse_literal.
void add_strategy_book_hooks(nb::module_ m) {
  m.def("_csv_text", [](nb::handle rows) {
    std::string text = books::csv_text(rows);
    return nb::bytes(text.data(), text.size());
  });
  m.def("_parse_literal", [](nb::handle text) -> nb::object { return books::parse_literal(py::utf8(text)); });
}

}  // namespace velkor::data
