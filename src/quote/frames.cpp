// The data handler: text frames (subscription answers, minute bars, signals)
// with the GIL, binary snapshot frames without it.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pyfailure.hpp"
#include "common/py/pyjson.hpp"
#include "common/py/pylog.hpp"
#include "common/py/pyobject.hpp"
#include "common/py/pythread.hpp"
#include "common/py/pyws.hpp"
#include "quote/quote_module.hpp"

namespace velkor::quote {

namespace {

using namespace velkor::py;

// message["type"] == text, reading the key each time it is compared.
bool type_is(nb::handle message, const char* text) { return equals(message["type"], nb::str(text)); }

[[noreturn]] void raise_decode_error() {
  std::string text = "Error parsing message with type '" + market_data_name() + "'";
  PyErr_SetString(imports().decode_error.ptr(), text.c_str());
  raise_current();
}

// A full pipe blocks this thread until the signal dispatcher catches up (it
// needs the GIL to do so), but only while a dispatcher lives to read it, and
// only until the client retires this connection.
void send_signal(nb::handle self, nb::handle ws, nb::handle sender, const std::string& text) {
  SignalSender& out = *nb::cast<SenderObject&>(sender).sender;
  const WebSocket* connection = nb::isinstance<WebSocket>(ws) ? &nb::cast<WebSocket&>(ws) : nullptr;
  SignalSender::Outcome outcome = SignalSender::Outcome::sent;
  std::optional<PipeError> failure;
  without_gil([&] {
    try {
      outcome = out.send(text, [connection] { return connection && connection->retired(); });
    } catch (const PipeError& e) {
      failure = e;
    }
  });
  if (failure) raise_pipe_error(*failure);
  if (outcome == SignalSender::Outcome::no_receiver && out.first_drop())
    log(self.attr("_log"), ERROR, "signal_dispatcher已停止，此后的信号将被丢弃");
}

void text_frame(nb::handle self, nb::handle ws, nb::handle data) {
  nb::object message = json_loads_value(data);
  if (type_is(message, "SUB_RESPONSE")) {
    nb::object text =
        checked(PyUnicode_FromFormat("%S %S", nb::str(message["topic"]).ptr(), nb::str(message["message"]).ptr()));
    log_object(self.attr("_log"), INFO, text);
  } else if (type_is(message, "HEARTBEAT")) {
  } else if (type_is(message, "SUB_MESSAGE_KLINE")) {
    nb::object kline = json_loads_value(message["body"]["body"]);
    nb::object key = checked(PyUnicode_FromFormat("kline(%S)", nb::str(kline["code"]).ptr()));
    nb::list entry;
    entry.append(key);
    entry.append(kline);
    // A pushed-out entry is released here, with the GIL.
    std::optional<nb::object> dropped = bar_queue(self.attr("_bar_q"))->append(std::move(entry));
  } else if (type_is(message, "SIGNAL")) {
    if (self.attr("_on_signal").is_none()) return;
    imports().print(message);
    nb::object sender = self.attr("_zmq_sender");
    if (!sender.is_none()) send_signal(self, ws, sender, json_dumps(message["body"]));
  }
}

void binary_frame(nb::handle self, nb::handle data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) raise_current();
  Snapshot entry;
  FrameKind kind = decode_market_data(std::string_view(static_cast<const char*>(view.buf), view.len), entry);
  PyBuffer_Release(&view);
  switch (kind) {
    case FrameKind::invalid:
      raise_decode_error();
    case FrameKind::stock:
      snapshot_queue(self.attr("_tick_stock_q"))->append(std::move(entry));
      break;
    case FrameKind::future:
      snapshot_queue(self.attr("_tick_future_q"))->append(std::move(entry));
      break;
    case FrameKind::other:
      break;
  }
}

void on_data(nb::handle self, nb::handle ws, nb::handle data, nb::handle data_type, nb::handle) {
  // A C++ failure (a field of the wrong kind) is reported like the others,
  // as a RuntimeError.
  auto print_cpp = [](const std::exception& e) {
    guarded(print_traceback, [&] { raise(PyExc_RuntimeError, e.what()); });
  };
  guarded<std::exception>(print_traceback, print_cpp, [&] {
    if (equals(data_type, nb::int_(1)))
      text_frame(self, ws, data);
    else if (equals(data_type, nb::int_(2)))
      binary_frame(self, data);
  });
}

}  // namespace

bool BinaryFrames::take(std::string_view payload) {
  // The entry is filled in place and swapped into the queue, which hands back
  // buffers to fill next time: a steady flow allocates nothing.
  auto queue = [this](SnapshotQueue& queue) {
    queue.exchange_append(entry);
    if (entry.message.capacity() > kKeptSnapshot) std::string().swap(entry.message);
  };
  switch (decoder.decode(payload, entry)) {
    case FrameKind::stock:
      queue(*stocks);
      break;
    case FrameKind::future:
      queue(*futures);
      break;
    case FrameKind::other:
      break;
    case FrameKind::invalid:
      with_gil([] { guarded(print_traceback, raise_decode_error); });
      break;
  }
  return true;
}

void add_frames(nb::dict ns) {
  ns["_on_ws_data"] =
      method(nb::cpp_function(on_data, nb::arg("self"), nb::arg("ws").none(), nb::arg("data").none(),
                              nb::arg("data_type").none(), nb::arg("flag").none(), nb::name("_on_ws_data")));
}

}  // namespace velkor::quote
