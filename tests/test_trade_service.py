"""Heartbeat loops and the trading console."""

import re
import threading
import time
import urllib.request

import pytest

import velkor.trade as vt


def test_run_background_beats_on_daemon_threads(python):
    # In a process of its own: the beating threads never end.
    code = """
import threading, time, velkor.trade as vt
api = vt.TradeApi()
api._init_log("INFO")
api.run_background()
api.run_background()
beats = [t for t in threading.enumerate() if t.name == "trade_api_service"]
print(len(beats), all(t.daemon for t in beats))
time.sleep(3.5)
"""
    done = python(code)
    assert done.returncode == 0 and done.stdout == "2 True\n"
    assert len(re.findall(r"\] 服务心跳$", done.stderr, re.M)) >= 4


def test_run_background_before_init_ends_its_thread(python):
    code = "import velkor.trade as vt, time\nvt.TradeApi().run_background()\ntime.sleep(0.5)\nprint('alive')"
    done = python(code)
    assert done.returncode == 0 and done.stdout == "alive\n"
    assert "trade_api_service" in done.stderr and "AttributeError" in done.stderr


def test_run_forever_before_init_raises_without_console():
    consoles = lambda: {t for t in threading.enumerate() if t.name == "admin_web_ui"}  # noqa: E731
    before = consoles()
    with pytest.raises(AttributeError):
        vt.TradeApi().run_forever()
    assert consoles() == before


def test_run_forever_serves_the_console_and_beats(python):
    code = """
import logging, velkor.trade as vt
api = vt.TradeApi()
api._init_log("INFO")
api._stock_account_no = "1002"
api.run_forever()
"""
    proc = python.start(code, stdout=None)
    try:
        lines = []
        while not any("控制台启动" in line for line in lines):
            lines.append(proc.stderr.readline())
        port = int(re.search(r"控制台启动： http://127\.0\.0\.1:(\d+)$", lines[-1].rstrip()).group(1))
        for _ in range(50):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/x?y=1", timeout=5) as reply:
                    body, status = reply.read(), reply.status
                    content_type = reply.headers["Content-Type"]
                break
            except urllib.error.URLError as e:  # refused: not listening yet
                if not isinstance(e.reason, ConnectionRefusedError):
                    raise
                time.sleep(0.1)
        assert (status, content_type, body) == (200, "text/html;charset=UTF-8", "交易控制台： 1002".encode())
        seen = "".join(lines)
        while "admin > 127.0.0.1 -- " not in seen:
            seen += proc.stderr.readline()
        assert '"GET /x?y=1 HTTP/1.1" 200 -' in seen and "服务心跳" in seen
    finally:
        proc.kill()
        proc.wait(10)
