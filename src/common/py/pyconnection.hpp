// The gateway connection of a trading or market-data session: the thread that
// runs its WebSocket, the wait for it to open, and its open, close and error
// handlers. A session holds at most one connection: a new init retires the
// one before it (closed, its thread ended, its handlers silent) before the
// new one opens, and an init whose wait fails retires its own attempt, so
// that a connection opening later reports nothing.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <string>

namespace velkor::py {

namespace nb = nanobind;

// What tells the clients' connections apart: their texts, fields and habits.
struct GatewayConnection {
  const char* thread;        // name of the thread that runs the connection
  const char* socket_field;  // session field of the WebSocket
  const char* url_field;     // session field of its URL
  const char* waiting;       // info line of each poll that finds it not open
  const char* failed;        // RuntimeError when it has not opened after the polls
  const char* disconnected;  // close line: this, the status code, "] ", the message
  const char* failure;       // error line: this and the error
  const char* connected_slot;
  const char* disconnected_slot;
  const char* not_started;      // AssertionError of _ws_run before init; nullptr: none
  int polls;                    // looks at the open flag, a second apart
  std::chrono::seconds settle;  // wait once the flag is seen
  // The trading client calls a slot whose value tests true, gives its
  // connected and disconnected slots the line as well, and logs a failing
  // handler's traceback on `logger`; the market-data client calls a slot that
  // is not None with the run context alone, and prints the traceback.
  bool slots_by_truth;
  bool lines_to_slots;
  const char* logger;  // nullptr: printed to standard error
  // More work of the open handler once the flag is set (the trading client
  // subscribes); returns the connected line, or nothing.
  nb::object (*opened)(nb::handle self);
};

// Retires the session's connection, if any, sets `_ready` false, then makes
// the new WebSocket for url and stores it and the url in their fields. The
// caller may prepare it before start_connection().
nb::object open_connection(nb::handle self, const GatewayConnection& c, nb::handle socket_class,
                           const std::string& url);

// Starts the daemon thread that runs ws.
void start_connection(nb::handle ws, const GatewayConnection& c);

// Polls `_ready` (c.polls times, logging c.waiting and sleeping a second
// after each miss), then sleeps c.settle. When the flag never showed, ws is
// retired and RuntimeError(c.failed) raised. Ctrl-C breaks every sleep.
void wait_connection(nb::handle self, const GatewayConnection& c, nb::handle ws);

// _ws_run, _on_ws_open, _on_ws_close and _on_ws_error of the session class.
void add_connection_methods(nb::dict ns, const GatewayConnection& c);

// Calls the session's callback slot as c says: with (_ctx, payload), or
// (_ctx) for an invalid payload handle.
void call_slot(nb::handle self, const GatewayConnection& c, const char* slot, nb::handle payload = nb::handle());

}  // namespace velkor::py
