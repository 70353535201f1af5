"""The admin console, checked against http.server running an equivalent handler."""

import errno
import http.server
import json
import logging
import socket
import struct
import threading
import time

import pytest

import velkor._testhooks as th

TIMEOUT = 1.0  # read time-out of the consoles under test, in seconds
TRADE = "交易控制台： "
STRATEGY = "策略控制台： "


class Owner:
    """Stands in for TradeApi / StrategyApi: a logger in _log and a value field."""

    def __init__(self, name, value):
        self._log = logging.getLogger(name)
        self._log.setLevel(logging.INFO)
        self._log.propagate = False
        self.records = []
        handler = logging.Handler()
        handler.emit = lambda record: self.records.append((record.levelno, record.getMessage()))
        self._log.handlers[:] = [handler]
        self._stock_account_no = value

    def take_logs(self):
        logs, self.records[:] = list(self.records), []
        return logs


def oracle_handler(owner, prefix, field):
    class AdminHandler(http.server.BaseHTTPRequestHandler):
        timeout = TIMEOUT

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html;charset=UTF-8")
            self.end_headers()
            self.wfile.write((prefix + str(getattr(owner, field))).encode("utf-8"))

        def log_message(self, format, *args):
            message = (format % args).translate(self._control_char_table)
            owner._log.info("admin > %s -- %s" % (self.address_string(), message))

    return AdminHandler


def in_daemon_thread(start, *args):
    """Runs start(*args) on a daemon thread, so the console thread inherits daemon=True."""
    result = []
    starter = threading.Thread(target=lambda: result.append(start(*args)), daemon=True)
    starter.start()
    starter.join()
    return result[0] if result else None


def wait_listening(port):
    deadline = time.monotonic() + 5
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def exchange(port, data, shut=False, host="127.0.0.1", source=None):
    """Sends data, optionally ends the sending side, and reads the answer until the server closes."""
    with socket.create_connection((host, port), timeout=10, source_address=source) as conn:
        conn.sendall(data)
        if shut:
            conn.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := conn.recv(65536):
            reply += chunk
        return reply


def split_reply(reply):
    """(status line, headers, body); an HTTP/0.9 style answer is all body."""
    if not reply.startswith(b"HTTP/"):
        return None, [], reply
    head, _, body = reply.partition(b"\r\n\r\n")
    status, *lines = head.decode("latin-1").split("\r\n")
    return status, [tuple(line.split(": ", 1)) for line in lines], body


def comparable(reply):
    status, headers, body = split_reply(reply)
    if status is not None:
        # The facility's own headers open the list; their values are the implementation's.
        assert [name for name, _ in headers[:2]] == ["Server", "Date"]
        headers = headers[2:]
    return status, headers, body


@pytest.fixture(scope="module")
def consoles():
    """Our console and the oracle, each with its own owner holding the same value."""
    ours = Owner("console.ours", "880012345")
    theirs = Owner("console.oracle", "880012345")
    port = th.free_port()
    thread = in_daemon_thread(th.start_admin_console, ours, TRADE, "_stock_account_no", port, TIMEOUT)
    wait_listening(port)
    oracle = http.server.HTTPServer(("", 0), oracle_handler(theirs, TRADE, "_stock_account_no"))
    threading.Thread(target=oracle.serve_forever, daemon=True).start()
    ours.take_logs()
    yield {"ours": (port, ours), "oracle": (oracle.server_address[1], theirs), "thread": thread}
    oracle.shutdown()
    oracle.server_close()


def both(consoles, data, shut=False):
    """The same request to both servers: ((reply, logs) ours, (reply, logs) oracle)."""
    results = []
    for key in ("ours", "oracle"):
        port, owner = consoles[key]
        reply = exchange(port, data, shut)
        results.append((reply, owner.take_logs()))
    return results


REQUESTS = {
    "get path and query": b"GET /x?y=1 HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n",
    "get http/1.0": b"GET / HTTP/1.0\r\n\r\n",
    "bare line feeds": b"GET /a HTTP/1.0\nX: y\n\n",
    "http/0.9 get": b"GET /nine\r\n\r\n",
    "post with body": b"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "head": b"HEAD / HTTP/1.0\r\n\r\n",
    "put": b"PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
    "lower-case get": b"get / HTTP/1.0\r\n\r\n",
    "markup in the method": b"<b>&x / HTTP/1.0\r\n\r\n",
    "one word": b"hello\r\n\r\n",
    "four words": b"GET / x HTTP/1.0\r\n\r\n",
    "four words bad version": b"GET / x y\r\n\r\n",
    "version without minor": b"GET / HTTP/1\r\n\r\n",
    "not http": b"GET / FTP/1.0\r\n\r\n",
    "version not digits": b"GET / HTTP/1.x\r\n\r\n",
    "version superscript": b"GET / HTTP/\xb2.0\r\n\r\n",
    "version too long": b"GET / HTTP/1.00000000001\r\n\r\n",
    "version 2": b"GET / HTTP/2.0\r\n\r\n",
    "version 1.12 leading zeros": b"GET / HTTP/001.12\r\n\r\n",
    "http/0.9 post": b"POST /\r\n\r\n",
    "escapes in repr": b"GET\t/q'\x01\x7f\xad\xe9\xa1\\\" x HTTP/1.0\r\n\r\n",
    "terminal controls": b"GET /a\x1b[2J\rb\\\x9b\x85 HTTP/1.0\r\n\r\n",
    "escape in the path": b"GET /a\x1b[2J\\b HTTP/1.0\r\n\r\n",
    "single quote only": b"G'T /\r\n\r\n",
    "latin-1 separators": b"GET\x85/\xa0HTTP/1.0\x1c\r\n\r\n",
    "blank request line": b"  \r\n\r\n",
    "empty connection": b"",
    "line of 65537 bytes": b"GET /" + b"a" * 65532,
    "line of 65536 bytes": b"GET /" + b"a" * 65520 + b" HTTP/1.0\r\n\r\n",
    "header line too long": b"GET / HTTP/1.0\r\nX: " + b"a" * 65534,
    "99 headers": b"GET / HTTP/1.0\r\n" + b"X: y\r\n" * 99 + b"\r\n",
    "100 headers": b"GET / HTTP/1.0\r\n" + b"X: y\r\n" * 100 + b"\r\n",
    "head with too many headers": b"HEAD / HTTP/1.0\r\n" + b"X: y\r\n" * 100 + b"\r\n",
}


@pytest.mark.parametrize("data", REQUESTS.values(), ids=REQUESTS.keys())
def test_answers_and_logs_like_http_server(consoles, data):
    (ours, our_logs), (oracle, oracle_logs) = both(consoles, data)
    assert comparable(ours) == comparable(oracle)
    assert our_logs == oracle_logs


@pytest.mark.parametrize("data", [b"GET / HTTP/1.0\r\nHost: x\r\n", b"GET /", b"POST / HTTP/1.0"])
def test_end_of_stream_ends_the_request(consoles, data):
    (ours, our_logs), (oracle, oracle_logs) = both(consoles, data, shut=True)
    assert comparable(ours) == comparable(oracle)
    assert our_logs == oracle_logs


def test_get_page_and_log_line(consoles):
    port, owner = consoles["ours"]
    reply = exchange(port, b"GET /x?y=1 HTTP/1.1\r\n\r\n")
    status, headers, body = split_reply(reply)
    assert status == "HTTP/1.0 200 OK"
    assert headers[2:] == [("Content-Type", "text/html;charset=UTF-8")]
    assert body == TRADE.encode("utf-8") + b"880012345"
    assert owner.take_logs() == [(logging.INFO, 'admin > 127.0.0.1 -- "GET /x?y=1 HTTP/1.1" 200 -')]


def test_value_is_read_at_every_request(consoles):
    port, owner = consoles["ours"]
    try:
        for value, text in [("A1", b"A1"), (42, b"42"), (None, b"None"), ("账户", "账户".encode())]:
            owner._stock_account_no = value
            assert split_reply(exchange(port, b"GET / HTTP/1.0\r\n\r\n"))[2] == TRADE.encode() + text
    finally:
        owner._stock_account_no = "880012345"
        owner.take_logs()


@pytest.mark.parametrize("missing", ["_stock_account_no", "_log"])
def test_error_in_a_request_is_reported_and_serving_goes_on(consoles, capsys, missing):
    saved = {}
    for key in ("ours", "oracle"):
        owner = consoles[key][1]
        saved[key] = owner.__dict__.pop(missing)
    try:
        port = consoles["ours"][0]
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            client_port = conn.getsockname()[1]
            conn.sendall(b"GET / HTTP/1.0\r\n\r\n")
            ours = b""
            while chunk := conn.recv(65536):
                ours += chunk
        oracle = exchange(consoles["oracle"][0], b"GET / HTTP/1.0\r\n\r\n")
    finally:
        for key, value in saved.items():
            setattr(consoles[key][1], missing, value)
    # The missing value ends the answer after its headers; without a logger nothing is sent.
    assert comparable(ours) == comparable(oracle)
    assert consoles["ours"][1].take_logs() == consoles["oracle"][1].take_logs()
    err = capsys.readouterr().err
    report = err[: err.index("-" * 40, err.index("Exception occurred")) + 40]
    assert report.startswith("-" * 40 + "\nException occurred during processing of request from ")
    assert f"('127.0.0.1', {client_port})" in report
    assert f"AttributeError: 'Owner' object has no attribute '{missing}'" in report
    assert split_reply(exchange(port, b"GET / HTTP/1.0\r\n\r\n"))[0] == "HTTP/1.0 200 OK"
    assert consoles["ours"][1].take_logs() == [(logging.INFO, 'admin > 127.0.0.1 -- "GET / HTTP/1.0" 200 -')]


RESETS = 20


def test_connection_resets_are_logged_in_one_line_each(consoles, capsys):
    port, owner = consoles["ours"]
    for n in range(RESETS):
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        conn.sendall(b"GET / HTTP/1.0\r\nHost"[: n % 3 * 10])  # nothing, half a request line, more
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()  # reset, not an orderly end
    assert split_reply(exchange(port, b"GET / HTTP/1.0\r\n\r\n"))[0] == "HTTP/1.0 200 OK"
    reset = "admin > 127.0.0.1 -- Connection error: ConnectionResetError(104, 'Connection reset by peer')"
    assert owner.take_logs() == [(logging.INFO, reset)] * RESETS + [
        (logging.INFO, 'admin > 127.0.0.1 -- "GET / HTTP/1.0" 200 -')]
    assert capsys.readouterr().err == ""


class Failing:
    """A page value whose str() raises the error given."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


@pytest.mark.parametrize("error, line", [
    (BrokenPipeError(errno.EPIPE, "Broken pipe"), "BrokenPipeError(32, 'Broken pipe')"),
    (ConnectionAbortedError(errno.ECONNABORTED, "aborted"), "ConnectionAbortedError(103, 'aborted')"),
    (ConnectionError("gone\x1b"), "ConnectionError('gone\\\\x1b')"),
    (PermissionError(errno.EACCES, "denied"), None),
    (OSError(errno.EIO, "I/O error"), None),
])
def test_connection_errors_are_logged_other_errors_reported(consoles, capsys, error, line):
    port, owner = consoles["ours"]
    owner._stock_account_no = Failing(error)
    try:
        reply = exchange(port, b"GET / HTTP/1.0\r\n\r\n")
    finally:
        owner._stock_account_no = "880012345"
    assert split_reply(reply)[2] == b""  # the headers went out, the page failed
    logs = owner.take_logs()
    assert logs[0] == (logging.INFO, 'admin > 127.0.0.1 -- "GET / HTTP/1.0" 200 -')
    err = capsys.readouterr().err
    if line is None:
        assert logs[1:] == []
        assert "Exception occurred during processing of request from ('127.0.0.1', " in err
        assert f"{type(error).__name__}: {error}" in err
    else:
        assert logs[1:] == [(logging.INFO, "admin > 127.0.0.1 -- Connection error: " + line)]
        assert err == ""


# ESC and a bare CR (which splits the line: a 400) in a request line.
CONTROLS = b"GET /a\x1b[2J\rb\\\x9b\xe9 HTTP/1.0\r\n\r\n"

ESCAPES = """
import http.server, json, logging, socket, threading, time, velkor._testhooks as th
if %(drop_table)s:
    del http.server.BaseHTTPRequestHandler._control_char_table  # as in Python releases before it
class Owner: pass
owner = Owner()
owner._log = logging.getLogger("trade")
owner._log.setLevel(logging.INFO)
records = []
handler = logging.Handler()
handler.emit = lambda record: records.append(record.getMessage())
owner._log.addHandler(handler)
owner._stock_account_no = "A-1"
port = th.free_port()
threading.Thread(target=th.serve_admin_console, args=(owner, "", "_stock_account_no", port), daemon=True).start()
while True:
    try:
        conn = socket.create_connection(("127.0.0.1", port))
        break
    except ConnectionRefusedError:
        time.sleep(0.01)
with conn:
    conn.sendall(%(request)r)
    while conn.recv(65536):
        pass
print(json.dumps(records))
"""


@pytest.mark.parametrize("drop_table", [False, True], ids=["library table", "own table"])
def test_control_characters_in_the_log_are_escaped_as_http_server_does(python, drop_table):
    done = python(ESCAPES % {"drop_table": drop_table, "request": CONTROLS})
    assert done.returncode == 0, done.stderr
    # The error message holds the line's repr, whose backslashes are escaped in turn.
    assert json.loads(done.stdout) == [
        r"admin > 127.0.0.1 -- code 400, message Bad request syntax ('GET /a\\x1b[2J\\rb\\\\\\x9bé HTTP/1.0')",
        r'admin > 127.0.0.1 -- "GET /a\x1b[2J\x0db\\\x9bé HTTP/1.0" 400 -',
    ]


@pytest.mark.parametrize("data", [b"", b"GET / HTTP/1.0\r\n", b"GET / HTT"])
def test_silent_or_incomplete_request_times_out(consoles, data):
    (ours, our_logs), (oracle, oracle_logs) = both(consoles, data)
    assert ours == oracle == b""
    timed_out = "admin > 127.0.0.1 -- Request timed out: TimeoutError('timed out')"
    assert our_logs == oracle_logs == [(logging.INFO, timed_out)]


def test_one_connection_at_a_time_in_accept_order(consoles):
    port, owner = consoles["ours"]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as silent:
        started = time.monotonic()
        reply = exchange(port, b"GET /next HTTP/1.0\r\n\r\n")
        waited = time.monotonic() - started
        assert silent.recv(1) == b""
    assert split_reply(reply)[0] == "HTTP/1.0 200 OK"
    assert TIMEOUT * 0.9 <= waited < TIMEOUT + 2
    assert [message for _, message in owner.take_logs()] == [
        "admin > 127.0.0.1 -- Request timed out: TimeoutError('timed out')",
        'admin > 127.0.0.1 -- "GET /next HTTP/1.0" 200 -',
    ]


def test_dripping_client_cannot_hold_the_console(consoles):
    """The time-out covers the whole request, not each read."""
    port, owner = consoles["ours"]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        started = time.monotonic()
        try:
            for byte in b"GET / HTTP/1.0\r\nX-Slow: " + b"a" * 100:
                conn.sendall(bytes([byte]))
                time.sleep(TIMEOUT / 4)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert time.monotonic() - started < TIMEOUT * 3
    assert owner.take_logs()[-1][1].endswith("Request timed out: TimeoutError('timed out')")


def test_serves_all_interfaces_and_logs_the_client_address(consoles):
    port, owner = consoles["ours"]
    reply = exchange(port, b"GET / HTTP/1.0\r\n\r\n", host="127.0.0.2", source=("127.0.0.3", 0))
    assert split_reply(reply)[0] == "HTTP/1.0 200 OK"
    assert owner.take_logs() == [(logging.INFO, 'admin > 127.0.0.3 -- "GET / HTTP/1.0" 200 -')]


def test_console_thread_inherits_daemon_flag(consoles):
    thread = consoles["thread"]
    assert thread.name == "admin_web_ui" and thread.daemon and thread.is_alive()
    assert thread in threading.enumerate()


@pytest.mark.parametrize("sent", [b"", b"GET /in-hand HTTP/1.0\r\n", b"GET /in-ha"],
                         ids=["silent", "headers unfinished", "request line unfinished"])
def test_stop_cuts_the_connection_in_hand(sent):
    owner = Owner("console.stop", "S-1")
    port = th.free_port()
    thread, stop = in_daemon_thread(th.start_controlled_admin_console, owner, TRADE, "_stock_account_no", port)
    wait_listening(port)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(sent)
        time.sleep(0.3)  # the console reads this request
        started = time.monotonic()
        stop()  # well within the console's 5 s read time-out
        assert time.monotonic() - started < 1.5
        thread.join(5)
        assert not thread.is_alive()
        assert conn.recv(65536) == b""  # closed, nothing answered
    assert owner.take_logs() == []
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)


def test_idle_console_stops_and_a_second_stop_is_harmless():
    owner = Owner("console.idle", "S-2")
    port = th.free_port()
    thread, stop = in_daemon_thread(th.start_controlled_admin_console, owner, TRADE, "_stock_account_no", port)
    wait_listening(port)
    assert split_reply(exchange(port, b"GET / HTTP/1.0\r\n\r\n"))[2] == TRADE.encode() + b"S-2"
    stop()
    thread.join(5)
    assert not thread.is_alive()
    stop()  # a second stop finds nothing to do
    assert owner.take_logs() == [(logging.INFO, 'admin > 127.0.0.1 -- "GET / HTTP/1.0" 200 -')]


def test_console_stopped_before_it_binds_ends_and_frees_its_port():
    port = th.free_port()
    thread, _ = in_daemon_thread(th.start_controlled_admin_console, Owner("console.stopped", 1), TRADE,
                                 "_stock_account_no", port, True)
    thread.join(5)
    assert not thread.is_alive()
    with socket.socket() as probe:
        probe.bind(("0.0.0.0", port))


@pytest.mark.parametrize("prefix, field, value", [(TRADE, "_stock_account_no", "8800"), (STRATEGY, "_client_id", 17)])
def test_serve_on_the_calling_thread_with_each_prefix(prefix, field, value):
    owner = Owner("console.serve", None)
    setattr(owner, field, value)
    port = th.free_port()
    threading.Thread(target=th.serve_admin_console, args=(owner, prefix, field, port, TIMEOUT), daemon=True).start()
    wait_listening(port)
    reply = exchange(port, b"GET /any/path HTTP/1.1\r\n\r\n")
    assert split_reply(reply)[2] == (prefix + str(value)).encode("utf-8")


def test_taken_port_raises_on_the_calling_thread():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(OSError) as caught:
            th.serve_admin_console(Owner("console.taken", 1), TRADE, "_stock_account_no", taken.getsockname()[1])
    assert caught.value.errno == errno.EADDRINUSE and str(caught.value) == "[Errno 98] Address already in use"


def test_free_port_can_be_bound():
    port = th.free_port()
    assert 0 < port < 65536
    with socket.socket() as probe:
        probe.bind(("0.0.0.0", port))


def test_taken_port_ends_the_thread_with_a_traceback(python):
    done = python(
        f"""
import socket, threading, velkor._testhooks as th
class Owner: pass
with socket.socket() as taken:
    taken.bind(("", 0))
    taken.listen()
    thread = th.start_admin_console(Owner(), {TRADE!r}, "_stock_account_no", taken.getsockname()[1])
    thread.join(10)
    print(thread.is_alive())
"""
    )
    assert done.returncode == 0 and done.stdout == "False\n"
    assert done.stderr.startswith("Exception in thread admin_web_ui:\nTraceback (most recent call last):\n")
    assert done.stderr.endswith("OSError: [Errno 98] Address already in use\n")


def test_console_from_the_main_thread_keeps_the_process_alive(python):
    code = f"""
import logging, threading, velkor._testhooks as th
class Owner: pass
owner = Owner()
owner._log = logging.getLogger("trade")
owner._stock_account_no = "A-1"
port = th.free_port()
thread = th.start_admin_console(owner, {TRADE!r}, "_stock_account_no", port)
print(port, thread.name, thread.daemon, thread in threading.enumerate(), flush=True)
raise KeyboardInterrupt  # the main thread ends with an error, the console goes on
"""
    child = python.start(code)
    try:
        port, name, daemon, listed = child.stdout.readline().split()
        assert (name, daemon, listed) == ("admin_web_ui", "False", "True")
        wait_listening(int(port))
        time.sleep(0.3)  # well after the main thread has ended
        assert split_reply(exchange(int(port), b"GET / HTTP/1.0\r\n\r\n"))[2] == TRADE.encode() + b"A-1"
        assert child.poll() is None
    finally:
        child.kill()
        child.communicate()


EXIT_WAKE = """
import logging, socket, sys, threading, time, velkor._testhooks as th
class Owner: pass
owner = Owner()
owner._log = logging.getLogger("trade")
owner._stock_account_no = "A-1"
port = th.free_port()
threading.Thread(target=th.{serve}, args=(owner, {prefix!r}, "_stock_account_no", port), daemon=True).start()
while True:
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        break
    except ConnectionRefusedError:
        time.sleep(0.01)
class Wake:
    def __init__(self):
        self.connect, self.sleep = socket.create_connection, time.sleep
        if {reading}:
            self.conn = socket.create_connection(("127.0.0.1", port))
            time.sleep(0.2)  # the console now waits for the request
    def __del__(self):  # while the interpreter exits: the console wakes and wants the GIL
        if {reading}:
            self.conn.sendall(b"GET / HTTP/1.0\\r\\n\\r\\n")
        else:
            self.conn = self.connect(("127.0.0.1", port))
        self.sleep(0.3)
wake = Wake()
sys.exit(3)
"""


@pytest.mark.parametrize("serve", ["start_admin_console", "serve_admin_console"])
@pytest.mark.parametrize("reading", [False, True], ids=["accepting", "reading"])
def test_daemon_console_woken_during_exit_lets_the_process_end(python, serve, reading):
    done = python(EXIT_WAKE.format(serve=serve, prefix=TRADE, reading=reading))
    assert (done.returncode, done.stderr) == (3, "")
