"""Trading session: init, login, gateway connection, callbacks and REST order operations."""

import json
import logging
import socket
import threading
import time

import pytest

import velkor.trade as vt
from tests.fakes import FakeService, Reply
from tests.helpers import log_lines, wait_for

LOGIN = "/api/user/token/"
ACCOUNT = "1002"
SECURITIES = [{"symbol": "600000", "exchange": "sh"}, {"symbol": "000001", "exchange": "SZ"}]


# Heartbeat threads of other tests may still beat in this process.
trade_lines = log_lines("trade", skip=("服务心跳",))


class Recorder(vt.TradeSpi):
    def __init__(self):
        self.calls = []

    def on_connected(self, ctx, message):
        self.calls.append(("connected", ctx, message))

    def on_disconnected(self, ctx, message):
        self.calls.append(("disconnected", ctx, message))

    def on_error(self, ctx, message):
        self.calls.append(("error", ctx, message))


@pytest.fixture
def gw(gateway):
    gateway.route("POST", LOGIN, body={"token": "tk-9", "userId": "u"})
    gateway.route("GET", "/api/securities/securities", body=SECURITIES)
    return gateway


def config(gateway, **extra):
    return {"gateway_url": gateway.url, "stock_account_no": ACCOUNT, "username": "trader", "password": "pw", **extra}


class TestInit:
    def test_login_connect_and_subscribe(self, gw, caplog):
        api = vt.TradeApi()
        spi = Recorder()
        api.register_spi(spi)
        started = time.monotonic()
        api.init(config(gw), log_level="INFO")
        assert 3 <= time.monotonic() - started < 8

        login = gw.requests_to(LOGIN)[0]
        assert json.loads(login.body) == {"userName": "trader", "password": "pw", "macAddress": api._get_hard_disk_mac()}
        assert login.header("token") is None and login.header("Content-Type") == "application/json"
        assert list(api._headers) == ["harddisk", "Host", "ip", "mac", "Content-Type", "token"]
        assert api._headers["token"] == api._token == "tk-9"

        scheme = "wss" if gw.url.startswith("https") else "ws"
        assert api._ws_server_url == f"{scheme}://{gw.url.split('://')[1]}/ws?channel=sdk&token=tk-9"
        assert gw.ws.wait_connected().target == "/ws?channel=sdk&token=tk-9"
        frames = gw.ws.wait_for_frames(1)
        assert [(f.opcode, f.data) for f in frames] == [("text", '{"type": "SUB", "body": {"topic": "report:1002"}}')]
        assert api._ready is True and isinstance(api._ctx, __import__("velkor.model").model.RunContext)
        assert spi.calls == [("connected", api._ctx, "连接交易服务成功，账号:1002")]
        assert "连接交易服务成功，账号:1002" in trade_lines(caplog, logging.INFO)
        thread = next(t for t in threading.enumerate() if t.name == "ws_server")
        assert thread.daemon

        gw.ws.close(4001, "再见")
        assert wait_for(lambda: api._ready is False)
        assert spi.calls[-1] == ("disconnected", api._ctx, "交易服务断开: [4001] 再见")

    @pytest.mark.parametrize("scheme", ["https"])
    def test_drop_without_close_frame(self, gw, caplog):
        api = vt.TradeApi()
        spi = Recorder()
        api.register_spi(spi)
        api.init(config(gw, token="t"), log_level="INFO")
        gw.ws.abort()
        assert wait_for(lambda: api._ready is False)
        kinds = [c[0] for c in spi.calls]
        assert kinds == ["connected", "error", "disconnected"]
        assert spi.calls[-1][2] == "交易服务断开: [None] None"
        assert isinstance(spi.calls[1][2], ConnectionError)
        assert trade_lines(caplog, logging.ERROR)[-1].startswith("交易服务异常: ")

    def test_script_with_a_connected_session_exits_at_once(self, gw, python):
        code = f"""
import sys
from velkor.trade import trade_api
trade_api.init({{"gateway_url": "{gw.url}", "stock_account_no": "1002", "token": "t"}})
assert trade_api._ready
sys.exit(5)
"""
        started = time.monotonic()
        done = python(code)
        assert done.returncode == 5, done.stderr
        assert time.monotonic() - started < 15 and done.stderr == ""

    def test_token_and_supplied_headers(self, gw):
        headers = {"X-Desk": "7", "Content-Type": "text/plain"}
        ctx = object()
        api = vt.TradeApi()
        api.init(config(gw, token="", headers=headers, username=None), ctx=ctx)
        assert gw.requests_to(LOGIN) == []  # an empty token is a token
        assert api._headers is headers and headers == {"X-Desk": "7", "Content-Type": "application/json", "token": ""}
        assert api._ctx is ctx and api._log.level == logging.WARNING
        assert gw.ws.wait_connected().target == "/ws?channel=sdk&token="

    @pytest.mark.parametrize(
        "cfg, error, message, log_set",
        [
            ({"gateway_url": "http://x"}, AssertionError, "配置错误：交易账号<stock_account_no>不能为空", False),
            ({"stock_account_no": "1"}, AssertionError, "配置项：翎桥网关地址[gateway_url]不能为空", True),
        ],
    )
    def test_missing_configuration(self, cfg, error, message, log_set):
        api = vt.TradeApi()
        with pytest.raises(error) as caught:
            api.init(cfg)
        assert str(caught.value) == message
        assert (api._log is not None) == log_set and api._config is cfg

    @pytest.mark.parametrize(
        "reply, error, message",
        [
            (Reply(status=401, body={"token": "ignored"}), RuntimeError, "认证失败：检查用户名和密码是否正确?"),
            (Reply(body={}), AssertionError, "账号验证失败！"),
            (Reply(body={"token": None}), AssertionError, "账号验证失败！"),
            (Reply(body="[1]"), AttributeError, None),
            (Reply(body="<html>"), ValueError, None),
        ],
    )
    def test_refused_login(self, gateway, reply, error, message):
        gateway.route("POST", LOGIN, reply)
        api = vt.TradeApi()
        with pytest.raises(error) as caught:
            api.init(config(gateway))
        if message:
            assert str(caught.value) == message
        assert "token" not in api._headers and api._headers["Content-Type"] == "application/json"
        assert gateway.ws.handshakes == [] if hasattr(gateway.ws, "handshakes") else True

    def test_login_is_static_with_a_default_header_mapping(self, gw):
        assert vt.TradeApi._login(gw.url, "a", "b") == {"token": "tk-9", "userId": "u"}
        req = gw.last_request()
        assert [(k, v) for k, v in req.headers if k not in ("Host", "Content-Length")] == [
            ("Content-Type", "application/json")]
        assert json.loads(req.body) == {"userName": "a", "password": "b", "macAddress": None}

    @pytest.mark.parametrize("level, expected", [(None, 30), (0, 0), ("DEBUG", 10)])
    def test_init_log(self, level, expected):
        api = vt.TradeApi()
        api._init_log(level)
        assert api._log is logging.getLogger("trade") and api._log.level == expected

    @pytest.mark.parametrize("scheme", ["http"])
    def test_gateway_that_never_opens(self, gateway, caplog):
        gateway.ws.refuse(403, body="bad token", times=100)
        api = vt.TradeApi()
        spi = Recorder()
        api.register_spi(spi)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="^连接交易服务失败！$"):
            api.init(config(gateway, token="t"), log_level="INFO")
        assert 9.5 < time.monotonic() - started < 13
        assert trade_lines(caplog, logging.INFO).count("连接交易服务，请稍后...") == 10
        errors = trade_lines(caplog, logging.ERROR)
        assert len(errors) == 1 and errors[0].startswith("交易服务异常: ") and "403" in errors[0]
        kinds = [c[0] for c in spi.calls]
        assert kinds == ["error", "disconnected"] and isinstance(spi.calls[0][2], Exception)
        assert spi.calls[1][2] == "交易服务断开: [None] None"


class TestConnectionHandlers:
    @pytest.mark.parametrize(
        "base, token, url",
        [
            ("https://gw.example:8443/some/path", "t", "wss://gw.example:8443/ws?channel=sdk&token=t"),
            ("http://gw.example", "a&b=c d", "ws://gw.example/ws?channel=sdk&token=a&b=c d"),
        ],
    )
    def test_ws_url(self, monkeypatch, base, token, url):
        api = vt.TradeApi()
        api._gateway_url, api._token = base, token
        api._log = logging.getLogger("trade")
        # Stop right after the URL is built: the hosts do not exist.
        monkeypatch.setattr(vt.TradeApi, "_on_ws_open", property(lambda self: 1 / 0))
        with pytest.raises(ZeroDivisionError):
            api._connect_ws()
        assert api._ws_server_url == url

    def test_bad_port_raises_before_any_thread(self):
        api = vt.TradeApi()
        api._gateway_url, api._token = "http://host:99999", "t"
        with pytest.raises(ValueError):
            api._connect_ws()
        assert not hasattr(api, "_ws_server_url")

    def test_ws_run_before_init_raises(self):
        # No socket yet: the AttributeError of None, not a crash.
        with pytest.raises(AttributeError, match="run_forever"):
            vt.TradeApi()._ws_run()

    def test_handlers_guard_callbacks(self, caplog):
        class Raising(vt.TradeSpi):
            def on_disconnected(self, ctx, message):
                raise KeyError("boom")

        api = vt.TradeApi()
        api._init_log(logging.INFO)
        api.register_spi(Raising())
        api._ready = True
        assert api._on_ws_close(None, None, None) is None
        assert api._ready is True  # the raise skipped the last step
        error = trade_lines(caplog, logging.ERROR)[-1]
        assert error.startswith("Traceback (most recent call last):") and "KeyError: 'boom'" in error
        err = ConnectionResetError("gone")
        seen = []
        api._on_error = lambda ctx, e: seen.append(e)
        api._on_ws_error(None, err)
        assert seen == [err] and trade_lines(caplog, logging.ERROR)[-1] == "交易服务异常: gone"

    def test_register_spi(self):
        api = vt.TradeApi()
        first = Recorder()
        api.register_spi(first)
        api.register_spi(None)
        assert api._on_connected == first.on_connected

        class Partial:
            on_fail = on_place = on_fill = on_cancel = staticmethod(lambda ctx, r: None)

        with pytest.raises(AttributeError):
            api.register_spi(Partial())
        assert api._on_fail is Partial.on_fail and api._on_error == first.on_error


@pytest.fixture(scope="module", params=["http", "https"])
def session(request, pki):
    tls = pki.server_context("trusted") if request.param == "https" else None
    with FakeService("gateway", tls=tls) as gateway:
        gateway.route("GET", "/api/securities/securities", body=SECURITIES)
        api = vt.TradeApi()
        api.init({"gateway_url": gateway.url, "stock_account_no": ACCOUNT, "token": "tk"}, log_level="INFO")
        yield api, gateway


@pytest.fixture
def trading(session):
    api, gateway = session
    # The securities cache is process-wide and other tests serve other lists:
    # load this gateway's list before the recordings start.
    vt._clear_caches()
    api.get_security_info("600000")
    gateway.clear()
    gateway.route("POST", f"/api/entrust-free/accounts/{ACCOUNT}/orders", body={"ok": 1})
    return api, gateway


class TestOrders:
    @pytest.mark.parametrize("method, side, code, exchange", [("buy", 1, "600000", 1), ("sell", 2, 600000, 1),
                                                              ("buy", 1, "000001.SZ", 2), ("sell", 2, "999999", 0)])
    def test_placement_body(self, trading, caplog, method, side, code, exchange):
        api, gateway = trading
        order = getattr(api, method)(code, 300, 10.25, note="ignored")
        req = gateway.last_request()
        assert (req.method, req.path, req.query) == ("POST", f"/api/entrust-free/accounts/{ACCOUNT}/orders", "channel=sdk")
        expected = {"originalId": order.order_original_id, "code": code, "exchange": exchange, "price": 10.25,
                    "quantity": 300, "side": side, "orderType": None, "cashAccountNo": ACCOUNT, "tag": "sdk"}
        assert req.body == json.dumps(expected).encode()
        assert req.header("token") == "tk"
        assert api.get_orders()[order.order_original_id] is order and api.get_orders() is api.get_orders()
        assert trade_lines(caplog, logging.INFO)[-2:] == [str([method, code, 300, 10.25]),
                                                          f"报单：{order}, status: 200"]

    def test_consecutive_ids_and_status_ignored(self, trading, caplog):
        api, gateway = trading
        gateway.route("POST", f"/api/entrust-free/accounts/{ACCOUNT}/orders", status=500, body={"error": "x"})
        first, second = api.buy("600000", 100, 1.0), api.buy("600000", 100, 1.0)
        assert int(second.order_original_id) == int(first.order_original_id) + 1
        assert trade_lines(caplog, logging.INFO)[-1] == f"报单：{second}, status: 500"

    def test_non_json_answer_raises_after_booking(self, trading, caplog):
        api, gateway = trading
        gateway.route("POST", f"/api/entrust-free/accounts/{ACCOUNT}/orders", status=502, body="<html>")
        before = set(api.get_orders())
        with pytest.raises(ValueError):
            api.buy("600000", 100, 1.0)
        (new,) = set(api.get_orders()) - before
        assert trade_lines(caplog, logging.INFO)[-1].startswith("报单：") and new in trade_lines(caplog)[-1]

    @pytest.mark.parametrize(
        "lookup, body",
        [
            (Reply(body=[{"quantity": 500, "code": "600000", "exchange": "SH", "originalId": "77"}, {"code": "x"}]),
             {"originalId": "77", "code": "600000", "exchange": "SH", "cancelOrderExchangeId": 12345, "tag": "sdk"}),
            (Reply(body=[]), {"originalId": None, "code": None, "exchange": None, "cancelOrderExchangeId": 12345,
                              "tag": "sdk"}),
            (Reply(status=404, body=[{"code": "x"}]),
             {"originalId": None, "code": None, "exchange": None, "cancelOrderExchangeId": 12345, "tag": "sdk"}),
            (Reply(body=[{}]), {"originalId": "", "code": "", "exchange": "", "cancelOrderExchangeId": 12345,
                                "tag": "sdk"}),
        ],
    )
    def test_cancel(self, trading, caplog, lookup, body):
        api, gateway = trading
        gateway.route("GET", f"/api/counter-cache/query/orders/{ACCOUNT}", lookup)
        gateway.route("POST", f"/api/entrust-free/accounts/{ACCOUNT}/order_cancellations", status=403, body="no")
        orders_before = dict(api.get_orders())
        assert api.cancel_order(12345, reason="x") is None
        query, cancel = gateway.requests
        assert (query.method, query.query, query.body) == ("GET", "channel=sdk", b'{"exchange_id": 12345}')
        assert (cancel.query, cancel.body) == ("channel=sdk", json.dumps(body).encode())
        assert api.get_orders() == orders_before
        lines = trade_lines(caplog, logging.INFO)
        assert lines[-2] == str(["cancel_order", 12345]) and lines[-1].startswith("撤单：")
        assert lines[-1].endswith(", status: 403")

    def test_bad_lookup_rows_send_no_cancellation(self, trading):
        api, gateway = trading
        gateway.route("GET", f"/api/counter-cache/query/orders/{ACCOUNT}", body=[1, 2])
        with pytest.raises(AttributeError):
            api.cancel_order("E1")
        assert [r.method for r in gateway.requests] == ["GET"]

    def test_missing_headers(self, trading):
        api, gateway = trading
        saved, api._headers = api._headers, None
        try:
            before = len(api.get_orders())
            with pytest.raises(AssertionError, match="headers不能为空"):
                api.buy("600000", 100, 1.0)
            assert len(api.get_orders()) == before + 1 and gateway.requests == []
        finally:
            api._headers = saved

    def test_unwritable_price_books_but_sends_nothing(self, trading):
        import decimal

        api, gateway = trading
        with pytest.raises(TypeError):
            api.buy("600000", 100, decimal.Decimal("1.5"))
        assert gateway.requests == []

    def test_concurrent_buys_from_three_threads(self, trading):
        api, gateway = trading
        before = set(api.get_orders())
        made, errors = [], []

        def worker():
            try:
                for _ in range(30):
                    made.append(api.buy("600000", 100, 1.0))
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, name=f"dispatcher-{i}") for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        ids = {o.order_original_id for o in made}
        assert len(ids) == 90 and ids == set(api.get_orders()) - before
        sent = {json.loads(r.body)["originalId"] for r in gateway.requests}
        assert sent == ids

    def test_docs(self):
        assert vt.TradeApi.buy.__doc__.splitlines() == [
            "买入委托", ":param code: 代码", ":param volume: 委托数量", ":param price: 价格", ":param kwargs:", ":return:"]
        assert vt.TradeApi.sell.__doc__ is None
        assert vt.TradeApi.cancel_order.__doc__.splitlines()[:2] == ["撤单", ":param order_exchange_id: 交易所编号"]


class TestTradingSecurities:
    def test_cache_is_separate_and_logs_tracebacks(self, gateway, caplog):
        vt._clear_caches()
        gateway.route("GET", "/api/securities/securities", body=[])
        api = vt.TradeApi()
        api._gateway_url, api._token = gateway.url, "tk"
        api._init_log(logging.INFO)
        assert api.get_security_info("600000") is None
        error = trade_lines(caplog, logging.ERROR)[-1]
        assert error.rstrip().endswith("Exception: 获取券信息失败！")
        req = gateway.last_request()
        assert [(k, v) for k, v in req.headers if k not in ("Host", "Content-Length")] == [
            ("Content-Type", "application/json"), ("token", "tk")]
        assert req.body == b'{"types": "\\u80a1\\u7968,\\u57fa\\u91d1"}'
        gateway.route("GET", "/api/securities/securities", body=SECURITIES)
        assert api.get_security_info("600000.SH") == SECURITIES[0]
        assert vt.TradeApi().get_security_info(600000) is api.get_security_info("600000")
        assert len(gateway.requests) == 2
        vt._clear_caches()

    def test_lookup_before_init_raises(self):
        vt._clear_caches()
        with pytest.raises(AttributeError):
            vt.TradeApi().get_security_info("600000")
