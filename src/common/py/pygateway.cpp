/*
 * Builds the gateway's addresses and requests from a configured gateway_url. read_gateway_url
 * parses the Python value into a url::Origin and turns a parse refusal into ValueError.
 * take_gateway_url stores the value on the owner once it has parsed. ws_url and gateway_login
 * build the socket address and the login call from that value.
 */
#include "common/py/pygateway.hpp"

#include <stdexcept>
#include <utility>

#include "common/py/pyerrors.hpp"
#include "common/py/pyhttp.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pytext.hpp"

namespace velkor::py {

nb::object url_join(nb::handle base, const std::string& path) {
  return url_join(base, nb::str(path.data(), path.size()));
}

nb::object url_join(nb::handle base, nb::handle tail) { return checked(PyNumber_Add(base.ptr(), tail.ptr())); }

std::string url_join_text(nb::handle base, const std::string& path) {
  return utf8(url_join(base, path), "gateway_url");
}

url::Origin read_gateway_url(nb::handle gateway_url) {
  std::string text = utf8(gateway_url, "gateway_url");
  try {
    return url::read_base(text);
  } catch (const std::invalid_argument& e) {
    raise(PyExc_ValueError, "invalid gateway_url \"" + url::shown(text) + "\": " + e.what());
  }
}

std::optional<url::Origin> take_gateway_url(nb::handle owner, nb::handle config) {
  nb::object gateway_url = config.attr("get")("gateway_url");
  std::optional<url::Origin> gateway;
  if (!gateway_url.is_none()) gateway = read_gateway_url(gateway_url);
  // Stored before the None check, so None is kept on the owner; a URL that failed to parse raised
  // above and is never stored.
  nb::setattr(owner, "_gateway_url", gateway_url);
  if (!gateway) raise_assertion("配置项：翎桥网关地址[gateway_url]不能为空");
  return gateway;
}

std::string ws_url(const url::Origin& gateway, nb::handle token) {
  // The token's text goes in as is, without escaping.
  return url::websocket_url(gateway, "/ws?channel=sdk&token=" + text_form(token));
}

nb::object gateway_login(nb::handle gateway_url, nb::handle username, nb::handle password, HeaderList headers,
                         nb::handle mac) {
  std::string url = url_join_text(gateway_url, "/api/user/token/");
  nb::dict body;
  body["userName"] = username;
  body["password"] = password;
  // Only an invalid handle leaves the key out; a None handle is still sent.
  if (mac.is_valid()) body["macAddress"] = mac;
  HttpResponse reply = http_request("POST", url, std::move(headers), json_dumps(body));
  // Any status other than 200, a redirect included, fails before the body is parsed.
  if (reply.status != 200) raise(PyExc_RuntimeError, "认证失败：检查用户名和密码是否正确?");
  return json_loads(reply.body);
}

std::string subscribe_request(nb::handle topic) {
  nb::dict body;
  body["topic"] = topic;
  nb::dict request;
  request["type"] = "SUB";
  request["body"] = body;
  return json_dumps(request);
}

}  // namespace velkor::py
