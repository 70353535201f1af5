"""Order reports on the trading WebSocket: decoding, dispatch to the order book
and the callbacks, the guard around each frame, and the event records."""

import base64
import binascii
import collections
import gc
import json
import logging
import random
import sys
import traceback
from types import SimpleNamespace

import pytest
from google.protobuf import text_format

import velkor._testhooks as th
import velkor.trade as vt
from tests.fakes import FakeService
from tests.fuzz_frames import FrameFuzzer, Records, b64, compare, kind, predict, report_frame
from velkor.pb import api_pb2
from velkor.pb import type_pb2 as T

ACCOUNT = "1002"
REASON = "资金不足"
OK, REJECTED = T.RESPONSE_CODE_OK, T.RESPONSE_CODE_REJECTED
PLACING, PLACED, FAILED = T.ORDER_STATUS_PLACING, T.ORDER_STATUS_PLACED, T.ORDER_STATUS_FAILED
RECORD_CLASSES = {"on_place": vt.Placed, "on_fill": vt.Filled, "on_cancel": vt.Cancelled, "on_fail": vt.Failed}


class Spi(vt.TradeSpi):
    """Records (slot, ctx, record, the order's book status at call time); can raise in one slot."""

    def __init__(self, api):
        self.api = api
        self.calls = []
        self.fail_in = None

    def _called(self, slot, ctx, record):
        order = self.api.get_orders().get(getattr(record, "order_id", None))
        self.calls.append((slot, ctx, record, order.status if order else None))
        if slot == self.fail_in:
            raise ZeroDivisionError("callback failed")

    def on_place(self, ctx, report):
        self._called("on_place", ctx, report)

    def on_fill(self, ctx, report):
        self._called("on_fill", ctx, report)

    def on_cancel(self, ctx, report):
        self._called("on_cancel", ctx, report)

    def on_fail(self, ctx, report):
        self._called("on_fail", ctx, report)

    def on_error(self, ctx, message):
        self._called("on_error", ctx, message)


class Session:
    """One logged-in TradeApi on the fake gateway, shared by a module's tests."""

    def __init__(self, api, gw, spi, log):
        self.api, self.gw, self.spi, self.log = api, gw, spi, log
        self.syncs = 0

    def reset(self):
        logging.getLogger("trade").setLevel(logging.DEBUG)
        self.api.register_spi(self.spi)
        self.spi.calls.clear()
        self.spi.fail_in = None
        with self.log.cond:
            self.log.records.clear()
        self.api.get_orders().clear()

    def order(self, quantity=1000, status=None):
        order = self.api._order_manager.__create_order__("600000", quantity, 10.0, 1)
        if status:
            order.status = status
        return order

    def feed(self, *frames):
        """Sends text (str) and binary (bytes) frames, then a frame whose effect
        shows that all were handled; returns (level, text) of the log lines they made."""
        self.syncs += 1
        mark = f"sync-{self.syncs}"
        with self.log.cond:
            start = len(self.log.records)
        for frame in frames:
            (self.gw.ws.send_binary if isinstance(frame, bytes) else self.gw.ws.send_text)(frame)
        # A refused plain cancellation is only logged, at warning.
        self.gw.ws.send_text(report_frame(T.APP_ID_REPORT_CANCELLATION,
                                          api_pb2.CancellationReport(order_original_id=mark, status=FAILED)))
        done = f"cancel failure: failed({mark}),"
        self.log.wait_for(lambda r: r.getMessage() == done)
        with self.log.cond:
            made = self.log.records[start:]
        return [(r.levelname, r.getMessage()) for r in made if r.getMessage() != done]

    def slots(self):
        return [call[0] for call in self.spi.calls]


@pytest.fixture(scope="module", params=["ws", "wss"])
def session(request, pki):
    tls = pki.server_context("trusted") if request.param == "wss" else None
    with FakeService("gateway", tls=tls, ws_path="/ws") as gw:
        gw.route("GET", "/api/securities/securities", body=[{"symbol": "600000", "exchange": "SH"}])
        gw.route("POST", f"/api/entrust-free/accounts/{ACCOUNT}/orders", body={})
        vt._clear_caches()
        api = vt.TradeApi()
        spi = Spi(api)
        api.register_spi(spi)
        log = Records()
        logger = logging.getLogger("trade")
        logger.addHandler(log)
        try:
            api.init({"gateway_url": gw.url, "stock_account_no": ACCOUNT, "token": "tk"}, log_level="DEBUG")
            assert gw.ws.wait_for_frames(1)[0].json() == {"type": "SUB", "body": {"topic": "report:" + ACCOUNT}}
            yield Session(api, gw, spi, log)
        finally:
            logger.removeHandler(log)


@pytest.fixture
def s(session):
    session.reset()
    return session


def raised(fn, *args):
    """The exception line(s) that the traceback of fn(*args) ends with."""
    try:
        fn(*args)
    except Exception as e:
        return "".join(traceback.format_exception_only(type(e), e))
    raise AssertionError("no error")


def parsed(cls, data):
    message = cls()
    message.ParseFromString(data)


# -- the dispatch table -------------------------------------------------------

M_PLACED, M_FILL, M_CANCEL = T.APP_ID_REPORT_MARGIN_PLACED, T.APP_ID_REPORT_MARGIN_FILL, T.APP_ID_REPORT_MARGIN_CANCELLATION
MESSAGES = {
    T.APP_ID_REPORT_PLACED: api_pb2.PlacedReport, M_PLACED: api_pb2.MarginPlacedReport,
    T.APP_ID_REPORT_FILL: api_pb2.FillReport, M_FILL: api_pb2.MarginFillReport,
    T.APP_ID_REPORT_CANCELLATION: api_pb2.CancellationReport, M_CANCEL: api_pb2.MarginCancellationReport,
}
PLACEMENT_ROWS = [
    # report fields, header code, callback, book status after, log level
    ({"status": PLACED}, REJECTED, "on_fail", "废单", None),
    ({"status": PLACING}, OK, None, "未知", None),
    ({"status": PLACED}, OK, "on_place", "已报", None),
    ({"status": FAILED}, OK, "on_fail", "废单", None),
    ({"status": T.ORDER_STATUS_CANCELLED}, OK, None, "未知", "INFO"),
    (None, OK, None, "未知", "INFO"),  # every field at its default
]
FILL_ROWS = [
    ({"code": "600000", "quantity": 400}, OK, "on_fill", "部分成交", None),
    ({"code": "600000", "quantity": 1000}, REJECTED, "on_fill", "全部成交", None),  # the code is not looked at
    ({"code": "000001", "quantity": 1000}, OK, "on_fill", "未知", None),  # another security: the book ignores it
]
CANCEL_ROWS = [
    ({"status": PLACED, "quantity": 1000, "cancelled_quantity": 1000}, OK, "on_cancel", "已撤", None),
    ({"status": T.ORDER_STATUS_CANCELLED, "quantity": 1000, "cancelled_quantity": 600}, REJECTED, "on_cancel",
     "部分成交其余已撤", None),
]
TABLE = (
    [(api_id, *row) for api_id in (T.APP_ID_REPORT_PLACED, M_PLACED) for row in PLACEMENT_ROWS]
    + [(api_id, *row) for api_id in (T.APP_ID_REPORT_FILL, M_FILL) for row in FILL_ROWS]
    + [(api_id, *row) for api_id in (T.APP_ID_REPORT_CANCELLATION, M_CANCEL) for row in CANCEL_ROWS]
    + [
        # A refused plain cancellation is only logged; a refused margin one also fails the order.
        (T.APP_ID_REPORT_CANCELLATION, {"status": FAILED}, OK, None, "未知", "WARNING"),
        (M_CANCEL, {"status": FAILED}, OK, "on_fail", "废单", "WARNING"),
    ]
)


def table_id(row):
    api_id, fields, code, callback, status, level = row
    name = T.AppId.Name(api_id)[len("APP_ID_REPORT_"):].lower()
    what = "empty" if fields is None else ",".join(
        T.OrderStatus.Name(v)[len("ORDER_STATUS_"):].lower() if k == "status" else str(v) for k, v in fields.items())
    return f"{name}-{what}-{T.ResponseCode.Name(code)[len('RESPONSE_CODE_'):].lower()}"


@pytest.mark.parametrize("api_id, fields, code, callback, status, level", TABLE, ids=[table_id(r) for r in TABLE])
def test_dispatch_table(s, api_id, fields, code, callback, status, level):
    order = s.order(quantity=1000)
    cls = MESSAGES[api_id]
    if fields is None:
        report = cls()
    else:
        extra = {"placed_time": 1700000000123} if "placed_time" in cls.DESCRIPTOR.fields_by_name else {}
        report = cls(order_original_id=order.order_original_id, order_exchange_id="SH-77", **fields, **extra)
    lines = s.feed(report_frame(api_id, report, code, REASON))

    assert order.status == status
    expected_lines = {
        None: [],
        "INFO": [("INFO", "report status not process: " + text_format.MessageToString(report))],
        "WARNING": [("WARNING", f"cancel failure: failed({order.order_original_id}),{REASON}")],
    }[level]
    assert lines == expected_lines
    if callback is None:
        assert s.spi.calls == []
        return
    [(slot, ctx, record, status_at_call)] = s.spi.calls
    assert (slot, status_at_call) == (callback, status)  # the book first, then the callback
    assert ctx is s.api._ctx and type(record) is RECORD_CLASSES[callback]
    assert type(record.report) is cls and record.report == report and record.order_id == order.order_original_id
    if callback == "on_fail":
        assert record.reason == REASON
    elif callback == "on_place":
        assert (record.exchange_id, record.placed_time, order.order_exchange_id) == ("SH-77", 1700000000123, "SH-77")
    elif callback == "on_fill":
        assert (record.code, record.original_id) == (fields["code"], order.order_original_id)


def test_order_lifecycle_from_buy(s):
    order = s.api.buy("600000", 1000, 10.5)
    oid = s.gw.requests_to(f"/api/entrust-free/accounts/{ACCOUNT}/orders")[-1].json()["originalId"]
    assert oid == order.order_original_id and s.api.get_orders()[oid] is order
    fill = dict(order_original_id=oid, code="600000")
    s.feed(report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(order_original_id=oid, order_exchange_id="X1",
                                                                    status=PLACED)),
           report_frame(T.APP_ID_REPORT_FILL, api_pb2.FillReport(quantity=400, **fill)),
           report_frame(M_FILL, api_pb2.MarginFillReport(quantity=600, **fill)))
    assert [(c[0], c[3]) for c in s.spi.calls] == [("on_place", "已报"), ("on_fill", "部分成交"),
                                                   ("on_fill", "全部成交")]
    assert (order.status, order.fill_quantity, order.order_exchange_id) == ("全部成交", 1000, "X1")


@pytest.mark.parametrize("api_id, fields, slot", [
    (T.APP_ID_REPORT_PLACED, {"status": PLACED}, "on_place"),
    (T.APP_ID_REPORT_FILL, {"code": "600000", "quantity": 1}, "on_fill"),
    (T.APP_ID_REPORT_CANCELLATION, {"status": PLACED}, "on_cancel"),
    (M_CANCEL, {"status": FAILED}, "on_fail"),
])
def test_unknown_order_reaches_the_callback_only(s, api_id, fields, slot):
    order = s.order()
    s.feed(report_frame(api_id, MESSAGES[api_id](order_original_id="404", **fields)))
    assert [(c[0], c[2].order_id, c[3]) for c in s.spi.calls] == [(slot, "404", None)]
    assert list(s.api.get_orders()) == [order.order_original_id] and order.status == "未知"


def test_without_callbacks_the_book_still_moves(s):
    s.api.register_spi(SimpleNamespace(on_fail=None, on_place=None, on_fill=None, on_cancel=None, on_error=None,
                                       on_connected=None, on_disconnected=None))
    placed, filled, cancelled, failed = s.order(), s.order(), s.order(), s.order()
    s.feed(report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(order_original_id=placed.order_original_id,
                                                                    status=PLACED)),
           report_frame(T.APP_ID_REPORT_FILL, api_pb2.FillReport(order_original_id=filled.order_original_id,
                                                                code="600000", quantity=10)),
           report_frame(M_CANCEL, api_pb2.MarginCancellationReport(order_original_id=cancelled.order_original_id,
                                                                   quantity=5, cancelled_quantity=5)),
           report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(order_original_id=failed.order_original_id,
                                                                    status=PLACED), code=REJECTED))
    assert [o.status for o in (placed, filled, cancelled, failed)] == ["已报", "部分成交", "已撤", "废单"]
    assert s.spi.calls == []


# -- frames that are dropped or only logged -------------------------------------------


@pytest.mark.parametrize("frame", [
    json.dumps({"type": "HEARTBEAT"}),
    json.dumps({"type": "SUB_MESSAGE_KLINE", "body": {"body": "{}"}}),
    json.dumps({"type": "SIGNAL", "body": {"name": "x"}}),
    json.dumps({"type": "SOMETHING_NEW"}),
    report_frame(0, api_pb2.PlacedReport(status=FAILED)),
    report_frame(9999, api_pb2.PlacedReport(status=FAILED)),
    "binary",
], ids=["heartbeat", "kline", "signal", "unknown-type", "api-id-0", "api-id-9999", "binary"])
def test_frames_dropped_silently(s, frame):
    order = s.order()
    if frame == "binary":  # a well-formed report, but in a binary frame
        frame = report_frame(T.APP_ID_REPORT_PLACED,
                             api_pb2.PlacedReport(order_original_id=order.order_original_id, status=FAILED)).encode()
    assert s.feed(frame) == []
    assert s.spi.calls == [] and order.status == "未知"
    assert [f.opcode for f in s.gw.ws.frames] == ["text"]  # the subscription only: nothing answered


@pytest.mark.parametrize("topic, message, text", [
    ("report:1002", "订阅成功", "report:1002 订阅成功"),
    (5, None, "5 None"),
    ({"a": 1}, [True], "{'a': 1} [True]"),
])
def test_sub_response_is_a_debug_line(s, topic, message, text):
    assert s.feed(json.dumps({"type": "SUB_RESPONSE", "topic": topic, "message": message})) == [("DEBUG", text)]


def test_at_the_default_level_only_warnings_and_errors_show(s):
    logging.getLogger("trade").setLevel(logging.WARNING)
    order = s.order()
    lines = s.feed(json.dumps({"type": "SUB_RESPONSE", "topic": "t", "message": "m"}),
                   report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(order_original_id="1", status=99)),
                   report_frame(T.APP_ID_REPORT_CANCELLATION,
                                api_pb2.CancellationReport(order_original_id=order.order_original_id, status=FAILED),
                                message="no"),
                   "{")
    assert [level for level, _ in lines] == ["WARNING", "ERROR"]
    assert lines[0][1] == f"cancel failure: failed({order.order_original_id}),no"


# -- the guard around each frame -------------------------------------------------------

GARBAGE = b"\x0a\xff\x01"  # a length past the end
PAD_LOST = b64(api_pb2.ReportHeader(api_id=T.APP_ID_REPORT_PLACED, code=OK).SerializeToString()).rstrip("=")


def bad_report(header, body="", **envelope_fields):
    env = {"header": header, "body": body, **envelope_fields}
    return json.dumps({"type": "SUB_MESSAGE_REPORT", "body": json.dumps(env)})


HEADER_OK = b64(api_pb2.ReportHeader(api_id=T.APP_ID_REPORT_PLACED, code=OK).SerializeToString())
FAILURES = {
    "not-json": ("not json", raised(json.loads, "not json")),
    "truncated-json": ('{"type": "SUB_MESSAGE_REP', raised(json.loads, '{"type": "SUB_MESSAGE_REP')),
    "bom-text": ('\ufeff{"type": "HEARTBEAT"}', raised(json.loads, '\ufeff{"type": "HEARTBEAT"}')),
    "nul-first": ('\x00{"type": "HEARTBEAT"}', raised(json.loads, '\x00{"type": "HEARTBEAT"}')),
    "no-type": ('{"topic": "report:1002"}', "KeyError: 'type'\n"),
    "array": ("[1, 2]", raised(lambda frame: frame["type"], [1, 2])),
    "number": ("17", raised(lambda frame: frame["type"], 17)),
    "report-without-body": ('{"type": "SUB_MESSAGE_REPORT"}', "KeyError: 'body'\n"),
    "body-an-object": (json.dumps({"type": "SUB_MESSAGE_REPORT", "body": {"header": HEADER_OK, "body": ""}}),
                       raised(json.loads, {})),
    "envelope-not-json": (json.dumps({"type": "SUB_MESSAGE_REPORT", "body": "{header"}), raised(json.loads, "{header")),
    "envelope-without-header": (json.dumps({"type": "SUB_MESSAGE_REPORT", "body": json.dumps({"body": ""})}),
                                "KeyError: 'header'\n"),
    "envelope-without-body": (json.dumps({"type": "SUB_MESSAGE_REPORT", "body": json.dumps({"header": HEADER_OK})}),
                              "KeyError: 'body'\n"),
    "header-lost-padding": (bad_report(PAD_LOST), raised(base64.urlsafe_b64decode, PAD_LOST)),
    "header-not-ascii": (bad_report(HEADER_OK + "é"), raised(base64.urlsafe_b64decode, HEADER_OK + "é")),
    "header-a-number": (bad_report(12), raised(base64.urlsafe_b64decode, 12)),
    "header-garbage": (bad_report(b64(GARBAGE)), raised(parsed, api_pb2.ReportHeader, GARBAGE)),
    # The body is decoded before api_id is looked at.
    "body-undecodable-api-id-0": (bad_report(b64(api_pb2.ReportHeader().SerializeToString()), "QUJDR"),
                                  raised(base64.urlsafe_b64decode, "QUJDR")),
    "report-garbage": (bad_report(HEADER_OK, b64(GARBAGE)), raised(parsed, api_pb2.PlacedReport, GARBAGE)),
}


@pytest.mark.parametrize("frame, error", FAILURES.values(), ids=FAILURES.keys())
def test_a_failing_frame_is_one_error_and_the_next_is_handled(s, frame, error):
    order = s.order()
    good = report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(order_original_id=order.order_original_id,
                                                                     status=PLACED))
    lines = s.feed(frame, good)
    assert len(lines) == 1 and lines[0][0] == "ERROR" and lines[0][1].endswith(error), lines
    assert [(c[0], c[3]) for c in s.spi.calls] == [("on_place", "已报")]


def test_padding_lost_leaves_the_book_untouched(s):
    order = s.order()
    env = json.loads(json.loads(report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(
        order_original_id=order.order_original_id, status=FAILED)))["body"])
    assert env["header"].endswith("=")
    frame = json.dumps({"type": "SUB_MESSAGE_REPORT", "body": json.dumps({**env, "header": env["header"].rstrip("=")})})
    lines = s.feed(frame)
    assert [(level, text.splitlines()[-1]) for level, text in lines] == [("ERROR", "binascii.Error: Incorrect padding")]
    assert order.status == "未知" and s.spi.calls == []


@pytest.mark.parametrize("level", [logging.DEBUG, logging.WARNING])
@pytest.mark.parametrize("missing", ["topic", "message"])
def test_sub_response_missing_a_key_is_an_error_at_any_level(s, level, missing):
    logging.getLogger("trade").setLevel(level)
    frame = {"type": "SUB_RESPONSE", "topic": "t", "message": "m"}
    del frame[missing]
    assert s.feed(json.dumps(frame)) == [("ERROR", f"KeyError: '{missing}'\n")]


def add_in_place(total, quantity):
    total += quantity


@pytest.mark.parametrize("failing", ["callback", "book"])
def test_what_was_done_before_a_failure_stays(s, failing):
    order, other = s.order(), s.order()
    if failing == "callback":
        s.spi.fail_in = "on_fill"
    else:
        order.fill_quantity = None  # the book's addition fails
    fill = report_frame(T.APP_ID_REPORT_FILL, api_pb2.FillReport(order_original_id=order.order_original_id,
                                                                 code="600000", quantity=400))
    after = report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(order_original_id=other.order_original_id,
                                                                      status=PLACED))
    [(level, text)] = s.feed(fill, after)
    assert level == "ERROR"
    if failing == "callback":
        assert text.startswith("Traceback (most recent call last):") and "in on_fill" in text
        assert text.endswith("ZeroDivisionError: callback failed\n")
        assert (order.status, order.fill_quantity) == ("部分成交", 400)
        assert s.slots() == ["on_fill", "on_place"]
    else:
        assert text.endswith(raised(add_in_place, None, 400))
        assert s.slots() == ["on_place"]  # no callback for the failed fill
    assert other.status == "已报"  # the next frame was handled; on_error was not called


# -- calling the handler directly -------------------------------------------------------


def direct(s, *args, **kwargs):
    with s.log.cond:
        start = len(s.log.records)
    assert s.api._on_ws_data(*args, **kwargs) is None
    with s.log.cond:
        return [(r.levelname, r.getMessage()) for r in s.log.records[start:]]


@pytest.mark.parametrize("data_type, applied", [(1, True), (0, True), (2, False), (3, False), (8, False), (-1, False)])
def test_data_types(s, data_type, applied):
    order = s.order()
    frame = report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(order_original_id=order.order_original_id,
                                                                     status=PLACED))
    assert direct(s, None, frame, data_type, True) == []
    assert order.status == ("已报" if applied else "未知") and len(s.spi.calls) == applied


def test_a_continuation_fragment_is_a_json_error(s):
    fragment = '{"type": "SUB_MESSAGE_REPORT", "bo'
    [(level, text)] = direct(s, None, fragment, 0, False)
    assert level == "ERROR" and text.endswith(raised(json.loads, fragment))


def test_handler_arguments(s):
    order = s.order()
    frame = report_frame(T.APP_ID_REPORT_PLACED, api_pb2.PlacedReport(order_original_id=order.order_original_id,
                                                                     status=PLACED))
    assert direct(s, ws=None, data=frame, data_type=1, flag=True) == [] and order.status == "已报"
    for args in [(None, frame, 1), (None, frame, 1, True, 0)]:
        with pytest.raises(TypeError):
            s.api._on_ws_data(*args)


# -- event records ------------------------------------------------------------

REPORT = api_pb2.FillReport(order_original_id="17", code="600000", quantity=5)
PLACED_REPORT = api_pb2.PlacedReport(order_original_id="17", placed_time=42)


@pytest.mark.parametrize("make, attributes, text", [
    (lambda: vt.Placed(17, "E9", PLACED_REPORT),
     {"type": "placed(17)", "original_id": 17, "exchange_id": "E9", "order_id": 17, "report": PLACED_REPORT,
      "placed_time": 42}, "placed(17)"),
    (lambda: vt.Placed(original_id="17", exchange_id=None, report=PLACED_REPORT),
     {"type": "placed(17)", "original_id": "17", "exchange_id": None, "order_id": "17", "report": PLACED_REPORT,
      "placed_time": 42}, "placed(17)"),
    (lambda: vt.Filled("17", REPORT),
     {"type": "filled(17)", "order_id": "17", "original_id": "17", "report": REPORT, "code": "600000"}, "filled(17)"),
    (lambda: vt.Cancelled(17, REPORT), {"type": "cancelled(17)", "order_id": 17, "report": REPORT}, "cancelled(17)"),
    (lambda: vt.Failed(17, REPORT), {"type": "failed(17)", "order_id": 17, "report": REPORT, "reason": ""},
     "failed(17),"),
    (lambda: vt.Failed(order_id="17", report=None, reason=REASON),
     {"type": "failed(17)", "order_id": "17", "report": None, "reason": REASON}, f"failed(17),{REASON}"),
    (lambda: vt.Failed(17, None, 3.5), {"type": "failed(17)", "order_id": 17, "report": None, "reason": 3.5},
     "failed(17),3.5"),
], ids=["placed", "placed-keywords", "filled", "cancelled", "failed", "failed-reason", "failed-number-reason"])
def test_event_records(make, attributes, text):
    record = make()
    assert list(vars(record).items()) == list(attributes.items())  # the attributes, in order
    assert repr(record) == str(record) == f"{record}" == "%s" % (record,) == text
    cls = type(record)
    assert cls.__module__ == "velkor.trade" and cls.__bases__ == (object,)
    assert "__str__" not in vars(cls) and "__eq__" not in vars(cls)
    twin = make()
    assert record != twin and record == record  # by identity
    record.extra = 1  # mutable


@pytest.mark.parametrize("make", [
    lambda: vt.Filled(17, REPORT),  # "filled(" + 17 is not a join of texts
    lambda: vt.Placed("1", PLACED_REPORT),
    lambda: vt.Filled("1"),
    lambda: vt.Cancelled("1", REPORT, "x"),
    lambda: vt.Failed("1"),
    lambda: vt.Failed("1", REPORT, "r", "x"),
], ids=["filled-number-id", "placed-2", "filled-1", "cancelled-3", "failed-1", "failed-4"])
def test_event_record_type_errors(make):
    with pytest.raises(TypeError):
        make()


# -- URL-safe base64, against the standard library ------------------------------------------


def outcome(decode, text):
    try:
        return "ok", decode(text)
    except (binascii.Error, ValueError, TypeError) as e:
        return type(e), str(e)


@pytest.mark.parametrize("text", [
    "", "QQ==", "QQ", "QQ=", "Q", "QUJD", "QUJDRA", "QUJDRA=", "QQ==QUJD", "Q=Q==", "=QQ==", "QQ===",
    "-_-_", "+/+/", "Q Q\n=\t=", "QU*JD!", "中文", "QUJ\u00e9D", b"QUJD\xff", b"\x00Q\x80Q==",
    # Other values of an envelope's JSON, and the other bytes-like kinds.
    12, 1.5, None, True, ["QQ=="], {"QQ==": 1}, bytearray(b"-_-_"), memoryview(b"QUJD"), memoryview(b"QxUxJxDx")[::2],
])
def test_base64_named_cases(text):
    assert outcome(th.urlsafe_b64decode, text) == outcome(base64.urlsafe_b64decode, text)


def random_bytes(rng, n):
    return bytes(rng.randrange(256) for _ in range(n))


def base64_inputs(seed, n):
    rng = random.Random(seed)
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/="
    for _ in range(n):
        r = rng.random()
        if r < 0.4:
            yield bytes(rng.choice(alphabet) for _ in range(rng.randrange(24)))
        elif r < 0.9:
            text = bytearray(base64.urlsafe_b64encode(random_bytes(rng, rng.randrange(20))))
            for _ in range(rng.randrange(4)):
                i = rng.randrange(len(text) + 1)
                op = rng.randrange(3)
                if op == 0 and text:
                    del text[min(i, len(text) - 1)]
                elif op == 1:
                    text.insert(i, rng.choice(b"=\n !*\x00\xff+/-_"))
                elif text:
                    text[min(i, len(text) - 1)] = rng.randrange(256)
            yield bytes(text)
        else:
            yield random_bytes(rng, rng.randrange(16))


def test_base64_generated_inputs():
    differences = []
    for data in base64_inputs(7, 20000):
        for text in (data, data.decode("ascii")) if data.isascii() else (data,):
            expected, got = outcome(base64.urlsafe_b64decode, text), outcome(th.urlsafe_b64decode, text)
            if got != expected:
                differences.append((text, expected, got))
    assert differences[:5] == []


# -- random and mutated frames ----------------------------------------------------------


def book_orders(s, n=4):
    orders = [s.order(quantity=10**15) for _ in range(n)]
    return orders, {o.order_original_id: o.code for o in orders}


def expected_fills(orders, outcomes):
    fills = collections.Counter()
    for o in outcomes:
        if o.fill and o.fill[0] in orders and o.fill[1] == orders[o.fill[0]]:
            fills[o.fill[0]] += o.fill[2]
    return {oid: fills[oid] for oid in orders}


def test_fuzzed_frames_through_the_handler(s):
    orders, codes = book_orders(s)
    frames = FrameFuzzer(20240601, codes).take(3000)
    outcomes = [predict(f) for f in frames]
    records = s.log.records

    def run():
        mismatches = []
        for frame, expected in zip(frames, outcomes):
            records.clear()
            s.spi.calls.clear()
            s.api._on_ws_data(None, frame.data, frame.data_type, True)
            why = compare(frame, expected, records, [(c[0], c[2].order_id) for c in s.spi.calls])
            if why:
                mismatches.append(why)
        records.clear()
        s.spi.calls.clear()
        return mismatches

    assert run()[:5] == []
    assert {o.order_original_id: o.fill_quantity for o in orders} == expected_fills(codes, outcomes)
    counts = collections.Counter(kind(o) for o in outcomes)
    assert counts["dropped"] and counts["on_place"] and counts["on_fill"] and counts["on_cancel"]
    assert sum(n for k, n in counts.items() if k.startswith("error")) > 1000

    # The same frames again: no Python object is left behind per frame. The
    # records must not reach pytest's capture, which keeps them all.
    logger = logging.getLogger("trade")
    logger.propagate = False
    try:
        gc.collect()
        before = sys.getallocatedblocks()
        assert run() == []
        gc.collect()
        assert sys.getallocatedblocks() - before < 300
    finally:
        logger.propagate = True


def test_fuzzed_frames_over_the_socket(s):
    orders, codes = book_orders(s)
    frames = FrameFuzzer(77, codes, direct=False).take(300)
    outcomes = [predict(f) for f in frames]
    lines = s.feed(*[f.data for f in frames])

    errors = [text for level, text in lines if level == "ERROR"]
    expected_errors = [o.error for o in outcomes if o.error]
    assert len(errors) == len(expected_errors) > 50
    assert [e for e, x in zip(errors, expected_errors) if not e.endswith(x)] == []
    assert [line for line in lines if line[0] != "ERROR"] == [o.log for o in outcomes if o.log]
    assert [(c[0], c[2].order_id) for c in s.spi.calls] == [o.callback for o in outcomes if o.callback]
    assert {o.order_original_id: o.fill_quantity for o in orders} == expected_fills(codes, outcomes)
