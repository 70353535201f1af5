// The gateway connection of a trading or market-data session: the thread that
// runs its WebSocket, the wait for it to open, and its open, close and error
// handlers; and the rules that keep a session whole across inits. A session
// holds at most one connection: its inits take turns, a new init retires the
// connection before it (closed, its thread ended, its handlers silent), and
// an init that fails leaves no connection of its own and never a session
// that says it is ready without one.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velkor::py {

namespace nb = nanobind;

// What tells the clients' connections apart: their texts, fields and habits.
struct GatewayConnection {
  const char* thread = nullptr;        // name of the thread that runs the connection
  const char* socket_field = nullptr;  // session field of the WebSocket
  const char* url_field = nullptr;     // session field of its URL
  const char* waiting = nullptr;       // info line of each poll that finds it not open
  const char* failed = nullptr;        // RuntimeError when it has not opened after the polls
  const char* disconnected = nullptr;  // close line: this, the status code, "] ", the message
  const char* failure = nullptr;       // error line: this and the error
  const char* connected_slot = nullptr;
  const char* disconnected_slot = nullptr;
  const char* not_started = nullptr;  // AssertionError of _ws_run before init; nullptr: none
  int polls = 10;                     // looks at the open flag, a second apart
  std::chrono::seconds settle{0};     // wait once the flag is seen
  // The trading client calls a slot whose value tests true, gives its
  // connected and disconnected slots the line as well, and logs a failing
  // handler's traceback on `logger`; the market-data client calls a slot that
  // is not None with the run context alone, and prints the traceback.
  bool slots_by_truth = false;
  bool lines_to_slots = false;
  const char* logger = nullptr;  // nullptr: printed to standard error
  // More work of the open handler once the flag is set (the trading client
  // subscribes on ws); returns the connected line, or nothing.
  nb::object (*opened)(nb::handle self, nb::handle ws) = nullptr;
  // The session fields that an init sets before it connects: a live session
  // whose new init fails before that gets them back.
  std::vector<const char*> session_fields;
};

struct Gate;

// One init of a session (or _connect_ws) at a time: held for the whole call.
// The thread that holds it passes again (on_init calling init); others wait,
// without the GIL, and Ctrl-C ends the wait on the main thread. A connection
// being retired is not waited for while its thread waits here (a callback
// that calls init).
class InitTurn {
 public:
  explicit InitTurn(nb::handle self);
  ~InitTurn();
  InitTurn(const InitTurn&) = delete;
  InitTurn& operator=(const InitTurn&) = delete;

 private:
  void leave();
  nb::handle self_;
  Gate* gate_;
};

// Runs the steps of an init that come before its connection. When they fail
// on a session that has a connection, the session gets its fields
// (c.session_fields) back: it goes on as it was.
void before_connecting(nb::handle self, const GatewayConnection& c, const std::function<void()>& steps);

// Stores url, makes the new WebSocket for it, retires the session's
// connection, stores the new one, lets `fit` prepare it, starts its
// daemon thread and waits for it: c.polls looks at `_ready`, logging
// c.waiting and sleeping a second after each miss, then c.settle. When the
// flag never showed, RuntimeError(c.failed). Whatever ends the call early
// (Ctrl-C breaks every wait) retires the new connection and leaves `_ready`
// false.
void connect(nb::handle self, const GatewayConnection& c, nb::handle socket_class, const std::string& url,
             const std::function<void(nb::handle ws)>& fit = {});

// _ws_run, _on_ws_open, _on_ws_close and _on_ws_error of the session class.
void add_connection_methods(nb::dict ns, const GatewayConnection& c);

// Calls the session's callback slot as c says: with (_ctx, payload), or
// (_ctx) for an invalid payload handle.
void call_slot(nb::handle self, const GatewayConnection& c, const char* slot, nb::handle payload = nb::handle());

}  // namespace velkor::py
