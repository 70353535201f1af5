// The gateway's addresses and requests as the trading, market-data and data
// clients build them from their configured gateway_url.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace velkor::py {

namespace nb = nanobind;

// base + path with Python's "+", unchanged: a trailing "/" on base gives "//",
// and a base that "+" refuses (None) raises its TypeError.
nb::object url_join(nb::handle base, const std::string& path);
nb::object url_join(nb::handle base, nb::handle tail);

// url_join as UTF-8 text; TypeError naming gateway_url when the sum is not a str.
std::string url_join_text(nb::handle base, const std::string& path);

// "ws[s]://host[:port]/ws?channel=sdk&token=<token>": only the scheme, host
// and port of the base URL count; the token goes in unchanged. ValueError for
// a base URL it cannot take apart.
std::string ws_url(nb::handle gateway_url, nb::handle token);

// The subscription request for a topic, as the JSON text sent on the
// gateway WebSocket: {"type": "SUB", "body": {"topic": topic}}.
std::string subscribe_request(nb::handle topic);

}  // namespace velkor::py
