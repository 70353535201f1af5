"""Random and mutated frames for the market-data WebSocket's data handler, and
an independent model, in plain Python, of what the handler must do with each.

`MarketFuzzer(seed)` yields `Frame`s deterministically by seed; `predict(frame)`
says where a frame goes (a queue with its entry, the signal printout, a log
line) or which error its one traceback must end with. Used by
tests/test_quote_frames.py and bench/fuzz_market.py.
"""

from __future__ import annotations

import json
import random
import traceback
from dataclasses import dataclass
from typing import Any, Iterator

from velkor.pb import Quotation_pb2

from tests.fakes.market import future_snapshot, minute_bar, stock_snapshot

MarketData = Quotation_pb2.MarketData


@dataclass(frozen=True)
class Frame:
    data: Any  # str for text, bytes for binary
    data_type: int
    label: str = ""


@dataclass
class Outcome:
    error: str | None = None  # exception type name that ends the printed traceback
    queue: str | None = None  # "stock", "future" or "bar"
    entry: Any = None  # the entry that queue gets: [key, message] / [key, kline]
    printed: str | None = None  # standard output of a relayed signal
    log: str | None = None  # info line of a subscription answer


def predict(frame: Frame, signal_set: bool = True, sender_set: bool = False) -> Outcome:
    """`signal_set`: a signal callback is set; `sender_set`: the pipe's sending end exists."""
    try:
        if frame.data_type == 1:
            return _predict_text(frame.data, signal_set, sender_set)
        if frame.data_type == 2:
            message = MarketData.FromString(frame.data)
            if message.type == MarketData.STOCK:
                return Outcome(queue="stock", entry=[message.stock.szCode, message.stock])
            if message.type == MarketData.FUTURE:
                return Outcome(queue="future", entry=[message.future.code, message.future])
        return Outcome()
    except Exception as e:  # noqa: BLE001 - the handler's guard takes everything
        return Outcome(error=type(e).__name__)


def _predict_text(data: Any, signal_set: bool, sender_set: bool) -> Outcome:
    message = json.loads(data)
    if message["type"] == "SUB_RESPONSE":
        return Outcome(log=f"{message['topic']} {message['message']}")
    if message["type"] == "HEARTBEAT":
        return Outcome()
    if message["type"] == "SUB_MESSAGE_KLINE":
        kline = json.loads(message["body"]["body"])
        return Outcome(queue="bar", entry=["kline(" + str(kline["code"]) + ")", kline])
    if message["type"] == "SIGNAL":
        if not signal_set:
            return Outcome()
        printed = str(message) + "\n"
        if sender_set:
            json.dumps(message["body"])
        return Outcome(printed=printed)
    return Outcome()


def _stock_message(rng: random.Random) -> MarketData:
    code = rng.choice(["600000", "000001", "688981", "", "中文"])
    fields = {}
    if rng.random() < 0.3:
        fields["nMatch"] = rng.randrange(-2**63, 2**63)
    return MarketData(type=MarketData.STOCK, stock=stock_snapshot(code, **fields))


def _future_message(rng: random.Random) -> MarketData:
    return MarketData(type=MarketData.FUTURE, future=future_snapshot(rng.choice(["IF2403", "IC2406", "au2406"])))


def _mutate_bytes(rng: random.Random, data: bytes) -> bytes:
    data = bytearray(data)
    for _ in range(rng.randrange(1, 4)):
        choice = rng.random()
        if choice < 0.35 and data:
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
        elif choice < 0.55 and data:
            del data[rng.randrange(len(data)):]
        elif choice < 0.7:
            i = rng.randrange(len(data) + 1)
            data[i:i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 6)))
        elif choice < 0.85 and data:
            i = rng.randrange(len(data))
            data[i] = rng.choice([0x00, 0x08, 0x0A, 0x12, 0x1A, 0x7F, 0x80, 0xFF])
        else:
            # A varint field that sets an unknown enum value of `type`.
            data += bytes([0x08, rng.randrange(0, 128)])
    return bytes(data)


def _text_message(rng: random.Random) -> Any:
    kind = rng.choice(["SUB_RESPONSE", "HEARTBEAT", "SUB_MESSAGE_KLINE", "SIGNAL", "SUB_MESSAGE_REPORT", "OTHER"])
    if kind == "SUB_RESPONSE":
        return {"type": kind, "topic": rng.choice(["snapshot:600000:protobuf3", 12, None]), "message": "订阅成功"}
    if kind == "SUB_MESSAGE_KLINE":
        bar = minute_bar(rng.choice(["600000", "000001", 600519]))
        return {"type": kind, "topic": "kline:600000", "body": {"body": json.dumps(bar)}}
    if kind == "SIGNAL":
        return {"type": kind, "topic": "signal:a", "body": rng.choice([{"w": {"600000": 0.5}}, [1, 2.5], "文本", None])}
    return {"type": kind}


def _mutate_json(rng: random.Random, value: Any) -> Any:
    """Structural mutations: drop or retype keys, nest the wrong shape."""
    if not isinstance(value, dict) or not value:
        return value
    value = dict(value)
    key = rng.choice(list(value))
    action = rng.random()
    if action < 0.3:
        del value[key]
    elif action < 0.6:
        value[key] = rng.choice([None, 1, [], {}, "x", {"body": "{"}, {"body": "[]"}, {"body": '{"open": 1}'}])
    else:
        value = rng.choice([[value], value[key], {"type": value.get("type")}])
    return value


def _mutate_text(rng: random.Random, text: str) -> str:
    chars = list(text)
    for _ in range(rng.randrange(1, 3)):
        if chars and rng.random() < 0.5:
            del chars[rng.randrange(len(chars))]
        else:
            chars.insert(rng.randrange(len(chars) + 1), rng.choice('{}[]",:\\ 0a\x00é\ud800'))
    return "".join(chars)


class MarketFuzzer:
    def __init__(self, seed: int):
        self.rng = random.Random(seed)

    def __iter__(self) -> Iterator[Frame]:
        while True:
            yield self.frame()

    def frame(self) -> Frame:
        rng = self.rng
        roll = rng.random()
        if roll < 0.25:
            message = _stock_message(rng) if rng.random() < 0.7 else _future_message(rng)
            return Frame(message.SerializeToString(), 2, "snapshot")
        if roll < 0.5:
            message = _stock_message(rng) if rng.random() < 0.6 else _future_message(rng)
            return Frame(_mutate_bytes(rng, message.SerializeToString()), 2, "mutated snapshot")
        if roll < 0.55:
            return Frame(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40))), 2, "random bytes")
        if roll < 0.7:
            return Frame(json.dumps(_text_message(rng), ensure_ascii=rng.random() < 0.5), 1, "text")
        if roll < 0.85:
            return Frame(json.dumps(_mutate_json(rng, _text_message(rng))), 1, "reshaped text")
        if roll < 0.97:
            text = _mutate_text(rng, json.dumps(_text_message(rng)))
            return Frame(text, 1, "mutated text")
        return Frame(json.dumps(_text_message(rng)), rng.choice([0, 8, 9, 10]), "other opcode")


def error_lines(stderr: str) -> list[str]:
    """The exception lines that end each printed traceback."""
    lines = []
    for line in stderr.splitlines():
        if line and not line.startswith((" ", "Traceback", "During handling", "The above exception")):
            head = line.split(":", 1)[0]
            if head.replace(".", "").replace("_", "").isalnum() and " " not in head:
                lines.append(head.rsplit(".", 1)[-1])
    return lines


def format_error(e: BaseException) -> str:
    return "".join(traceback.format_exception_only(type(e), e))
