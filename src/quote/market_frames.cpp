#include "quote/market_frames.hpp"

#include <google/protobuf/stubs/logging.h>

#include <climits>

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

FrameKind decode_market_data(std::string_view frame, Snapshot& out) {
  // Reused: a parse into a cleared message keeps its buffers.
  thread_local pb::MarketData scratch;
  if (frame.size() > static_cast<size_t>(INT_MAX)) return FrameKind::invalid;
  {
    Decoding quiet;
    if (!scratch.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) return FrameKind::invalid;
  }
  switch (scratch.type()) {
    case pb::MarketData::STOCK:
      out.code = scratch.stock().szcode();
      scratch.stock().SerializeToString(&out.message);
      return FrameKind::stock;
    case pb::MarketData::FUTURE:
      out.code = scratch.future().code();
      scratch.future().SerializeToString(&out.message);
      return FrameKind::future;
    default:
      return FrameKind::other;
  }
}

}  // namespace velkor::quote
