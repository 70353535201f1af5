// The in-process signal pipe: a ZeroMQ context of one client, a PULL end
// bound by the signal dispatcher on "inproc://signal_dispatcher", and a PUSH
// end per gateway connection. No Python objects.
//
// While a signal dispatcher lives, a full pipe blocks the sender: nothing is
// dropped. Once it has ended (its bind failed, or its thread ended with an
// error) nobody would ever read the pipe, so the senders made for it drop
// their signals instead of blocking the connection's thread for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class SignalSender;

class SignalPipe : public std::enable_shared_from_this<SignalPipe> {
 public:
  SignalPipe();
  // The context is terminated only when no socket was ever made: a receive
  // blocks until the process ends, and termination would wait for it.
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // The signal dispatcher whose pipe the senders fill: each one started gets
  // a number of its own; 0 is none.
  struct Receiver {
    std::uint64_t number;
    bool started;  // none lived: the caller starts it, or gives it up with end_receiver()
  };
  Receiver begin_receiver();
  // Its thread has ended, its socket gone (or it never began).
  void end_receiver(std::uint64_t number);
  std::uint64_t live_receiver() const { return live_.load(std::memory_order_acquire); }

  // A PULL socket bound to the endpoint; fails while another is bound.
  void* bind_receiver();
  // Unbinds and closes it, so that a later dispatcher can bind.
  static void close_receiver(void* socket);
  // Blocking receive of one message; interrupted calls are resumed.
  static std::string receive(void* socket);

  // A PUSH socket connected to the endpoint, for the receiver live now; the
  // PULL end may bind later.
  std::shared_ptr<SignalSender> connect_sender();

 private:
  void* socket(int type);
  void* context_;
  std::atomic<bool> used_{false};
  std::mutex receivers_;
  std::uint64_t started_ = 0;
  std::atomic<std::uint64_t> live_{0};
};

// One connection's sending end. Sends are serialised, so that no two threads
// ever use the socket at once; the last owner closes it.
class SignalSender {
 public:
  SignalSender(std::shared_ptr<SignalPipe> pipe, void* socket, std::uint64_t receiver);
  ~SignalSender();
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;

  enum class Outcome { sent, no_receiver, stopped };
  // Sends one message. While the pipe is full it waits for room, as long as
  // its receiver lives and stop() (asked every 50 ms) says to go on.
  Outcome send(std::string_view message, const std::function<bool()>& stop);
  // True the first time only: whoever drops a signal says so once.
  bool first_drop() { return !dropped_.exchange(true); }

 private:
  std::shared_ptr<SignalPipe> pipe_;
  void* socket_;
  std::uint64_t receiver_;
  std::mutex use_;
  std::atomic<bool> dropped_{false};
};

}  // namespace velkor::quote
