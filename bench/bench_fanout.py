"""Listener fan-out of a strategy run: one stock snapshot through on_tick_stock
and on_tick, each with two trivial listeners, as a stock dispatcher delivers
it; StrategyQuoteSpi against the same class written in plain Python, in one
run."""

import logging

from common import best_of, report

import velkor.strategy as vs
from velkor.quote import QuoteSpi

N = 100_000


class PlainStrategyQuoteSpi(QuoteSpi):
    def __init__(self, log):
        self._log = log
        self._listener = {}
        self.listener_keys = ["on_tick", "on_tick_stock", "on_tick_future", "on_minute_bar"]

    def on_tick(self, ctx, tick):
        self._get_listener_and_trigger("on_tick", [ctx, tick])

    def on_tick_stock(self, ctx, stock):
        self._get_listener_and_trigger("on_tick_stock", [ctx, stock])

    def _get_listener_and_trigger(self, name, args):
        listeners = self._listener.get(name)
        if listeners is None:
            return
        for listener in listeners:
            listener(*args)

    def register_listener(self, name, listener):
        self._listener.setdefault(name, []).append(listener)


def main():
    log = logging.getLogger("strategy")
    seen = [0]

    def listener(ctx, data):
        seen[0] += 1

    def drive(spi):
        for name in ("on_tick_stock", "on_tick"):
            spi.register_listener(name, listener)
            spi.register_listener(name, listener)
        stock_cb, tick_cb = spi.on_tick_stock, spi.on_tick  # the dispatcher's callback slots
        ctx, snapshot = object(), object()

        def run():
            for _ in range(N):
                stock_cb(ctx, snapshot)
                tick_cb(ctx, snapshot)
        return run

    ours = best_of(drive(vs.StrategyQuoteSpi(log)))
    theirs = best_of(drive(PlainStrategyQuoteSpi(log)))
    assert seen[0] == 2 * 5 * N * 4
    report(f"fan-out of {N} snapshots (on_tick_stock + on_tick, two listeners each)", ours, theirs,
           label_theirs="plain Python class")


if __name__ == "__main__":
    main()
