#include "common/py/pyconnection.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pyinterrupt.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pytext.hpp"
#include "common/py/pythread.hpp"
#include "common/py/pyws.hpp"

namespace velkor::py {

// The turn of one session's inits. Owner and waiters under `mutex`.
struct Gate {
  std::mutex mutex;
  std::condition_variable free;
  unsigned long holder = 0;  // Python ident of the thread whose turn it is; 0: nobody's
  int depth = 0;
  std::vector<unsigned long> waiting;
  int users = 0;  // holders and waiters, counted with the GIL held
};

namespace {

// Long enough for a closing handshake, which the WebSocket client bounds at
// 3 s; a thread still held after that (by a callback that does not return)
// is left behind, silent.
constexpr auto kRetireWait = std::chrono::seconds(5);
// A connection given up is dropped at once, without a handshake.
constexpr auto kAbandonWait = std::chrono::seconds(1);
constexpr double kJoinStep = 0.05;

// The gates of the sessions whose inits run or wait, by object, with the GIL
// held. An entry lives while it has users, and each user holds the object,
// so no other object can take its address meanwhile.
std::unordered_map<PyObject*, Gate*>& gates() {
  static auto* map = new std::unordered_map<PyObject*, Gate*>();
  return *map;
}

bool waits_for_turn(nb::handle self, unsigned long thread) {
  auto found = gates().find(self.ptr());
  if (found == gates().end()) return false;
  Gate& gate = *found->second;
  std::lock_guard<std::mutex> lock(gate.mutex);
  return std::find(gate.waiting.begin(), gate.waiting.end(), thread) != gate.waiting.end();
}

// A handler's guard: what the body raises is reported, never let out to the
// WebSocket client.
template <class Body>
void handled(const GatewayConnection& c, Body&& body) {
  if (c.logger)
    guarded(LogFailure{c.logger}, LogFailure{c.logger}, body);
  else
    guarded(print_traceback, body);
}

bool retired(nb::handle ws) { return nb::isinstance<WebSocket>(ws) && nb::cast<WebSocket&>(ws).retired(); }

// Ends a connection the session no longer wants: `_ready` false, the
// connection silent and closed, and its thread waited for up to `wait`, unless
// it is this thread or waits for the session's turn itself (a callback
// calling init, which would otherwise hold this init up for all of `wait`).
void retire(nb::handle self, nb::handle ws, bool drop, std::chrono::seconds wait) {
  nb::setattr(self, "_ready", nb::bool_(false));
  if (!nb::isinstance<WebSocket>(ws)) return;
  auto& client = nb::cast<WebSocket&>(ws);
  client.retire(drop);
  nb::object thread = nb::borrow(client.thread());
  if (!thread.is_valid() || thread.is(nb::module_::import_("threading").attr("current_thread")())) return;
  nb::object ident = thread.attr("ident");
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (truth(thread.attr("is_alive")()) && std::chrono::steady_clock::now() < deadline) {
    if (!ident.is_none() && waits_for_turn(self, nb::cast<unsigned long>(ident))) return;
    thread.attr("join")(kJoinStep);
  }
}

void start(nb::handle ws, const GatewayConnection& c) {
  auto& client = nb::cast<WebSocket&>(ws);
  auto keep = std::make_shared<nb::object>(nb::borrow(ws));  // released by the thread's owner, with the GIL
  client.set_thread(start_thread(c.thread, true, [keep, &client] { client.run(*keep); }));
}

void wait_open(nb::handle self, const GatewayConnection& c) {
  for (int poll = 0; poll < c.polls; ++poll) {
    if (truth(self.attr("_ready"))) {
      if (c.settle.count()) interruptible_sleep(c.settle);
      return;
    }
    log(self.attr("_log"), INFO, c.waiting);
    interruptible_sleep(std::chrono::seconds(1));
  }
  raise(PyExc_RuntimeError, c.failed);
}

void on_open(const GatewayConnection& c, nb::handle self, nb::handle ws) {
  handled(c, [&] {
    nb::setattr(self, "_ready", nb::bool_(true));
    nb::object line = c.opened ? c.opened(self, ws) : nb::object();
    call_slot(self, c, c.connected_slot, line);
  });
}

void on_close(const GatewayConnection& c, nb::handle self, nb::handle ws, nb::handle code, nb::handle message) {
  handled(c, [&] {
    nb::object line = concat({nb::str(c.disconnected), nb::str(code), nb::str("] "), nb::str(message)});
    log_object(self.attr("_log"), INFO, line);
    call_slot(self, c, c.disconnected_slot, c.lines_to_slots ? nb::handle(line) : nb::handle());
    // A callback that called init again has retired this connection: the
    // flag is the new one's now.
    if (!retired(ws)) nb::setattr(self, "_ready", nb::bool_(false));
  });
}

void on_error(const GatewayConnection& c, nb::handle self, nb::handle error) {
  handled(c, [&] {
    log_object(self.attr("_log"), ERROR, concat({nb::str(c.failure), nb::str(error)}));
    call_slot(self, c, "_on_error", error);
  });
}

void ws_run(const GatewayConnection& c, nb::handle self) {
  nb::object ws = self.attr(c.socket_field);
  if (c.not_started && ws.is_none()) raise_assertion(c.not_started);
  ws.attr("run_forever")();
}

}  // namespace

InitTurn::InitTurn(nb::handle self) : self_(self) {
  Gate*& slot = gates()[self.ptr()];
  if (!slot) slot = new Gate();
  gate_ = slot;
  ++gate_->users;
  unsigned long me = PyThread_get_thread_ident();
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    if (gate_->holder == 0 || gate_->holder == me) {
      gate_->holder = me;
      ++gate_->depth;
      return;
    }
    gate_->waiting.push_back(me);
  }
  try {
    interruptible([&](const std::function<bool()>& interrupted) {
      std::unique_lock<std::mutex> lock(gate_->mutex);
      bool stop = false;
      while (gate_->holder != 0 && !stop) {
        if (!interrupted) {
          gate_->free.wait(lock);
          continue;
        }
        if (gate_->free.wait_for(lock, kInterruptCheck, [&] { return gate_->holder == 0; })) break;
        lock.unlock();  // the check takes the GIL, which a holder may want while it holds this lock
        stop = interrupted();
        lock.lock();
      }
      gate_->waiting.erase(std::find(gate_->waiting.begin(), gate_->waiting.end(), me));
      if (!stop) {
        gate_->holder = me;
        gate_->depth = 1;
      }
    });
  } catch (...) {
    leave();
    throw;
  }
}

InitTurn::~InitTurn() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    if (--gate_->depth == 0) {
      gate_->holder = 0;
      gate_->free.notify_all();
    }
  }
  leave();
}

void InitTurn::leave() {
  if (--gate_->users > 0) return;
  gates().erase(self_.ptr());
  delete gate_;
}

void before_connecting(nb::handle self, const GatewayConnection& c, const std::function<void()>& steps) {
  if (nb::getattr(self, c.socket_field, nb::none()).is_none()) return steps();
  std::vector<nb::object> kept;
  for (const char* field : c.session_fields) kept.push_back(nb::getattr(self, field, nb::none()));
  try {
    steps();
  } catch (...) {
    for (size_t i = 0; i < kept.size(); ++i)
      if (PyObject_SetAttrString(self.ptr(), c.session_fields[i], kept[i].ptr()) != 0) PyErr_Clear();
    throw;
  }
}

void connect(nb::handle self, const GatewayConnection& c, nb::handle socket_class, const std::string& url,
             const std::function<void(nb::handle ws)>& fit) {
  nb::str text(url.data(), url.size());
  nb::setattr(self, c.url_field, text);
  nb::object ws = socket_class(text, self.attr("_on_ws_open"), self.attr("_on_ws_error"), self.attr("_on_ws_close"),
                               self.attr("_on_ws_data"));
  retire(self, self.attr(c.socket_field), false, kRetireWait);
  nb::setattr(self, c.socket_field, ws);
  try {
    if (fit) fit(ws);
    start(ws, c);
    wait_open(self, c);
  } catch (...) {
    try {
      retire(self, ws, true, kAbandonWait);
    } catch (nb::python_error&) {
      // A second Ctrl-C while the first is on its way: the connection is
      // dropped and silent already.
    }
    throw;
  }
}

void call_slot(nb::handle self, const GatewayConnection& c, const char* slot, nb::handle payload) {
  nb::object callback = self.attr(slot);
  if (c.slots_by_truth ? !truth(callback) : callback.is_none()) return;
  if (payload.is_valid())
    callback(self.attr("_ctx"), payload);
  else
    callback(self.attr("_ctx"));
}

void add_connection_methods(nb::dict ns, const GatewayConnection& c) {
  const GatewayConnection* conn = &c;
  ns["_ws_run"] =
      method(nb::cpp_function([conn](nb::handle self) { ws_run(*conn, self); }, nb::arg("self"), nb::name("_ws_run")));
  ns["_on_ws_open"] = method(nb::cpp_function([conn](nb::handle self, nb::handle ws) { on_open(*conn, self, ws); },
                                              nb::arg("self"), nb::arg("ws").none(), nb::name("_on_ws_open")));
  ns["_on_ws_close"] = method(nb::cpp_function([conn](nb::handle self, nb::handle ws, nb::handle code,
                                                      nb::handle message) { on_close(*conn, self, ws, code, message); },
                                               nb::arg("self"), nb::arg("ws").none(), nb::arg("status_code").none(),
                                               nb::arg("msg").none(), nb::name("_on_ws_close")));
  ns["_on_ws_error"] = method(
      nb::cpp_function([conn](nb::handle self, nb::handle, nb::handle error) { on_error(*conn, self, error); },
                       nb::arg("self"), nb::arg("ws").none(), nb::arg("error").none(), nb::name("_on_ws_error")));
}

}  // namespace velkor::py
