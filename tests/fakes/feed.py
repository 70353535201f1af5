"""A market-data generator for the fake gateway: answers stock snapshot
subscriptions on the WebSocket and pushes each subscribing connection one
MarketData frame per subscribed code at a steady rate."""

from __future__ import annotations

import datetime as _dt
import hashlib
import json
import threading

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
    "snapshot:<code>:protobuf3"; answers each such subscription with a
    SUB_RESPONSE frame. Deterministic per code."""

    def __init__(self, service: FakeService, interval: float = 0.5):
        self.service = service
        self.interval = interval
        self.sent = 0
        self._prices: dict[str, int] = {}
        self._volumes: dict[str, int] = {}
        self._steps: dict[str, int] = {}
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        service.ws.on_text(lambda text: bool(_topics(text)), self._answer)

    @staticmethod
    def _answer(text: str) -> dict:
        return {"type": "SUB_RESPONSE", "topic": _topics(text)[0], "message": "订阅成功"}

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
        from velkor.pb import Quotation_pb2 as Q

        seed = int.from_bytes(hashlib.sha256(code.encode()).digest()[:4], "big")
        if code not in self._prices:
            self._prices[code] = 50_000 + seed % 2_000_000
            self._volumes[code] = 0
            self._steps[code] = 0
        step = self._steps[code] = self._steps[code] + 1
        pre_close = 50_000 + seed % 2_000_000
        move = ((seed >> (step % 24)) + step * 7919) % 7 - 3  # -3 .. +3 tenths of a percent
        price = self._prices[code] = max(100, (self._prices[code] * (1000 + move) // 1000 + 50) // 100 * 100)
        self._volumes[code] += 100 * (1 + (seed + step) % 50)
        now = _dt.datetime.now()
        tick = 100  # 0.01 yuan
        stock = Q.StockSnapshot(
            szWindCode=f"{code}.{'SH' if code.startswith('6') else 'SZ'}", szCode=code,
            nActionDay=int(now.strftime("%Y%m%d")), nTradingDay=int(now.strftime("%Y%m%d")),
            nTime=int(now.strftime("%H%M%S")) * 1000 + now.microsecond // 1000,
            nPreClose=pre_close, nOpen=pre_close, nMatch=price,
            nHigh=max(pre_close, price), nLow=min(pre_close, price),
            nAskPrice=[price + tick * i for i in range(1, 6)], nAskVol=[100 * (i + seed % 9) for i in range(1, 6)],
            nBidPrice=[price - tick * i for i in range(0, 5)], nBidVol=[100 * (i + seed % 7) for i in range(1, 6)],
            iVolume=self._volumes[code], iTurnover=self._volumes[code] * price // 10000,
            nHighLimited=pre_close * 11 // 10, nLowLimited=pre_close * 9 // 10)
        return Q.MarketData(type=Q.MarketData.STOCK, stock=stock).SerializeToString()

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
