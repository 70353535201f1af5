// The terminal identity as Python values; shared by the data and trade clients.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::py {

namespace nb = nanobind;

nb::str host_name();
// Raises socket.gaierror when the host name does not resolve to IPv4.
nb::str local_ipv4();
nb::str mac_text();
nb::str terminal_info(nb::handle ip, nb::handle mac);

// The default session headers in their order: "harddisk", "Host", "ip",
// "mac", obtained through the owner's _get_hard_disk, _get_hard_disk_local_ip
// and _get_hard_disk_mac so that subclasses see the same calls.
nb::dict terminal_headers(nb::handle owner);

// The session headers from a configuration: config["headers"], else the
// terminal headers, which are built either way (their look-ups can fail).
// Set as owner._headers, with "Content-Type: application/json" added.
nb::object session_headers(nb::handle owner, nb::handle config);

// Adds _get_hard_disk, _get_hard_disk_local_ip and _get_hard_disk_mac to a
// class namespace.
void add_terminal_methods(nb::dict ns);

}  // namespace velkor::py
