"""Subscriptions on the market-data WebSocket, signals and minute bars end to
end, and the two REST queries."""

import json
import logging
import threading
import time

import pytest

import velkor.quote as vq
from velkor.model import BarData
from tests.fakes import Reply
from tests.fakes.market import (MarketFeed, install_market_data, kline_frame, minute_bar, signal_frame,
                                subscribed_topics)
from tests.helpers import log_lines, wait_for


quote_lines = log_lines("quote", logging.INFO)


REFUSAL = "订阅失败: 行情服务尚未初始化[init]"


@pytest.fixture
def session(gateway):
    install_market_data(gateway)
    api = vq.QuoteApi()
    api.init({"gateway_url": gateway.url, "token": "tk 1"}, log_level=logging.INFO)
    gateway.ws.wait_connected()
    return api, gateway


class TestSubscribe:
    @pytest.mark.parametrize(
        "operation, code, topic, line",
        [
            ("subscribe_stock", 600000, "snapshot:600000:protobuf3", "subscribe stock snapshot: 600000"),
            ("subscribe_future", "IF2403", "future_quote:IF2403:protobuf3", "订阅期货行情: IF2403"),
            ("subscribe_minute_bar", "000001", "kline:000001", "订阅分钟线行情: 000001"),
            ("subscribe_signal", "alpha", "signal:alpha", "订阅信号: alpha"),
            ("subscribe_transaction", "600000", "transaction:600000", "订阅逐笔: 600000"),
        ],
    )
    @pytest.mark.parametrize("scheme", ["http"])
    def test_topic_frame_and_line(self, session, caplog, operation, code, topic, line):
        api, gw = session
        caplog.clear()
        assert getattr(api, operation)(code) is None
        frame = gw.ws.wait_for_frames(1)[0]
        assert frame.opcode == "text" and frame.data == json.dumps({"type": "SUB", "body": {"topic": topic}})
        assert quote_lines(caplog)[0] == line

    def test_the_feed_answers_and_snapshots_arrive(self, session, caplog):
        api, gw = session
        seen = []
        api._on_tick_stock = lambda ctx, s: seen.append(("stock", s.szCode))
        api._on_tick_future = lambda ctx, f: seen.append(("future", f.code))
        api._on_minute_bar = lambda ctx, b: seen.append(("bar", type(b), b.code))
        api.subscribe_stock("600000")
        api.subscribe_stock("600000")  # twice: two identical frames
        api.subscribe_future("IF2403")
        api.subscribe_minute_bar("000001")
        assert wait_for(lambda: len(seen) == 4)
        assert sorted(seen, key=str) == sorted([("stock", "600000"), ("stock", "600000"), ("future", "IF2403"),
                                                ("bar", BarData, "000001")], key=str)
        assert subscribed_topics(gw) == ["snapshot:600000:protobuf3", "snapshot:600000:protobuf3",
                                         "future_quote:IF2403:protobuf3", "kline:000001"]
        assert wait_for(lambda: "kline:000001 订阅成功" in quote_lines(caplog))

    @pytest.mark.parametrize("scheme", ["http"])
    def test_refused_before_init_and_after_close(self, session, caplog):
        api, gw = session
        fresh = vq.QuoteApi()
        caplog.clear()
        assert fresh.subscribe_stock("600000") is None
        gw.ws.close()
        assert wait_for(lambda: api._ready is False)
        api.subscribe_signal("alpha")
        assert quote_lines(caplog).count(REFUSAL) == 2
        assert subscribed_topics(gw) == []

    @pytest.mark.parametrize("scheme", ["http"])
    def test_send_failure_reaches_the_caller(self, session, caplog):
        api, gw = session
        gw.ws.close()
        assert wait_for(lambda: api._ready is False)
        api._ready = True  # closed between the check and the send
        with pytest.raises(ConnectionError):
            api.subscribe_stock("600000")
        assert quote_lines(caplog)[-1] == "subscribe stock snapshot: 600000"


def test_documentation_texts():
    docs = {name: getattr(vq.QuoteApi, name).__doc__ for name in (
        "subscribe_stock", "subscribe_future", "subscribe_minute_bar", "subscribe_signal", "subscribe_transaction",
        "get_live_tick", "get_minute_bar")}
    assert docs == {
        "subscribe_stock": "订阅股票快照\n:param security_code: 股票代码\n:return:",
        "subscribe_future": "订阅期货快照\n:param security_code: 期货代码\n:return:",
        "subscribe_minute_bar": "订阅股票分钟线\n:param security_code: 代码\n:return:",
        "subscribe_signal": None,
        "subscribe_transaction": None,
        "get_live_tick": "获取实时tick\n:param codes: 字符串或者集合\n:return:",
        "get_minute_bar": "获取分钟bar\n:param codes: 证券代码，字符串（多个逗号分隔）或者集合\n:return:",
    }


class TestSignals:
    def test_signal_road(self, session, capsys):
        api, gw = session
        got = []
        api._on_signal = lambda ctx, s: got.append((threading.current_thread().name, ctx, s))
        api.subscribe_signal("alpha")
        body = {"weights": {"600000": 0.5}, "text": "买入", "n": [1, 2.5, None, True]}
        gw.ws.send_text(signal_frame("alpha", body))
        assert wait_for(lambda: len(got) == 1)
        assert got == [("signal_dispatcher", api._ctx, body)]
        out = capsys.readouterr().out
        assert out == str({"type": "SIGNAL", "topic": "signal:alpha", "body": body}) + "\n"

    @pytest.mark.parametrize("scheme", ["http"])
    def test_signals_only_while_on_signal_is_set(self, session, capsys):
        api, gw = session
        gw.ws.send_text(signal_frame("alpha", 1))
        got = []
        gw.ws.send_text(json.dumps({"type": "HEARTBEAT"}))
        time.sleep(0.2)
        assert capsys.readouterr().out == ""
        api._on_signal = lambda ctx, s: got.append(s)
        gw.ws.send_text(signal_frame("alpha", 2))
        assert wait_for(lambda: got == [2])
        time.sleep(0.1)
        assert got == [2]  # the first signal was never sent through the pipe

    @pytest.mark.parametrize("scheme", ["http"])
    def test_failed_delivery_goes_to_on_error_and_the_next_follows(self, session):
        api, gw = session
        errors, got = [], []

        def on_signal(ctx, s):
            if s == "bad":
                raise ValueError("cannot use signal")
            got.append(s)

        api._on_signal = on_signal
        api._on_error = lambda ctx, e: errors.append(e)
        gw.ws.send_text(signal_frame("a", "bad"))
        gw.ws.send_text(signal_frame("a", "good"))
        assert wait_for(lambda: got == ["good"])
        assert len(errors) == 1 and isinstance(errors[0], str)
        assert errors[0].startswith("Traceback") and errors[0].rstrip().endswith("ValueError: cannot use signal")

    @pytest.mark.parametrize("scheme", ["http"])
    def test_on_error_that_raises_ends_the_signal_dispatcher(self, session):
        api, gw = session
        got, hooks = [], []

        def on_signal(ctx, s):
            got.append(s)
            raise KeyError(s)

        def on_error(ctx, text):
            raise RuntimeError("on_error failed")

        previous = threading.excepthook
        threading.excepthook = lambda args: hooks.append((args.thread.name, args.exc_type))
        try:
            api._on_signal, api._on_error = on_signal, on_error
            gw.ws.send_text(signal_frame("a", 1))
            assert wait_for(lambda: hooks)
            assert hooks == [("signal_dispatcher", RuntimeError)]
        finally:
            threading.excepthook = previous
        gw.ws.send_text(signal_frame("a", 2))
        time.sleep(0.2)
        assert got == [1]

    @pytest.mark.parametrize("scheme", ["http"])
    def test_second_init_keeps_the_first_signal_dispatcher(self, gateway):
        api = vq.QuoteApi()
        got, hooks = [], []
        api._on_signal = lambda ctx, s: got.append(s)
        previous = threading.excepthook
        threading.excepthook = lambda args: hooks.append((args.thread.name, args.exc_type, str(args.exc_value)))
        try:
            api.init({"gateway_url": gateway.url, "token": "t"})
            api.init({"gateway_url": gateway.url, "token": "t"})
            time.sleep(0.3)
        finally:
            threading.excepthook = previous
        # No second bind of the pipe: the first dispatcher serves the new connection.
        assert hooks == []
        assert wait_for(lambda: len(gateway.ws.open_connections) == 1)
        gateway.ws.open_connections[0].send_text(signal_frame("a", "x"))
        assert wait_for(lambda: got == ["x"])


class TestSignalPipe:
    """The pipe holds the connection back while its dispatcher lives, and
    never once the dispatcher has ended."""

    SIGNALS = 2500  # more than the pipe holds

    @staticmethod
    def ended_dispatcher(api, gateway, ending):
        """init, with the signal dispatcher ended by `ending` once it returns."""
        hooks = []
        previous = threading.excepthook
        threading.excepthook = lambda args: hooks.append(args.thread.name)
        try:
            if ending == "bind fails":
                api._zmq_context._bind_first()
            api.init({"gateway_url": gateway.url, "token": "t"}, log_level=logging.INFO)
            if ending == "on_error raises":
                gateway.ws.send_text(signal_frame("a", "first"))
            assert wait_for(lambda: hooks == ["signal_dispatcher"])
        finally:
            threading.excepthook = previous

    @pytest.mark.parametrize("scheme", ["http"])
    @pytest.mark.parametrize("ending", ["on_error raises", "bind fails"])
    def test_signals_after_the_dispatcher_ended_are_dropped_with_one_line(self, gateway, caplog, capsys, ending):
        install_market_data(gateway)
        api = vq.QuoteApi()
        ticks = []

        def on_error(ctx, text):
            raise RuntimeError("on_error failed")

        api._on_signal = lambda ctx, s: (_ for _ in ()).throw(KeyError(s))
        api._on_error = on_error
        api._on_tick_stock = lambda ctx, s: ticks.append(s.szCode)
        self.ended_dispatcher(api, gateway, ending)
        for i in range(self.SIGNALS):
            gateway.ws.send_text(signal_frame("a", i))
        api.subscribe_stock("600000")
        assert wait_for(lambda: ticks, 10) and api._ready is True
        errors = [line for line in log_lines("quote", logging.ERROR)(caplog) if "signal_dispatcher" in line]
        assert errors == ["signal_dispatcher已停止，此后的信号将被丢弃"]
        assert capsys.readouterr().out.count("'type': 'SIGNAL'") >= self.SIGNALS  # printed all the same

    @pytest.mark.parametrize("scheme", ["http"])
    def test_a_new_init_starts_a_new_dispatcher(self, gateway):
        install_market_data(gateway)
        api = vq.QuoteApi()

        def fail(ctx, value):
            raise RuntimeError(value)

        api._on_signal = api._on_error = fail
        self.ended_dispatcher(api, gateway, "on_error raises")
        got = []
        api._on_signal = lambda ctx, s: got.append(s)
        api.init({"gateway_url": gateway.url, "token": "t"})
        assert wait_for(lambda: len(gateway.ws.open_connections) == 1)
        gateway.ws.send_text(signal_frame("a", "again"))
        assert wait_for(lambda: got == ["again"])

    @staticmethod
    def blocked(api, gateway, caplog):
        """Fills the pipe behind an on_signal that waits: the connection's
        thread then waits in the send. Returns the event that releases it."""
        release, got = threading.Event(), []

        def on_signal(ctx, s):
            got.append(s)
            release.wait(20)

        api._on_signal = on_signal
        for i in range(TestSignalPipe.SIGNALS):
            gateway.ws.send_text(signal_frame("a", i))
        # A frame behind the signals is not read.
        gateway.ws.send_text(json.dumps({"type": "SUB_RESPONSE", "topic": "probe", "message": "read"}))
        time.sleep(0.5)
        assert "probe read" not in quote_lines(caplog)
        return release, got

    @pytest.mark.parametrize("scheme", ["http"])
    def test_a_full_pipe_holds_the_connection_back_and_drops_nothing(self, session, caplog):
        api, gw = session
        release, got = self.blocked(api, gw, caplog)
        release.set()
        assert wait_for(lambda: len(got) == self.SIGNALS, 20)
        assert got == list(range(self.SIGNALS))
        assert wait_for(lambda: "probe read" in quote_lines(caplog))

    @pytest.mark.parametrize("scheme", ["http"])
    def test_a_connection_waiting_on_the_pipe_is_retired_at_once(self, session, caplog):
        api, gw = session
        before = sum(t.name == "quote_server" for t in threading.enumerate())
        release, got = self.blocked(api, gw, caplog)
        try:
            started = time.monotonic()
            api.init({"gateway_url": gw.url, "token": "t"})
            assert time.monotonic() - started < 3.5  # a poll, and the old thread ending
            assert wait_for(lambda: sum(t.name == "quote_server" for t in threading.enumerate()) == before, 1.5)
        finally:
            release.set()
        ticks = []
        api._on_tick_stock = lambda ctx, s: ticks.append(s.szCode)
        api.subscribe_stock("600000")
        assert wait_for(lambda: ticks, 10)


class TestBars:
    def test_bar_callback_gets_bar_data_and_errors_are_logged(self, session, caplog):
        api, gw = session
        bars = []

        def on_minute_bar(ctx, bar):
            if bar.code == "BAD":
                raise ValueError("bad bar")
            bars.append((threading.current_thread().name, ctx, bar))

        api._on_minute_bar = on_minute_bar
        first = minute_bar("600000")
        gw.ws.send_text(kline_frame(minute_bar("BAD")))
        gw.ws.send_text(kline_frame(first))
        # Served newest first: the bad bar may come second.
        assert wait_for(lambda: len(bars) == 1 and quote_lines(caplog, logging.ERROR))
        name, ctx, bar = bars[0]
        assert name == "bar_q_dispatcher" and ctx is api._ctx and isinstance(bar, BarData) and bar.kline == first
        errors = quote_lines(caplog, logging.ERROR)
        assert len(errors) == 1 and errors[0].rstrip().endswith("ValueError: bad bar")


class TestQueries:
    def test_before_init(self):
        api = vq.QuoteApi()
        for query in (api.get_live_tick, api.get_minute_bar):
            with pytest.raises(AssertionError, match="^网关不存在$"):
                query("600000")

    @pytest.mark.parametrize(
        "codes, query",
        [
            (["600000", "000001"], "securities=600000,000001"),
            ("600000,000001", "securities=600000,000001"),
            (("600000", "000001"), "securities=('600000',%20'000001')"),
            (600000, "securities=600000"),
        ],
    )
    @pytest.mark.parametrize("scheme", ["http"])
    def test_live_tick(self, session, codes, query):
        api, gw = session
        gw.route("GET", "/api/securities/level2", body=[{"szCode": "600000", "nMatch": 71200}])
        assert api.get_live_tick(codes) == [{"szCode": "600000", "nMatch": 71200}]
        request = gw.last_request()
        assert request.query == query and request.method == "GET" and request.body == b""
        assert [k for k, _ in request.headers if k.lower() not in ("host",)] == []

    @pytest.mark.parametrize("scheme", ["http"])
    def test_live_tick_refusals(self, session, caplog):
        api, gw = session
        gw.route("GET", "/api/securities/level2", status=500, body="down")
        caplog.clear()
        assert api.get_live_tick("600000") is None
        assert quote_lines(caplog, logging.ERROR) == []
        with pytest.raises(TypeError):
            api.get_live_tick(["600000", 1])
        gw.route("GET", "/api/securities/level2", body="<html>")
        with pytest.raises(ValueError):
            api.get_live_tick("600000")

    @pytest.mark.parametrize(
        "query, path", [("get_live_tick", "//api/securities/level2"), ("get_minute_bar", "//api/securities/klines/")]
    )
    @pytest.mark.parametrize("scheme", ["http"])
    def test_gateway_url_joined_as_plus_joins(self, session, query, path):
        # A trailing "/" doubles; a base that "+" refuses with a str raises its TypeError.
        api, gw = session
        api._gateway_url = gw.url + "/"
        getattr(api, query)("600000")
        assert gw.last_request().path == path
        api._gateway_url = b"http://127.0.0.1:1"
        with pytest.raises(TypeError):
            getattr(api, query)("600000")

    @pytest.mark.parametrize(
        "codes, body",
        [
            ("600000.SH,000001.SZ", ["600000", "000001"]),
            ("600000.SH, 000001.SZ", ["600000", " 00000"]),
            (["600000.SH", "0001"], ["600000", "0001"]),
            ({"688001.SH"}, ["688001"]),
        ],
    )
    def test_minute_bar(self, session, codes, body):
        api, gw = session
        answer = api.get_minute_bar(codes)
        request = gw.last_request()
        assert request.method == "POST" and request.path == "/api/securities/klines/"
        assert request.query == "token=tk%201&channel=sdk"
        assert request.json() == body and request.body == json.dumps(body).encode()
        assert request.header("Content-Type") == "application/json;charset=UTF-8"
        assert [k for k, _ in request.headers if k.lower() not in ("host", "content-length")] == ["Content-Type"]
        assert answer == gw_answer(body)

    @pytest.mark.parametrize("scheme", ["http"])
    def test_minute_bar_refusals(self, session, caplog):
        api, gw = session
        gw.route("POST", "/api/securities/klines/", status=500, body="down")
        assert api.get_minute_bar("600000") is None
        assert quote_lines(caplog, logging.ERROR) == ["query_minute_bar失败：<Response [500]>"]
        with pytest.raises(TypeError):
            api.get_minute_bar(["600000", 1])


def gw_answer(codes):
    from tests.fakes.market import minute_bar as bar

    return {code: [bar(code, f"09{m:02d}") for m in range(31, 34)] for code in codes}
