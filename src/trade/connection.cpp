// The gateway WebSocket of the session.
#include "common/py/pyclass.hpp"
#include "common/py/pyerrors.hpp"
#include "trade/trade_module.hpp"

namespace velkor::trade {

void add_connection(nb::dict ns) {
  (void)ns;  // filled in with the WebSocket client
}

}  // namespace velkor::trade
