/*
 * Turns the terminal identity into Python strings and builds session headers by calling the
 * owner's _get_hard_disk methods. It also installs default versions of those methods, which call
 * local_ipv4 and mac_text. local_ipv4 resolves without the GIL and turns any C++ failure into
 * socket.gaierror once the GIL is back.
 */
#include "common/py/pyterminal.hpp"

#include <netdb.h>

#include "common/core/terminal.hpp"
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "common/py/pythread.hpp"

namespace velkor::py {

nb::str host_name() { return nb::str(terminal::host_name().c_str()); }

nb::str local_ipv4() {
  std::string ip;
  int code = 0;
  std::string failure;
  without_gil([&] {  // the resolver may wait on the network
    // A resolver error keeps its own code; any other exception is reported with EAI_FAIL.
    try {
      ip = terminal::local_ipv4();
    } catch (const terminal::ResolveError& e) {
      code = e.code;
      failure = e.what();
    } catch (const std::exception& e) {
      code = EAI_FAIL;
      failure = e.what();
    }
  });
  if (!failure.empty()) {
    // Raised as gaierror(code, message), the same argument shape the socket module uses for its
    // own resolver errors.
    nb::object gaierror = nb::module_::import_("socket").attr("gaierror");
    PyErr_SetObject(gaierror.ptr(), nb::make_tuple(code, nb::str(failure.c_str())).ptr());
    raise_current();
  }
  return nb::str(ip.c_str());
}

nb::str mac_text() { return nb::str(terminal::mac_text().c_str()); }

nb::str terminal_info(nb::handle ip, nb::handle mac) {
  return nb::str(terminal::terminal_info(nb::str(ip).c_str(), nb::str(mac).c_str()).c_str());
}

nb::dict terminal_headers(nb::handle owner) {
  // _get_hard_disk itself calls the ip and mac methods, so each is looked up twice when the
  // headers are built.
  nb::object hard_disk = owner.attr("_get_hard_disk")();
  nb::str host = host_name();
  nb::object ip = owner.attr("_get_hard_disk_local_ip")();
  nb::object mac = owner.attr("_get_hard_disk_mac")();
  nb::dict headers;
  headers["harddisk"] = hard_disk;
  headers["Host"] = host;
  headers["ip"] = ip;
  headers["mac"] = mac;
  return headers;
}

nb::object session_headers(nb::handle owner, nb::handle config) {
  nb::dict terminal = terminal_headers(owner);
  nb::object headers = config.attr("get")("headers", terminal);
  nb::setattr(owner, "_headers", headers);
  // Content-Type is written into whatever object config supplies, so a configured headers dict is
  // changed in place.
  headers["Content-Type"] = "application/json";
  return headers;
}

void add_terminal_methods(nb::dict ns) {
  ns["_get_hard_disk"] = method(nb::cpp_function(
      [](nb::handle self) {
        nb::object ip = self.attr("_get_hard_disk_local_ip")();
        nb::object mac = self.attr("_get_hard_disk_mac")();
        return terminal_info(ip, mac);
      },
      nb::arg("self"), nb::name("_get_hard_disk")));
  ns["_get_hard_disk_local_ip"] = method(
      nb::cpp_function([](nb::handle) { return local_ipv4(); }, nb::arg("self"), nb::name("_get_hard_disk_local_ip")));
  ns["_get_hard_disk_mac"] =
      method(nb::cpp_function([](nb::handle) { return mac_text(); }, nb::arg("self"), nb::name("_get_hard_disk_mac")));
}

}  // namespace velkor::py
