// Load generator and reference receiver for bench_quote.py (Boost.Beast,
// plain WebSocket on loopback, no Python).
//
//   quote_tools push FRAME_FILE STAMP_OFFSET COUNT RATE NODELAY
//     Serves one connection on 127.0.0.1 (its port is printed first, as
//     "port N"). After the client's first text message it writes COUNT binary
//     frames, one write per frame: as fast as it can when RATE is 0, else RATE
//     per second on a fixed schedule. NODELAY 1 sends each frame in its own TCP
//     segment; 0 lets the kernel coalesce writes. Each frame is FRAME_FILE's bytes with the
//     10-byte varint at STAMP_OFFSET replaced by minus the send time in
//     CLOCK_MONOTONIC nanoseconds. It then closes and waits for the client's
//     close reply, so the time it prints covers everything read by the client:
//     "sent N seconds S".
//   quote_tools receive PORT [STAMP_OFFSET]
//     Connects, sends one text message, counts binary frames until the server
//     closes: "received N seconds S" (first frame to close). With
//     STAMP_OFFSET it also reads each frame's send time and prints the
//     latencies from send to receipt: "latency p50 X p99 Y max Z" (ms).
#include <time.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Ten bytes, whatever the value: what a negative int64 takes as a varint.
void put_varint10(unsigned char* out, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 9; ++i) {
    out[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out[9] = static_cast<unsigned char>(v & 0x01);
}

void sleep_until_ns(std::int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

int push(const char* frame_file, std::size_t offset, long count, double rate, bool nodelay) {
  std::ifstream in(frame_file, std::ios::binary);
  std::vector<unsigned char> frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (frame.size() < offset + 10) {
    std::cerr << "frame too short for the stamp\n";
    return 2;
  }
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  tcp::socket socket(ioc);
  acceptor.accept(socket);
  socket.set_option(tcp::no_delay(nodelay));
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.auto_fragment(false);
  ws.accept();
  beast::flat_buffer buffer;
  ws.read(buffer);  // the subscription: the client is ready
  ws.binary(true);

  std::int64_t start = now_ns();
  for (long i = 0; i < count; ++i) {
    if (rate > 0) sleep_until_ns(start + static_cast<std::int64_t>(i * 1e9 / rate));
    put_varint10(frame.data() + offset, -now_ns());
    ws.write(net::buffer(frame));
  }
  // The closing handshake by hand, on the TCP socket: the client's close
  // reply follows everything it read. (The library's close() also waits for
  // the client to drop the connection, which not every client does.)
  const unsigned char close_frame[] = {0x88, 0x02, 0x03, 0xe8};  // code 1000
  net::write(ws.next_layer(), net::buffer(close_frame));
  unsigned char reply[256];
  beast::error_code ec;
  while (!ec) {
    std::size_t n = ws.next_layer().read_some(net::buffer(reply), ec);
    if (n > 0 && reply[0] == 0x88) break;
  }
  double seconds = (now_ns() - start) / 1e9;
  ws.next_layer().close(ec);
  std::cout << "sent " << count << " seconds " << seconds << std::endl;
  return 0;
}

std::int64_t get_varint10(const unsigned char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) v |= static_cast<std::uint64_t>(in[i] & 0x7f) << (7 * i);
  return static_cast<std::int64_t>(v);
}

int receive(const char* port, long offset) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::stream<tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  ws.handshake("127.0.0.1:" + std::string(port), "/ws?channel=sdk&token=t");
  ws.write(net::buffer(std::string(R"({"type": "SUB", "body": {"topic": "snapshot:600000:protobuf3"}})")));
  beast::flat_buffer buffer;
  long frames = 0;
  std::int64_t first = 0;
  std::vector<std::int64_t> latencies;
  beast::error_code ec;
  for (;;) {
    ws.read(buffer, ec);
    if (ec) break;
    if (frames++ == 0) first = now_ns();
    if (offset >= 0 && buffer.size() >= static_cast<std::size_t>(offset) + 10) {
      auto* data = static_cast<const unsigned char*>(buffer.data().data());
      latencies.push_back(now_ns() + get_varint10(data + offset));
    }
    buffer.clear();
  }
  std::cout << "received " << frames << " seconds " << (now_ns() - first) / 1e9 << std::endl;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
      return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))] / 1e6;
    };
    std::cout << "latency p50 " << at(0.5) << " p99 " << at(0.99) << " max " << latencies.back() / 1e6 << std::endl;
  }
  return ec == websocket::error::closed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "push" && argc == 7)
    return push(argv[2], std::strtoul(argv[3], nullptr, 10), std::atol(argv[4]), std::atof(argv[5]),
                std::atoi(argv[6]) != 0);
  if (mode == "receive" && (argc == 3 || argc == 4)) return receive(argv[2], argc == 4 ? std::atol(argv[3]) : -1);
  std::cerr << "usage: quote_tools push FRAME_FILE STAMP_OFFSET COUNT RATE NODELAY | receive PORT [STAMP_OFFSET]\n";
  return 2;
}
