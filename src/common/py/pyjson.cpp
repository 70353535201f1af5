#include "common/py/pyjson.hpp"

namespace velkor::py {

nb::object json_loads(std::string_view text) {
  nb::object json = nb::module_::import_("json");
  return json.attr("loads")(nb::bytes(text.data(), text.size()));
}

std::string json_dumps(nb::handle value) {
  nb::object json = nb::module_::import_("json");
  nb::str text = nb::str(json.attr("dumps")(value));
  return text.c_str();
}

}  // namespace velkor::py
