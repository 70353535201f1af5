"""Shared transport, cache and thread code, reached through the private test module."""

import threading
import time

import pytest

import velkor._testhooks as th
from tests.fakes import Reply


def test_request_headers_body_and_reply(gateway):
    gateway.route("GET", "/echo", body=b"\xe4\xb8\xad", headers={"X-Reply": "1"})
    status, body, headers = th.http_request(
        "GET", gateway.url + "/echo?b=2&a=%E4%B8%AD", {"Z-Last": "z", "A-First": "caf\xe9", "Empty": ""}, '{"k": 1}')
    assert (status, body) == (200, "中".encode())
    assert ("X-Reply", "1") in headers
    req = gateway.last_request()
    assert (req.method, req.path, req.query) == ("GET", "/echo", "b=2&a=%E4%B8%AD")
    # A GET may carry a body; names keep their case and order; str values go as latin-1.
    assert req.body == b'{"k": 1}'
    names = [k for k, _ in req.headers if k.lower() not in ("host", "content-length")]
    assert names == ["Z-Last", "A-First", "Empty"]
    assert req.header("A-First") == "café" and req.header("Empty") == ""
    assert req.header("Content-Length") == "8"
    assert req.header("Content-Type") is None and req.header("Accept") is None and req.header("Expect") is None


def test_large_post_body_is_sent_without_expect(gateway):
    gateway.route("POST", "/big", body="ok")
    payload = "x" * 3_000_000
    status, body, _ = th.http_request("POST", gateway.url + "/big", {"Content-Type": "text/plain"}, payload)
    assert (status, body) == (200, b"ok")
    assert gateway.last_request().body == payload.encode() and gateway.last_request().header("Expect") is None


@pytest.mark.parametrize(
    "headers, error",
    [
        ({"X": "a\nb"}, ValueError),
        ({"X": "a\rb"}, ValueError),
        ({"Bad Name": "v"}, ValueError),
        ({"X": 1}, TypeError),
        ({"X": "中"}, UnicodeEncodeError),
    ],
)
def test_bad_headers_are_refused_before_sending(gateway, headers, error):
    with pytest.raises(error):
        th.http_request("GET", gateway.url + "/", headers)
    assert gateway.requests == []


def test_status_is_returned_not_raised(gateway):
    gateway.route("GET", "/missing", status=404, body="no")
    assert th.http_request("GET", gateway.url + "/missing", {})[:2] == (404, b"no")


def test_transport_error_hides_the_query(gateway):
    gateway.route("GET", "/drop", drop=True)
    with pytest.raises(ConnectionError) as caught:
        th.http_request("GET", gateway.url + "/drop?token=secret", {})
    assert "secret" not in str(caught.value) and "/drop failed" in str(caught.value)


def test_concurrent_requests_each_get_their_reply(gateway):
    gateway.route("GET", "/slow", lambda req: Reply(body=req.query, delay=0.2))
    results = {}

    def call(i):
        results[i] = th.http_request("GET", f"{gateway.url}/slow?{i}", {})[1]

    threads = [threading.Thread(target=call, args=(i,)) for i in range(8)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: str(i).encode() for i in range(8)}
    assert time.monotonic() - started < 1.2  # in parallel, not one after another


class TestTtlCache:
    def test_hit_miss_and_expiry(self):
        cache = th.TtlCache(2, 0.3)
        loads = []
        value = cache.get_or_load("a", lambda: loads.append(1) or object())
        assert cache.get_or_load("a", lambda: loads.append(1) or object()) is value
        assert loads == [1]
        time.sleep(0.35)
        assert cache.get_or_load("a", lambda: "fresh") == "fresh"

    def test_least_recently_used_is_evicted(self):
        cache = th.TtlCache(2, 60)
        cache.get_or_load("a", lambda: 1)
        cache.get_or_load("b", lambda: 2)
        cache.get_or_load("a", lambda: None)  # touch a: b is now the oldest
        cache.get_or_load("c", lambda: 3)
        assert cache.size() == 2
        assert cache.get_or_load("a", lambda: "reloaded") == 1
        assert cache.get_or_load("b", lambda: "reloaded") == "reloaded"

    def test_failed_load_is_not_stored(self):
        cache = th.TtlCache(1, 60)
        with pytest.raises(ZeroDivisionError):
            cache.get_or_load("a", lambda: 1 / 0)
        assert cache.size() == 0
        assert cache.get_or_load("a", lambda: 5) == 5

    def test_expiry_counts_from_store_not_from_reads(self):
        cache = th.TtlCache(1, 0.4)
        cache.get_or_load("a", lambda: 1)
        for _ in range(3):
            time.sleep(0.15)
            cache.get_or_load("a", lambda: 2)
        assert cache.get_or_load("a", lambda: 3) in (2, 3)
        time.sleep(0.45)
        assert cache.get_or_load("a", lambda: 4) == 4

    def test_concurrent_use_stays_consistent(self):
        cache = th.TtlCache(4, 60)
        errors = []

        def work(seed):
            try:
                for i in range(2000):
                    key = str((seed * 7 + i) % 6)
                    assert cache.get_or_load(key, lambda: key) == key
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == [] and cache.size() == 4


@pytest.mark.parametrize("address, text", [(0x001A2B3C4D5E, "00:1a:2b:3c:4d:5e"), (0, "00:00:00:00:00:00"),
                                           (0xFFFFFFFFFFFF, "ff:ff:ff:ff:ff:ff")])
def test_mac_format(address, text):
    assert th.format_mac(address) == text


class TestThreads:
    def test_thread_is_visible_and_calls_back(self):
        calls = []
        ready = threading.Event()

        def tick():
            calls.append(threading.current_thread().name)
            ready.set()
            return len(calls) >= 3

        thread = th.start_ticker("velkor_test_ticker", True, 0.01, tick)
        assert thread.name == "velkor_test_ticker" and thread.daemon
        assert thread in threading.enumerate()
        thread.join(5)
        assert calls == ["velkor_test_ticker"] * 3 and not thread.is_alive()

    @pytest.mark.parametrize("daemon, returncode", [(True, 3)])
    def test_process_exits_while_a_daemon_body_runs(self, python, daemon, returncode):
        code = f"""
import sys, time, velkor._testhooks as th
th.start_ticker("busy", {daemon}, 0.001, lambda: False)
time.sleep(0.2)
sys.exit({returncode})
"""
        started = time.monotonic()
        done = python(code)
        assert done.returncode == returncode, done.stderr
        assert time.monotonic() - started < 10 and done.stderr == ""

    def test_a_cpp_exception_ends_only_its_thread(self, python):
        # Out of a thread body it would end the process (std::terminate).
        done = python("""
import velkor._testhooks as th
t = th.start_throwing_thread("thrower", "out of memory, say")
t.join(5)
print("alive", t.is_alive())
""")
        assert (done.returncode, done.stdout) == (0, "alive False\n"), done.stderr
        assert "Exception in thread thrower" in done.stderr
        assert "RuntimeError: out of memory, say" in done.stderr
