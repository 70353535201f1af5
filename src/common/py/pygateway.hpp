// The gateway's addresses and requests as the trading, market-data and data
// clients build them from their configured gateway_url.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "common/core/http.hpp"
#include "common/core/url.hpp"

namespace velkor::py {

namespace nb = nanobind;

// base + path with Python's "+", unchanged: a trailing "/" on base gives "//",
// and a base that "+" refuses (None) raises its TypeError.
nb::object url_join(nb::handle base, const std::string& path);
nb::object url_join(nb::handle base, nb::handle tail);

// url_join as UTF-8 text; TypeError naming gateway_url when the sum is not a str.
std::string url_join_text(nb::handle base, const std::string& path);

// A configured gateway_url, read once (url::read_base). ValueError names what
// is wrong, with the URL shown without secrets; TypeError for a value that is
// not a str.
url::Origin read_gateway_url(nb::handle gateway_url);

// The gateway_url step of the trading and market-data init: the configured
// value, read unless None, is stored in owner._gateway_url; None then fails
// the check "配置项：翎桥网关地址[gateway_url]不能为空". A refused URL is never
// stored: the session's requests follow it.
std::optional<url::Origin> take_gateway_url(nb::handle owner, nb::handle config);

// "ws[s]://host[:port]/ws?channel=sdk&token=<token>" for the gateway read by
// read_gateway_url(); the token goes in unchanged.
std::string ws_url(const url::Origin& gateway, nb::handle token);

// The trading and market-data login: {"userName", "password"}, and
// "macAddress" when mac is given, as JSON, POSTed with headers to
// gateway_url + "/api/user/token/". Returns the parsed answer; RuntimeError
// "认证失败：检查用户名和密码是否正确?" for a status other than 200.
nb::object gateway_login(nb::handle gateway_url, nb::handle username, nb::handle password, HeaderList headers,
                         nb::handle mac = nb::handle());

// The subscription request for a topic, as the JSON text sent on the
// gateway WebSocket: {"type": "SUB", "body": {"topic": topic}}.
std::string subscribe_request(nb::handle topic);

}  // namespace velkor::py
