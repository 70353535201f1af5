"""The shared HTTP transport and the waits of the clients under peers that
stall: Ctrl-C breaks a blocked call on the main thread, HTTPS stays HTTP/1.1,
and no error text carries a token or a password."""

import ctypes
import os
import platform
import signal
import socket
import textwrap
import threading
import time

import pytest

import velkor._testhooks as th
from tests.fakes import canned
from tests.helpers import read_head, run_python

# Ctrl-C must end a blocked call within about this long.
INTERRUPT_LATENCY = 0.25


class StallingServer:
    """HTTP on 127.0.0.1. The first request on the first connection is left
    unanswered ("silent") or gets its headers and part of its body
    ("headers"); later requests are answered 200 with `body`."""

    def __init__(self, mode, body=b'{"ok": 1}'):
        self.mode, self.body = mode, body
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.stalled = threading.Event()
        self._socks = []
        threading.Thread(target=self._serve, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _serve(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            self._socks.append(sock)
            threading.Thread(target=self._connection, args=(sock, self.connections == 1), daemon=True).start()

    def _connection(self, sock, first):
        data = b""
        try:
            while True:
                got = read_head(sock, data)
                if got is None:
                    return
                head, data = got
                length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                while len(data) < length:
                    data += sock.recv(65536)
                data = data[length:]
                if first:
                    first = False
                    if self.mode == "headers":
                        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 10)
                    self.stalled.set()
                    while sock.recv(65536):  # until the client gives up the connection
                        pass
                    return
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                             + str(len(self.body)).encode() + b"\r\n\r\n" + self.body)
        except OSError:
            return

    def close(self):
        self.listener.close()
        for sock in self._socks:
            sock.close()


TGKILL = {"x86_64": 234, "aarch64": 131}.get(platform.machine())


def send_sigint(child, to_thread):
    """Ctrl-C to the process, or to one of its other threads: the kernel may
    hand a process's signal to any thread, and then the main thread is not
    woken by it."""
    if to_thread == "main":
        return child.send_signal(signal.SIGINT)
    tids = sorted(int(t) for t in os.listdir(f"/proc/{child.pid}/task") if int(t) != child.pid)
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.syscall(TGKILL, child.pid, tids[-1], signal.SIGINT) == 0


def interrupt_child(code, ready, timeout=20, to_thread="main"):
    """Runs `code` in a child process; once `ready()` holds, sends it SIGINT.
    The child prints "interrupted <monotonic time>" when it catches the
    KeyboardInterrupt; returns (latency, the child's whole output)."""
    child = run_python.start(code)
    try:
        deadline = time.monotonic() + timeout
        while not ready():
            assert time.monotonic() < deadline and child.poll() is None, child.communicate()
            time.sleep(0.01)
        time.sleep(0.3)  # well inside the blocking call
        sent = time.monotonic()
        send_sigint(child, to_thread)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, (out, err)
    line = next(line for line in out.splitlines() if line.startswith("interrupted "))
    return float(line.split()[1]) - sent, out


@pytest.mark.parametrize("mode", ["silent", "headers"])
def test_ctrl_c_breaks_a_blocked_request_and_drops_its_connection(mode):
    server = StallingServer(mode)
    code = f"""
import time, velkor._testhooks as th
try:
    th.http_request("POST", "{server.url}/api/orders", {{"Content-Type": "application/json"}}, "{{}}")
    print("returned")
except KeyboardInterrupt:
    print("interrupted", time.monotonic())
status, body, headers = th.http_request("GET", "{server.url}/again", {{}})
print("again", status, body)
"""
    latency, out = interrupt_child(code, server.stalled.is_set)
    server.close()
    assert latency < INTERRUPT_LATENCY, latency
    print(f"{mode}: interrupted after {latency * 1000:.0f} ms")
    assert "again 200 b'{\"ok\": 1}'" in out
    assert server.connections == 2  # the interrupted connection was not reused


def test_ctrl_c_breaks_a_blocked_login_in_init():
    server = StallingServer("silent")
    code = f"""
import time, velkor.trade as vt
try:
    vt.TradeApi().init({{"gateway_url": "{server.url}", "stock_account_no": "1002", "username": "u", "password": "p"}})
except KeyboardInterrupt:
    print("interrupted", time.monotonic())
"""
    latency, _ = interrupt_child(code, server.stalled.is_set)
    server.close()
    assert latency < INTERRUPT_LATENCY, latency


INIT_WAITS = {
    "trade": 'import velkor.trade as vt\n'
             'vt.TradeApi().init({{"gateway_url": "{url}", "stock_account_no": "1002", "token": "tk"}})',
    "quote": 'import velkor.quote as vq\n'
             'vq.QuoteApi().init({{"gateway_url": "{url}", "token": "tk"}})',
}


@pytest.mark.skipif(TGKILL is None, reason="tgkill number unknown on this machine")
@pytest.mark.parametrize("to_thread", ["main", "other"])
@pytest.mark.parametrize("client", sorted(INIT_WAITS))
def test_ctrl_c_breaks_the_connection_wait_of_init(client, to_thread):
    # The upgrade is never answered: init polls for the connection.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        accepted = []
        threading.Thread(target=lambda: accepted.append(listener.accept()), daemon=True).start()
        start = textwrap.indent(INIT_WAITS[client].format(url=f"http://127.0.0.1:{port}"), "    ")
        code = f"""
import time
try:
{start}
except KeyboardInterrupt:
    print("interrupted", time.monotonic())
"""
        latency, _ = interrupt_child(code, lambda: bool(accepted), to_thread=to_thread)
    assert latency < INTERRUPT_LATENCY, latency


@pytest.mark.skipif(TGKILL is None, reason="tgkill number unknown on this machine")
@pytest.mark.parametrize("to_thread", ["main", "other"])
@pytest.mark.parametrize("scheme", ["http"])
def test_ctrl_c_breaks_the_wait_of_get_factor(gateway, data_service, to_thread):
    # The files never come: the caller waits on its workers' results.
    gateway.route("POST", "/api/user/token/", body={"token": "tk", "userId": "u"})
    data_service.route("GET", "/api/securities/securities", body=canned.security_records())
    data_service.route("GET", "/nas/*", delay=60)
    code = f"""
import time, velkor.data as vd
api = vd.DataApi()
api.init({{"gateway_url": "{gateway.url}", "data_url": "{data_service.url}"}})
try:
    api.get_factor("600000,000001", "basic_eps")
except KeyboardInterrupt:
    print("interrupted", time.monotonic())
"""
    started = lambda: len([r for r in data_service.requests if r.path.startswith("/nas/")]) == 2  # noqa: E731
    latency, _ = interrupt_child(code, started, to_thread=to_thread)
    assert latency < INTERRUPT_LATENCY, latency


def test_ctrl_c_ends_a_websocket_loop_on_the_main_thread(gateway):
    code = f"""
import time, velkor._testhooks as th
calls = []
ws = th.WebSocket("{gateway.ws_url}", on_open=lambda ws: print("open", flush=True),
                  on_close=lambda *a: calls.append(a))
try:
    ws.run_forever()
except KeyboardInterrupt:
    print("interrupted", time.monotonic())
print("handlers after", calls)
"""
    latency, out = interrupt_child(code, lambda: bool(gateway.ws.connections))
    assert latency < INTERRUPT_LATENCY, latency
    assert "handlers after []" in out  # no handler runs after the interrupt
    gateway.ws.wait_disconnected()


@pytest.mark.skipif(bool(os.environ.get("ASAN_OPTIONS")), reason="AddressSanitizer needs all the address space")
def test_a_huge_declared_length_claims_no_memory(python):
    # The reply declares 2 GiB and sends 5 bytes, to a process that cannot
    # map 2 GiB more. Sizing the buffer from the header threw std::bad_alloc
    # through libcurl's C frames, leaving its handle mid-transfer.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]

        def serve():
            sock, _ = listener.accept()
            sock.recv(65536)
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nhello")
            sock.close()

        threading.Thread(target=serve, daemon=True).start()
        done = python(f"""
import resource, velkor._testhooks as th
size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), size + (1 << 30)))
try:
    th.http_request("GET", "http://127.0.0.1:{port}/big", {{}})
except ConnectionError as e:
    print("ConnectionError", e)
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ConnectionError GET http://127.0.0.1:") and "/big failed" in done.stdout


def test_https_requests_offer_only_http_1_1(pki):
    # A server that prefers h2 selects it whenever the client offers it.
    context = pki.server_context("trusted")
    context.set_alpn_protocols(["h2", "http/1.1"])
    seen = {}
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]

        def serve():
            sock, _ = listener.accept()
            with context.wrap_socket(sock, server_side=True) as tls:
                seen["alpn"] = tls.selected_alpn_protocol()
                seen["request line"] = read_head(tls)[0].split(b"\r\n")[0]
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

        server = threading.Thread(target=serve)
        server.start()
        status, body, _ = th.http_request("GET", f"https://localhost:{port}/api/x", {"Host": "terminal-1"})
        server.join(5)
    assert (status, body) == (200, b"ok")
    assert seen == {"alpn": "http/1.1", "request line": b"GET /api/x HTTP/1.1"}


SECRET = "s3cret-T0KEN"


@pytest.mark.parametrize("url", [
    f"ws://:8080/ws?channel=sdk&token={SECRET}",
    f"ws://127.0.0.1:80x/ws?token={SECRET}",
    f"ws://trader:{SECRET}@127.0.0.1:1/ws",
    f"ftp://127.0.0.1/ws?token={SECRET}#{SECRET}",
])
def test_websocket_url_errors_hide_secrets(url):
    with pytest.raises(ValueError) as caught:
        th.WebSocket(url)
    assert SECRET not in str(caught.value) and "invalid WebSocket URL" in str(caught.value)


@pytest.mark.parametrize("url", [
    f"http://127.0.0.1:1/api?token={SECRET}",
    f"http://trader:{SECRET}@127.0.0.1:1/api",
    f"http://:8080/api?token={SECRET}",
])
def test_http_transport_errors_hide_secrets(url):
    with pytest.raises(ConnectionError) as caught:
        th.http_request("GET", url, {})
    assert SECRET not in str(caught.value) and "failed" in str(caught.value)
