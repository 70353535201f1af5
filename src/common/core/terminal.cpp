/*
 * Gathers the local machine's identity for session headers: the host name from gethostname, the
 * first IPv4 address the resolver gives for it, and a 48-bit hardware address chosen once per
 * process from the network interfaces and then cached. format_mac and terminal_info turn these
 * into the text the gateway expects.
 */
#include "common/core/terminal.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <random>

namespace velkor::terminal {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {0};
  // The buffer is zero-filled and one byte is held back, so the name stays NUL-terminated even
  // when gethostname truncates it without a terminator.
  if (gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("cannot read the host name");
  return name;
}

std::string local_ipv4() {
  std::string host = host_name();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, not in gai_strerror's text, so only "system error" is
    // reported.
    std::string message = rc == EAI_SYSTEM ? "system error" : gai_strerror(rc);
    throw ResolveError(rc, message);
  }
  char text[INET_ADDRSTRLEN] = {0};
  // Only the first result is read; with AF_INET hints its ai_addr is a sockaddr_in.
  auto* address = reinterpret_cast<sockaddr_in*>(found->ai_addr);
  inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  // Freed only after inet_ntop has copied the text, because address points into the list.
  freeaddrinfo(found);
  return text;
}

namespace {

// First universally administered address of an interface, else the first
// locally administered one, else a random number with the multicast bit set
// (the convention for a node id that is not a real interface address).
uint64_t find_hardware_address() {
  uint64_t local = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
      if (it->ifa_flags & IFF_LOOPBACK) continue;
      auto* link = reinterpret_cast<sockaddr_ll*>(it->ifa_addr);
      if (link->sll_halen != 6) continue;
      uint64_t value = 0;
      // The six bytes are packed first byte highest, e.g. 00:1a:2b:3c:4d:5e becomes
      // 0x001a2b3c4d5e.
      for (int i = 0; i < 6; ++i) value = (value << 8) | link->sll_addr[i];
      // Bit 0x01 of the first byte marks a multicast address; such addresses and the all-zero one
      // are skipped.
      if (value == 0 || (link->sll_addr[0] & 0x01)) continue;
      // Bit 0x02 clear marks a universally administered address, returned at once; the list is
      // freed first.
      if (!(link->sll_addr[0] & 0x02)) {
        freeifaddrs(list);
        return value;
      }
      if (!local) local = value;
    }
    freeifaddrs(list);
  }
  if (local) return local;
  std::random_device device;
  uint64_t value = (static_cast<uint64_t>(device()) << 16) ^ device();
  // Masked to 48 bits, with 0x010000000000 setting bit 0x01 of the first byte, so the number
  // cannot equal an interface address accepted above.
  return (value & 0xffffffffffffULL) | 0x010000000000ULL;
}

}  // namespace

uint64_t hardware_address() {
  static std::once_flag once;
  static uint64_t address = 0;
  // call_once runs the search once even under concurrent first calls; every later call returns the
  // same number.
  std::call_once(once, [] { address = find_hardware_address(); });
  return address;
}

std::string format_mac(uint64_t address) {
  char hex[13];
  // Masked to 48 bits and zero-padded to twelve digits, e.g. 0x1a2b3c4d5e gives "001a2b3c4d5e" and
  // then "00:1a:2b:3c:4d:5e"; hex has room for the twelve digits and the NUL.
  std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(address & 0xffffffffffffULL));
  std::string text;
  for (int i = 0; i < 12; i += 2) {
    if (i) text += ':';
    text.append(hex + i, 2);
  }
  return text;
}

std::string mac_text() { return format_mac(hardware_address()); }

std::string terminal_info(const std::string& ip, const std::string& mac) {
  return "PC;IIP=127.0.0.1;IPORT=NA;LIP=" + ip + ";MAC=" + mac + ";HD=;PCN=;CPU=;PI=;VOL=";
}

}  // namespace velkor::terminal
