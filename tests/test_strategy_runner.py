"""Strategy runner: module load, the start-up of a run against the fake
gateway, its failures, the heartbeat, the console and process exit. Every run
gets a process of its own: the clients are process-wide and never stop."""

import datetime
import json
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from tests.fakes import FakeService, Reply, canned
from tests.fakes.feed import SnapshotFeed

from tests.helpers import run_python

ORDERS = f"/api/entrust-free/accounts/{canned.ACCOUNT}/orders"

# Runs in the child: the config comes as JSON in argv[1]; report() prints one
# JSON line that the test reads back.
PRELUDE = """
import json, logging, sys, threading, time
import velkor.api, velkor.strategy as vs
from velkor.strategy import strategy_api
from velkor.quote import quote_api
from velkor.trade import trade_api
from tests.helpers import wait_for
CONFIG = json.loads(sys.argv[1])

def report(**values):
    print(json.dumps(values, default=repr, ensure_ascii=False), flush=True)

def threads():
    return sorted((t.name, t.daemon) for t in threading.enumerate() if t is not threading.main_thread())
"""


def child(code, config=None, **options):
    return run_python.start(PRELUDE + code, args=[json.dumps(config or {})], **options)


def finish(proc, timeout=40):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError(f"child did not end in {timeout}s\n{err}")
    reports = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return proc.returncode, reports, err


@pytest.fixture
def scheme():
    return "http"


@pytest.fixture
def market(gateway):
    """The canned gateway with a fast snapshot feed."""
    canned.install_gateway(gateway)
    feed = SnapshotFeed(gateway, interval=0.05).start()
    yield gateway
    feed.stop()


def run_config(gateway, **extra):
    return {"gateway_url": gateway.url, "stock_account_no": canned.ACCOUNT, "username": "demo",
            "password": "pw", **extra}


def test_load_order_logging_and_instance(python):
    code = """
import importlib.abc, logging, sys
loaded = []
class Watch(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name in ("velkor.api", "velkor.model", "velkor.quote", "velkor.trade", "velkor.strategy"):
            loaded.append(name)
sys.meta_path.insert(0, Watch())
import velkor.strategy as vs
root = logging.getLogger().handlers
api = vs.strategy_api
print(json.dumps({"loaded": loaded, "handlers": [h.formatter._fmt for h in root], "level": logging.getLogger().level,
                  "template": vs._STRATEGY_TEMPLATE, "fields": list(vars(api)),
                  "values": [api._strategy, api._trade_api, api._quote_api, api._ctx, api._log.name, api._log_level,
                             api._ready],
                  "client_id": hasattr(api, "_client_id"),
                  "threads": [t.name for t in threading.enumerate()]}))
"""
    done = python("import json, threading\n" + code)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["loaded"] == ["velkor.strategy", "velkor.api", "velkor.model", "velkor.quote", "velkor.trade"]
    assert got["handlers"] == ["[%(asctime)-15s] %(message)s"] and got["level"] == 30
    assert got["template"] == "\nfrom velkor.api import *\n"
    assert got["fields"] == ["_strategy", "_trade_api", "_quote_api", "_ctx", "_log", "_log_level", "_ready"]
    assert got["values"] == [None, None, None, None, "strategy", 20, False]
    assert got["client_id"] is False and got["threads"] == ["MainThread"]


@pytest.mark.parametrize("setup, error", [
    ("import logging; logging.basicConfig(format='mine %(message)s')", None),
    ("sys.modules['velkor.quote'] = None", "import of velkor.quote halted; None in sys.modules"),
    ("sys.modules['velkor.api'] = None", "import of velkor.api halted; None in sys.modules"),
])
def test_load_keeps_a_configured_root_and_fails_with_a_missing_module(python, setup, error):
    code = f"""import logging, sys
{setup}
try:
    import velkor.strategy
except ImportError as e:
    # The extension loader wraps the module's own error, which stays its cause.
    print(type(e.__cause__).__name__, e.__cause__)
else:
    print([h.formatter._fmt for h in logging.getLogger().handlers])
"""
    done = python(code)
    assert done.returncode == 0, done.stderr
    if error is None:
        assert done.stdout == "['mine %(message)s']\n"
    else:
        assert done.stdout == f"ModuleNotFoundError {error}\n"


# A failed start-up raises its own error unchanged and leaves what it started.
FAILING_PROGRAM = """
try:
    strategy_api.init(CONFIG)
    error = None
except BaseException as e:
    error = e
report(type=type(error).__name__, text=str(error), file=getattr(error, "filename", None),
       line=getattr(error, "lineno", None), ready=strategy_api._ready, trade_ready=trade_api._ready,
       buy=getattr(velkor.api, "buy", None) == trade_api.buy, sell=getattr(velkor.api, "sell", None) == trade_api.sell,
       client_id=getattr(strategy_api, "_client_id", None), threads=[t[0] for t in threads()],
       strategy=strategy_api._strategy is not None,
       frames=[(f.filename, f.lineno) for f in __import__("traceback").extract_tb(error.__traceback__)]
              if error else [])
"""


def test_failed_start_ups(market, tmp_path):
    broken = tmp_path / "latin1.py"
    broken.write_bytes("x = '\u00e9'\n".encode("latin-1"))
    # The market-data connection is refused on a gateway of its own.
    refusing = FakeService("gateway", tls=None)
    canned.install_gateway(refusing)
    refusing.start()
    refusing.ws.script_handshake(Reply(status=101), 1)  # the trading connection
    refusing.ws.refuse(403, times=None)
    try:
        cases = {
            "no account": ({"gateway_url": market.url, "token": "t"}, "AssertionError",
                           "配置错误：交易账号<stock_account_no>不能为空"),
            "syntax error": (run_config(market, strategy_source="x = 1\nif x\n    pass\n"), "SyntaxError", None),
            "top level raises": (run_config(market, strategy_source="import os\n\nraise LookupError('top')\n"),
                                 "LookupError", "top"),
            "missing file": (run_config(market, strategy_file=str(tmp_path / "absent.py")), "FileNotFoundError",
                             None),
            "not utf-8": (run_config(market, strategy_file=str(broken)), "UnicodeDecodeError", None),
            "source none": (run_config(market, strategy_source=None), "TypeError", None),
            "market data refused": (run_config(refusing, strategy_source="x = 1"), "RuntimeError", "连接行情服务失败！"),
        }
        procs = {name: child(FAILING_PROGRAM, config) for name, (config, _, _) in cases.items()}
        results = {name: finish(proc) for name, proc in procs.items()}
    finally:
        refusing.stop()

    for name, (config, kind, text) in cases.items():
        status, reports, err = results[name]
        assert status == 0 and len(reports) == 1, (name, err)
        got = reports[0]
        assert got["type"] == kind and got["ready"] is False, (name, got)
        if text is not None:
            assert got["text"] == text, name
        assert got["client_id"] == datetime.date.today().isoformat(), name
        if name == "no account":
            assert not got["trade_ready"] and not got["buy"] and "ws_server" not in got["threads"]
            continue
        # The trading client stays connected and the order functions stay published.
        assert got["trade_ready"] and got["buy"] and got["sell"] and "ws_server" in got["threads"], name
        if name == "market data refused":
            # The market-data threads it had started keep running.
            assert {"bar_q_dispatcher", "stock_q_dispatcher", "future_q_dispatcher", "signal_dispatcher"} <= set(
                got["threads"])
            assert got["strategy"] is True
        else:
            assert "stock_q_dispatcher" not in got["threads"], name
    syntax = results["syntax error"][1][0]
    assert (syntax["file"], syntax["line"]) == ("strategy", 2)
    assert results["top level raises"][1][0]["frames"][-1] == ["strategy", 3]


END_TO_END = """
logging.getLogger("quote").setLevel(logging.INFO)  # shows the refused subscription of the top level
strategy_api.init(CONFIG)
init_threads = threads()
program = strategy_api._strategy
spi = quote_api._on_tick_stock.__self__
quote_api.subscribe_stock("600000")
assert wait_for(lambda: len(program["seen"]) >= 6 and len(program["orders"]) == 2, 10)
seen = program["seen"][:6]
orders = program["orders"]
assert wait_for(lambda: all(trade_api.get_orders()[o.order_original_id].status == "全部成交" for o in orders), 10)
report(kinds=[k for k, _, _ in seen], ctx=all(c is strategy_api._ctx for _, c, _ in seen),
       same=all(seen[i][2] is seen[i + 1][2] for i in (0, 2, 4)), code=seen[0][2].szCode,
       orders=[(o.order_original_id, o.code, o.quantity, o.order_side) for o in orders],
       book=sorted(trade_api.get_orders()), registry={k: len(v) for k, v in spi._listener.items()},
       levels=[logging.getLogger(n).level for n in ("strategy", "trade", "quote")],
       client_id=strategy_api._client_id, ready=strategy_api._ready, threads=init_threads,
       program_names=sorted(k for k in program if not k.startswith("__")))
sys.exit(3)  # with both clients and their threads running
"""

PROGRAM = """
from velkor.api import *
from velkor.quote import quote_api

seen, orders = [], []
quote_api.subscribe_stock("000001")  # refused: the top level runs before the connection opens

def on_tick_stock(ctx, stock):
    seen.append(("stock", ctx, stock))
    if len(orders) < 2:
        orders.append(buy(stock.szCode, 100, stock.nMatch / 10000))

def on_tick(ctx, tick):
    seen.append(("tick", ctx, tick))

on_tick_future = None
on_minute_bar = 42  # registered unchecked; no bar ever arrives
"""


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_program_trades_on_pushed_snapshots(market, tmp_path):
    program = tmp_path / "strategy.py"
    program.write_text(PROGRAM, encoding="utf-8")
    config = run_config(market, strategy_file=str(program), strategy_source="raise SystemExit('source ran')",
                        client_id=None)
    started = time.monotonic()
    status, reports, err = finish(child(END_TO_END, config))
    assert status == 3 and len(reports) == 1, err
    assert time.monotonic() - started < 25
    got = reports[0]
    # Each snapshot reaches on_tick_stock, then on_tick, with the run context.
    assert got["kinds"] == ["stock", "tick"] * 3 and got["ctx"] and got["same"] and got["code"] == "600000"
    assert got["registry"] == {"on_tick": 1, "on_tick_stock": 1, "on_minute_bar": 1}
    assert got["levels"] == [20, 30, 20] and got["ready"] is True
    assert got["client_id"] == datetime.date.today().isoformat()
    assert got["program_names"] == ["buy", "on_minute_bar", "on_tick", "on_tick_future", "on_tick_stock", "orders",
                                    "quote_api", "seen", "sell"]
    names = dict(got["threads"])
    for name in ("ws_server", "bar_q_dispatcher", "stock_q_dispatcher", "future_q_dispatcher", "signal_dispatcher",
                 "quote_server", "quote_api_service"):
        assert names.get(name) is True, name
    # The listener's buys reached the gateway's order endpoint and the book.
    posted = [r.json() for r in market.requests_to(ORDERS, "POST")]
    assert [(o["originalId"], o["code"], o["quantity"], o["side"]) for o in posted] == [
        tuple(o) for o in got["orders"]]
    assert sorted(o[0] for o in got["orders"]) == got["book"]
    assert "订阅失败: 行情服务尚未初始化[init]" in err
    assert "subscribe stock snapshot: 600000" in err


CONCURRENT = """
strategy_api.init(CONFIG, log_level=logging.DEBUG)
program = strategy_api._strategy
spi = quote_api._on_tick_stock.__self__
start = threading.Barrier(8)
placed = []

def trader(n):
    start.wait()
    for i in range(25):
        placed.append((velkor.api.buy if i % 2 else velkor.api.sell)("600000", 100 + n, 7.1))

workers = [threading.Thread(target=trader, args=(n,)) for n in range(8)]
for w in workers:
    w.start()
for w in workers:
    w.join()
ids = [o.order_original_id for o in placed]
report(ids=ids, book=sorted(trade_api.get_orders()), registry=spi._listener,
       levels=[logging.getLogger(n).level for n in ("strategy", "trade", "quote")],
       program_names=sorted(k for k in program if not k.startswith("__")), client_id=strategy_api._client_id)
"""


def test_template_run_with_orders_from_many_threads(market):
    config = run_config(market, client_id=20240219, strategy_file=None)  # a file of None counts as absent
    status, reports, err = finish(child(CONCURRENT, config))
    assert status == 0 and len(reports) == 1, err
    got = reports[0]
    assert got["registry"] == {} and got["program_names"] == ["buy", "sell"]
    assert got["levels"] == [10, 10, 20] and got["client_id"] == 20240219
    assert len(set(got["ids"])) == 200 and sorted(got["ids"]) == got["book"]
    posted = [r.json()["originalId"] for r in market.requests_to(ORDERS, "POST")]
    assert sorted(posted) == got["book"]


def console_page(port):
    for _ in range(100):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as reply:
                return reply.status, reply.headers["Content-Type"], reply.read().decode("utf-8")
        except urllib.error.URLError as e:
            if not isinstance(e.reason, ConnectionRefusedError):
                raise
            time.sleep(0.05)
    raise AssertionError("console not listening")


def read_until(stream, pattern, lines, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            break
        lines.append(line)
        found = re.search(pattern, line)
        if found:
            return found
    raise AssertionError(f"{pattern!r} not seen in:\n{''.join(lines)}")


RUN_FOREVER = """
def watch():
    assert wait_for(lambda: any(t.name == "admin_web_ui" for t in threading.enumerate()), 10)
    report(console_daemon=[t.daemon for t in threading.enumerate() if t.name == "admin_web_ui"])
threading.Thread(target=watch, daemon=True).start()
strategy_api.init(CONFIG)
strategy_api.run_forever()
"""


def test_run_forever_serves_the_console_beats_and_ends_on_ctrl_c(market):
    proc = child(RUN_FOREVER, run_config(market, client_id="量化-7"))
    try:
        lines = []
        console = read_until(proc.stderr, r"^\[(.{23})\] 控制台启动： http://127\.0\.0\.1:(\d+)$", lines)
        assert console_page(int(console.group(2))) == (200, "text/html;charset=UTF-8", "策略控制台： 量化-7")
        read_until(proc.stderr, r"\] admin > 127\.0\.0\.1 -- \"GET / HTTP/1\.1\" 200 -$", lines)
        beat = read_until(proc.stderr, r"^\[(.{23})\] 服务心跳$", lines)
        stamp = lambda found: datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S,%f")  # noqa: E731
        assert 2.9 < (stamp(beat) - stamp(console)).total_seconds() < 4  # the first beat 3 s after the console
        proc.send_signal(signal.SIGINT)
        stopped = time.monotonic()
        status, reports, err = finish(proc, timeout=10)
        assert time.monotonic() - stopped < 3
    finally:
        proc.kill()
        proc.wait()
    assert status == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt")
    assert reports == [{"console_daemon": [False]}]


def test_ctrl_c_on_the_console_line_still_ends_the_process():
    # The console thread is already running when its line is logged; Ctrl-C
    # there must stop it like Ctrl-C in the heartbeat.
    code = """
import os, signal
class CtrlC(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("控制台启动"):
            os.kill(os.getpid(), signal.SIGINT)
strategy_api._init_log(None)
strategy_api._log.addHandler(CtrlC())
strategy_api._ready = True
try:
    strategy_api.run_forever()
except KeyboardInterrupt:
    report(interrupted=True)
"""
    status, reports, err = finish(child(code), timeout=10)
    assert status == 0, err
    assert reports == [{"interrupted": True}]


@pytest.mark.parametrize("sent", [b"", b"GET / HTTP/1.1\r\nHost"], ids=["silent client", "unfinished request"])
def test_ctrl_c_with_a_console_client_in_hand_ends_at_once(sent):
    code = """
strategy_api._init_log(None)
strategy_api._ready = True
strategy_api.run_forever()
"""
    proc = child(code)
    try:
        port = int(read_until(proc.stderr, r"控制台启动： http://127\.0\.0\.1:(\d+)$", []).group(1))
        console_page(port)  # listening
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.sendall(sent)
            time.sleep(0.3)  # in the console's hands, whose read time-out is 5 s
            proc.send_signal(signal.SIGINT)
            stopped = time.monotonic()
            status, _, err = finish(proc, timeout=10)
            assert time.monotonic() - stopped < 1.5
            assert client.recv(1) == b""
    finally:
        proc.kill()
        proc.wait()
    assert status == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt")
    assert err.count("admin > ") == 1  # the page read above; the cut connection logs nothing


def test_run_forever_before_init_serves_and_keeps_the_process():
    code = """
strategy_api._init_log(None)
strategy_api.run_forever()
report(returned=True, threads=threads())
"""
    proc = child(code)
    try:
        lines = []
        port = int(read_until(proc.stderr, r"控制台启动： http://127\.0\.0\.1:(\d+)$", lines).group(1))
        assert json.loads(proc.stdout.readline()) == {"returned": True, "threads": [["admin_web_ui", False]]}
        assert console_page(port) == (200, "text/html;charset=UTF-8", "策略控制台： ")
        time.sleep(0.3)
        assert proc.poll() is None  # the console keeps the process alive
    finally:
        proc.kill()
        proc.wait()


def test_init_log_sets_the_runner_logger_only():
    import logging

    import velkor.strategy as vs

    api = vs.StrategyApi()
    logger = logging.getLogger("strategy")
    saved = logger.level
    try:
        for given, level in [(logging.DEBUG, logging.DEBUG), (None, logging.INFO), ("ERROR", logging.ERROR)]:
            assert api._init_log(given) is None
            assert logger.level == level and api._log_level == logging.INFO
    finally:
        logger.setLevel(saved)


@pytest.mark.parametrize("client_id, page", [(None, "策略控制台： "), (12, "策略控制台： 12"), ("账户", "策略控制台： 账户")])
def test_create_web_ui_serves_on_the_calling_thread(client_id, page):
    import threading

    import velkor._testhooks as th
    import velkor.strategy as vs

    api = vs.StrategyApi()
    if client_id is not None:
        api._client_id = client_id
    port = th.free_port()
    threading.Thread(target=api._create_web_ui, args=(port,), daemon=True).start()
    assert console_page(port) == (200, "text/html;charset=UTF-8", page)
