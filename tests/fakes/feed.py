"""A market-data generator for the fake gateway: pushes each connection one
MarketData frame per stock snapshot topic it subscribed, at a steady rate.
The subscriptions themselves are answered by market.MarketFeed, which
canned.install_gateway installs."""

from __future__ import annotations

import datetime as _dt
import hashlib
import json
import threading

from .market import stock_frame
from .server import FakeService

PREFIX, SUFFIX = "snapshot:", ":protobuf3"


def _topics(text: str) -> list[str]:
    try:
        message = json.loads(text)
        topic = message["body"]["topic"]
    except (ValueError, KeyError, TypeError):
        return []
    return [topic] if isinstance(topic, str) and topic.startswith(PREFIX) and topic.endswith(SUFFIX) else []


class SnapshotFeed:
    """Pushes a random walk of stock snapshots, every `interval` seconds, to
    every open connection for each code it subscribed with
    "snapshot:<code>:protobuf3". Deterministic per code."""

    def __init__(self, service: FakeService, interval: float = 0.5):
        self.service = service
        self.interval = interval
        self.sent = 0
        self._prices: dict[str, int] = {}
        self._volumes: dict[str, int] = {}
        self._steps: dict[str, int] = {}
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def start(self) -> "SnapshotFeed":
        self._thread = threading.Thread(target=self._run, name="fake-snapshot-feed", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5)

    def snapshot(self, code: str) -> bytes:
        """The next MarketData frame of one code: prices move by at most 0.3% a step."""
        seed = int.from_bytes(hashlib.sha256(code.encode()).digest()[:4], "big")
        if code not in self._prices:  # where market.stock_snapshot starts
            self._prices[code], self._volumes[code], self._steps[code] = 50_000 + seed % 2_000_000, seed % 10_000_000, 0
        pre_close = 50_000 + seed % 2_000_000 - 1000
        step = self._steps[code] = self._steps[code] + 1
        move = ((seed >> (step % 24)) + step * 7919) % 7 - 3  # -3 .. +3 tenths of a percent
        price = self._prices[code] = max(100, (self._prices[code] * (1000 + move) // 1000 + 50) // 100 * 100)
        self._volumes[code] += 100 * (1 + (seed + step) % 50)
        now = _dt.datetime.now()
        tick = 100  # 0.01 yuan
        return stock_frame(
            code, nActionDay=int(now.strftime("%Y%m%d")), nTradingDay=int(now.strftime("%Y%m%d")),
            nTime=int(now.strftime("%H%M%S")) * 1000 + now.microsecond // 1000,
            nPreClose=pre_close, nOpen=pre_close, nMatch=price, nHigh=max(pre_close, price), nLow=min(pre_close, price),
            nAskPrice=[price + tick * i for i in range(1, 6)], nBidPrice=[price - tick * i for i in range(5)],
            iVolume=self._volumes[code], iTurnover=self._volumes[code] * price // 10000)

    def push_once(self) -> int:
        """One round: a frame per subscribed code to each open connection."""
        pushed = 0
        for conn in self.service.ws.open_connections:
            codes = dict.fromkeys(t[len(PREFIX):-len(SUFFIX)] for text in conn.texts() for t in _topics(text))
            for code in codes:
                try:
                    conn.send_binary(self.snapshot(code))
                    pushed += 1
                except (ConnectionError, RuntimeError):
                    break  # the connection went away
        self.sent += pushed
        return pushed

    def _run(self) -> None:
        while not self._stop.wait(self.interval):
            try:
                self.push_once()
            except Exception:  # noqa: BLE001 - the feed outlives a failed round
                pass
