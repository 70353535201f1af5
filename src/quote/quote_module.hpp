// Pieces of the velkor.quote module, each adding to a class namespace.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>

#include "common/core/lifo_queue.hpp"
#include "quote/market_frames.hpp"
#include "quote/signal_pipe.hpp"

namespace velkor::quote {

namespace nb = nanobind;

inline constexpr const char* kModule = "velkor.quote";
inline constexpr std::size_t kQueueCapacity = 2048;
// Longest idle wait of a dispatcher; an append ends it early.
inline constexpr auto kTickPause = std::chrono::milliseconds(100);
inline constexpr auto kBarPause = std::chrono::seconds(1);

// Names imported from the outside modules when the module loads.
struct Imports {
  nb::object run_context;   // velkor.model.RunContext
  nb::object bar_data;      // velkor.model.BarData
  nb::object stock_parse;   // FromString of the class of MarketData.stock
  nb::object future_parse;  // FromString of the class of MarketData.future
  nb::object decode_error;  // google.protobuf.message.DecodeError
  nb::object print;
};
const Imports& imports();

using SnapshotQueue = LifoQueue<Snapshot>;
// Minute bars: entries are the Python lists [key, kline], touched only with
// the GIL held.
using BarQueue = LifoQueue<nb::object>;

// Python faces of the queues (`_tick_stock_q`, `_tick_future_q`, `_bar_q`)
// and of the signal pipe (`_zmq_context`, `_zmq_sender`).
struct SnapshotQueueObject {
  std::shared_ptr<SnapshotQueue> queue;
  bool future;
};
struct BarQueueObject {
  std::shared_ptr<BarQueue> queue;
};
struct PipeObject {
  std::shared_ptr<SignalPipe> pipe;
};
struct SenderObject {
  std::shared_ptr<SignalSender> sender;
};
void bind_types(nb::module_& m);
nb::object new_snapshot_queue(bool future);
nb::object new_bar_queue();
nb::object new_pipe();
nb::object new_sender(std::shared_ptr<SignalSender> sender);
std::shared_ptr<SnapshotQueue> snapshot_queue(nb::handle queue);
std::shared_ptr<BarQueue> bar_queue(nb::handle queue);
std::shared_ptr<SignalPipe> signal_pipe(nb::handle context);
// The Python message of a queued snapshot.
nb::object snapshot_message(const Snapshot& entry, bool future);
// Raises OSError for a failed pipe call.
[[noreturn]] void raise_pipe_error(const PipeError& error);

// The WebSocket client class of the session (private to the module).
void bind_socket(nb::module_& m);
nb::handle socket_class();

// QuoteSpi, the callback interface.
nb::object make_quote_spi_class();

// QuoteApi pieces.
void add_session(nb::dict ns);
void add_callbacks(nb::dict ns);
void add_frames(nb::dict ns);
void add_dispatch(nb::dict ns);
void add_subscriptions(nb::dict ns);

// Binary frames as the WebSocket thread takes them: parsed and queued
// without the GIL, which is taken only to report a frame that does not parse.
// Owned by that thread's message handler.
struct BinaryFrames {
  std::shared_ptr<SnapshotQueue> stocks, futures;
  MarketDecoder decoder;
  Snapshot entry;  // filled by the next frame

  bool take(std::string_view payload);
};

// What every connection of a session shares: starts the tick and bar
// dispatchers once per session, and a signal dispatcher whenever none lives;
// returns the signal sender (`_zmq_sender`) of a new connection.
nb::object start_dispatchers(nb::handle self);

}  // namespace velkor::quote
