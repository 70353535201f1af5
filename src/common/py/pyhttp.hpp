// Python side of the HTTP transport: header mappings in, GIL released while
// the request runs, transport failures raised as ConnectionError.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "common/core/http.hpp"

namespace velkor::py {

namespace nb = nanobind;

// Items of a header mapping, in its iteration order. Names and values must be
// str or bytes; str values are sent as latin-1, like the standard library does.
HeaderList header_list(nb::handle mapping);

// Runs one request with the GIL released. Raises ConnectionError on a
// transport failure and ValueError on a header that would break framing. On
// the main thread Ctrl-C ends a request that waits (pyinterrupt.hpp): the
// connection is dropped and KeyboardInterrupt raised.
HttpResponse http_request(const char* method, const std::string& url, HeaderList headers,
                          std::optional<std::string> body);

// Text of a reply body as a str (UTF-8, undecodable bytes replaced).
nb::str body_text(const HttpResponse& response);

}  // namespace velkor::py
