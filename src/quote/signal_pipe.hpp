// The in-process signal pipe: a ZeroMQ context of one client with a PUSH end
// (the WebSocket thread) and a PULL end (the signal dispatcher) on
// "inproc://signal_dispatcher". No Python objects.
//
// Sockets and the context are never closed once a socket exists: a
// dispatcher blocks in a receive until the process ends, and terminating the
// context would wait for it.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkor::quote {

inline constexpr const char* kSignalEndpoint = "inproc://signal_dispatcher";

// A failed ZeroMQ call: errno and ZeroMQ's message for it.
class PipeError : public std::runtime_error {
 public:
  PipeError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class SignalPipe {
 public:
  SignalPipe();
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // A PUSH socket connected to the endpoint; the PULL end may bind later.
  void* connect_sender();
  // A PULL socket bound to the endpoint; fails once it is bound in this context.
  void* bind_receiver();

  // Blocking send and receive of one message; interrupted calls are resumed.
  static void send(void* socket, std::string_view message);
  static std::string receive(void* socket);

 private:
  void* socket(int type);
  void* context_;
  std::atomic<bool> used_{false};
};

}  // namespace velkor::quote
