// Python side of the WebSocket client: Python handlers called like
// websocket-client's, the GIL released for all network I/O and taken only to
// call a handler (through with_gil).
//
// Handlers, any of them None:
//   on_open(ws)
//   on_error(ws, error)   error: an exception instance whose str() is the message:
//       ConnectionRefusedError (refused), ConnectionResetError (dropped without
//       a close frame), ssl.SSLCertVerificationError (certificate or host name;
//       .verify_code), ssl.SSLError (other TLS failures), ConnectionError
//       (resolve, connect, handshake with .status_code, protocol, other I/O)
//   on_close(ws, status_code, msg)   (None, None) when there was no status
//   on_data(ws, data, data_type, flag)   str for text (1), bytes for binary (2);
//       flag is True: messages arrive whole
// The order of calls is the core client's (ws_client.hpp): on_close is last,
// once per run, also after a failed connect.
//
// An Exception raised by a handler is printed to sys.stderr with its
// traceback and the loop goes on. Any other BaseException (KeyboardInterrupt,
// SystemExit) drops the connection, no further handler is called, and
// run_forever() raises it again (run() prints it, SystemExit excepted).
// run_forever on the main thread checks for signals every 50 ms
// (pyinterrupt.hpp): Ctrl-C drops the connection, no further handler is
// called, and the KeyboardInterrupt is raised.
//
// At interpreter exit a loop on a daemon thread stays in C++ until the process
// ends. Bound with nb::class_, the instance it holds is still alive then, and
// nanobind reports it as leaked; a deliverable that minds keeps this object
// in a capsule or disables nanobind's leak warnings.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/ws_client.hpp"

namespace velkor::py {

namespace nb = nanobind;

class WebSocket {
 public:
  // Raises ValueError for a malformed URL (see ws::Client).
  WebSocket(const std::string& url, nb::object on_open, nb::object on_error, nb::object on_close, nb::object on_data);

  // One connection, start to end; `ws` is passed to the handlers as their
  // first argument and must outlive the call.
  // run_forever: call with the GIL held (a bound method); it is released.
  void run_forever(nb::handle ws);
  // run: call without the GIL, e.g. from a pythread::start_thread body; the
  // safe choice for a thread that may still run at interpreter exit.
  void run(nb::handle ws);

  // Sends one text message with the GIL released; raises the on_error kind of
  // exception (ConnectionError when not open) on failure. Callable from any
  // thread, handlers included.
  void send(const nb::str& text);
  // A C++ handler that sees each message first, on the loop's thread and
  // without the GIL, as ws::Handlers::native (payload valid during the call
  // only); when it returns true the message is taken and on_data is not
  // called. Set it before the loop starts. It must not throw.
  using NativeData = std::function<bool(std::string_view payload, int opcode)>;
  void set_native_data(NativeData handler) { native_data_ = std::move(handler); }

  // Closing handshake (code 1000) / immediate drop; never block.
  void close() { client_.close(); }
  void abort() { client_.abort(); }

  // The thread that runs this connection.
  void set_thread(nb::object thread) { thread_ = std::move(thread); }
  nb::handle thread() const { return thread_; }
  // Ends this connection for good: no handler is called any more and no
  // message taken, and the connection is closed, with the closing handshake
  // or (drop) at once; a run that has not begun does not begin. Call with the
  // GIL held.
  void retire(bool drop);
  bool retired() const { return retired_.load(std::memory_order_relaxed); }

  // Handlers often refer back to the object that owns the client (bound
  // methods, module globals): pass type_slots() to nb::class_ through
  // nb::type_slots so the garbage collector sees and breaks such cycles.
  static const PyType_Slot* type_slots();
  int visit_handlers(visitproc visit, void* arg);
  void clear_handlers();

 private:
  template <class F>
  void deliver(const nb::object& handler, F&& call);
  void stop_pending_report();

  nb::object on_open_, on_error_, on_close_, on_data_;
  NativeData native_data_;
  nb::handle ws_;
  // A BaseException that ended the loop and the handler that raised it;
  // touched with the GIL held.
  std::unique_ptr<nb::python_error> stop_;
  nb::object stop_handler_;
  bool interrupted_ = false;  // Ctrl-C ended run_forever's loop
  // Set with the GIL held, which deliver() holds when it reads it; the native
  // handler reads it without.
  std::atomic<bool> retired_{false};
  nb::object thread_;
  ws::Client client_;
};

// The Python exception instance for a core error (GIL held).
nb::object ws_error(const ws::ErrorInfo& info);

// Binds WebSocket as the private class `name` of a service module:
// (url, on_open, on_error, on_close, on_data), run_forever, send, close.
nb::handle bind_websocket(nb::module_& m, const char* name);

}  // namespace velkor::py
