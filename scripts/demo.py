"""The main job against the bundled local services: a data-client session
with reference data, prices, daily bars, accounts, the trade calendar, a
financial factor and an order plan; then a strategy run: the strategy runner
starts the trading and market-data clients and runs a strategy program that
trades on the stock snapshots the gateway pushes, until the demo stops it
with Ctrl-C. Then the program gets no more snapshots, the orders still open
are cancelled, and the order book is shown once every order has had its
final report.

    python scripts/demo.py SERVICES_JSON [STRATEGY_FILE] [--seconds N]

A Ctrl-C during the strategy run ends the run as the demo's own stop does;
at any other step it ends the demo, without a traceback and with status 130.
"""

import signal

# Ctrl-C. The handler is installed first thing, not left to the interpreter:
# started with SIGINT ignored (a background job of a script) the demo would
# get none, and its own stop, a Ctrl-C, would never come. Until the demo's
# steps begin, a Ctrl-C is only noted; once they are over, it is ignored, as
# it could only break the exit. scripts/demo starts the demo with SIGINT
# blocked, so that one pressed while the interpreter starts waits for this.
interrupted = False  # a Ctrl-C came
armed = False  # the demo's steps are running: a Ctrl-C raises KeyboardInterrupt


def on_ctrl_c(signum, frame):
    global interrupted
    interrupted = True
    if armed:
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, on_ctrl_c)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

import argparse  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import urllib.request  # noqa: E402
from pathlib import Path  # noqa: E402

from velkor.data import data_api  # noqa: E402
from velkor.quote import QuoteSpi, quote_api  # noqa: E402
from velkor.strategy import strategy_api  # noqa: E402 - loads the market-data and trading clients
from velkor.trade import TradeSpi, trade_api  # noqa: E402

ACCOUNT = "1002"
EXAMPLE = Path(__file__).with_name("example_strategy.py")
RUN_SECONDS = 12
SETTLE_SECONDS = 10  # at most, for the book's last reports after the run
# Statuses no report changes any more.
FINAL = {"全部成交", "已撤", "部分成交其余已撤", "废单"}

SECRETS = ("token",)


def masked(headers):
    return {k: (v[:4] + "…" if k in SECRETS and isinstance(v, str) else v) for k, v in headers.items()}


def main(services_file, strategy_file=EXAMPLE, run_seconds=RUN_SECONDS):
    services = json.load(open(services_file))
    print(f"bundled services (pid {services['pid']}): gateway {services['gateway']}, "
          f"data service {services['data_service']}")
    data_api.init(
        {
            "gateway_url": services["gateway"],
            "data_url": services["data_service"],
            "strategy_url": services["strategy_service"],
            "username": "demo",
            "password": "demo-password",
        },
        log_level="INFO",
    )
    print("logged in to", services["gateway"], "as user", data_api.user_id)
    print("session headers:")
    for name, value in masked(data_api._headers).items():
        print(f"  {name}: {value}")

    days = data_api.get_trading_dates("2024-02-01", "2024-02-29")
    print(f"trading days of February 2024 ({len(days)}):")
    print("  " + " ".join(day.strftime("%d") for day in days))
    print("trading day before 2024-02-19:", data_api.get_prev_trade_date("2024-02-19"))

    eps = data_api.get_factor("600000,000001", "basic_eps", start_date="2023-01-01")
    print("basic_eps since 2023 (rows in the order the files arrived):")
    print(eps.to_string())

    print("security 600000:", data_api.instruments("600000"))
    print("live prices:", data_api.get_live_price_dict(["600000", "000001"]))
    bars = data_api.get_price("600000", start_date="2024-02-19", end_date="2024-02-23")
    print("daily bars of 600000, 2024-02-19 to 2024-02-23:")
    print(bars.to_string())
    account = data_api.get_accounts(ACCOUNT)[0]
    print(f"account {account['cashAccountNo']} ({account['name']}), capital:", data_api.get_capital(ACCOUNT))
    for code, position in data_api.get_positions(ACCOUNT).items():
        print(f"  holds {code}: {position['balance']} shares, {position['availableQuantity']} sellable")

    plan(ACCOUNT)
    run_strategy(services, strategy_file, run_seconds)


def plan(account):
    """An order plan towards a sample target: the plan itself goes to the log."""
    target = {"600000": 0.2, "600519": 0.3, "300750": 0.1}
    print(f"order plan towards {target} of half the total assets (plan rows in the log):")
    table = data_api.calculate_order_plan(target, account, total_percent=0.5)
    print("file-order table:")
    print(table.to_string())


class Events(TradeSpi):
    """Prints every order report with the book's status of its order."""

    def __init__(self):
        self.seen = threading.Condition()  # notified at each report

    def _show(self, kind, record):
        order = trade_api.get_orders().get(record.order_id)
        print(f"  report {kind:<9} {record!r:<26} book status: {order.status if order else '-'}")
        with self.seen:
            self.seen.notify_all()

    def on_place(self, ctx, report):
        self._show("on_place", report)

    def on_fill(self, ctx, report):
        self._show("on_fill", report)

    def on_cancel(self, ctx, report):
        self._show("on_cancel", report)

    def on_fail(self, ctx, report):
        self._show("on_fail", report)


class Stopped(QuoteSpi):
    """Takes the program's place on the market-data callbacks once the run is
    over, so that it places no more orders. `served` is set at the first
    stock snapshot it gets: a program listener that was running on that
    dispatcher then has returned, and its orders are in the book."""

    def __init__(self):
        self.served = threading.Event()

    def on_tick_stock(self, ctx, stock):
        self.served.set()


class ConsoleAddress(logging.Handler):
    """Catches the port of the strategy console from the runner's log line."""

    def __init__(self):
        super().__init__()
        self.port = None

    def emit(self, record):
        found = re.match(r"控制台启动： http://127\.0\.0\.1:(\d+)$", record.getMessage())
        if found:
            self.port = int(found.group(1))


def stop_later(console, seconds, ended):
    """After a while: show the strategy console's page, then press Ctrl-C,
    unless the run has ended (`ended` set) meanwhile."""

    def stop():
        if ended.wait(seconds):
            return
        if console.port:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{console.port}/", timeout=5) as page:
                    print(f"strategy console at port {console.port}:", page.read().decode("utf-8"))
            except OSError as error:  # the run ended meanwhile, and its console with it
                print(f"strategy console at port {console.port}: {error}")
        if ended.is_set():
            return
        print(f"stopping the run after {seconds:g} s (Ctrl-C)")
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=stop, name="demo-stop", daemon=True).start()


def show_book():
    print("order book:")
    for order_id, order in sorted(trade_api.get_orders().items()):
        print(f"  {order_id} {order.code} side {order.order_side} qty {order.quantity} @ {order.price} "
              f"filled {order.fill_quantity}: {order.status}")


def run_strategy(services, strategy_file, run_seconds):
    print(f"strategy run: {strategy_file}")
    # The runner registers no trading callbacks of its own; this one only prints.
    events = Events()
    trade_api.register_spi(events)
    console = ConsoleAddress()
    logging.getLogger("strategy").addHandler(console)
    strategy_api.init({"gateway_url": services["gateway"], "stock_account_no": ACCOUNT, "username": "demo",
                       "password": "demo-password", "client_id": "demo", "strategy_file": str(strategy_file)},
                      log_level=logging.INFO)
    ended = threading.Event()
    try:  # from here on, a Ctrl-C ends the run: the clean-up below follows
        print("strategy started; the program's listeners:",
              [name for name in ("on_tick", "on_tick_stock", "on_tick_future", "on_minute_bar")
               if strategy_api._strategy.get(name) is not None])
        stop_later(console, run_seconds, ended)
        strategy_api.run_forever()
    except KeyboardInterrupt:  # the demo's own stop, or the user's Ctrl-C
        pass
    finally:
        ended.set()
    stopped = Stopped()
    quote_api.register_spi(stopped)
    program = strategy_api._strategy
    print("ticks seen by the program:", program.get("ticks", "-"))
    # Without snapshots (nothing subscribed) there is no listener to wait for.
    stopped.served.wait(1)
    unsettled = settle(events, SETTLE_SECONDS)
    show_book()
    if unsettled:
        print(f"orders still open after {SETTLE_SECONDS} s:", " ".join(sorted(unsettled)))


def settle(events, timeout):
    """Cancels each open order of the book, once the gateway has placed it,
    and waits until every order has had its final report (filled, cancelled
    or failed), for timeout seconds at most. Returns the client ids of the
    orders still open."""
    deadline = time.monotonic() + timeout
    cancelled = set()
    while True:
        with events.seen:
            # A report changes the book before it reaches the callbacks, whose
            # notification ends the wait below: none goes unseen.
            pending = {order_id: order for order_id, order in list(trade_api.get_orders().items())
                       if order.status not in FINAL}
            to_cancel = {order_id: order for order_id, order in pending.items()
                         if order_id not in cancelled and order.order_exchange_id}
            left = deadline - time.monotonic()
            if not pending or left <= 0:
                return list(pending)
            if not to_cancel:
                events.seen.wait(left)
                continue
        for order_id, order in to_cancel.items():
            cancelled.add(order_id)
            try:
                trade_api.cancel_order(order.order_exchange_id)
            except OSError as error:  # the gateway is gone: the order stays open
                print(f"cancelling {order_id}: {error}")


def arguments(argv):
    parser = argparse.ArgumentParser(prog="demo.py", description="The demo's main job against the bundled services.")
    parser.add_argument("services_file", type=Path, help="the bundled services' port file")
    parser.add_argument("strategy_file", type=Path, nargs="?", default=EXAMPLE, help="the strategy program")
    parser.add_argument("--seconds", type=float, default=RUN_SECONDS, help="length of the strategy run")
    return parser.parse_args(argv)


if __name__ == "__main__":
    status = 0
    try:
        armed = True  # before any call: a call may run the handler
        if interrupted:
            raise KeyboardInterrupt
        args = arguments(sys.argv[1:])
        main(args.services_file, args.strategy_file, args.seconds)
    except KeyboardInterrupt:
        armed = False
        status = 130
    armed = False
    # Ignored, not just dropped: the interpreter's shutdown puts the default
    # action back where Python had a handler, and a Ctrl-C then would kill
    # the demo with its last lines still in the output buffer.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if status:
        print("demo interrupted (Ctrl-C)", file=sys.stderr)
    sys.exit(status)
