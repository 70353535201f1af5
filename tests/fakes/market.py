"""The gateway's market-data side: snapshot frames (protobuf MarketData), the
JSON text frames of the market-data WebSocket, a feed that answers
subscriptions, and the minute-bar REST endpoint."""

from __future__ import annotations

import hashlib
import json
from typing import Any

from .messages import RecordedRequest, Reply
from .server import FakeService


def _seed(code: str) -> int:
    return int.from_bytes(hashlib.sha256(code.encode()).digest()[:4], "big")


def stock_snapshot(code: str, **fields: Any):
    """A StockSnapshot with plausible prices (yuan × 10000); fields override."""
    from velkor.pb import Quotation_pb2

    seed = _seed(code)
    match = 50_000 + seed % 2_000_000
    values = dict(szCode=code, szWindCode=f"{code}.{'SH' if code.startswith('6') else 'SZ'}", nActionDay=20240201,
                  nTradingDay=20240201, nTime=93000000, nPreClose=match - 1000, nOpen=match - 500, nHigh=match + 800,
                  nLow=match - 900, nMatch=match, nAskPrice=[match + 100 * i for i in range(1, 6)],
                  nAskVol=[100 * i for i in range(1, 6)], nBidPrice=[match - 100 * i for i in range(5)],
                  nBidVol=[200 * i for i in range(1, 6)], nNumTrades=seed % 10_000, iVolume=seed % 10_000_000,
                  iTurnover=seed % 100_000_000, nHighLimited=match * 11 // 10, nLowLimited=match * 9 // 10)
    values.update(fields)
    return Quotation_pb2.StockSnapshot(**values)


def future_snapshot(code: str, **fields: Any):
    from velkor.pb import Quotation_pb2

    match = 30_000_000 + _seed(code) % 10_000_000
    values = dict(code=code, szWindCode=f"{code}.CFE", nActionDay=20240201, nTradingDay=20240201, nTime=93000500,
                  nMatch=match, nPreSettlePrice=match - 2000, iOpenInterest=120_000, nAskPrice=[match + 2000],
                  nBidPrice=[match - 2000])
    values.update(fields)
    return Quotation_pb2.FutureSnapshot(**values)


def stock_frame(code: str, **fields: Any) -> bytes:
    """A binary MarketData frame of type STOCK."""
    from velkor.pb import Quotation_pb2

    message = Quotation_pb2.MarketData(type=Quotation_pb2.MarketData.STOCK, stock=stock_snapshot(code, **fields))
    return message.SerializeToString()


def future_frame(code: str, **fields: Any) -> bytes:
    from velkor.pb import Quotation_pb2

    message = Quotation_pb2.MarketData(type=Quotation_pb2.MarketData.FUTURE, future=future_snapshot(code, **fields))
    return message.SerializeToString()


def minute_bar(code: str, minute: str = "0931", **fields: Any) -> dict:
    seed = _seed(f"{code}{minute}")
    close = round(5 + seed % 20000 / 100, 2)
    bar = {"code": code, "datetime": f"20240201{minute}00", "open": close, "high": close, "low": close,
           "close": close, "volume": seed % 100_000}
    bar.update(fields)
    return bar


def kline_frame(kline: Any) -> str:
    """A SUB_MESSAGE_KLINE frame: the bar travels as JSON text inside the body."""
    return json.dumps({"type": "SUB_MESSAGE_KLINE", "topic": f"kline:{kline.get('code')}",
                       "body": {"body": json.dumps(kline)}})


def signal_frame(name: str, body: Any) -> str:
    return json.dumps({"type": "SIGNAL", "topic": f"signal:{name}", "body": body})


def sub_response(topic: str, message: str = "订阅成功") -> str:
    return json.dumps({"type": "SUB_RESPONSE", "topic": topic, "message": message}, ensure_ascii=False)


def subscribed_topics(service: FakeService) -> list[str]:
    """Topics of the SUB requests received, in order."""
    topics = []
    for frame in service.ws.frames:
        if frame.opcode == "text":
            message = json.loads(frame.data)
            if message.get("type") == "SUB":
                topics.append(message["body"]["topic"])
    return topics


class MarketFeed:
    """Answers each SUB with a SUB_RESPONSE; a stock or future snapshot topic
    also gets one snapshot at once, a kline topic one minute bar."""

    def __init__(self, service: FakeService):
        self.service = service
        service.ws.on_text({"type": "SUB"}, self._answer)

    def _answer(self, text: str) -> list:
        topic = json.loads(text)["body"]["topic"]
        replies: list = [sub_response(topic)]
        kind, _, rest = topic.partition(":")
        code = rest.split(":")[0]
        if kind == "snapshot":
            replies.append(stock_frame(code))
        elif kind == "future_quote":
            replies.append(future_frame(code))
        elif kind == "kline":
            replies.append(kline_frame(minute_bar(code)))
        return replies


def _klines(request: RecordedRequest) -> Reply:
    if not dict(request.query_params()).get("token"):
        return Reply(status=401, body={"message": "token required"})
    codes = request.json()
    return Reply(body={code: [minute_bar(code, f"09{m:02d}") for m in range(31, 34)] for code in codes})


def install_market_data(service: FakeService) -> MarketFeed:
    """Minute bars over REST and the subscription feed (level-2 snapshots are
    served by canned.install_trading)."""
    service.route("POST", "/api/securities/klines/", _klines)
    return MarketFeed(service)
