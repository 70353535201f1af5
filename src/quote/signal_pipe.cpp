#include "quote/signal_pipe.hpp"

#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>

namespace velkor::quote {

namespace {

// How often a sender waiting for room looks again whether it should.
constexpr long kRoomCheckMs = 50;
// What starting a context takes: the reaper's and the I/O thread's mailbox
// and poller, and the first socket's mailbox.
constexpr int kContextDescriptors = 5;

[[noreturn]] void fail(int code) { throw PipeError(code, zmq_strerror(code)); }
[[noreturn]] void fail() { fail(zmq_errno()); }

}  // namespace

SignalPipe::SignalPipe() : context_(zmq_ctx_new()) {
  if (!context_) fail();
}

SignalPipe::~SignalPipe() {
  if (!used_.load()) zmq_ctx_term(context_);
}

void* SignalPipe::socket(int type) {
  // The first socket starts the context's threads, whose poller ZeroMQ
  // aborts the process for when it cannot get a descriptor: fail the call
  // instead while there are not enough to start them.
  if (!used_.load()) {
    int spare[kContextDescriptors];
    int made = 0;
    while (made < kContextDescriptors && (spare[made] = eventfd(0, EFD_CLOEXEC)) >= 0) ++made;
    int code = errno;
    for (int i = 0; i < made; ++i) close(spare[i]);
    if (made < kContextDescriptors) fail(code);
  }
  used_.store(true);
  void* s = zmq_socket(context_, type);
  if (!s) fail();
  return s;
}

SignalPipe::Receiver SignalPipe::begin_receiver() {
  std::lock_guard<std::mutex> lock(receivers_);
  std::uint64_t live = live_.load();
  if (live) return {live, false};
  live_.store(++started_, std::memory_order_release);
  return {started_, true};
}

void SignalPipe::end_receiver(std::uint64_t number) {
  std::lock_guard<std::mutex> lock(receivers_);
  if (number && live_.load() == number) live_.store(0, std::memory_order_release);
}

void* SignalPipe::bind_receiver() {
  void* s = socket(ZMQ_PULL);
  if (zmq_bind(s, kSignalEndpoint) != 0) {
    int code = zmq_errno();
    zmq_close(s);
    fail(code);
  }
  return s;
}

void SignalPipe::close_receiver(void* socket) {
  // Unbinding an in-process endpoint takes effect at once; closing alone
  // leaves it to ZeroMQ's reaper, and a new bind could still find it taken.
  zmq_unbind(socket, kSignalEndpoint);
  zmq_close(socket);
}

std::string SignalPipe::receive(void* socket) {
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  while (zmq_msg_recv(&msg, socket, 0) < 0) {
    if (zmq_errno() != EINTR) {
      zmq_msg_close(&msg);
      fail();
    }
  }
  std::string text(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
  zmq_msg_close(&msg);
  return text;
}

std::shared_ptr<SignalSender> SignalPipe::connect_sender() {
  void* s = socket(ZMQ_PUSH);
  if (zmq_connect(s, kSignalEndpoint) != 0) {
    int code = zmq_errno();
    zmq_close(s);
    fail(code);
  }
  return std::make_shared<SignalSender>(shared_from_this(), s, live_receiver());
}

SignalSender::SignalSender(std::shared_ptr<SignalPipe> pipe, void* socket, std::uint64_t receiver)
    : pipe_(std::move(pipe)), socket_(socket), receiver_(receiver) {}

SignalSender::~SignalSender() { zmq_close(socket_); }

SignalSender::Outcome SignalSender::send(std::string_view message, const std::function<bool()>& stop) {
  std::lock_guard<std::mutex> lock(use_);
  for (;;) {
    if (!receiver_ || pipe_->live_receiver() != receiver_) return Outcome::no_receiver;
    if (zmq_send(socket_, message.data(), message.size(), ZMQ_DONTWAIT) >= 0) return Outcome::sent;
    int code = zmq_errno();
    if (code == EINTR) continue;
    if (code != EAGAIN) fail(code);
    if (stop && stop()) return Outcome::stopped;
    zmq_pollitem_t room{socket_, 0, ZMQ_POLLOUT, 0};
    if (zmq_poll(&room, 1, kRoomCheckMs) < 0 && zmq_errno() != EINTR) fail();
  }
}

}  // namespace velkor::quote
