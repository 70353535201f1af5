// Identity of the local machine that the gateway expects in every session's
// headers: host name, its IPv4 address and a hardware address.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velkor::terminal {

// The resolver refused a name; code is the getaddrinfo error code.
class ResolveError : public std::runtime_error {
 public:
  ResolveError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

std::string host_name();
// IPv4 address that the resolver gives for host_name(), looked up anew each call.
std::string local_ipv4();
// 48-bit hardware address, the same number for the life of the process.
uint64_t hardware_address();
// "00:1a:2b:3c:4d:5e": twelve lower-case hex digits in six pairs.
std::string format_mac(uint64_t address);
std::string mac_text();
// "PC;IIP=127.0.0.1;IPORT=NA;LIP=<ip>;MAC=<mac>;HD=;PCN=;CPU=;PI=;VOL="
std::string terminal_info(const std::string& ip, const std::string& mac);

}  // namespace velkor::terminal
