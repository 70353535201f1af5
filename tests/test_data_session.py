import json
import logging
import re
import socket
import threading
import time

import pytest

import velkor.data as vd
from tests.fakes import Reply

LOGIN = "/api/user/token/"
OK = {"token": "tk-1", "userId": "u-1", "expires": 3600}


@pytest.fixture
def api():
    return vd.DataApi()


def config(service, **extra):
    return {"gateway_url": service.url, "username": "trader", "password": "pw", **extra}


def test_module_surface():
    assert vd.FORMAT == "[%(asctime)-15s] %(message)s"
    assert isinstance(vd.data_api, vd.DataApi)
    assert isinstance(vd._FINANCE_FACTOR_DICT, dict)


def test_fresh_instance_fields_in_order(api):
    assert list(vars(api)) == [
        "gateway_url", "strategy_url", "username", "password", "user_id", "token", "data_url", "log"]
    assert all(v is None for k, v in vars(api).items() if k != "log")
    assert api.log is logging.getLogger("data")
    assert not hasattr(api, "_headers")


def test_login_wire_format_and_session_state(gateway, api):
    gateway.route("POST", LOGIN, body=OK)
    assert api.init(config(gateway, password="密码", data_url="http://d:1", strategy_url="http://s:2")) is None

    req = gateway.last_request()
    assert (req.method, req.path, req.query) == ("POST", LOGIN, "")
    mac = api._get_hard_disk_mac()
    ip = socket.gethostbyname(socket.gethostname())
    # Exactly the session headers in order, nothing added but framing; the
    # transport writes Host on the line after the request line.
    sent = [(k, v) for k, v in req.headers if k.lower() not in ("content-length",)]
    assert sent == [
        ("Host", socket.gethostname()),
        ("harddisk", f"PC;IIP=127.0.0.1;IPORT=NA;LIP={ip};MAC={mac};HD=;PCN=;CPU=;PI=;VOL="),
        ("ip", ip),
        ("mac", mac),
        ("Content-Type", "application/json"),
    ]
    assert req.body == ('{"userName": "trader", "password": "\\u5bc6\\u7801", "macAddress": "%s"}' % mac).encode()

    assert (api.token, api.user_id) == ("tk-1", "u-1")
    assert (api.data_url, api.strategy_url) == ("http://d:1", "http://s:2")
    assert list(api._headers) == ["harddisk", "Host", "ip", "mac", "Content-Type", "userId", "token"]
    assert (api._headers["userId"], api._headers["token"]) == ("u-1", "tk-1")
    api.assert_param()


def test_do_login_returns_whole_reply_and_resends_current_headers(gateway, api):
    gateway.route("POST", LOGIN, body=OK)
    api.init(config(gateway))
    gateway.route("POST", LOGIN, body={"token": "tk-2", "userId": "u-2", "extra": [1, 2]})
    assert api.do_login() == {"token": "tk-2", "userId": "u-2", "extra": [1, 2]}
    second = gateway.last_request()
    # The relogin still carries the first login's values, then replaces them.
    assert (second.header("token"), second.header("userId")) == ("tk-1", "u-1")
    assert (api._headers["token"], api.token) == ("tk-2", "tk-2")


def test_requests_reuse_one_connection(gateway, api):
    gateway.route("POST", LOGIN, body=OK)
    api.init(config(gateway))
    for _ in range(3):
        api.do_login()
    assert gateway.connections_accepted == 1


def test_supplied_headers_are_used_in_place(gateway, api):
    gateway.route("POST", LOGIN, body=OK)
    supplied = {"X-App": "desk", "Content-Type": "text/plain"}
    api.init(config(gateway, headers=supplied))
    assert api._headers is supplied
    assert supplied == {"X-App": "desk", "Content-Type": "application/json", "userId": "u-1", "token": "tk-1"}
    req = gateway.last_request()
    assert [(k, v) for k, v in req.headers if k.lower() not in ("content-length", "host")] == [
        ("X-App", "desk"), ("Content-Type", "application/json")]
    # No "mac" in the supplied mapping: the login sends null.
    assert json.loads(req.body) == {"userName": "trader", "password": "pw", "macAddress": None}


def test_clients_sharing_headers_send_the_last_token(gateway):
    shared = {}
    first, second = vd.DataApi(), vd.DataApi()
    gateway.route("POST", LOGIN, body={"token": "A", "userId": "1"})
    first.init(config(gateway, headers=shared))
    gateway.route("POST", LOGIN, body={"token": "B", "userId": "2"})
    second.init(config(gateway, headers=shared))
    first.do_login()
    assert gateway.last_request().header("token") == "B"
    assert first.token == "B" and shared["token"] == "B"


@pytest.mark.parametrize(
    "level, expected",
    [(None, logging.WARNING), (0, logging.WARNING), ("", logging.WARNING), (logging.DEBUG, logging.DEBUG),
     ("INFO", logging.INFO), (5, 5)],
)
def test_log_level(gateway, level, expected):
    gateway.route("POST", LOGIN, body=OK)
    vd.DataApi().init(config(gateway), log_level=level)
    # The logger is shared: every instance sees the level of the latest init.
    assert vd.data_api.log.level == expected


@pytest.mark.parametrize("level, error", [("NOPE", ValueError), (object(), TypeError)])
def test_unknown_log_level_stops_before_login(gateway, api, level, error):
    gateway.route("POST", LOGIN, body=OK)
    with pytest.raises(error):
        api.init(config(gateway), log_level=level)
    assert gateway.requests == []
    assert api._headers["Content-Type"] == "application/json" and api.token is None


@pytest.mark.parametrize("value, expected", [(None, "default"), ("", ""), ("http://x:9", "http://x:9")])
def test_data_url(gateway, api, value, expected):
    gateway.route("POST", LOGIN, body=OK)
    api.init(config(gateway, **({} if value is None else {"data_url": value})))
    url = api._get_data_url()
    if expected == "default":
        assert re.fullmatch(r"https://[^/:]+:\d+", url)
    else:
        assert url == expected


@pytest.mark.parametrize(
    "reply, error, message, token_after",
    [
        (Reply(status=401, body={"code": 401}), AssertionError, "请求登录接口失败: {'code': 401}", "old"),
        (Reply(status=500, body="Internal error"), json.JSONDecodeError, None, "old"),
        (Reply(status=200, body="<html>"), json.JSONDecodeError, None, "old"),
        (Reply(status=200, body={"userId": "u"}), KeyError, "'token'", "old"),
        (Reply(status=200, body={"token": "new"}), KeyError, "'userId'", "new"),
    ],
)
def test_failed_login(gateway, api, reply, error, message, token_after):
    api.token, api.user_id = "old", "uid-old"
    gateway.route("POST", LOGIN, reply)
    with pytest.raises(error) as caught:
        api.init(config(gateway))
    if message is not None:
        assert str(caught.value) == message
    assert isinstance(caught.value, error) and (error is not json.JSONDecodeError or isinstance(caught.value, ValueError))
    assert (api.token, api.user_id) == (token_after, "uid-old")
    assert "token" not in api._headers and "userId" not in api._headers


def test_second_init_with_failed_login_keeps_old_login(gateway, api):
    gateway.route("POST", LOGIN, body=OK)
    api.init(config(gateway))
    first_headers = api._headers
    gateway.route("POST", LOGIN, status=403, body={"code": 403})
    with pytest.raises(AssertionError):
        api.init(config(gateway))
    assert api._headers is not first_headers
    assert "token" not in api._headers and "userId" not in api._headers
    assert (api.token, api.user_id) == ("tk-1", "u-1")
    api.assert_param()


def test_missing_gateway_url_is_a_type_error(api):
    with pytest.raises(TypeError):
        api.init({"username": "u"})
    assert api._headers["Content-Type"] == "application/json"


def test_trailing_slash_doubles(gateway, api):
    gateway.route("POST", "/" + LOGIN, body=OK)
    api.init({"gateway_url": gateway.url + "/"})
    assert gateway.last_request().path == "//api/user/token/"
    assert api.token == "tk-1"


def test_headers_that_refuse_assignment(gateway, api):
    with pytest.raises(TypeError):
        api.init(config(gateway, headers=None))
    assert api._headers is None
    assert gateway.requests == []


def test_header_value_cannot_inject_lines(gateway, api):
    gateway.route("POST", LOGIN, body=OK)
    with pytest.raises(ValueError):
        api.init(config(gateway, headers={"X-Evil": "a\r\nInjected: yes"}))
    assert gateway.requests == []


@pytest.mark.parametrize(
    "token, user_id, error, message",
    [
        (None, None, AssertionError, "token无效"),
        ("", "u", AssertionError, "token无效"),
        ("t", None, AssertionError, "userId无效"),
        ("t", "", AssertionError, "userId无效"),
        (5, "u", TypeError, None),
        ("t", "u", None, None),
    ],
)
def test_assert_param(api, token, user_id, error, message):
    api.token, api.user_id = token, user_id
    if error is None:
        assert api.assert_param() is None
        return
    with pytest.raises(error) as caught:
        api.assert_param()
    if message:
        assert str(caught.value) == message


def test_terminal_identity(api):
    mac = api._get_hard_disk_mac()
    assert re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", mac)
    assert api._get_hard_disk_mac() == vd.DataApi()._get_hard_disk_mac() == mac
    ip = api._get_hard_disk_local_ip()
    assert ip == socket.gethostbyname(socket.gethostname())
    assert api._get_hard_disk() == f"PC;IIP=127.0.0.1;IPORT=NA;LIP={ip};MAC={mac};HD=;PCN=;CPU=;PI=;VOL="


@pytest.mark.parametrize("kind, reason", [("untrusted", "certificate"), ("wrong_name", "")])
def test_https_refuses_bad_certificates(pki, kind, reason, api):
    from tests.fakes import FakeService

    with FakeService("gateway", tls=pki.server_context(kind)) as bad:
        bad.route("POST", LOGIN, body=OK)
        with pytest.raises(ConnectionError) as caught:
            api.init(config(bad))
        assert bad.requests == []
    assert "failed" in str(caught.value) and reason in str(caught.value)
    assert api.token is None


def test_connection_refused_raises(api):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(ConnectionError, match=r"POST http://127.0.0.1:\d+/api/user/token/ failed"):
        api.init({"gateway_url": f"http://127.0.0.1:{port}"})


def test_login_releases_the_gil(gateway, api):
    gateway.route("POST", LOGIN, Reply(body=OK, delay=0.5))
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=count)
    t.start()
    api.init(config(gateway))
    done.set()
    t.join()
    assert len(ticks) > 20


@pytest.mark.parametrize(
    "before, handlers",
    [
        ("", ["StreamHandler <stderr> [%(asctime)-15s] %(message)s"]),
        ("logging.basicConfig(format='%(message)s')", ["StreamHandler <stderr> %(message)s"]),
    ],
)
def test_loading_sets_root_handler_only_when_missing(python, before, handlers):
    code = f"""
import logging, threading
{before}
level = logging.root.level
import velkor.data
assert logging.root.level == level
assert threading.active_count() == 1
print([f"{{type(h).__name__}} {{h.stream.name}} {{h.formatter._fmt}}" for h in logging.root.handlers])
"""
    done = python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(handlers)


def test_script_exits_at_once_with_its_status(gateway, python):
    gateway.route("POST", LOGIN, body=OK)
    code = f"""
import sys
from velkor.data import data_api
data_api.init({{"gateway_url": "{gateway.url}", "username": "u", "password": "p"}})
data_api.log.warning("logged in as %s", data_api.user_id)
sys.exit(7)
"""
    started = time.monotonic()
    done = python(code)
    assert done.returncode == 7, done.stderr
    assert time.monotonic() - started < 10
    assert re.search(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] logged in as u-1$", done.stderr, re.M)


ISOLATED = ("unshare", "--net", "--uts", "sh", "-c")


def isolated(python, code):
    """Runs code in new network and host-name namespaces with one fake NIC."""
    setup = (
        "ip link add veth0 type veth peer name veth1 && "
        "ip link set veth1 address 02:00:00:00:00:09 && "
        "ip link set veth0 address 00:1a:2b:3c:4d:5e && "
        "hostname velkor-no-such-host && exec \"$0\" \"$1\" \"$2\""
    )
    return python(code, prefix=(*ISOLATED, setup))


@pytest.fixture
def namespaces(python):
    probe = python("pass", prefix=(*ISOLATED, "ip link add v0 type veth peer name v1 && exec \"$0\" \"$1\" \"$2\""))
    if probe.returncode != 0:
        pytest.skip("cannot create network namespaces here: " + probe.stderr.strip())


def test_mac_keeps_leading_zeros_and_unresolvable_host_fails_init(namespaces, python):
    code = """
import socket
import velkor.data as vd
api = vd.DataApi()
print(api._get_hard_disk_mac())
for cfg in ({"gateway_url": "http://127.0.0.1:9"}, {"gateway_url": "http://127.0.0.1:9", "headers": {}}):
    try:
        api.init(cfg)
    except socket.gaierror as e:
        print(type(e).__name__, e.errno != 0, hasattr(api, "_headers"), api.gateway_url)
"""
    done = isolated(python, code)
    assert done.returncode == 0, done.stderr
    # Also with supplied headers: the default ones are still built first.
    failed = "gaierror True False http://127.0.0.1:9"
    assert done.stdout.splitlines() == ["00:1a:2b:3c:4d:5e", failed, failed]
