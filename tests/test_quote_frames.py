"""Frame decoding into the queues and the signal pipe, and the dispatchers
that hand entries to the callbacks."""

import json
import logging
import threading
import time

import pytest

import velkor.quote as vq
from velkor.model import BarData
from velkor.pb import Quotation_pb2
from tests.fakes.market import future_frame, kline_frame, minute_bar, signal_frame, stock_frame, sub_response
from tests.helpers import log_lines, wait_for


quote_lines = log_lines("quote")


def feed(api, *frames):
    """Hands frames to the data handler as the WebSocket thread does."""
    for frame in frames:
        api._on_ws_data(None, frame, 2 if isinstance(frame, bytes) else 1, True)


@pytest.fixture
def session(gateway):
    """A connected session and its gateway; callbacks are set per test."""
    api = vq.QuoteApi()
    api.init({"gateway_url": gateway.url, "token": "t"}, log_level=logging.INFO)
    gateway.ws.wait_connected()
    return api, gateway


class TestFrameHandler:
    def test_snapshots_go_to_their_queues_as_code_and_message(self):
        api = vq.QuoteApi()
        feed(api, stock_frame("600000", nMatch=71200), future_frame("IF2403"))
        assert len(api._tick_stock_q) == 1 and len(api._tick_future_q) == 1
        code, stock = api._tick_stock_q.pop()
        assert code == "600000" and isinstance(stock, Quotation_pb2.StockSnapshot) and stock.nMatch == 71200
        code, future = api._tick_future_q.pop()
        assert code == "IF2403" and isinstance(future, Quotation_pb2.FutureSnapshot)
        with pytest.raises(IndexError):
            api._tick_stock_q.pop()

    def test_bound_drops_the_oldest(self):
        api = vq.QuoteApi()
        feed(api, *[stock_frame(f"{i:06d}") for i in range(2049)])
        assert len(api._tick_stock_q) == 2048
        codes = [api._tick_stock_q.pop()[0] for _ in range(2048)]
        assert codes[0] == "002048" and codes[-1] == "000001"  # newest first; 000000 is gone

    @pytest.mark.parametrize(
        "frame, data_type, stderr",
        [
            (b"\xff\xff\xff", 2, "DecodeError: Error parsing message with type 'velkor.pb.MarketData'"),
            # A tag wider than 32 bits, which protobuf's C++ parser would take.
            (b"\xf8\xff\xff\xff\x1f\x00", 2, "DecodeError: Error parsing message with type 'velkor.pb.MarketData'"),
            ("not json", 1, "JSONDecodeError"),
            ('{"topic": "x"}', 1, "KeyError: 'type'"),
            ("[1, 2]", 1, "TypeError"),
            (kline_frame({"open": 1}), 1, "KeyError: 'code'"),
            ('{"type": "SUB_MESSAGE_KLINE", "body": {"body": "{"}}', 1, "JSONDecodeError"),
            ('{"type": "SUB_RESPONSE", "topic": "t"}', 1, "KeyError: 'message'"),
            ("x", 2, "TypeError"),
        ],
    )
    def test_bad_frames_print_a_traceback_and_queue_nothing(self, capsys, frame, data_type, stderr):
        api = vq.QuoteApi()
        assert api._on_ws_data(None, frame, data_type, True) is None
        err = capsys.readouterr().err
        assert stderr in err and err.count("\n") >= 1
        assert len(api._tick_stock_q) == len(api._tick_future_q) == len(api._bar_q) == 0

    def test_a_native_failure_prints_a_runtime_error(self, capsys):
        # A signal pipe end of the wrong kind fails in C++, not in Python: it
        # is printed like the others and the handler returns normally.
        api = vq.QuoteApi()
        api._on_signal = lambda ctx, signal: None
        api._zmq_sender = "not a sender"
        assert api._on_ws_data(None, signal_frame("alpha", {"a": 1}), 1, True) is None
        assert "RuntimeError" in capsys.readouterr().err

    # A field whose 5-byte tag is wider than 32 bits, and one whose large value
    # shows the same byte pattern as such a tag.
    WIDE_TAG = b"\xf8\xff\xff\xff\x1f\x00"
    LARGE_VALUE = b"\xc0\x0c\x80\x80\x80\x80\x20"  # field 200 = 2**33

    @pytest.mark.parametrize("extra, queued", [(WIDE_TAG, False), (LARGE_VALUE, True), (LARGE_VALUE + WIDE_TAG, False)],
                             ids=["wide tag", "large value", "large value, then wide tag"])
    def test_a_tag_too_wide_anywhere_in_a_snapshot_refuses_it(self, capsys, extra, queued):
        # Inserted between every two fields of the snapshot, at every offset:
        # refused as the Python parser refuses it.
        stock = stock_frame("600000")
        snapshot = Quotation_pb2.MarketData.FromString(stock).stock
        fields = [Quotation_pb2.StockSnapshot(**{f.name: v}).SerializeToString() for f, v in snapshot.ListFields()]
        for k in range(len(fields) + 1):
            inner = b"".join(fields[:k]) + extra + b"".join(fields[k:])
            frame = Quotation_pb2.MarketData(type=Quotation_pb2.MarketData.STOCK).SerializeToString()
            frame += b"\x12" + bytes([len(inner) & 0x7F | 0x80, len(inner) >> 7]) + inner
            try:
                Quotation_pb2.MarketData.FromString(frame)
                python_takes = True
            except Exception:
                python_takes = False
            assert python_takes is queued
            api = vq.QuoteApi()
            feed(api, frame)
            assert len(api._tick_stock_q) == int(queued), k
            assert ("DecodeError" in capsys.readouterr().err) is not queued

    @pytest.mark.parametrize(
        "frame, data_type",
        [
            (Quotation_pb2.MarketData(type=7).SerializeToString(), 2),
            ('{"type": "SUB_MESSAGE_REPORT", "body": "x"}', 1),
            ('{"type": "HEARTBEAT"}', 1),
            (stock_frame("600000"), 0),
            (stock_frame("600000"), 9),
            ('{"type": "SIGNAL", "body": 1}', 1),  # no signal callback: neither printed nor sent
        ],
    )
    def test_frames_ignored_silently(self, capsys, frame, data_type):
        api = vq.QuoteApi()
        api._on_ws_data(None, frame, data_type, True)
        assert capsys.readouterr() == ("", "")
        assert len(api._tick_stock_q) == len(api._tick_future_q) == len(api._bar_q) == 0

    def test_type_zero_without_stock_is_an_empty_stock_snapshot(self):
        api = vq.QuoteApi()
        feed(api, b"")
        assert api._tick_stock_q.pop() == ["", Quotation_pb2.StockSnapshot()]

    def test_sub_response_logs_topic_and_message(self, caplog):
        api = vq.QuoteApi()
        api._init_log(logging.INFO)
        feed(api, sub_response("kline:600000", "ok"), json.dumps({"type": "SUB_RESPONSE", "topic": 1, "message": None}))
        assert quote_lines(caplog) == ["kline:600000 ok", "1 None"]

    def test_kline_entry(self):
        api = vq.QuoteApi()
        bar = minute_bar(600000)
        feed(api, kline_frame(bar))
        assert api._bar_q.pop() == ["kline(600000)", bar]


def block_dispatcher(api, gw, hold):
    """Sends the tick "BLOCK", whose callback holds the stock dispatcher until
    `release` is set or `hold` seconds have passed; returns (seen, release)
    once it holds, seen being the codes the callback got."""
    release = threading.Event()
    seen = []

    def on_tick_stock(ctx, stock):
        seen.append(stock.szCode)
        if stock.szCode == "BLOCK":
            release.wait(hold)

    api._on_tick_stock = on_tick_stock
    gw.ws.send_binary(stock_frame("BLOCK"))
    assert wait_for(lambda: seen == ["BLOCK"])
    return seen, release


class TestTickDispatch:
    def test_same_message_to_specific_then_any(self, session):
        api, gw = session
        calls = []
        api._on_tick_stock = lambda ctx, s: calls.append(("stock", threading.current_thread().name, ctx, s))
        api._on_tick_future = lambda ctx, f: calls.append(("future", threading.current_thread().name, ctx, f))
        api._on_tick = lambda ctx, t: calls.append(("tick", threading.current_thread().name, ctx, t))
        gw.ws.send_binary(stock_frame("600519"))
        assert wait_for(lambda: len(calls) == 2)
        gw.ws.send_binary(future_frame("IF2403"))
        assert wait_for(lambda: len(calls) == 4)
        assert [c[:2] for c in calls] == [("stock", "stock_q_dispatcher"), ("tick", "stock_q_dispatcher"),
                                         ("future", "future_q_dispatcher"), ("tick", "future_q_dispatcher")]
        assert calls[0][3] is calls[1][3] and calls[0][3].szCode == "600519"
        assert calls[2][3] is calls[3][3] and calls[2][3].code == "IF2403"
        assert all(c[2] is api._ctx for c in calls)
        # A real message of the outside module.
        message = calls[0][3]
        assert 'szCode: "600519"' in str(message) and message.nAskPrice[0] > message.nMatch
        assert Quotation_pb2.StockSnapshot.FromString(message.SerializeToString()) == message

    @pytest.mark.parametrize("scheme", ["http"])
    def test_on_tick_alone_gets_every_snapshot(self, session):
        api, gw = session
        seen, etf = [], []
        api._on_tick = lambda ctx, t: seen.append(type(t).__name__)
        api._on_tick_etf = lambda *args: etf.append(args)  # stored, never called
        for frame in (stock_frame("600000"), future_frame("IC2403"), stock_frame("000001")):
            gw.ws.send_binary(frame)
        assert wait_for(lambda: len(seen) == 3)
        assert sorted(seen) == ["FutureSnapshot", "StockSnapshot", "StockSnapshot"] and etf == []

    @pytest.mark.parametrize("scheme", ["http"])
    def test_served_newest_first_while_a_callback_blocks(self, session):
        api, gw = session
        seen, release = block_dispatcher(api, gw, 5)
        for code in ("A", "B", "C"):
            gw.ws.send_binary(stock_frame(code))
        assert wait_for(lambda: len(api._tick_stock_q) == 3)
        release.set()
        assert wait_for(lambda: len(seen) == 4)
        assert seen == ["BLOCK", "C", "B", "A"]

    @pytest.mark.parametrize("scheme", ["http"])
    def test_backlog_past_the_bound_keeps_the_newest(self, session):
        api, gw = session
        seen, release = block_dispatcher(api, gw, 10)
        for i in range(2100):
            gw.ws.send_binary(stock_frame(f"{i:06d}"))
        assert wait_for(lambda: api._tick_stock_q.maxlen == len(api._tick_stock_q) and
                        api._tick_stock_q._appends >= 2101, 10)
        release.set()
        assert wait_for(lambda: len(seen) == 1 + 2048, 10)
        time.sleep(0.05)
        assert len(seen) == 1 + 2048
        assert seen[1:] == [f"{i:06d}" for i in range(2099, 51, -1)]

    @pytest.mark.parametrize("scheme", ["http"])
    def test_idle_dispatcher_wakes_for_an_entry(self, session):
        api, gw = session
        got = threading.Event()
        api._on_tick_stock = lambda ctx, s: got.set()
        time.sleep(0.25)  # idle for more than one pause
        sent = time.monotonic()
        gw.ws.send_binary(stock_frame("600000"))
        assert got.wait(5)
        assert time.monotonic() - sent < 0.05

    @pytest.mark.parametrize("scheme", ["http"])
    def test_callback_errors(self, session, caplog):
        api, gw = session
        seen = []

        def on_tick_stock(ctx, stock):
            seen.append(stock.szCode)
            if stock.szCode == "VALUE":
                raise ValueError("bad tick")
            if stock.szCode == "EXIT":
                raise SystemExit(1)

        api._on_tick_stock = on_tick_stock
        api._on_tick = lambda ctx, t: seen.append("tick:" + t.szCode)
        for code in ("VALUE", "EXIT", "OK"):
            gw.ws.send_binary(stock_frame(code))
            assert wait_for(lambda: code in seen)
        assert wait_for(lambda: "tick:OK" in seen)
        assert seen == ["VALUE", "EXIT", "OK", "tick:OK"]  # on_tick skipped for the failed entries
        errors = quote_lines(caplog, logging.ERROR)
        assert len(errors) == 2
        assert errors[0].startswith("Traceback") and errors[0].rstrip().endswith("ValueError: bad tick")
        assert errors[1].rstrip().endswith("SystemExit: 1")

    @pytest.mark.parametrize("scheme", ["http"])
    def test_index_error_pauses_without_a_line(self, session, caplog):
        api, gw = session
        release = threading.Event()
        seen = []

        def on_tick_stock(ctx, stock):
            seen.append((stock.szCode, time.monotonic()))
            if stock.szCode == "BLOCK":
                release.wait(5)
            if stock.szCode == "IDX":
                raise IndexError("taken for an empty queue")

        api._on_tick_stock = on_tick_stock
        caplog.clear()
        feed(api, stock_frame("BLOCK"))
        assert wait_for(lambda: len(seen) == 1)
        feed(api, stock_frame("A"), stock_frame("IDX"))
        release.set()
        assert wait_for(lambda: len(seen) == 3)
        # IDX (newest) raised: the dispatcher paused before taking A, no entry arriving to wake it.
        assert [c for c, _ in seen] == ["BLOCK", "IDX", "A"]
        assert 0.08 <= seen[2][1] - seen[1][1] < 0.5
        assert quote_lines(caplog, logging.ERROR) == []

    @pytest.mark.parametrize("scheme", ["http"])
    def test_no_slot_discards_entries(self, session):
        api, gw = session
        feed(api, *[stock_frame("DROPPED")] * 10)
        assert wait_for(lambda: len(api._tick_stock_q) == 0)
        time.sleep(0.05)
        seen = []
        api._on_tick = lambda ctx, t: seen.append(t.szCode)
        feed(api, stock_frame("MARK"))
        assert wait_for(lambda: seen == ["MARK"])
        time.sleep(0.05)
        assert seen == ["MARK"]


class TestFuzzedFrames:
    """Random and mutated frames against a plain-Python model of the handler."""

    def test_handler_matches_the_model(self):
        import contextlib
        import io

        from tests.fuzz_market import MarketFuzzer, predict

        api = vq.QuoteApi(on_signal=lambda ctx, s: None)  # signals printed; no pipe before init
        api._init_log(logging.INFO)
        queues = {"stock": api._tick_stock_q, "future": api._tick_future_q, "bar": api._bar_q}
        logged = []
        handler = logging.Handler()
        handler.emit = lambda record: logged.append(record.getMessage())
        api._log.addHandler(handler)
        kinds = {}
        try:
            for i, frame in zip(range(3000), MarketFuzzer(9)):
                expected = predict(frame)
                out, err = io.StringIO(), io.StringIO()
                logged.clear()
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                    api._on_ws_data(None, frame.data, frame.data_type, True)
                where = f"frame {i} ({frame.label}): {frame.data!r:.200}"
                if expected.error:
                    last = err.getvalue().rstrip().splitlines()[-1]
                    assert last.split(":")[0].endswith(expected.error), where + "\n" + err.getvalue()
                else:
                    assert err.getvalue() == "", where + "\n" + err.getvalue()
                assert out.getvalue() == (expected.printed or ""), where
                assert logged == ([expected.log] if expected.log else []), where
                for name, queue in queues.items():
                    if name == expected.queue:
                        assert queue.pop() == expected.entry, where
                    assert len(queue) == 0, where
                kind = expected.error or expected.queue or ("printed" if expected.printed else "other")
                kinds[kind] = kinds.get(kind, 0) + 1
        finally:
            api._log.removeHandler(handler)
        # The mix reaches every road.
        for kind in ("stock", "future", "bar", "printed", "DecodeError", "JSONDecodeError", "KeyError", "TypeError"):
            assert kinds.get(kind, 0) >= 10, kinds

    @pytest.mark.parametrize("scheme", ["https"])
    def test_socket_path_matches_the_model(self, session, capsys):
        from tests.fuzz_market import MarketFuzzer, predict

        api, gw = session
        got = []
        api._on_tick_stock = lambda ctx, s: got.append(("stock", s.SerializeToString()))
        api._on_tick_future = lambda ctx, f: got.append(("future", f.SerializeToString()))
        frames = [f for f, _ in zip((f for f in MarketFuzzer(11) if f.data_type == 2), range(2000))]
        expected, errors = [], 0
        for frame in frames:
            outcome = predict(frame)
            if outcome.queue:
                expected.append((outcome.queue, outcome.entry[1].SerializeToString()))
            errors += outcome.error == "DecodeError"
        for start in range(0, len(frames), 250):  # batches well under the queue bound
            count = len(got) + sum(1 for f in frames[start:start + 250] if predict(f).queue)
            for frame in frames[start:start + 250]:
                gw.ws.send_binary(frame.data)
            assert wait_for(lambda: len(got) >= count, 10), (len(got), count)
        time.sleep(0.1)
        assert sorted(got) == sorted(expected)
        err = capsys.readouterr().err
        assert err.count("DecodeError: Error parsing message with type 'velkor.pb.MarketData'") == errors > 50
