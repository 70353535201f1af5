#include "common/py/pygateway.hpp"

#include <stdexcept>

#include "common/core/url.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pytext.hpp"

namespace velkor::py {

nb::object url_join(nb::handle base, const std::string& path) {
  return url_join(base, nb::str(path.data(), path.size()));
}

nb::object url_join(nb::handle base, nb::handle tail) {
  nb::object url = nb::steal(PyNumber_Add(base.ptr(), tail.ptr()));
  if (!url.is_valid()) raise_current();
  return url;
}

std::string url_join_text(nb::handle base, const std::string& path) {
  return utf8(url_join(base, path), "gateway_url");
}

std::string ws_url(nb::handle gateway_url, nb::handle token) {
  try {
    return url::websocket_url(text_form(gateway_url), "/ws?channel=sdk&token=" + text_form(token));
  } catch (const std::invalid_argument& e) {
    raise(PyExc_ValueError, e.what());
  }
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
