"""The gateway connection that the trading and market-data clients share: one
reading of the gateway URL for REST and WebSocket, at most one connection per
session, and no report from a connection that a session gave up."""

from __future__ import annotations

import _thread
import json
import logging
import os
import threading
import time
from collections import Counter

import pytest

import velkor.data as vd
import velkor.quote as vq
import velkor.trade as vt
from tests.fakes import FakeService, Reply
from tests.fakes.canned import ACCOUNT, install_trading
from tests.fakes.market import install_market_data, subscribed_topics
from tests.helpers import wait_for

LOGIN = "/api/user/token/"
SECRET = "s3cret-T0KEN"


class Recording:
    """Notes the callbacks; hooks[what], when set, runs in that callback."""

    def __init__(self):
        self.calls = []
        self.hooks = {}

    def note(self, what):
        self.calls.append(what)
        if what in self.hooks:
            self.hooks[what]()


class TradeSpi(Recording, vt.TradeSpi):
    def on_fill(self, ctx, report):
        self.note("fill")

    def on_connected(self, ctx, message):
        self.note("connected")

    def on_disconnected(self, ctx, message):
        self.note("disconnected")


class QuoteSpi(Recording, vq.QuoteSpi):
    def on_tick_stock(self, ctx, stock):
        self.note("tick")

    def on_connected(self, ctx):
        self.note("connected")

    def on_disconnected(self, ctx):
        self.note("disconnected")


class Trading:
    """The trading client as the tests drive it."""

    name = "trade"
    thread = "ws_server"

    def __init__(self, gateway: FakeService):
        self.gateway = gateway
        self.api = vt.TradeApi()
        self.spi = TradeSpi()
        self.api.register_spi(self.spi)

    def config(self, url=None, **extra):
        return {"gateway_url": url or self.gateway.url, "stock_account_no": ACCOUNT, "username": "u",
                "password": "pw", **extra}

    def init(self, url=None, **extra):
        self.api.init(self.config(url, **extra))

    def socket(self):
        return self.api._ws_server

    def traffic(self):
        """Something the client does after init that the gateway sees: a fill
        for a buy (over REST, reported on the WebSocket)."""
        self.spi.calls.clear()
        self.api.buy("600000", 100, 10.0)
        assert wait_for(lambda: "fill" in self.spi.calls)
        time.sleep(0.3)  # a second report would be here by now
        return self.spi.calls.count("fill")


class Quoting:
    name = "quote"
    thread = "quote_server"

    def __init__(self, gateway: FakeService):
        self.gateway = gateway
        install_market_data(gateway)
        self.api = vq.QuoteApi()
        self.spi = QuoteSpi()
        self.api.register_spi(self.spi)

    def config(self, url=None, **extra):
        return {"gateway_url": url or self.gateway.url, "username": "u", "password": "pw", **extra}

    def init(self, url=None, **extra):
        self.api.init(self.config(url, **extra))

    def socket(self):
        return self.api._quote_server

    def traffic(self):
        """A subscription right after init, answered with one snapshot."""
        self.spi.calls.clear()
        self.api.subscribe_stock("600000")
        assert wait_for(lambda: "tick" in self.spi.calls)
        time.sleep(0.3)
        return self.spi.calls.count("tick")


@pytest.fixture
def gw(gateway):
    install_trading(gateway)
    gateway.route("POST", LOGIN, body={"token": "tk", "userId": "u"})
    return gateway


@pytest.fixture(params=[Trading, Quoting], ids=["trade", "quote"])
def client(request, gw):
    return request.param(gw)


def threads(name):
    return sum(t.name == name for t in threading.enumerate())


def fds():
    return len(os.listdir("/proc/self/fd"))


# --- one reading of the gateway URL ---------------------------------------------------------------

QUERY = 'it must not have a query ("?...")'
FRAGMENT = 'it must not have a fragment ("#...")'

# (URL, reason); {url} is the gateway's own base URL, {port} its port.
REFUSED = [
    ("", "it is empty"),
    ("http://127.0.0.1:1\0@127.0.0.1:{port}", "it contains control characters"),
    ("\n{url}", "it contains control characters"),
    ("{url}\t", "it contains control characters"),
    ("{url}/x\r\nX-Injected: 1", "it contains control characters"),
    (" {url}", "it has blanks around it"),
    ("{url} ", "it has blanks around it"),
    ("ws://127.0.0.1:{port}", "the scheme must be http or https"),
    ("wss://localhost:{port}", "the scheme must be http or https"),
    ("ftp://127.0.0.1:{port}", "the scheme must be http or https"),
    ("//127.0.0.1:{port}", "it must start with http:// or https://"),
    ("http:/127.0.0.1:{port}", "it must start with http:// or https://"),
    ("127.0.0.1:{port}", "it must start with http:// or https://"),
    ("http:///127.0.0.1:{port}", "no host"),
    ("https://", "no host"),
    ("http://::1:{port}", "no host"),
    ("http://trader:" + SECRET + "@127.0.0.1:{port}", "it carries user information"),
    ("http://a@b@127.0.0.1:{port}", "it carries user information"),
    ("http://127.0.0.1\\@127.0.0.1:{port}", "it carries user information"),
    ("http://[::1]junk:{port}", "invalid port"),
    ("http://127.0.0.1:", "invalid port"),
    ("http://127.0.0.1:0", "invalid port"),
    ("http://127.0.0.1:65536", "invalid port"),
    ("http://[fe80::1%25lo]:{port}", "it names an IPv6 zone"),
    ("http://例え.jp:{port}", "the host must be ASCII (its xn-- form for a name that is not)"),
    # libcurl would decode these: REST would reach 127.0.0.1, the WebSocket refuse the name.
    ("http://127.0.0.%31:{port}", "the host must not be percent-encoded"),
    ("http://%e4%be%8b.jp:{port}", "the host must not be percent-encoded"),
    # REST would append its paths inside the query or fragment ("/?x/api/user/token/").
    ("{url}?x", QUERY),
    ("{url}/?", QUERY),
    ("{url}/base?token=" + SECRET, QUERY),
    ("{url}#frag", FRAGMENT),
    ("{url}/#a?b", FRAGMENT),
    ("http://127.0.0.1 :{port}", "libcurl cannot read it: Bad hostname"),
]


def escaped(url):
    """The URL as an error shows it: user information, query and fragment
    hidden, control characters escaped."""
    scheme, sep, rest = url.partition("://")
    rest = rest.split("?")[0].split("#")[0]
    authority = rest.split("/")[0]
    if "@" in authority:
        rest = "***" + rest[authority.rindex("@"):]
    return (scheme + sep + rest).translate({0: "\\x00", 9: "\\t", 10: "\\n", 13: "\\r"})


@pytest.mark.parametrize("scheme", ["http"])
@pytest.mark.parametrize("kind", ["trade", "quote", "data"])
@pytest.mark.parametrize("template, reason", REFUSED)
def test_a_gateway_url_that_cannot_be_read_one_way_is_refused(gw, caplog, kind, template, reason):
    url = template.format(url=gw.url, port=gw.port)
    before = threads("ws_server") + threads("quote_server")
    config = {"gateway_url": url, "stock_account_no": ACCOUNT, "token": SECRET, "username": "u", "password": SECRET}
    api = {"trade": vt.TradeApi, "quote": vq.QuoteApi, "data": vd.DataApi}[kind]()
    with caplog.at_level(logging.DEBUG), pytest.raises(ValueError) as caught:
        api.init(config, log_level="DEBUG")
    message = str(caught.value)
    assert message.startswith('invalid gateway_url "') and message.endswith('": ' + reason)
    shown = message[len('invalid gateway_url "'):-len('": ' + reason)]
    assert SECRET not in message and shown == escaped(url)
    assert not [r for r in caplog.records if SECRET in r.getMessage()]
    # Nothing went anywhere, nothing was started, and the URL is not the session's.
    assert gw.requests == [] and gw.ws.handshakes == []
    assert threads("ws_server") + threads("quote_server") == before
    assert getattr(api, "_gateway_url", None) is None and getattr(api, "gateway_url", None) is None


def test_a_refused_url_is_shown_whole_past_a_nul():
    with pytest.raises(ValueError) as caught:
        vt.TradeApi().init({"gateway_url": "http://gw/\0x", "stock_account_no": ACCOUNT, "token": "t"})
    assert str(caught.value) == 'invalid gateway_url "http://gw/\\x00x": it contains control characters'


# Accepted spellings of the gateway's address, with the login's path; REST
# and WebSocket reach the gateway both, over TLS when the scheme is https
# (the fake speaks nothing else then).
ACCEPTED = [
    ("{SCHEME}://{host}:{port}", LOGIN),
    ("{scheme}://{host}:0{port}", LOGIN),
    ("{scheme}://{host}:{port}/base/", "/base/" + LOGIN),
]
# Numeric IPv4 forms that libcurl rewrites (the certificates name localhost).
ACCEPTED_HTTP = [
    ("http://0x7f.0.0.1:{port}", LOGIN),
    ("http://127.1:{port}", LOGIN),
]


@pytest.mark.parametrize("template, login", ACCEPTED + ACCEPTED_HTTP)
def test_rest_and_websocket_follow_one_reading(client, gw, template, login):
    if template.startswith("http:") and gw.scheme == "https":
        pytest.skip("plain HTTP only")
    url = template.format(SCHEME=gw.scheme.upper(), scheme=gw.scheme, host=gw.url_host, port=gw.port)
    gw.route("POST", login, body={"token": "tk"})
    client.init(url)
    assert [r.method for r in gw.requests_to(login)] == ["POST"]
    handshake = gw.ws.wait_handshakes()[0]
    assert handshake.path == "/ws" and dict(handshake.query_params())["token"] == "tk"
    assert client.api._ready is True and len(gw.ws.open_connections) == 1


# --- one connection per session -------------------------------------------------------------------

# Inits in a row: a thread or descriptor left behind by each shows well
# above the slack the flatness check allows.
INITS = 10


@pytest.mark.timeout(300)  # a trading init takes 4 s: a poll, then 3 s more
@pytest.mark.parametrize("scheme", ["http"])
def test_init_again_replaces_the_connection(client, gw):
    before = threads(client.thread)
    client.init()
    base_threads, base_fds = threading.active_count(), fds()
    for _ in range(INITS - 1):
        client.init()
    assert len(gw.ws.handshakes) == INITS
    assert wait_for(lambda: len(gw.ws.open_connections) == 1)
    assert threads(client.thread) - before == 1
    # Flat: what other tests left behind may still end meanwhile, nothing grows.
    assert threading.active_count() <= base_threads + 2 and fds() <= base_fds + 2
    assert client.api._ready is True
    # One connection: a report or a snapshot arrives once.
    assert client.traffic() == 1


@pytest.mark.parametrize("scheme", ["http"])
def test_init_after_the_gateway_dropped_the_connection(client, gw):
    base = threads(client.thread)
    client.init()
    gw.ws.abort()
    assert wait_for(lambda: client.api._ready is False and threads(client.thread) == base)
    before = Counter(t.name for t in threading.enumerate())
    client.init()
    assert client.api._ready is True and len(gw.ws.open_connections) == 1
    # A new connection thread, and nothing else: the dispatchers serve on.
    started = Counter(t.name for t in threading.enumerate()) - before
    assert started == {client.thread: 1}
    assert client.traffic() == 1


@pytest.mark.parametrize("scheme", ["http"])
def test_init_from_the_disconnected_callback(client, gw):
    client.init()
    reconnected = threading.Event()

    def reconnect():
        client.spi.hooks.pop("disconnected")
        client.init()
        reconnected.set()

    client.spi.hooks["disconnected"] = reconnect
    gw.ws.close(1001, "going away")
    assert reconnected.wait(20)
    # The old connection's close handler ends after the new one opened: the
    # flag it leaves is the new connection's.
    time.sleep(0.5)
    assert client.api._ready is True and len(gw.ws.open_connections) == 1
    assert client.traffic() == 1


@pytest.mark.parametrize("scheme", ["http"])
def test_a_connection_that_opens_after_a_failed_init_reports_nothing(client, gw):
    gw.ws.delay_handshake(11)
    with pytest.raises(RuntimeError):
        client.init()
    # The handshake would complete now; the client has given it up.
    time.sleep(2.5)
    assert client.spi.calls == [] and client.api._ready is False
    assert gw.ws.open_connections == [] and subscribed_topics(gw) == []


@pytest.mark.parametrize("scheme", ["http"])
def test_the_market_data_client_keeps_one_set_of_dispatchers(gw, capfd):
    names = ["bar_q_dispatcher", "stock_q_dispatcher", "future_q_dispatcher", "signal_dispatcher", "quote_server"]
    before = {name: threads(name) for name in names}
    client = Quoting(gw)
    for _ in range(3):
        client.init()
    assert wait_for(lambda: {name: threads(name) - before[name] for name in names} == dict.fromkeys(names, 1))
    assert "Address already in use" not in capfd.readouterr().err
    assert client.traffic() == 1
    # Signals still reach the one signal dispatcher.
    got = []
    client.api._on_signal = lambda ctx, signal: got.append(signal)
    client.api.subscribe_signal("s")
    gw.ws.send_text(json.dumps({"type": "SIGNAL", "topic": "signal:s", "body": {"v": 1}}))
    assert wait_for(lambda: got == [{"v": 1}])


# --- inits that race, fail or are interrupted -----------------------------------------------------

def init_on_threads(client, count):
    """Runs `count` inits of the client at once; returns what they raised."""
    errors = []

    def init():
        try:
            client.init()
        except BaseException as e:  # noqa: B036 - the test reports it
            errors.append(e)

    racers = [threading.Thread(target=init) for _ in range(count)]
    for racer in racers:
        racer.start()
    for racer in racers:
        racer.join(60)
    return errors


@pytest.mark.parametrize("scheme", ["http"])
def test_inits_at_once_end_with_one_connection(client, gw):
    before = threads(client.thread)
    # On a fresh object, then on a live session.
    for _ in range(2):
        assert init_on_threads(client, 2) == []
    assert len(gw.ws.handshakes) == 4
    assert wait_for(lambda: len(gw.ws.open_connections) == 1 and threads(client.thread) - before == 1)
    assert client.api._ready is True and "disconnected" not in client.spi.calls
    assert client.traffic() == 1


class CtrlC:
    """Presses Ctrl-C, once, as soon as condition() holds, while armed."""

    def __init__(self, condition, after=0.0):
        self.lock = threading.Lock()
        self.armed = True
        self.pressed = False

        def press():
            wait_for(lambda: condition() or not self.armed, 20)
            time.sleep(after)
            with self.lock:
                if self.armed and condition():
                    self.pressed = True
                    _thread.interrupt_main()

        threading.Thread(target=press, daemon=True).start()

    def disarm(self):
        with self.lock:
            self.armed = False


def interrupted_init(client, condition, after=0.0, **extra):
    press = CtrlC(condition, after)
    try:
        with pytest.raises(KeyboardInterrupt):
            client.init(**extra)
    finally:
        press.disarm()
    assert press.pressed


class Blocker(logging.Handler):
    """Holds the thread that logs a line containing "block" until released."""

    def __init__(self):
        super().__init__()
        self.entered, self.go = threading.Event(), threading.Event()

    def emit(self, record):
        if "block" in record.getMessage():
            self.entered.set()
            self.go.wait(10)


def session_state(client):
    api = client.api
    return (client.socket(), api._gateway_url, api._token, api._config, getattr(api, "_headers", None))


@pytest.mark.parametrize("scheme", ["http"])
def test_ctrl_c_in_the_login_of_a_new_init_leaves_the_session_as_it_was(client, gw):
    client.init()
    before = session_state(client)
    gw.route("POST", LOGIN, Reply(body={"token": "tk2"}, delay=5))
    interrupted_init(client, lambda: len(gw.requests_to(LOGIN)) == 2)
    assert session_state(client) == before and client.api._ready is True
    assert len(gw.ws.open_connections) == 1 and client.traffic() == 1


@pytest.mark.parametrize("scheme", ["http"])
def test_ctrl_c_once_the_connection_opened(client, gw):
    # The connection opens while init waits: during the trading client's
    # settle, during the market-data client's first poll.
    gw.ws.delay_handshake(0.3)
    interrupted_init(client, lambda: client.api._ready is True)
    assert client.api._ready is False
    assert wait_for(lambda: gw.ws.open_connections == [] and threads(client.thread) == 0)
    time.sleep(0.3)
    assert client.api._ready is False


@pytest.mark.parametrize("scheme", ["http"])
def test_ctrl_c_while_init_waits_for_the_old_connection(client, gw):
    client.init()
    logger = logging.getLogger(client.name)
    blocker = Blocker()
    logger.addHandler(blocker)
    level = logger.level
    try:
        logger.setLevel(logging.DEBUG)
        gw.ws.send_json({"type": "SUB_RESPONSE", "topic": "block", "message": "it"})
        assert blocker.entered.wait(5)
        # Retiring the old connection clears the flag, then waits for its thread.
        interrupted_init(client, lambda: client.api._ready is False, after=0.3)
    finally:
        blocker.go.set()
        logger.removeHandler(blocker)
        logger.setLevel(level)
    assert client.api._ready is False and len(gw.ws.handshakes) == 1
    assert wait_for(lambda: gw.ws.open_connections == [] and threads(client.thread) == 0)
    assert client.api._ready is False and "disconnected" not in client.spi.calls


@pytest.mark.parametrize("scheme", ["http"])
def test_ctrl_c_while_another_init_runs(client, gw):
    # The other init holds the session's turn while its handshake is delayed.
    gw.ws.delay_handshake(1.5)
    other = threading.Thread(target=client.init)
    other.start()
    gw.ws.wait_handshakes()
    started = time.monotonic()
    interrupted_init(client, lambda: True, after=0.2)
    assert time.monotonic() - started < 1.0
    other.join(20)
    assert client.api._ready is True and len(gw.ws.handshakes) == 1
    assert client.traffic() == 1


# (change to the configuration or the gateway, error); the session stays as it was
REFUSALS = [
    ({"gateway_url": None}, AssertionError),
    ({"login": Reply(status=401)}, RuntimeError),
    ({"login": {"userId": "u"}}, AssertionError),
]


@pytest.mark.parametrize("scheme", ["http"])
@pytest.mark.parametrize("change, error", REFUSALS, ids=["no gateway_url", "login refused", "no token"])
def test_a_refused_init_leaves_the_live_session_working(client, gw, change, error):
    client.init()
    before = session_state(client)
    change = dict(change)
    if "login" in change:
        gw.route("POST", LOGIN, change.pop("login"))
    config = client.config(**change)
    with pytest.raises(error):
        client.api.init(config)
    assert session_state(client) == before and client.api._ready is True
    assert client.traffic() == 1


@pytest.mark.parametrize("scheme", ["http"])
@pytest.mark.parametrize("kind, callback", [(Trading, "connected"), (Trading, "fill"), (Quoting, "connected"),
                                            (Quoting, "tick")], ids=["trade on_connected", "trade on_fill",
                                                                     "quote on_connected", "quote on_tick_stock"])
def test_init_from_a_callback(gw, kind, callback):
    client = kind(gw)
    again = threading.Event()

    def reinit():
        client.spi.hooks.pop(callback)
        client.init()
        again.set()

    client.spi.hooks[callback] = reinit
    if callback == "connected":
        client.init()
    else:
        client.init()
        client.traffic()
    assert again.wait(20)
    assert wait_for(lambda: len(gw.ws.open_connections) == 1) and client.api._ready is True
    assert client.traffic() == 1
