// Binary market-data frames: parsed with the generated C++ message, without
// Python, into queue entries that carry the snapshot's code and the
// snapshot's own wire bytes. Python messages are made from those bytes later,
// on the dispatcher that serves the entry.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::pb {
class MarketData;
}

namespace velkor::quote {

// A snapshot buffer larger than this is freed once used rather than kept
// for the next entry.
constexpr std::size_t kKeptSnapshot = 64 * 1024;

struct Snapshot {
  std::string code;     // szCode of a stock, code of a future
  std::string message;  // the stock or future sub-message, serialized

  // Swaps buffers, without the temporary of std::swap: queues swap entries.
  friend void swap(Snapshot& a, Snapshot& b) noexcept {
    a.code.swap(b.code);
    a.message.swap(b.message);
  }
};

enum class FrameKind {
  stock,    // a MarketData of type STOCK: snapshot filled from `stock`
  future,   // type FUTURE: snapshot filled from `future`
  other,    // parsed, of another type: nothing to queue
  invalid,  // not a MarketData
};

// Parses frames into queue entries, with one reused message: for one
// thread at a time.
class MarketDecoder {
 public:
  MarketDecoder();
  ~MarketDecoder();
  MarketDecoder(const MarketDecoder&) = delete;
  MarketDecoder& operator=(const MarketDecoder&) = delete;

  // Parses one frame into `out`.
  FrameKind decode(std::string_view frame, Snapshot& out);

 private:
  std::unique_ptr<pb::MarketData> scratch_;
  bool stock_used_ = true, future_used_ = true;  // filled by the last frame
};

// decode() with a decoder of the calling thread's own.
FrameKind decode_market_data(std::string_view frame, Snapshot& out);

// Full name of the frame's message type, for the parse error's text.
const std::string& market_data_name();

// Routes protobuf's own log lines for parse failures away while a frame is
// decoded (a bad frame is reported once, by its caller). Call once.
void quiet_parse_logs();

}  // namespace velkor::quote
