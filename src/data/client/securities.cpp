// Security reference data: one list of every stock and fund, cached for the
// whole process, and the look-ups served from it.
#include <chrono>

#include "common/core/ttl_cache.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pyobject.hpp"
#include "data/client/session.hpp"
#include "data/data_module.hpp"

namespace velkor::data {

namespace {

using namespace velkor::py;

// One entry for five hours, shared by every DataApi of the process whatever
// its data_url.
using SecuritiesCache = TtlCache<std::string, nb::object>;
// The cache is built on the first call only. A capacity of 1 suffices because the only key ever
// stored is "securities_info_dict".
SecuritiesCache& securities_cache() {
  static SecuritiesCache* cache = nullptr;
  return kept_new(cache, [] { return new SecuritiesCache(1, std::chrono::seconds(18000)); });
}

// An owned reference to the Instrument class, set by add_securities before any method can run;
// instruments calls it to build each record.
nb::handle instrument_class;

// The filter {"types": "股票,基金"} is sent as a JSON body on a GET. A status other than 200, or a
// None or empty list, raises ValueError. The list becomes a dict keyed by each record's "symbol",
// so a repeated symbol keeps the last record, and a record without "symbol" raises.
nb::object load_securities(nb::handle self) {
  self.attr("assert_param")();
  std::string url = text_form(self.attr("_get_data_url")()) + "/api/securities/securities";
  nb::dict filter;
  filter["types"] = "股票,基金";
  HttpResponse reply = session_request(self, "GET", url, json_dumps(filter));
  if (reply.status != 200) raise(PyExc_ValueError, "获取券信息失败！");
  nb::object list = json_loads(reply.body);
  if (list.is_none() || nb::len(list) == 0) raise(PyExc_ValueError, "获取券信息失败！");
  nb::dict mapping;
  for (nb::handle record : list) mapping[record["symbol"]] = record;
  return mapping;
}

nb::object load_cached(nb::handle self) {
  // get_or_load runs the loader only when the entry is missing or expired. The self of whichever
  // instance triggers the load supplies the URL and headers for the result every instance then
  // reads.
  return securities_cache().get_or_load("securities_info_dict", [&] { return load_securities(self); });
}

nb::object first_six(nb::handle code) {
  nb::str text(code);
  // The text is cut to its first six characters: "600000.SH" gives "600000", the int 600000 gives
  // "600000", and a shorter text is returned whole.
  return checked(PyUnicode_Substring(text.ptr(), 0, 6));
}

nb::object security_info(nb::handle self, nb::handle code) {
  // The load goes through the attribute _load_A_stock_securities, so an override applies. A
  // ValueError from a failed load, an unhashable key and other ordinary errors all end up logged,
  // and the method returns None.
  auto found = guarded(self, [&]() -> nb::object {
    nb::object key = first_six(code);
    nb::object mapping = self.attr("_load_A_stock_securities")();
    return mapping.attr("get")(key);
  });
  // found is nullopt only after a logged failure; a key that is not in the mapping already yields
  // None from dict.get.
  return found ? *found : nb::none();
}

nb::str upper_text(nb::handle value) { return nb::borrow<nb::str>(nb::str(value).attr("upper")()); }

nb::object symbol_of(nb::handle record) {
  nb::str empty("");
  // Example: {"symbol": "600000", "exchange": "sh"} gives "600000.SH", while a record without an
  // exchange gives "600000.".
  return nb::str("{}.{}").attr("format")(record.attr("get")("symbol", empty),
                                         upper_text(record.attr("get")("exchange", empty)));
}

nb::object security_field(nb::handle self, nb::handle code, const char* field) {
  nb::object record = self.attr("get_security_info")(code);
  if (record.is_none()) return nb::none();
  return record.attr("get")(field, nb::none());
}

nb::object instruments(nb::handle self, nb::handle codes) {
  // Only an exact str is split on ",", so "600000,000001" gives two items; any other iterable is
  // taken as the items themselves.
  nb::object items = PyUnicode_CheckExact(codes.ptr()) ? nb::object(codes.attr("split")(",")) : nb::borrow(codes);
  // The slice [:6] is built once and applied to each element, so "600000.SH" gives "600000". An
  // element that cannot be sliced, such as an int, raises TypeError.
  nb::object cut_slice = nb::steal(PySlice_New(nullptr, nb::int_(6).ptr(), nullptr));
  nb::list result;
  for (nb::handle element : items) {
    nb::object cut = checked(PyObject_GetItem(element.ptr(), cut_slice.ptr()));
    // The whole element is passed, not the cut text; get_security_info cuts it to six characters
    // itself.
    nb::object record = self.attr("get_security_info")(element);
    nb::dict kwargs;
    kwargs["code"] = cut;
    // An unknown code still yields an Instrument. Only code is set, and every other field is left
    // at "", giving the symbol "600000.".
    if (!record.is_none()) {
      for (const char* key : {"exchange", "type", "name", "pinyin"}) kwargs[key] = record.attr("get")(key, nb::none());
    }
    result.append(instrument_class(**kwargs));
  }
  // One element gives the Instrument itself; any other count, zero included, gives a list.
  if (result.size() == 1) return result[0];
  return result;
}

}  // namespace

// This drops the cached list, so the next look-up reloads it from the data service.
void clear_securities_cache() { securities_cache().clear(); }

void add_securities(nb::dict ns, nb::handle instrument) {
  // inc_ref gives the stored handle a reference of its own, so the class outlives the caller's
  // object.
  instrument_class = instrument.inc_ref();
  ns["_load_A_stock_securities"] =
      method(nb::cpp_function(load_cached, nb::arg("self"), nb::name("_load_A_stock_securities")));
  ns["get_security_info"] =
      method(nb::cpp_function(security_info, nb::arg("self"), nb::arg("code").none(), nb::name("get_security_info")),
             "Looks up a security (the first six characters of code's text) in the securities reference, which is\n"
             "loaded from the data service and cached for 18000 s.\n"
             "\n"
             "Returns its record (a dict), or None when the code is unknown or the load failed (logged, not raised).");
  ns["get_security_name"] =
      method(nb::cpp_function([](nb::handle self, nb::handle code) { return security_field(self, code, "name"); },
                              nb::arg("self"), nb::arg("code").none(), nb::name("get_security_name")),
             "Returns the \"name\" of code's security record, or None when there is no record or no name.");
  ns["get_security_type"] =
      method(nb::cpp_function([](nb::handle self, nb::handle code) { return security_field(self, code, "type"); },
                              nb::arg("self"), nb::arg("code").none(), nb::name("get_security_type")),
             "Returns the \"type\" of code's security record, or None when there is no record or no type.");
  ns["get_security_exchange"] =
      method(nb::cpp_function(
                 [](nb::handle self, nb::handle code) -> nb::object {
                   nb::object record = self.attr("get_security_info")(code);
                   if (record.is_none()) return nb::none();
                   return upper_text(record.attr("get")("exchange", nb::str("")));
                 },
                 nb::arg("self"), nb::arg("code").none(), nb::name("get_security_exchange")),
             "Returns the exchange of code's security record in upper case (\"SH\", \"SZ\"), or None when there is no "
             "record.");
  ns["get_security_symbol"] = method(
      nb::cpp_function(
          [](nb::handle self, nb::handle code) -> nb::object {
            nb::object record = self.attr("get_security_info")(code);
            if (record.is_none()) return nb::none();
            return symbol_of(record);
          },
          nb::arg("self"), nb::arg("code").none(), nb::name("get_security_symbol")),
      "Returns code's symbol with its upper-case exchange, such as \"600000.SH\", or None when there is no record.");
  const std::string instruments_doc = doc({"券信息", ":param codes: 证券代码 字符串（多个标的逗号分隔）或者集合",
                                           ":return: 单个标的返回券对象，多个标的返回数组"});
  ns["instruments"] =
      method(nb::cpp_function(instruments, nb::arg("self"), nb::arg("codes").none(), nb::name("instruments")),
             instruments_doc.c_str());
}

}  // namespace velkor::data
