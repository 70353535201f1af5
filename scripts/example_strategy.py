"""Example strategy program: a short moving-average rule on live stock snapshots.

The strategy runner (velkor.strategy) runs this file's top level once at
start-up, then calls on_tick_stock and on_tick for every snapshot, on the
market-data client's dispatcher threads. buy and sell come from velkor.api,
where the runner publishes the trading client's operations.
"""

import threading
import time

from velkor.api import *  # noqa: F401,F403 - buy, sell
from velkor.quote import quote_api

CODES = ["600000", "000001", "600519"]
WINDOW = 4  # snapshots in the moving average
BAND = 0.001  # how far the price must leave the average to trade
LOT = 100

prices = {code: [] for code in CODES}
held = {code: 0 for code in CODES}
ticks = 0
lock = threading.Lock()  # listeners may run on more than one dispatcher thread


def _subscribe():
    # The top level runs before the market-data connection opens, and a
    # subscription made then is refused: wait until the connection is up.
    while not quote_api._ready:
        time.sleep(0.05)
    for code in CODES:
        quote_api.subscribe_stock(code)


threading.Thread(target=_subscribe, name="subscribe", daemon=True).start()


def on_tick_stock(ctx, stock):
    code, price = stock.szCode, stock.nMatch / 10000
    with lock:
        history = prices.setdefault(code, [])
        history.append(price)
        average = sum(history[-WINDOW:]) / len(history[-WINDOW:])
        print(f"  tick  {code} {stock.nTime // 1000:06d} last {price:8.2f}  avg {average:8.2f}  "
              f"bid {stock.nBidPrice[0] / 10000:8.2f}  ask {stock.nAskPrice[0] / 10000:8.2f}  vol {stock.iVolume}")
        if len(history) < WINDOW:
            return
        if price > average * (1 + BAND) and held.get(code, 0) == 0:
            side, volume = "buy", LOT
            held[code] = LOT
        elif price < average * (1 - BAND) and held.get(code, 0) > 0:
            side, volume = "sell", held[code]
            held[code] = 0
        else:
            return
    # Outside the lock: the order goes to the gateway over the network.
    order = (buy if side == "buy" else sell)(code, volume, round(price, 2))  # noqa: F405
    print(f"  order {side:<4} {code} {volume} @ {price:.2f}: id {order.order_original_id}, status {order.status}")


def on_tick(ctx, tick):
    global ticks
    with lock:
        ticks += 1
