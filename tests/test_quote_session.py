"""Market-data session: construction, init with the login, the WebSocket
thread and its handlers, callback slots and the run loops."""

import ast
import json
import logging
import os
import sys
import threading
import time

import pytest

import velkor.quote as vq
from velkor.model import RunContext
from tests.fakes import Reply
from tests.fakes.market import stock_frame
from tests.helpers import log_lines, wait_for

LOGIN = "/api/user/token/"
SLOTS = ["_on_tick", "_on_minute_bar", "_on_tick_future", "_on_tick_etf", "_on_tick_stock", "_on_quote_connected",
         "_on_quote_disconnected", "_on_signal", "_on_init", "_on_error"]
THREADS = ["bar_q_dispatcher", "stock_q_dispatcher", "future_q_dispatcher", "signal_dispatcher", "quote_server"]


quote_lines = log_lines("quote")


class Recorder(vq.QuoteSpi):
    def __init__(self):
        self.calls = []

    def on_init(self, ctx):
        self.calls.append(("init", ctx))

    def on_connected(self, ctx):
        self.calls.append(("connected", ctx))

    def on_disconnected(self, ctx):
        self.calls.append(("disconnected", ctx))

    def on_error(self, ctx, error):
        self.calls.append(("error", error))

    def on_tick_stock(self, ctx, stock):
        self.calls.append(("stock", stock.szCode))

    def on_tick(self, ctx, tick):
        self.calls.append(("tick", type(tick).__name__))


@pytest.fixture
def gw(gateway):
    gateway.route("POST", LOGIN, body={"token": "tk-7", "userId": "u"})
    return gateway


def config(gateway, **extra):
    return {"gateway_url": gateway.url, "username": "trader", "password": "密码", **extra}


class TestConstruction:
    def test_fields_in_order_and_no_thread(self):
        before = set(threading.enumerate())
        api = vq.QuoteApi()
        assert list(vars(api))[:14] == ["_log_level", "_config", "_spi", "_log", "_ctx", "_client_id", "_running",
                                        "_token", "_login_info", "_bar_q", "_tick_stock_q", "_tick_future_q",
                                        "_ready", "_zmq_context"]
        assert list(vars(api))[14:25] == SLOTS + ["_inited"]
        assert api._log_level == logging.WARN and api._config == {} and api._ready is False
        assert api._inited is False and api._running is False
        assert all(getattr(api, s) is None for s in SLOTS)
        for name in ("_gateway_url", "_quote_server", "_zmq_sender", "_token"):
            assert getattr(api, name) is None
        for q in (api._bar_q, api._tick_stock_q, api._tick_future_q):
            assert len(q) == 0 and q.maxlen == 2048
        assert set(threading.enumerate()) == before
        assert vq.QuoteApi(debug=True)._log_level == logging.DEBUG

    def test_positional_callbacks_fill_slots_in_order(self):
        values = [object() for _ in SLOTS]
        api = vq.QuoteApi(*values, True)
        assert [getattr(api, s) for s in SLOTS] == values and api._log_level == logging.DEBUG
        assert api._on_tick_etf is values[3] and api._on_tick_stock is values[4]

    def test_each_instance_owns_queues_and_a_context(self):
        a, b = vq.QuoteApi(), vq.QuoteApi()
        assert a._tick_stock_q is not b._tick_stock_q and a._zmq_context is not b._zmq_context

    def test_module_instance_and_no_pandas(self, python):
        done = python("import sys, velkor.quote as q, threading\n"
                      "assert isinstance(q.quote_api, q.QuoteApi) and q.quote_api._on_tick is None\n"
                      "assert q.quote_api._log_level == 30 and threading.active_count() == 1\n"
                      "assert 'pandas' not in sys.modules, 'pandas loaded'\n"
                      "import logging; assert not logging.getLogger().handlers\n")
        assert done.returncode == 0, done.stderr


class TestCallbackInterface:
    def test_spi_operations_do_nothing(self):
        spi = vq.QuoteSpi()
        names = [n for n in vars(vq.QuoteSpi) if n.startswith("on_")]
        assert names == ["on_init", "on_connected", "on_disconnected", "on_tick_stock", "on_tick_future", "on_tick",
                         "on_error", "on_minute_bar", "on_signal"]
        for name in ("on_init", "on_connected", "on_disconnected"):
            assert getattr(spi, name)(ctx=1) is None
        assert spi.on_tick_stock(1, stock=2) is None and spi.on_tick(1, tick=2) is None
        assert spi.on_signal(ctx=1, signal=2) is None and spi.on_minute_bar(1, bar=2) is None

    def test_register_spi_overwrites_nine_slots(self):
        etf, err = (lambda *a: None), (lambda *a: None)
        api = vq.QuoteApi(on_tick_etf=etf, on_error=err)
        spi = Recorder()
        api.register_spi(spi)
        assert api._on_tick_etf is etf
        expected = {"_on_tick": "on_tick", "_on_quote_connected": "on_connected",
                    "_on_quote_disconnected": "on_disconnected", "_on_tick_stock": "on_tick_stock",
                    "_on_minute_bar": "on_minute_bar", "_on_tick_future": "on_tick_future", "_on_signal": "on_signal",
                    "_on_init": "on_init", "_on_error": "on_error"}
        for slot, op in expected.items():
            assert getattr(api, slot) == getattr(spi, op)
        # A plain QuoteSpi's do-nothing operations fill the slots too.
        api.register_spi(vq.QuoteSpi())
        assert api._on_signal is not None and api._on_signal(1, 2) is None


class TestInit:
    def test_login_connect_threads_and_callbacks(self, gw, caplog):
        api = vq.QuoteApi()
        spi = Recorder()
        api.register_spi(spi)
        before = set(threading.enumerate())
        started = time.monotonic()
        api.init(config(gw), log_level="INFO")
        elapsed = time.monotonic() - started
        assert elapsed < 3

        login = gw.requests_to(LOGIN)[0]
        assert login.body.decode() == '{"userName": "trader", "password": "\\u5bc6\\u7801"}'
        assert [(k, v) for k, v in login.headers if k not in ("Host", "Content-Length")] == [
            ("Content-Type", "application/json")]
        assert api._login_info == {"token": "tk-7", "userId": "u"} and api._token == "tk-7"
        scheme = "wss" if gw.url.startswith("https") else "ws"
        assert api._quote_server_url == f"{scheme}://{gw.url.split('://')[1]}/ws?channel=sdk&token=tk-7"
        assert gw.ws.wait_connected().target == "/ws?channel=sdk&token=tk-7"
        assert api._ready is True and api._inited is True and api._running is True
        assert isinstance(api._ctx, RunContext) and api._ctx.config["username"] == "trader"
        assert api._client_id == __import__("datetime").date.today().isoformat()
        assert api._gateway_url == gw.url and api._zmq_sender is not None
        started_threads = [t for t in threading.enumerate() if t not in before]
        assert [t.name for t in started_threads] == THREADS and all(t.daemon for t in started_threads)
        assert spi.calls == [("connected", api._ctx), ("init", api._ctx)]
        assert api._log is logging.getLogger("quote") and api._log.level == logging.INFO
        # The gateway sees nothing until the caller subscribes.
        assert gw.ws.frames == []

        gw.ws.close(4001, "再见")
        assert wait_for(lambda: api._ready is False)
        assert spi.calls[-1] == ("disconnected", api._ctx)
        assert quote_lines(caplog, logging.INFO)[-1] == "行情服务断开: [4001] 再见"

    def test_configured_token_client_id_and_context(self, gw):
        ctx = object()
        api = vq.QuoteApi()
        api.init(config(gw, token="", client_id=7), ctx=ctx)
        assert gw.requests_to(LOGIN) == [] and api._login_info is None and api._token == ""
        assert api._client_id == 7 and api._ctx is ctx and api._log.level == logging.WARN
        assert gw.ws.wait_connected().target == "/ws?channel=sdk&token="

    @pytest.mark.parametrize(
        "cfg, error, message, started",
        [
            ({}, AssertionError, "配置项：翎桥网关地址[gateway_url]不能为空", False),
            ({"gateway_url": "http://127.0.0.1:1", "token": None, "username": "u"}, ConnectionError, None, False),
            ({"gateway_url": "http://h:99999", "token": "t"}, ValueError, None, False),
        ],
    )
    def test_failures_before_the_connection(self, cfg, error, message, started):
        api = vq.QuoteApi()
        with pytest.raises(error) as caught:
            api.init(cfg)
        if message:
            assert str(caught.value) == message
        assert api._config is cfg and api._log is logging.getLogger("quote") and api._inited is False
        assert api._quote_server is None and api._running is False

    @pytest.mark.parametrize(
        "reply, error, message",
        [
            (Reply(status=401, body={"token": "ignored"}), RuntimeError, "认证失败：检查用户名和密码是否正确?"),
            (Reply(body={"userId": "u"}), AssertionError, "验证失败"),
            (Reply(body="<html>"), ValueError, None),
        ],
    )
    @pytest.mark.parametrize("scheme", ["http"])
    def test_refused_login(self, gateway, reply, error, message):
        gateway.route("POST", LOGIN, reply)
        api = vq.QuoteApi()
        with pytest.raises(error) as caught:
            api.init(config(gateway))
        if message:
            assert str(caught.value) == message
        if error is AssertionError:
            assert api._login_info == {"userId": "u"}
        assert gateway.ws.handshakes == []

    def test_login_keeps_a_path_of_the_gateway_url(self, gw):
        gw.route("POST", "/base" + LOGIN, body={"token": "x"})
        assert vq.QuoteApi._login(gw.url + "/base", None, None) == {"token": "x"}
        assert json.loads(gw.last_request().body) == {"userName": None, "password": None}

    @pytest.mark.parametrize(
        "base, url",
        [
            ("https://GW.example:8443/some/path", "wss://gw.example:8443/ws?channel=sdk&token=t"),
            ("http://gw.example", "ws://gw.example/ws?channel=sdk&token=t"),
        ],
    )
    def test_websocket_url(self, monkeypatch, base, url):
        api = vq.QuoteApi()
        # Stop right after the URL is built.
        monkeypatch.setattr(vq.QuoteApi, "_on_ws_open", property(lambda self: 1 / 0))
        with pytest.raises(ZeroDivisionError):
            api.init({"gateway_url": base, "token": "t"})
        assert api._quote_server_url == url

    @pytest.mark.parametrize("scheme", ["http"])
    def test_gateway_that_never_opens(self, gateway, caplog):
        gateway.ws.refuse(403, times=None)
        spi = Recorder()
        api = vq.QuoteApi()
        api.register_spi(spi)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="^连接行情服务失败！$"):
            api.init(config(gateway, token="t"), log_level="INFO")
        assert 9.5 < time.monotonic() - started < 12
        assert quote_lines(caplog, logging.INFO).count("连接行情服务，请稍后") == 10
        errors = quote_lines(caplog, logging.ERROR)
        assert len(errors) == 1 and errors[0].startswith("行情服务异常: ") and "403" in errors[0]
        assert [c[0] for c in spi.calls] == ["error", "disconnected"]
        assert isinstance(spi.calls[0][1], ConnectionError)
        assert api._inited is False and api._zmq_sender is not None

    @pytest.mark.parametrize("scheme", ["http"])
    def test_an_init_out_of_descriptors_fails_without_a_connection(self, gateway, python):
        if "ubsan" in os.environ.get("LD_PRELOAD", ""):
            # UBSan checks an exception object's vptr through a pipe, which it
            # cannot make without descriptors: it would report every one.
            pytest.skip("needs descriptors that UBSan takes")
        # With 0, 1, 2... descriptors left, init fails at one step or another
        # (the signal sender is among the first): never by a crash, and never
        # with a connection that opens after the failure.
        code = (
            "import datetime, os, resource, sys, time\n"
            "import velkor.quote as vq\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
            "outcomes = []\n"
            "for left in range(8):\n"
            "    api = vq.QuoteApi(on_quote_connected=lambda ctx, left=left: outcomes.append((left, 'connected')))\n"
            "    fillers = []\n"
            "    try:\n"
            "        while True:\n"
            "            fillers.append(os.open(os.devnull, os.O_RDONLY))\n"
            "    except OSError:\n"
            "        pass\n"
            "    for fd in fillers[len(fillers) - left:]:\n"
            "        os.close(fd)\n"
            "    try:\n"
            "        api.init({'gateway_url': sys.argv[1], 'token': 'left-%d' % left})\n"
            "        outcomes.append((left, 'ready'))\n"
            "    except Exception as e:\n"
            "        outcomes.append((left, type(e).__name__, api._ready))\n"
            "    for fd in fillers[:len(fillers) - left]:\n"
            "        os.close(fd)\n"
            "time.sleep(1)\n"
            "print(outcomes)\n"
        )
        done = python(code, args=[gateway.url])
        assert done.returncode == 0, done.stderr
        outcomes = ast.literal_eval(done.stdout)
        assert [o[0] for o in outcomes] == list(range(8))
        assert all(o[1] in ("OSError", "RuntimeError") and o[2] is False for o in outcomes), outcomes
        assert outcomes[0][1] == "OSError"  # the signal sender's descriptor
        assert gateway.ws.handshakes == []

    def test_on_init_that_raises_leaves_init_unfinished(self, gw):
        def on_init(ctx):
            raise KeyError("boom")

        api = vq.QuoteApi(on_init=on_init)
        with pytest.raises(KeyError):
            api.init(config(gw, token="t"))
        assert api._ready is True and api._inited is False


class TestHandlers:
    def test_handlers_print_what_they_raise_and_skip_the_rest(self, gw, capsys):
        def fail(ctx):
            raise ValueError("disconnected failed")

        api = vq.QuoteApi(on_quote_disconnected=fail)
        api.init(config(gw, token="t"))
        gw.ws.close()
        err = []
        assert wait_for(lambda: err.append(capsys.readouterr().err) or "disconnected failed" in "".join(err))
        assert "Traceback" in "".join(err)
        # The close handler stopped at the failing callback: the flag stays set.
        assert api._ready is True

    def test_error_handler_logs_and_calls_on_error(self, caplog):
        errors = []
        api = vq.QuoteApi(on_error=lambda ctx, e: errors.append((ctx, e)))
        api._init_log(logging.INFO)
        api._ctx = "ctx"
        err = ConnectionResetError("reset by peer")
        api._on_ws_error(None, err)
        assert errors == [("ctx", err)]
        assert quote_lines(caplog, logging.ERROR) == ["行情服务异常: reset by peer"]
        api._on_ws_close(None, None, None)
        assert quote_lines(caplog, logging.INFO)[-1] == "行情服务断开: [None] None" and api._ready is False

    def test_handler_guard_catches_exit_requests(self, capsys):
        def leave(ctx):
            raise SystemExit(3)

        api = vq.QuoteApi(on_quote_connected=leave)
        api._on_ws_open(None)
        assert api._ready is True and "SystemExit: 3" in capsys.readouterr().err


class TestRunLoops:
    def test_run_forever_before_init(self):
        with pytest.raises(AssertionError, match=r"^API未初始化，请调用init完成初始化!$"):
            vq.QuoteApi().run_forever()

    def test_ws_run_without_application(self):
        with pytest.raises(AssertionError, match=r"^行情服务尚未初始化\[init\]!$"):
            vq.QuoteApi()._ws_run()

    def test_run_background_starts_one_sleeper_per_call(self):
        api = vq.QuoteApi()
        count = lambda: sum(t.name == "quote_api_service" for t in threading.enumerate())  # noqa: E731
        before = count()
        api.run_background()
        api.run_background()
        assert count() == before + 2
        assert all(t.daemon for t in threading.enumerate() if t.name == "quote_api_service")


class TestCleanExit:
    @pytest.mark.parametrize("scheme", ["https"])
    def test_script_returns_while_frames_flow(self, gw, python):
        code = f"""
import sys, time
from velkor.quote import quote_api
seen = []
quote_api._on_tick_stock = lambda ctx, s: seen.append(s.szCode)
quote_api.init({{"gateway_url": "{gw.url}", "token": "t"}})
quote_api.run_background()
deadline = time.monotonic() + 5
while len(seen) < 50 and time.monotonic() < deadline:
    time.sleep(0.01)
assert len(seen) >= 50, len(seen)
sys.exit(7)
"""
        stop = threading.Event()

        def pump():
            conn = gw.ws.wait_connected(timeout=10)
            frame = stock_frame("600000")
            while not stop.is_set() and not conn.closed:
                try:
                    conn.send_binary(frame)
                except Exception:
                    return

        pumper = threading.Thread(target=pump, daemon=True)
        pumper.start()
        try:
            started = time.monotonic()
            done = python(code)
        finally:
            stop.set()
        assert done.returncode == 7, done.stderr
        assert done.stderr == "" and time.monotonic() - started < 15
