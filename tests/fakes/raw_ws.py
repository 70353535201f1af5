"""A WebSocket server that writes raw bytes: the upgrade done by hand, then
whatever frames a test makes, valid or not. It stands for a gateway that
misbehaves (oversized or masked frames, reserved opcodes, silence after a
close, a reset right after its close frame)."""

from __future__ import annotations

import base64
import fcntl
import hashlib
import queue
import socket
import ssl
import struct
import termios
import threading
import time

from ..helpers import read_head

_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

TEXT, BINARY, CLOSE, PING = 1, 2, 8, 9


def frame(opcode: int, payload: bytes = b"", *, fin: bool = True, rsv: int = 0, mask: bytes | None = None,
          length: int | None = None) -> bytes:
    """One frame; `length` declares another payload length than the bytes that follow."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    masked = 0x80 if mask is not None else 0
    if n < 126:
        head += bytes([masked | n])
    elif n < 1 << 16:
        head += bytes([masked | 126]) + struct.pack("!H", n)
    else:
        head += bytes([masked | 127]) + struct.pack("!Q", n)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def close_frame(code: int, reason: bytes = b"") -> bytes:
    return frame(CLOSE, struct.pack("!H", code) + reason)


class RawConn:
    """One upgraded connection, driven by the test."""

    def __init__(self, sock: socket.socket, rest: bytes):
        self.sock = sock
        self._buf = rest

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def _fill(self, n: int, deadline: float) -> bool:
        while len(self._buf) < n:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                return False
            except OSError:
                chunk = b""
            if not chunk:
                return False
            self._buf += chunk
        return True

    def read_frame(self, timeout: float = 5.0) -> tuple[int, bytes] | None:
        """The client's next frame (opcode, unmasked payload); None at EOF or time-out."""
        deadline = time.monotonic() + timeout
        if not self._fill(2, deadline):
            return None
        n = self._buf[1] & 0x7F
        at = 2
        if n == 126:
            if not self._fill(4, deadline):
                return None
            n, at = struct.unpack("!H", self._buf[2:4])[0], 4
        elif n == 127:
            if not self._fill(10, deadline):
                return None
            n, at = struct.unpack("!Q", self._buf[2:10])[0], 10
        masked = self._buf[1] & 0x80
        key_at, at = at, at + (4 if masked else 0)
        if not self._fill(at + n, deadline):
            return None
        key = self._buf[key_at:at] if masked else b"\0\0\0\0"
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(self._buf[at:at + n]))
        opcode = self._buf[0] & 0x0F
        self._buf = self._buf[at + n:]
        return opcode, payload

    def read_close(self, timeout: float = 5.0) -> tuple[int | None, bytes] | None:
        """(code, reason) of the client's close frame, skipping other frames; None if none came."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.read_frame(max(0.0, deadline - time.monotonic()))
            if got is None:
                return None
            opcode, payload = got
            if opcode == CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                return code, payload[2:]

    def wait_eof(self, timeout: float = 5.0) -> bool:
        """Whether the client closed its side (reading anything it still sends) within `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except (socket.timeout, TimeoutError):
                return False
            except OSError:
                return True
        return False

    def drain(self, timeout: float = 5.0) -> None:
        """Waits until the client has acknowledged every byte sent (a reset
        would discard what is still queued here)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if struct.unpack("i", fcntl.ioctl(self.sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0] == 0:
                return
            time.sleep(0.001)

    def reset(self, drain: bool = True) -> None:
        """Closes with a TCP reset (no FIN, no TLS close_notify), once what
        was sent has arrived unless `drain` is false."""
        if drain:
            self.drain()
        raw = self.sock
        if isinstance(raw, ssl.SSLSocket):
            raw = socket.socket(fileno=raw.detach())
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


class RawPeer:
    """Listens on 127.0.0.1; accept() gives the next upgraded connection."""

    def __init__(self, tls: ssl.SSLContext | None = None, greeting: bytes = b""):
        """greeting: bytes sent in the same write as the upgrade response."""
        self._tls = tls
        self._greeting = greeting
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._accepted: queue.Queue = queue.Queue()
        self._conns: list[RawConn] = []
        self._thread = threading.Thread(target=self._serve, name="raw-ws-peer", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"wss://localhost:{self.port}/ws" if self._tls else f"ws://127.0.0.1:{self.port}/ws"

    def _serve(self) -> None:
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._upgrade, args=(sock,), daemon=True).start()

    def _upgrade(self, sock: socket.socket) -> None:
        try:
            if self._tls:
                sock = self._tls.wrap_socket(sock, server_side=True)
            sock.settimeout(5)
            got = read_head(sock)
            if got is None:
                raise ConnectionError("closed before the upgrade")
            head, rest = got
            key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + _GUID).digest())
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n" + self._greeting)
        except (OSError, StopIteration, ConnectionError):
            sock.close()
            return
        conn = RawConn(sock, rest)
        self._conns.append(conn)
        self._accepted.put(conn)

    def accept(self, timeout: float = 5.0) -> RawConn:
        return self._accepted.get(timeout=timeout)

    def close(self) -> None:
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        for conn in self._conns:
            conn.close()

    def __enter__(self) -> "RawPeer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
