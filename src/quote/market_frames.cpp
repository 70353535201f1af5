#include "quote/market_frames.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cstdint>
#include <cstring>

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

// Reads a varint of at most 10 bytes; false past the end. Most tags and
// lengths take one byte.
inline bool read_varint(const char*& p, const char* end, std::uint64_t& value) {
  if (p < end && !(*p & 0x80)) {
    value = static_cast<std::uint8_t>(*p++);
    return true;
  }
  value = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    auto byte = static_cast<std::uint8_t>(*p++);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Steps over a varint whose value is not needed: at most 10 bytes. With
// 8 bytes at hand, the first byte without the continuation bit is found in
// one step rather than one branch per byte.
inline bool skip_varint(const char*& p, const char* end) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (end - p >= 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, p, 8);
    if (std::uint64_t stops = ~bytes & 0x8080808080808080u) {
      p += (__builtin_ctzll(stops) >> 3) + 1;
      return true;
    }
  }
#endif
  const char* last = end - p > 10 ? p + 10 : end;
  while (p < last) {
    if (!(*p++ & 0x80)) return true;
  }
  return false;
}

// Whether [p, end) may hold a tag wider than 32 bits that protobuf's C++
// parser takes. It reads a tag in at most 5 bytes, so such a tag is four
// bytes with the continuation bit followed by one of 0x10 to 0x7f; without
// that pattern anywhere, no tag is too wide. Large values can show the
// pattern too: then the fields are walked (tags_fit).
bool may_hold_wide_tag(const char* p, const char* end) {
#if defined(__SSE2__)
  unsigned carry = 0;  // continuation bits of the 4 bytes before the block
  for (; p < end; p += 16) {
    __m128i bytes;
    if (end - p >= 16) {
      bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      alignas(16) char tail[16] = {};  // zeros: no continuation bit, below 0x10
      std::memcpy(tail, p, static_cast<size_t>(end - p));
      bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    __m128i upper = _mm_and_si128(bytes, _mm_set1_epi8(0x70));
    unsigned big = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(upper, _mm_setzero_si128()))) & 0xffff;
    // Bit j + 4 of `run` is byte j's continuation bit; bit j of `after4`:
    // the 4 bytes before byte j have theirs.
    unsigned run = (high << 4) | carry;
    unsigned after4 = run & (run >> 1) & (run >> 2) & (run >> 3);
    if (after4 & ~high & big & 0xffff) return true;
    carry = high >> 12;
  }
  return false;
#else
  unsigned run = 0;
  for (; p < end; ++p) {
    unsigned byte = static_cast<std::uint8_t>(*p);
    if (run >= 4 && byte >= 0x10 && byte < 0x80) return true;
    run = byte & 0x80 ? run + 1 : 0;
  }
  return false;
#endif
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
bool tags_fit(const char*& p, const char* end, SubFields* top, int depth, std::uint32_t group, bool deep = true) {
  if (depth > 100) return false;
  while (p < end) {
    std::uint64_t tag = 0;
    if (!read_varint(p, end, tag) || tag > 0xffffffffu) return false;
    unsigned wire = tag & 7;
    if (wire == 0) {
      if (!skip_varint(p, end)) return false;
    } else if (wire == 2) {
      std::uint64_t length = 0;
      if (!read_varint(p, end, length) || length > static_cast<std::uint64_t>(end - p)) return false;
      const char* inner = p;
      p += length;
      if (!top) continue;
      std::uint32_t number = static_cast<std::uint32_t>(tag >> 3);
      if (number == pb::MarketData::kStockFieldNumber) {
        if (top->stocks++ == 0) top->stock = std::string_view(inner, length);
      } else if (number == pb::MarketData::kFutureFieldNumber) {
        if (top->futures++ == 0) top->future = std::string_view(inner, length);
      } else {
        continue;
      }
      if (deep && !tags_fit(inner, p, nullptr, depth + 1, 0)) return false;
    } else if (wire == 5 || wire == 1) {
      std::ptrdiff_t size = wire == 5 ? 4 : 8;
      if (end - p < size) return false;
      p += size;
    } else if (wire == 3) {
      if (!tags_fit(p, end, nullptr, depth + 1, static_cast<std::uint32_t>(tag >> 3))) return false;
    } else if (wire == 4) {
      return static_cast<std::uint32_t>(tag >> 3) == group;
    } else {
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

MarketDecoder::MarketDecoder() : scratch_(new pb::MarketData) {}
MarketDecoder::~MarketDecoder() = default;

FrameKind MarketDecoder::decode(std::string_view frame, Snapshot& out) {
  if (frame.size() > static_cast<size_t>(INT_MAX)) return FrameKind::invalid;
  // A parse into cleared sub-messages keeps their buffers (a plain parse
  // would free and allocate them per frame); only what the last frame
  // filled needs clearing.
  pb::MarketData& scratch = *scratch_;
  scratch.clear_type();
  if (stock_used_) scratch.mutable_stock()->Clear();
  if (future_used_) scratch.mutable_future()->Clear();
  static const gp::Reflection* const reflection = pb::MarketData::GetReflection();
  reflection->MutableUnknownFields(&scratch)->Clear();
  stock_used_ = future_used_ = true;
  {
    Decoding quiet;
    if (!scratch.ParseFrom<gp::MessageLite::kMerge>(gp::StringPiece(frame.data(), frame.size())))
      return FrameKind::invalid;
  }
  const char* p = frame.data();
  SubFields subs;
  const char* end = frame.data() + frame.size();
  if (!tags_fit(p, end, &subs, 0, 0, may_hold_wide_tag(p, end))) return FrameKind::invalid;
  stock_used_ = subs.stocks > 0;
  future_used_ = subs.futures > 0;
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

FrameKind decode_market_data(std::string_view frame, Snapshot& out) {
  thread_local MarketDecoder decoder;
  return decoder.decode(frame, out);
}

}  // namespace velkor::quote
