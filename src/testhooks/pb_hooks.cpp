// Generated protobuf classes as the extensions see them, so tests can check
// that C++ and Python read each other's bytes.
#include <google/protobuf/message.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <map>
#include <memory>
#include <string>

#include "common/py/pyerrors.hpp"
#include "velkor/pb/Quotation.pb.h"
#include "velkor/pb/api.pb.h"
#include "velkor/pb/type.pb.h"

namespace nb = nanobind;
namespace pb = velkor::pb;
using google::protobuf::Message;

namespace {

// One filler serves both PlacedReport and MarginPlacedReport; the template compiles against each
// type, so both must have setters with these names. fill_fill and fill_cancellation below work the
// same way.
template <class M>
void fill_placed(M& m) {
  m.set_order_original_id("1234567890123");
  m.set_order_exchange_id("SH-0000123");
  m.set_status(pb::ORDER_STATUS_PLACED);
  m.set_placed_time(1704159000123);
  m.set_code("600000");
  m.set_price(10.25);
  m.set_quantity(300);
}

template <class M>
void fill_fill(M& m) {
  m.set_order_original_id("1234567890123");
  m.set_order_exchange_id("SH-0000123");
  m.set_code("600000");
  m.set_quantity(200);
  m.set_price(10.24);
  m.set_fill_time(1704159001456);
  m.set_fill_id("F-77");
}

template <class M>
void fill_cancellation(M& m) {
  m.set_order_original_id("1234567890123");
  m.set_order_exchange_id("SH-0000123");
  m.set_status(pb::ORDER_STATUS_PARTIALLY_CANCELLED);
  m.set_quantity(300);
  m.set_cancelled_quantity(100);
  m.set_code("600000");
}

// Sample header with a non-ASCII message, so both sides must agree on the UTF-8 bytes of the
// string field.
void fill_header(pb::ReportHeader& m) {
  m.set_api_id(pb::APP_ID_REPORT_MARGIN_FILL);
  m.set_code(pb::RESPONSE_CODE_REJECTED);
  m.set_message("资金不足");
}

// Sets both the stock and the future snapshot, with ten and five depth levels, so one sample
// covers repeated fields and 64-bit values in each.
void fill_market_data(pb::MarketData& m) {
  m.set_type(pb::MarketData::FUTURE);
  pb::StockSnapshot& s = *m.mutable_stock();
  s.set_szwindcode("600000.SH");
  s.set_szcode("600000");
  s.set_nactionday(20240102);
  s.set_ntradingday(20240102);
  s.set_ntime(93000120);
  s.set_nstatus(79);
  s.set_npreclose(101000);
  s.set_nopen(102000);
  s.set_nhigh(103500);
  s.set_nlow(101000);
  s.set_nmatch(102500);
  // Ten levels for i = 0..9: ask prices 102600 up to 103500, ask volumes 1000 up to 10000, bid
  // prices 102500 down to 101600, bid volumes 900 up to 9000.
  for (int i = 0; i < 10; ++i) {
    s.add_naskprice(102600 + 100 * i);
    s.add_naskvol(1000 * (i + 1));
    s.add_nbidprice(102500 - 100 * i);
    s.add_nbidvol(900 * (i + 1));
  }
  s.set_nnumtrades(4321);
  s.set_ivolume(5000000000);  // beyond 32 bits on purpose
  s.set_iturnover(51250000000);
  s.set_ntotalbidvol(120000);
  s.set_ntotalaskvol(130000);
  s.set_nweightedavgbidprice(101800);
  s.set_nweightedavgaskprice(103300);
  s.set_niopv(-1);
  s.set_nhighlimited(112200);
  s.set_nlowlimited(91800);

  pb::FutureSnapshot& f = *m.mutable_future();
  f.set_szwindcode("IF2401.CFE");
  f.set_code("IF2401");
  f.set_nactionday(20240102);
  f.set_ntradingday(20240102);
  f.set_ntime(93000500);
  f.set_nstatus(2);
  f.set_npreclose(34560000);
  f.set_npresettleprice(34550000);
  f.set_ipreopeninterest(150000);
  f.set_nopen(34600000);
  f.set_nhigh(34800000);
  f.set_nlow(34400000);
  f.set_nmatch(34700000);
  // Five levels for i = 0..4: ask prices 34702000 up to 34710000, bid prices 34700000 down to
  // 34692000, ask volumes 3..7, bid volumes 5..9.
  for (int i = 0; i < 5; ++i) {
    f.add_naskprice(34702000 + 2000 * i);
    f.add_naskvol(3 + i);
    f.add_nbidprice(34700000 - 2000 * i);
    f.add_nbidvol(5 + i);
  }
  f.set_ivolume(12000);
  f.set_iturnover(12480000000);
  f.set_iopeninterest(151000);
  f.set_nclose(34710000);
  f.set_nsettleprice(34690000);
  f.set_nhighlimited(38010000);
  f.set_nlowlimited(31100000);
}

// Type-erased pair for one message type. create returns an empty message of that type. fill must
// only be given a message that the same entry's create made.
struct Entry {
  std::unique_ptr<Message> (*create)();
  void (*fill)(Message&);
};

template <class M, void (*Fill)(M&)>
Entry entry() {
  // The static_cast in fill is valid only because each entry pairs the create and the Fill of the
  // same M.
  return {[]() -> std::unique_ptr<Message> { return std::make_unique<M>(); },
          [](Message& m) { Fill(static_cast<M&>(m)); }};
}

// Maps a Python-side message name to its entry. The table is built once, on the first call; an
// unknown name is reported as KeyError through velkor::py::raise.
const Entry& find(const std::string& name) {
  static const std::map<std::string, Entry> entries = {
      {"ReportHeader", entry<pb::ReportHeader, fill_header>()},
      {"PlacedReport", entry<pb::PlacedReport, fill_placed>()},
      {"MarginPlacedReport", entry<pb::MarginPlacedReport, fill_placed>()},
      {"FillReport", entry<pb::FillReport, fill_fill>()},
      {"MarginFillReport", entry<pb::MarginFillReport, fill_fill>()},
      {"CancellationReport", entry<pb::CancellationReport, fill_cancellation>()},
      {"MarginCancellationReport", entry<pb::MarginCancellationReport, fill_cancellation>()},
      {"MarketData", entry<pb::MarketData, fill_market_data>()},
  };
  auto it = entries.find(name);
  if (it == entries.end()) velkor::py::raise(PyExc_KeyError, "no message named " + name);
  return it->second;
}

nb::bytes to_bytes(const Message& m) {
  // Serializes to a std::string, then copies it into a Python bytes object.
  std::string out = m.SerializeAsString();
  return nb::bytes(out.data(), out.size());
}

}  // namespace

void add_pb_hooks(nb::module_& m) {
  // Drops unknown fields before re-serializing, so any field C++ failed to
  // recognise is missing from the result rather than copied through.
  m.def("pb_roundtrip", [](const std::string& name, nb::bytes data) {
    // Parses the bytes into a fresh message of the named type. Bytes that fail to parse become
    // ValueError.
    std::unique_ptr<Message> msg = find(name).create();
    if (!msg->ParseFromArray(data.c_str(), static_cast<int>(data.size())))
      velkor::py::raise(PyExc_ValueError, "cannot parse " + name);
    msg->DiscardUnknownFields();
    return to_bytes(*msg);
  });
  // Builds the named type's fixed sample and serializes it, so Python can parse these bytes and
  // compare them field by field.
  m.def("pb_make_sample", [](const std::string& name) {
    const Entry& e = find(name);
    std::unique_ptr<Message> msg = e.create();
    e.fill(*msg);
    return to_bytes(*msg);
  });
}
