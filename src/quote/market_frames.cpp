#include "quote/market_frames.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <cstdint>

#include "velkor/pb/Quotation.pb.h"

namespace velkor::quote {

namespace {

namespace gp = google::protobuf;

thread_local bool decoding = false;
gp::LogHandler* previous_handler = nullptr;

void filtered_log(gp::LogLevel level, const char* file, int line, const std::string& message) {
  if (decoding && level < gp::LOGLEVEL_FATAL) return;
  if (previous_handler) previous_handler(level, file, line, message);
}

struct Decoding {
  Decoding() { decoding = true; }
  ~Decoding() { decoding = false; }
};

}  // namespace

void quiet_parse_logs() {
  static bool installed = false;
  if (installed) return;
  previous_handler = gp::SetLogHandler(filtered_log);
  installed = true;
}

const std::string& market_data_name() { return pb::MarketData::descriptor()->full_name(); }

namespace {

// The payloads of every occurrence of a length-delimited top-level field, in
// order: the bytes of that sub-message, merged as a parser merges them. The
// frame is known to be well formed.
void field_bytes(std::string_view frame, std::uint32_t number, std::string& out) {
  out.clear();
  gp::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(frame.data()), static_cast<int>(frame.size()));
  while (std::uint32_t tag = in.ReadTag()) {
    if (tag == gp::internal::WireFormatLite::MakeTag(number, gp::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      std::uint32_t length = 0;
      const void* data = nullptr;
      int size = 0;
      if (!in.ReadVarint32(&length)) return;
      in.GetDirectBufferPointerInline(&data, &size);
      if (static_cast<std::uint32_t>(size) < length) return;
      out.append(static_cast<const char*>(data), length);
      in.Skip(static_cast<int>(length));
    } else if (!gp::internal::WireFormatLite::SkipField(&in, tag)) {
      return;
    }
  }
}

// Reads a varint of at most 10 bytes; false past the end.
bool read_varint(const char*& p, const char* end, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    auto byte = static_cast<std::uint8_t>(*p++);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Where the top-level stock and future fields lie: the first occurrence of
// each and how many there are.
struct SubFields {
  std::string_view stock, future;
  int stocks = 0, futures = 0;
};

// Whether every tag of [p, end) fits in 32 bits, the message's sub-messages
// (`top`, whose stock and future fields it notes) and groups included. The C++
// parser takes a wider tag at the top level and keeps its low bits; the
// Python parser refuses the message, and so does this client.
bool tags_fit(const char*& p, const char* end, SubFields* top, int depth, std::uint32_t group) {
  if (depth > 100) return false;
  while (p < end) {
    std::uint64_t tag = 0;
    if (!read_varint(p, end, tag) || tag > 0xffffffffu) return false;
    std::uint64_t value = 0;
    switch (tag & 7) {
      case 0:
        if (!read_varint(p, end, value)) return false;
        break;
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 2: {
        if (!read_varint(p, end, value) || value > static_cast<std::uint64_t>(end - p)) return false;
        const char* inner = p;
        p += value;
        if (!top) break;
        std::uint32_t number = static_cast<std::uint32_t>(tag >> 3);
        if (number == pb::MarketData::kStockFieldNumber) {
          if (top->stocks++ == 0) top->stock = std::string_view(inner, value);
        } else if (number == pb::MarketData::kFutureFieldNumber) {
          if (top->futures++ == 0) top->future = std::string_view(inner, value);
        } else {
          break;
        }
        if (!tags_fit(inner, p, nullptr, depth + 1, 0)) return false;
        break;
      }
      case 3:
        if (!tags_fit(p, end, nullptr, depth + 1, static_cast<std::uint32_t>(tag >> 3))) return false;
        break;
      case 4:
        return static_cast<std::uint32_t>(tag >> 3) == group;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      default:
        return false;
    }
  }
  return group == 0;
}

// The sub-message's bytes: one occurrence as it is, several merged.
void sub_message(std::string_view frame, std::uint32_t number, std::string_view first, int count, std::string& out) {
  if (count == 1) {
    out.assign(first.data(), first.size());
  } else {
    field_bytes(frame, number, out);
  }
}

}  // namespace

FrameKind decode_market_data(std::string_view frame, Snapshot& out) {
  // One message per thread, reused: a parse into cleared sub-messages keeps
  // their buffers (a plain parse would free and allocate them per frame).
  thread_local pb::MarketData scratch;
  if (frame.size() > static_cast<size_t>(INT_MAX)) return FrameKind::invalid;
  scratch.clear_type();
  scratch.mutable_stock()->Clear();
  scratch.mutable_future()->Clear();
  scratch.GetReflection()->MutableUnknownFields(&scratch)->Clear();
  {
    Decoding quiet;
    if (!scratch.ParseFrom<gp::MessageLite::kMerge>(gp::StringPiece(frame.data(), frame.size())))
      return FrameKind::invalid;
  }
  const char* p = frame.data();
  SubFields subs;
  if (!tags_fit(p, frame.data() + frame.size(), &subs, 0, 0)) return FrameKind::invalid;
  switch (scratch.type()) {
    case pb::MarketData::STOCK:
      out.code = scratch.stock().szcode();
      sub_message(frame, pb::MarketData::kStockFieldNumber, subs.stock, subs.stocks, out.message);
      return FrameKind::stock;
    case pb::MarketData::FUTURE:
      out.code = scratch.future().code();
      sub_message(frame, pb::MarketData::kFutureFieldNumber, subs.future, subs.futures, out.message);
      return FrameKind::future;
    default:
      return FrameKind::other;
  }
}

}  // namespace velkor::quote
