"""Random and mutated frames for the trading WebSocket's data handler, and an
independent model of what the handler must do with each one.

`FrameFuzzer(seed, orders)` yields `Frame`s deterministically by seed;
`predict(frame)` says what handling it must produce: the error line
of the one logged traceback, or the callback it reaches and the log line it
writes. Used by tests/test_trade_reports.py and bench/fuzz_reports.py.
"""

from __future__ import annotations

import base64
import json
import logging
import random
import threading
import traceback
from dataclasses import dataclass, field
from typing import Any, Iterator

from velkor.pb import api_pb2
from velkor.pb import type_pb2 as T
from tests.helpers import wait_for

REPORTS = {
    T.APP_ID_REPORT_PLACED: api_pb2.PlacedReport,
    T.APP_ID_REPORT_MARGIN_PLACED: api_pb2.MarginPlacedReport,
    T.APP_ID_REPORT_FILL: api_pb2.FillReport,
    T.APP_ID_REPORT_MARGIN_FILL: api_pb2.MarginFillReport,
    T.APP_ID_REPORT_CANCELLATION: api_pb2.CancellationReport,
    T.APP_ID_REPORT_MARGIN_CANCELLATION: api_pb2.MarginCancellationReport,
}
PLACEMENTS = (T.APP_ID_REPORT_PLACED, T.APP_ID_REPORT_MARGIN_PLACED)
FILLS = (T.APP_ID_REPORT_FILL, T.APP_ID_REPORT_MARGIN_FILL)
STATUSES = list(T.OrderStatus.values())
CODES = list(T.ResponseCode.values())


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii")


def envelope(api_id: int, report: Any, code: int = T.RESPONSE_CODE_OK, message: str = "") -> str:
    header = api_pb2.ReportHeader(api_id=api_id, code=code, message=message)
    return json.dumps({"header": b64(header.SerializeToString()), "body": b64(report.SerializeToString())})


def report_frame(api_id: int, report: Any, code: int = T.RESPONSE_CODE_OK, message: str = "",
                 topic: str = "report:1002") -> str:
    return json.dumps({"type": "SUB_MESSAGE_REPORT", "topic": topic, "message": "",
                       "body": envelope(api_id, report, code, message)})


@dataclass(frozen=True)
class Frame:
    data: Any  # what the WebSocket client hands over: str for text, bytes for binary
    data_type: int = 1
    label: str = ""  # how it was made, for failure messages


@dataclass
class Outcome:
    error: str | None = None  # the exception line(s) that end the logged traceback
    callback: tuple[str, str] | None = None  # (slot, order id)
    log: tuple[str, str] | None = None  # (level name, text) besides an error
    fill: tuple[str, str, int] | None = None  # (order id, code, quantity) of an applied fill


def predict(frame: Frame) -> Outcome:
    """What handling `frame` must do, by the steps and the dispatch table of the handler."""
    if not (frame.data_type == 1 or frame.data_type == 0):
        return Outcome()
    try:
        return _predict_text(frame.data)
    except Exception as e:  # noqa: BLE001 - the handler's guard takes everything
        return Outcome(error="".join(traceback.format_exception_only(type(e), e)))


def _predict_text(data: Any) -> Outcome:
    message = json.loads(data)
    kind = message["type"]
    if kind == "SUB_RESPONSE":
        return Outcome(log=("DEBUG", str(message["topic"]) + " " + str(message["message"])))
    if kind != "SUB_MESSAGE_REPORT":
        return Outcome()
    env = json.loads(message["body"])
    header = api_pb2.ReportHeader()
    header.ParseFromString(base64.urlsafe_b64decode(env["header"]))
    body = base64.urlsafe_b64decode(env["body"])
    cls = REPORTS.get(header.api_id)
    if cls is None:
        return Outcome()
    report = cls()
    report.ParseFromString(body)
    rid = report.order_original_id
    failed_text = f"failed({rid}),{header.message}"
    if header.api_id in PLACEMENTS:
        if header.code != T.RESPONSE_CODE_OK or report.status == T.ORDER_STATUS_FAILED:
            return Outcome(callback=("on_fail", rid))
        if report.status == T.ORDER_STATUS_PLACING:
            return Outcome()
        if report.status == T.ORDER_STATUS_PLACED:
            return Outcome(callback=("on_place", rid))
        return Outcome(log=("INFO", "report status not process: " + str(report)))
    if header.api_id in FILLS:
        return Outcome(callback=("on_fill", rid), fill=(rid, report.code, report.quantity))
    if report.status == T.ORDER_STATUS_FAILED:
        margin = header.api_id == T.APP_ID_REPORT_MARGIN_CANCELLATION
        return Outcome(callback=("on_fail", rid) if margin else None, log=("WARNING", "cancel failure: " + failed_text))
    return Outcome(callback=("on_cancel", rid))


@dataclass
class FrameFuzzer:
    """Frames made at random from valid reports, then broken at one level."""

    seed: int
    orders: dict[str, str]  # book ids -> codes, so that some reports apply
    # Also what no WebSocket delivers: data types 0 and others, lone surrogates.
    direct: bool = True
    rng: random.Random = field(init=False)

    def __post_init__(self) -> None:
        self.rng = random.Random(self.seed)

    def __iter__(self) -> Iterator[Frame]:
        while True:
            yield self.frame()

    def take(self, n: int) -> list[Frame]:
        return [self.frame() for _ in range(n)]

    # -- valid material ----------------------------------------------------

    def order_id(self) -> str:
        r = self.rng.random()
        if r < 0.7 and self.orders:
            return self.rng.choice(sorted(self.orders))
        return self.rng.choice(["", "1", "999999999999999", "中文", str(self.rng.getrandbits(48))])

    def report(self, api_id: int) -> Any:
        cls = REPORTS.get(api_id, api_pb2.FillReport)
        rid = self.order_id()
        code = self.orders.get(rid, "600000") if self.rng.random() < 0.8 else "000001"
        fields = {"order_original_id": rid, "order_exchange_id": f"E{self.rng.randrange(1000)}", "code": code,
                  "quantity": self.rng.choice([0, 1, 100, 2**40])}
        if "status" in cls.DESCRIPTOR.fields_by_name:
            fields["status"] = self.rng.choice(STATUSES + [99])
        if "placed_time" in cls.DESCRIPTOR.fields_by_name:
            fields["placed_time"] = self.rng.getrandbits(41)
        if "cancelled_quantity" in cls.DESCRIPTOR.fields_by_name:
            fields["cancelled_quantity"] = self.rng.choice([0, 1, 100])
        return cls(**fields)

    def api_id(self) -> int:
        if self.rng.random() < 0.9:
            return self.rng.choice(list(REPORTS))
        return self.rng.choice([0, 1, 1004, 9999])

    def valid(self) -> str:
        api_id = self.api_id()
        code = T.RESPONSE_CODE_OK if self.rng.random() < 0.7 else self.rng.choice(CODES + [77])
        return report_frame(api_id, self.report(api_id), code, self.rng.choice(["", "资金不足", "no"]))

    # -- breakage ------------------------------------------------------------

    def frame(self) -> Frame:
        r = self.rng.random()
        if r < 0.15:
            return Frame(self.valid(), 1, "valid")
        if r < 0.25:
            return Frame(self.other_type(), 1, "other type")
        if r < 0.45:
            return Frame(self.bad_envelope(), 1, "bad envelope")
        if r < 0.6:
            return Frame(self.bad_base64(), 1, "bad base64")
        if r < 0.75:
            return Frame(self.bad_protobuf(), 1, "bad protobuf")
        if r < 0.92:
            return Frame(self.mutate_text(self.valid()), 1, "mutated text")
        return self.other_data_type()

    def other_type(self) -> str:
        choices = [
            {"type": "HEARTBEAT"},
            {"type": "SUB_RESPONSE", "topic": "report:1002", "message": "ok"},
            {"type": "SUB_RESPONSE", "topic": 5, "message": None},
            {"type": "SUB_RESPONSE", "topic": "report:1002"},
            {"type": "SUB_RESPONSE", "message": "ok"},
            {"type": "SUB_MESSAGE_KLINE", "body": {"body": "{}"}},
            {"type": "SIGNAL", "body": {}},
            {"type": None},
            {"type": ["SUB_MESSAGE_REPORT"]},
            {"topic": "report:1002"},
            [], [{"type": "HEARTBEAT"}], "HEARTBEAT", 17, None, True,
        ]
        return json.dumps(self.rng.choice(choices))

    def bad_envelope(self) -> str:
        api_id = self.api_id()
        report = self.report(api_id)
        header = b64(api_pb2.ReportHeader(api_id=api_id, code=T.RESPONSE_CODE_OK).SerializeToString())
        body = b64(report.SerializeToString())
        choices = [
            {"header": header, "body": body},  # an object, not text
            json.dumps({"header": header}),
            json.dumps({"body": body}),
            json.dumps([header, body]),
            json.dumps({"header": self.rng.choice([None, 1, 1.5, [], {}, True]), "body": body}),
            json.dumps({"header": header, "body": self.rng.choice([None, 7, ["x"], {}])}),
            json.dumps(header),
            "",
            "{",
            None,
            12,
        ]
        message = {"type": "SUB_MESSAGE_REPORT", "body": self.rng.choice(choices)}
        if self.rng.random() < 0.2:
            del message["body"]
        return json.dumps(message)

    def break_b64(self, text: str) -> str:
        how = self.rng.randrange(8)
        if how == 0:
            return text.rstrip("=")
        if how == 1:
            return text[: self.rng.randrange(len(text) + 1)]
        if how == 2:  # characters outside the alphabet are dropped
            i = self.rng.randrange(len(text) + 1)
            return text[:i] + self.rng.choice(["!", " ", "\n", "*", "~", "."]) + text[i:]
        if how == 3:  # the standard alphabet reads as the URL-safe one
            return text.replace("-", "+").replace("_", "/")
        if how == 4:
            i = self.rng.randrange(len(text) + 1)
            return text[:i] + "=" * self.rng.randrange(1, 3) + text[i:]
        if how == 5:
            return text + self.rng.choice(["A", "AB", "ABC", "=", "A==", "QUJD"])
        if how == 6:
            i = self.rng.randrange(len(text) + 1)
            return text[:i] + self.rng.choice(["é", "中", "\u00ff"]) + text[i:]
        return "".join(self.rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123456789-_+/=") for _ in
                       range(self.rng.randrange(12)))

    def bad_base64(self) -> str:
        api_id = self.api_id()
        header = b64(api_pb2.ReportHeader(api_id=api_id, code=T.RESPONSE_CODE_OK).SerializeToString())
        body = b64(self.report(api_id).SerializeToString())
        if self.rng.random() < 0.5:
            header = self.break_b64(header)
        else:
            body = self.break_b64(body)
        return json.dumps({"type": "SUB_MESSAGE_REPORT", "body": json.dumps({"header": header, "body": body})})

    def random_bytes(self, n: int) -> bytes:
        return bytes(self.rng.randrange(256) for _ in range(n))

    def break_bytes(self, data: bytes) -> bytes:
        how = self.rng.randrange(5)
        if how == 0 and data:
            return data[: self.rng.randrange(len(data))]
        if how == 1:
            return self.random_bytes(self.rng.randrange(1, 24))
        if how == 2 and data:
            b = bytearray(data)
            b[self.rng.randrange(len(b))] ^= 1 << self.rng.randrange(8)
            return bytes(b)
        if how == 3:  # a field number 0, or a length past the end
            return self.rng.choice([b"\x00", b"\x0a\x7f", b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", b"\x0f"])
        return data + self.random_bytes(self.rng.randrange(1, 6))

    def bad_protobuf(self) -> str:
        api_id = self.api_id()
        header = api_pb2.ReportHeader(api_id=api_id, code=T.RESPONSE_CODE_OK).SerializeToString()
        body = self.report(self.api_id()).SerializeToString()  # possibly another kind of report
        if self.rng.random() < 0.5:
            header = self.break_bytes(header)
        else:
            body = self.break_bytes(body)
        return json.dumps({"type": "SUB_MESSAGE_REPORT", "body": json.dumps({"header": b64(header), "body": b64(body)})})

    def mutate_text(self, text: str) -> str:
        for _ in range(self.rng.randrange(1, 4)):
            how = self.rng.randrange(4)
            i = self.rng.randrange(len(text) + 1)
            if how == 0:
                text = text[:i]
            elif how == 1:
                extra = ['"', "{", "}", "[", ",", ":", "\\", " ", "é", "\x00", "\ufeff", "1e999"]
                text = text[:i] + self.rng.choice(extra + ["\ud800"] * self.direct) + text[i:]
            elif how == 2:
                text = text[:i] + text[i + 1:]
            else:
                j = self.rng.randrange(len(text) + 1)
                text = text[:i] + text[j:]
        if self.rng.random() < 0.1:
            # Shallow, or far past the recursion limit: near it the outcome
            # depends on the caller's stack depth.
            text = "[" * self.rng.choice([self.rng.randrange(1, 50), self.rng.randrange(2000, 3000)]) + text
        return text

    def other_data_type(self) -> Frame:
        text = self.valid()
        data_type = self.rng.choice([2, 2, 0, 0, 3, 8, 9, 10, -1]) if self.direct else 2
        if data_type == 0 and self.rng.random() < 0.5:
            text = text[: self.rng.randrange(len(text))]  # a fragment: not one whole JSON text
        data = text.encode() if data_type == 2 else text
        return Frame(data, data_type, f"data type {data_type}")


def compare(frame: Frame, expected: Outcome, records: list, calls: list) -> str | None:
    """Why the records and callback calls that handling one frame left differ from `expected`, or None.

    `records`: the log records of "trade" made while it was handled; `calls`:
    (slot, order id) of the callbacks it reached.
    """
    errors = [r for r in records if r.levelname == "ERROR"]
    lines = [(r.levelname, r.getMessage()) for r in records if r.levelname != "ERROR"]
    if expected.error is not None:
        ok = len(errors) == 1 and errors[0].getMessage().endswith(expected.error)
    else:
        ok = not errors
    ok = ok and lines == ([expected.log] if expected.log else [])
    ok = ok and calls == ([expected.callback] if expected.callback else [])
    if ok:
        return None
    got = [r.getMessage()[-200:] for r in errors]
    return f"{frame.label} {frame.data!r:.200} type {frame.data_type}: expected {expected}, got {got} {lines} {calls}"


def kind(outcome: Outcome) -> str:
    """A short name of an outcome, for counts."""
    if outcome.error is not None:
        return "error " + outcome.error.split(":", 1)[0]
    names = [outcome.callback[0] if outcome.callback else "", outcome.log[0].lower() if outcome.log else ""]
    return " ".join(n for n in names if n) or "dropped"


class Records(logging.Handler):
    """Every record of the logger "trade", waitable across threads."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.cond = threading.Condition()
        self.records = []

    def emit(self, record):
        with self.cond:
            self.records.append(record)
            self.cond.notify_all()

    def wait_for(self, predicate, timeout=5.0):
        assert wait_for(lambda: any(predicate(r) for r in self.records), timeout, self.cond), self.records
