"""The main job against the bundled local services: a data-client session
with reference data, prices, accounts, the trade calendar and a financial
factor; then a trading session that places, fills and cancels orders; then
live market-data snapshots."""

import json
import sys
import threading

from velkor.data import data_api
from velkor.quote import QuoteApi
from velkor.trade import TradeSpi, trade_api

ACCOUNT = "1002"

SECRETS = ("token",)


def masked(headers):
    return {k: (v[:4] + "…" if k in SECRETS and isinstance(v, str) else v) for k, v in headers.items()}


def main(services_file):
    services = json.load(open(services_file))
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
    account = data_api.get_accounts(ACCOUNT)[0]
    print(f"account {account['cashAccountNo']} ({account['name']}), capital:", data_api.get_capital(ACCOUNT))
    for code, position in data_api.get_positions(ACCOUNT).items():
        print(f"  holds {code}: {position['balance']} shares, {position['availableQuantity']} sellable")

    plan(ACCOUNT)
    trade(services)
    market_data(services)


def plan(account):
    """An order plan towards a sample target: the plan itself goes to the log."""
    target = {"600000": 0.2, "600519": 0.3, "300750": 0.1}
    print(f"order plan towards {target} of half the total assets (plan rows in the log):")
    table = data_api.calculate_order_plan(target, account, total_percent=0.5)
    print("file-order table:")
    print(table.to_string())


class Events(TradeSpi):
    """Prints every order event with the book's status of its order."""

    def __init__(self):
        self.seen = threading.Condition()
        self.count = 0

    def _show(self, kind, record):
        order = trade_api.get_orders().get(record.order_id)
        print(f"  {kind:<9} {record!r:<26} book status: {order.status if order else '-'}")
        with self.seen:
            self.count += 1
            self.seen.notify_all()

    def on_place(self, ctx, report):
        self._show("on_place", report)

    def on_fill(self, ctx, report):
        self._show("on_fill", report)

    def on_cancel(self, ctx, report):
        self._show("on_cancel", report)

    def on_fail(self, ctx, report):
        self._show("on_fail", report)

    def wait(self, count):
        with self.seen:
            self.seen.wait_for(lambda: self.count >= count, timeout=10)


def trade(services):
    events = Events()
    trade_api.register_spi(events)
    trade_api.init({"gateway_url": services["gateway"], "stock_account_no": ACCOUNT,
                    "username": "demo", "password": "demo-password"})
    print("trading session connected:", trade_api._ready)

    buy = trade_api.buy("600000", 200, 7.15)
    print(f"bought: order {buy.order_original_id}, status {buy.status}")
    events.wait(2)
    sell = trade_api.sell("000001", 500, 10.60)
    print(f"sold: order {sell.order_original_id}, status {sell.status}")
    events.wait(3)
    trade_api.cancel_order(sell.order_exchange_id)
    events.wait(4)
    print("order book:")
    for order_id, order in trade_api.get_orders().items():
        print(f"  {order_id} {order.code} side {order.order_side} qty {order.quantity} "
              f"filled {order.fill_quantity}: {order.status}")


def market_data(services):
    arrived = threading.Semaphore(0)

    def on_tick_stock(ctx, stock):
        print(f"  snapshot {stock.szCode} at {stock.nTime}: last {stock.nMatch / 10000:.2f}, "
              f"bid {stock.nBidPrice[0] / 10000:.2f} ask {stock.nAskPrice[0] / 10000:.2f}, volume {stock.iVolume}")
        arrived.release()

    quotes = QuoteApi(on_tick_stock=on_tick_stock)
    quotes.init({"gateway_url": services["gateway"], "username": "demo", "password": "demo-password"})
    print("market-data session connected; live snapshots (on stock_q_dispatcher):")
    for code in ("600000", "600519", "000001"):
        quotes.subscribe_stock(code)
    for _ in range(3):
        arrived.acquire(timeout=5)


if __name__ == "__main__":
    main(sys.argv[1])
