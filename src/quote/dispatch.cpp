// The dispatcher threads: the tick and bar dispatchers drain their queues
// newest first into the callbacks, the signal dispatcher takes the signal
// pipe's messages to on_signal. Each waits without the GIL and takes it
// only to call back, for several entries at a time when entries are waiting.
#include <functional>

#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pythread.hpp"
#include "quote/quote_module.hpp"

namespace velkor::quote {

namespace {

using namespace velkor::py;

// Entries served under one hold of the GIL. Callbacks are Python code, so
// other threads still get the GIL at the interpreter's switch interval.
constexpr int kBatch = 64;

// Logs a callback's failure with its traceback at error level; a failure of
// the logging itself goes to standard error, and the dispatcher goes on.
void log_failure(nb::handle self, nb::python_error& error) {
  guarded(print_traceback, [&] { log_failure_on(self.attr("_log"), error); });
}

// Calls the tick callbacks for one entry: the specific slot, then _on_tick,
// with the same message, made only when a slot is set.
void serve_tick(nb::handle self, const Snapshot& entry, bool future) {
  static PyObject *on_future = nullptr, *on_stock = nullptr, *on_any = nullptr, *ctx_slot = nullptr;
  nb::handle ctx = kept_name(ctx_slot, "_ctx");
  nb::object message;
  nb::object specific =
      self.attr(future ? kept_name(on_future, "_on_tick_future") : kept_name(on_stock, "_on_tick_stock"));
  if (!specific.is_none()) {
    message = snapshot_message(entry, future);
    specific(self.attr(ctx), message);
  }
  nb::object any = self.attr(kept_name(on_any, "_on_tick"));
  if (!any.is_none()) {
    if (!message.is_valid()) message = snapshot_message(entry, future);
    any(self.attr(ctx), message);
  }
}

void serve_bar(nb::handle self, nb::handle entry) {
  nb::object callback = self.attr("_on_minute_bar");
  if (callback.is_none()) return;
  nb::object bar = imports().bar_data(entry[1]);
  callback(self.attr("_ctx"), bar);
}

// Takes the newest entry into `entry`. A snapshot is swapped out, so that
// the buffers of the one served before go back to the queue for reuse.
bool take(SnapshotQueue& queue, Snapshot& entry) { return queue.exchange_pop(entry); }
bool take(BarQueue& queue, nb::object& entry) {
  std::optional<nb::object> newest = queue.pop();
  if (!newest) return false;
  entry = std::move(*newest);
  return true;
}

// After an entry is served: a bar is released (the GIL is held), and an
// unusually large snapshot's buffer is not kept for reuse.
void release(nb::object& entry) { entry = nb::object(); }
void release(Snapshot& entry) {
  if (entry.message.capacity() > kKeptSnapshot) std::string().swap(entry.message);
}

// The loop shared by the tick and bar dispatchers. An empty queue, or a
// callback that raises IndexError, pauses the loop until the next append or
// for `pause` at most; any other error is logged and the next entry follows.
template <class Queue, class Serve>
[[noreturn]] void drain(nb::handle self, Queue& queue, std::chrono::milliseconds pause, Serve serve) {
  for (;;) {
    // An empty queue is waited on without the GIL: idle dispatchers never
    // compete for it with the busy ones.
    std::uint64_t mark = queue.appends();
    if (queue.size() == 0) {
      queue.wait_for_append(mark, pause);
      continue;
    }
    bool idle = false;
    bool ran = with_gil([&] {
      // Lives for the batch: each entry taken leaves the buffers of the one
      // before to the queue.
      typename Queue::value_type entry{};
      for (int served = 0; served < kBatch; ++served) {
        mark = queue.appends();
        if (!take(queue, entry)) {
          idle = true;
          break;
        }
        try {
          serve(entry);
        } catch (nb::python_error& e) {
          if (e.matches(PyExc_IndexError)) {
            mark = queue.appends();
            idle = true;
            release(entry);
            break;
          }
          log_failure(self, e);
        }
        release(entry);
      }
    });
    if (!ran) park_forever();
    if (idle) queue.wait_for_append(mark, pause);
  }
}

[[noreturn]] void tick_loop(nb::handle self, SnapshotQueue& queue, bool future) {
  drain(self, queue, kTickPause, [&](const Snapshot& entry) { serve_tick(self, entry, future); });
}

[[noreturn]] void bar_loop(nb::handle self, BarQueue& queue) {
  drain(self, queue, std::chrono::duration_cast<std::chrono::milliseconds>(kBarPause),
        [&](const nb::object& entry) { serve_bar(self, entry); });
}

// Binds the pipe's receiving end, then hands each message to on_signal.
// Failures go to on_error as traceback text; when on_error itself raises, the
// thread ends with that error. A failed bind ends it at once. Either way the
// pipe learns that receiver `number` is gone, so that no sender waits for it.
[[noreturn]] void signal_loop(nb::handle self, SignalPipe& pipe, std::uint64_t number) {
  void* receiver = nullptr;
  try {
    receiver = pipe.bind_receiver();
  } catch (const PipeError& e) {
    pipe.end_receiver(number);
    if (!with_gil([&] { raise_pipe_error(e); })) park_forever();
  }
  struct Ending {
    SignalPipe& pipe;
    void* receiver;
    std::uint64_t number;
    ~Ending() {
      SignalPipe::close_receiver(receiver);
      pipe.end_receiver(number);
    }
  } ending{pipe, receiver, number};
  for (;;) {
    std::string message;
    std::optional<PipeError> failure;
    try {
      message = SignalPipe::receive(receiver);
    } catch (const PipeError& e) {
      failure = e;
    }
    bool ran = with_gil([&] {
      try {
        if (failure) raise_pipe_error(*failure);
        nb::object signal = json_loads(message);
        nb::object callback = self.attr("_on_signal");
        if (!callback.is_none()) callback(self.attr("_ctx"), signal);
      } catch (nb::python_error& e) {
        nb::str text = traceback_text(e);
        nb::object on_error = self.attr("_on_error");
        if (!on_error.is_none()) on_error(self.attr("_ctx"), text);
      }
    });
    if (!ran) park_forever();
  }
}

// Runs a loop on the calling Python thread, with the GIL released.
void run_here(const std::function<void()>& loop) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    loop();
  } catch (nb::python_error&) {
    PyEval_RestoreThread(state);
    throw;
  }
}

void stock_dispatcher(nb::handle self) {
  auto queue = snapshot_queue(self.attr("_tick_stock_q"));
  run_here([&] { tick_loop(self, *queue, false); });
}

void future_dispatcher(nb::handle self) {
  auto queue = snapshot_queue(self.attr("_tick_future_q"));
  run_here([&] { tick_loop(self, *queue, true); });
}

void bar_dispatcher(nb::handle self) {
  auto queue = bar_queue(self.attr("_bar_q"));
  run_here([&] { bar_loop(self, *queue); });
}

void signal_dispatcher(nb::handle self) {
  auto pipe = signal_pipe(self.attr("_zmq_context"));
  // Called by hand while a dispatcher lives, its bind fails.
  SignalPipe::Receiver receiver = pipe->begin_receiver();
  run_here([&] { signal_loop(self, *pipe, receiver.started ? receiver.number : 0); });
}

}  // namespace

nb::object start_dispatchers(nb::handle self) {
  // Each thread holds the session and what it drains for as long as it runs.
  nb::object owner = nb::borrow(self);
  auto pipe = signal_pipe(self.attr("_zmq_context"));
  SignalPipe::Receiver receiver = pipe->begin_receiver();
  std::shared_ptr<SignalSender> sender;
  try {
    sender = pipe->connect_sender();
    if (!truth(self.attr("_running"))) {
      nb::setattr(self, "_running", nb::bool_(true));
      auto bars = bar_queue(self.attr("_bar_q"));
      auto stocks = snapshot_queue(self.attr("_tick_stock_q"));
      auto futures = snapshot_queue(self.attr("_tick_future_q"));
      start_thread("bar_q_dispatcher", true, [owner, bars] { bar_loop(owner, *bars); });
      start_thread("stock_q_dispatcher", true, [owner, stocks] { tick_loop(owner, *stocks, false); });
      start_thread("future_q_dispatcher", true, [owner, futures] { tick_loop(owner, *futures, true); });
    }
    if (receiver.started) {
      std::uint64_t number = receiver.number;
      start_thread("signal_dispatcher", true, [owner, pipe, number] { signal_loop(owner, *pipe, number); });
    }
  } catch (const PipeError& e) {
    if (receiver.started) pipe->end_receiver(receiver.number);
    raise_pipe_error(e);
  } catch (...) {
    if (receiver.started) pipe->end_receiver(receiver.number);
    throw;
  }
  return new_sender(std::move(sender));
}

void add_dispatch(nb::dict ns) {
  ns["_tick_stock_q_dispatcher"] =
      method(nb::cpp_function(stock_dispatcher, nb::arg("self"), nb::name("_tick_stock_q_dispatcher")));
  ns["_tick_future_q_dispatcher"] =
      method(nb::cpp_function(future_dispatcher, nb::arg("self"), nb::name("_tick_future_q_dispatcher")));
  ns["_bar_q_dispatcher"] = method(nb::cpp_function(bar_dispatcher, nb::arg("self"), nb::name("_bar_q_dispatcher")));
  ns["_signal_dispatcher"] =
      method(nb::cpp_function(signal_dispatcher, nb::arg("self"), nb::name("_signal_dispatcher")));
}

}  // namespace velkor::quote
