#include "quote/signal_pipe.hpp"

#include <zmq.h>

#include <cerrno>

namespace velkor::quote {

namespace {

[[noreturn]] void fail() {
  int code = zmq_errno();
  throw PipeError(code, zmq_strerror(code));
}

}  // namespace

SignalPipe::SignalPipe() : context_(zmq_ctx_new()) {
  if (!context_) fail();
}

SignalPipe::~SignalPipe() {
  // Without sockets nothing can block the termination.
  if (!used_.load()) zmq_ctx_term(context_);
}

void* SignalPipe::socket(int type) {
  used_.store(true);
  void* s = zmq_socket(context_, type);
  if (!s) fail();
  return s;
}

void* SignalPipe::connect_sender() {
  void* s = socket(ZMQ_PUSH);
  if (zmq_connect(s, kSignalEndpoint) != 0) {
    int code = zmq_errno();
    zmq_close(s);
    throw PipeError(code, zmq_strerror(code));
  }
  return s;
}

void* SignalPipe::bind_receiver() {
  void* s = socket(ZMQ_PULL);
  if (zmq_bind(s, kSignalEndpoint) != 0) {
    int code = zmq_errno();
    zmq_close(s);
    throw PipeError(code, zmq_strerror(code));
  }
  return s;
}

void SignalPipe::send(void* socket, std::string_view message) {
  while (zmq_send(socket, message.data(), message.size(), 0) < 0) {
    if (zmq_errno() != EINTR) fail();
  }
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

}  // namespace velkor::quote
