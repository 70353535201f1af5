/*
 * Bridges Python callers to the HTTP client. header_list turns a mapping's items into byte-string
 * pairs. http_request checks every header, then performs the request with the GIL released inside
 * interruptible, and body_text decodes a reply body into a str. A transport failure is captured as
 * text inside the GIL-free lambda and raised as ConnectionError only after interruptible returns
 * with the GIL held again; an interrupt raised by a signal handler is rethrown by interruptible
 * itself, before that point.
 */
#include "common/py/pyhttp.hpp"

#include <stdexcept>

#include "common/py/pyerrors.hpp"
#include "common/py/pyinterrupt.hpp"

namespace velkor::py {

namespace {

std::string header_part(nb::handle item, nb::handle pair, int index, bool is_name) {
  if (PyBytes_Check(item.ptr())) return std::string(PyBytes_AS_STRING(item.ptr()), PyBytes_GET_SIZE(item.ptr()));
  if (PyUnicode_Check(item.ptr())) {
    // Names must be pure ASCII and values latin-1; with "strict", any other character raises
    // UnicodeEncodeError through checked.
    nb::object encoded = checked(PyUnicode_AsEncodedString(item.ptr(), is_name ? "ascii" : "latin-1", "strict"));
    return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
  }
  // Index 0 means the name and 1 the value; the message quotes the whole pair and the offending
  // type.
  std::string message = "Header part (" + std::to_string(index) + ") from " + nb::repr(pair).c_str() +
                        " must be of type str or bytes, not " + nb::repr(nb::handle(Py_TYPE(item.ptr()))).c_str();
  throw nb::type_error(message.c_str());
}

}  // namespace

HeaderList header_list(nb::handle mapping) {
  HeaderList headers;
  nb::object items = mapping.attr("items")();
  for (nb::handle pair : items) {
    nb::object key = pair[0];
    nb::object value = pair[1];
    headers.emplace_back(header_part(key, pair, 0, true), header_part(value, pair, 1, false));
  }
  return headers;
}

HttpResponse http_request(const char* method, const std::string& url, HeaderList headers,
                          std::optional<std::string> body) {
  HttpRequest request{method, url, std::move(headers), std::move(body)};
  for (const auto& [name, value] : request.headers) {
    try {
      // check_header's invalid_argument becomes a Python ValueError before any connection is
      // attempted.
      check_header(name, value);
    } catch (const std::invalid_argument& e) {
      throw nb::value_error(e.what());
    }
  }
  std::string failure;
  HttpResponse response;
  interruptible([&](const std::function<bool()>& interrupted) {
    try {
      response = HttpClient::instance().perform(request, interrupted);
    } catch (const Interrupted&) {
      // What the signal handler raised follows.
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) raise(PyExc_ConnectionError, failure);
  return response;
}

nb::str body_text(const HttpResponse& response) {
  return nb::borrow<nb::str>(
      checked(PyUnicode_DecodeUTF8(response.body.data(), static_cast<Py_ssize_t>(response.body.size()), "replace")));
}

}  // namespace velkor::py
