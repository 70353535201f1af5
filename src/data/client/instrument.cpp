// Instrument: a dict subclass whose data are attributes only, so it is empty
// as a mapping (length 0, false, equal to any other Instrument).
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace {

using namespace velkor::py;

// format(value, "") with an empty spec, which is the text "{}".format would insert.
nb::object format_text(nb::handle value) { return checked(PyObject_Format(value.ptr(), nullptr)); }

// securityId is accepted and dropped. Each field is stored as given, so a None argument stores
// None. Its text still enters the symbol: code None with exchange "" gives "None.", and exchange
// None gives ".NONE" after upper().
void construct(nb::handle self, nb::handle /*security_id*/, nb::handle code, nb::handle exchange, nb::handle type,
               nb::handle name, nb::handle pinyin) {
  nb::setattr(self, "code", code);
  nb::setattr(self, "exchange", exchange);
  nb::setattr(self, "type", type);
  nb::setattr(self, "name", name);
  nb::setattr(self, "pinyin", pinyin);
  // "{}.{}".format(code, str(exchange).upper())
  nb::object exchange_upper = nb::str(exchange).attr("upper")();
  // Example: code 600000 (int or str) and exchange "sh" give "600000" + "." + "SH" = "600000.SH".
  nb::object symbol = checked(PyUnicode_Concat(format_text(code).ptr(), nb::str(".").ptr()));
  symbol = checked(PyUnicode_Concat(symbol.ptr(), format_text(exchange_upper).ptr()));
  nb::setattr(self, "symbol", symbol);
  // order_book_id is bound to the same str object as symbol.
  nb::setattr(self, "order_book_id", symbol);
}

// The repr shows the attribute dict, because the dict part of the object is left empty.
nb::object represent(nb::handle self) { return nb::repr(self.attr("__dict__")); }

}  // namespace

nb::object make_instrument_class() {
  nb::dict ns;
  nb::str empty("");
  // Every argument defaults to "", so Instrument() gets a symbol of ".".
  ns["__init__"] = method(nb::cpp_function(construct, nb::arg("self"), nb::arg("securityId").none() = empty,
                                           nb::arg("code").none() = empty, nb::arg("exchange").none() = empty,
                                           nb::arg("type").none() = empty, nb::arg("name").none() = empty,
                                           nb::arg("pinyin").none() = empty, nb::name("__init__")));
  ns["__repr__"] = method(nb::cpp_function(represent, nb::arg("self"), nb::name("__repr__")));
  ns["__doc__"] =
      "One security: code, exchange, type, name and pinyin as given, symbol and order_book_id as\n"
      "code + \".\" + upper-case exchange (600000.SH). DataApi.instruments builds them.";
  // PyDict_Type is a static type, so a borrowed handle to it stays valid for the process.
  nb::tuple bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type)));
  return make_class("Instrument", bases, ns, kModule);
}

}  // namespace velkor::data
