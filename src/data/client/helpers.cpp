/*
 * Shared helpers for the DataApi methods. Each takes the instance as `self` and reads its
 * attributes `gateway_url`, `_headers` and `log`. Requests are built from gateway_url and the
 * session headers. guarded turns an ordinary Python or C++ exception into a logged error and an
 * empty result. check_http_status rebuilds urllib's HTTPError for a status outside 2xx, and
 * eight_digits and doc format dates and method docstrings.
 */
#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pygateway.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "data/client/session.hpp"

namespace velkor::data {

using namespace velkor::py;

std::string gateway_join(nb::handle self, const std::string& path) {
  return url_join_text(self.attr("gateway_url"), path);
}

HttpResponse session_request(nb::handle self, const char* method, const std::string& url,
                             std::optional<std::string> body) {
  return http_request(method, url, header_list(self.attr("_headers")), std::move(body));
}

// A falsy value such as None, 0 or "" returns false before nb::len is called.
bool non_empty(nb::handle value) { return truth(value) && nb::len(value) > 0; }

void check_account(nb::handle account_no) {
  if (!non_empty(account_no)) raise_assertion("账号无效");
}

nb::str join_codes(nb::handle codes) {
  // A str is returned as it is; joining it would put commas between its characters, so "600000"
  // would become "6,0,0,0,0,0".
  if (PyUnicode_Check(codes.ptr())) return nb::borrow<nb::str>(codes);
  nb::object joined = nb::str(",").attr("join")(codes);
  return nb::borrow<nb::str>(joined);
}

std::optional<nb::object> guarded(nb::handle self, const std::function<nb::object()>& f) {
  std::optional<nb::object> result;
  // The text goes in as the argument of "%s", so a "%" inside an error message is never read as a
  // format directive.
  auto report = [&](const std::string& text) { log(self.attr("log"), ERROR, "%s", nb::str(text.data(), text.size())); };
  auto on_python = [&](nb::python_error& e) {
    // KeyboardInterrupt, SystemExit and other exceptions outside Exception are rethrown to the
    // caller unlogged.
    if (!e.matches(PyExc_Exception)) throw;
    report(nb::str(e.value()).c_str());
  };
  auto on_cpp = [&](const nb::builtin_exception& e) { report(e.what()); };
  // result is assigned only when f returns, so every handled failure leaves nullopt.
  py::guarded(on_python, on_cpp, [&] { result = f(); });
  return result;
}

nb::object item_at(nb::handle value, long index) {
  nb::object key = nb::int_(index);
  // A list or tuple gives its element; a dict gives its value under the int key.
  return checked(PyObject_GetItem(value.ptr(), key.ptr()));
}

void check_http_status(const std::string& url, long status) {
  // Example: 204 returns at once; 404 falls through to the raise.
  if (status >= 200 && status < 300) return;
  nb::object phrase = nb::str("");
  try {
    // A code that HTTPStatus does not know makes it raise; that error is swallowed, so the phrase
    // stays "".
    phrase = nb::module_::import_("http").attr("HTTPStatus")(status).attr("phrase");
  } catch (nb::python_error&) {
  }
  nb::object error = nb::module_::import_("urllib.error").attr("HTTPError");
  // The tuple follows HTTPError's constructor (url, code, msg, hdrs, fp); no headers or file
  // object are passed.
  PyErr_SetObject(error.ptr(), nb::make_tuple(nb::str(url.c_str()), status, phrase, nb::none(), nb::none()).ptr());
  raise_current();
}

std::string eight_digits(nb::handle date) {
  // pandas parses str(date), so "2022-01-01", "20220101" and a Timestamp all give "20220101".
  nb::object moment = nb::module_::import_("pandas").attr("to_datetime")(nb::str(date));
  return utf8(moment.attr("strftime")("%Y%m%d"));
}

std::string doc(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) {
    // The separator goes only between lines, so there is no trailing newline, and an empty list
    // gives "".
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace velkor::data
