"""Server side of the gateway's WebSocket, fully controllable from tests."""

from __future__ import annotations

import asyncio
import collections
import json
import logging
import re
import struct
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable

from aiohttp import WSMsgType, web

from .messages import RecordedRequest, Reply

if TYPE_CHECKING:
    from .server import FakeService

log = logging.getLogger(__name__)

# After the server sends a close frame it waits this long for the client's
# answer before dropping the TCP connection itself.
_CLOSE_GRACE = 2.0


@dataclass(frozen=True)
class Frame:
    opcode: str  # "text", "binary", "ping", "pong" or "close"
    data: Any  # str for text; bytes for binary/ping/pong; (code, reason) for close

    def json(self) -> Any:
        return json.loads(self.data)


class WSConnection:
    """One accepted WebSocket connection."""

    def __init__(self, endpoint: "WebSocketEndpoint", request: RecordedRequest, ws: web.WebSocketResponse, transport):
        self._endpoint = endpoint
        self._ws = ws
        self._transport = transport
        self._close_sent = False
        self.request = request
        self.frames: list[Frame] = []
        # (code, reason) of the client's close frame; code 0 when it carried none.
        self.client_close: tuple[int, str] | None = None
        self.closed = False

    @property
    def target(self) -> str:
        """Raw path and query of the handshake, e.g. "/ws?channel=sdk&token=abc"."""
        return self.request.target

    @property
    def headers(self) -> tuple[tuple[str, str], ...]:
        return self.request.headers

    def texts(self) -> list[str]:
        with self._endpoint._cond:
            return [f.data for f in self.frames if f.opcode == "text"]

    # Control from tests; each returns once the frame is handed to the socket.

    def send_text(self, text: str) -> None:
        self._endpoint._service._submit(self._send(text.encode("utf-8"), WSMsgType.TEXT))

    def send_binary(self, data: bytes) -> None:
        self._endpoint._service._submit(self._send(bytes(data), WSMsgType.BINARY))

    def send_json(self, value: Any) -> None:
        self.send_text(json.dumps(value, ensure_ascii=False))

    def close(self, code: int = 1000, message: str | bytes = b"") -> None:
        if isinstance(message, str):
            message = message.encode("utf-8")
        self._endpoint._service._submit(self._close(struct.pack("!H", code) + message))

    def close_without_status(self) -> None:
        """Send a close frame with an empty payload (no status code)."""
        self._endpoint._service._submit(self._close(b""))

    def abort(self) -> None:
        """Drop the TCP connection without any close frame."""
        self._endpoint._service._submit(self._abort())

    def wait_closed(self, timeout: float = 5.0) -> None:
        with self._endpoint._cond:
            if not self._endpoint._cond.wait_for(lambda: self.closed, timeout):
                raise TimeoutError(f"WebSocket {self.target} still open after {timeout}s")

    async def _send(self, payload: bytes, opcode: WSMsgType) -> None:
        if self.closed or self._close_sent:
            raise ConnectionError(f"WebSocket {self.target} is closed")
        await self._ws.send_frame(payload, opcode)

    async def _close(self, payload: bytes) -> None:
        if self.closed or self._close_sent:
            return
        self._close_sent = True
        # Sent raw so that an empty close payload is possible; the receive loop
        # handles the client's answer.
        await self._ws.send_frame(payload, WSMsgType.CLOSE)
        asyncio.get_running_loop().call_later(_CLOSE_GRACE, self._drop)

    async def _abort(self) -> None:
        self._drop(abort=True)

    def _drop(self, abort: bool = True) -> None:
        if self._transport is not None and not self._transport.is_closing():
            self._transport.abort() if abort else self._transport.close()


@dataclass
class _Responder:
    match: Any
    reply: Any

    def matches(self, text: str) -> bool:
        m = self.match
        if callable(m):
            return bool(m(text))
        if isinstance(m, re.Pattern):
            return m.search(text) is not None
        if isinstance(m, dict):
            try:
                value = json.loads(text)
            except ValueError:
                return False
            return isinstance(value, dict) and all(value.get(k) == v for k, v in m.items())
        return str(m) in text


class WebSocketEndpoint:
    """The WebSocket path of a FakeService (``service.ws``).

    Connection-wide helpers (send_text, close, abort, ...) act on every open
    connection and fail if there is none, so a test cannot push into the void.
    """

    def __init__(self, service: "FakeService", path: str | None):
        self._service = service
        self._cond = service._cond
        self.path = path
        self.protocols: tuple[str, ...] = ()
        self._handshake_script: collections.deque[Reply] = collections.deque()
        self._handshake_default: Reply | None = None
        self._responders: list[_Responder] = []
        self._handshakes: list[RecordedRequest] = []
        self._connections: list[WSConnection] = []
        self._open: list[WSConnection] = []
        self._frames: list[Frame] = []

    # -- scripting ---------------------------------------------------------

    def script_handshake(self, reply: Reply, times: int | None = 1) -> None:
        """Answer the next `times` handshakes (None: all of them) with `reply`.

        Status 101 accepts the upgrade after reply.delay; anything else refuses it.
        """
        with self._cond:
            if times is None:
                self._handshake_default = reply
            else:
                self._handshake_script.extend([reply] * times)

    def refuse(self, status: int = 403, body: Any = "", headers: Any = (), times: int | None = 1) -> None:
        self.script_handshake(Reply(status=status, body=body, headers=headers), times)

    def delay_handshake(self, seconds: float, times: int | None = 1) -> None:
        self.script_handshake(Reply(status=101, delay=seconds), times)

    def on_text(self, match: Any, reply: Any) -> None:
        """Auto-answer received text frames.

        `match`: substring, compiled regex, dict (subset of the frame's JSON
        object) or predicate. `reply`: str (text frame), bytes (binary),
        another JSON-able value, a list of those, or a callable taking the
        received text and returning one (None sends nothing). First match wins.
        """
        with self._cond:
            self._responders.append(_Responder(match, reply))

    def reset(self) -> None:
        with self._cond:
            self._handshake_script.clear()
            self._handshake_default = None
            self._responders.clear()

    # -- recordings ----------------------------------------------------------

    @property
    def handshakes(self) -> list[RecordedRequest]:
        """Every upgrade request, refused ones included."""
        with self._cond:
            return list(self._handshakes)

    @property
    def connections(self) -> list[WSConnection]:
        with self._cond:
            return list(self._connections)

    @property
    def open_connections(self) -> list[WSConnection]:
        with self._cond:
            return list(self._open)

    @property
    def frames(self) -> list[Frame]:
        """Frames received on all connections, in arrival order."""
        with self._cond:
            return list(self._frames)

    def clear(self) -> None:
        with self._cond:
            self._handshakes.clear()
            self._connections.clear()
            self._frames.clear()

    def wait_connected(self, n: int = 1, timeout: float = 5.0) -> WSConnection:
        """The n-th connection accepted since start/clear, waiting for it."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._connections) >= n, timeout):
                raise TimeoutError(
                    f"{len(self._connections)} of {n} WebSocket connections within {timeout}s"
                    f" ({len(self._handshakes)} handshakes)"
                )
            return self._connections[n - 1]

    def wait_handshakes(self, n: int = 1, timeout: float = 5.0) -> list[RecordedRequest]:
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._handshakes) >= n, timeout):
                raise TimeoutError(f"{len(self._handshakes)} of {n} WebSocket handshakes within {timeout}s")
            return list(self._handshakes)

    def wait_for_frames(self, n: int, timeout: float = 5.0, opcodes: tuple[str, ...] = ("text", "binary")) -> list[Frame]:
        """The first n received frames with the given opcodes, waiting for them."""

        def selected() -> list[Frame]:
            return [f for f in self._frames if f.opcode in opcodes]

        with self._cond:
            if not self._cond.wait_for(lambda: len(selected()) >= n, timeout):
                got = selected()
                raise TimeoutError(f"{len(got)} of {n} WebSocket frames within {timeout}s: {got!r:.500}")
            return selected()[:n]

    def wait_disconnected(self, timeout: float = 5.0) -> None:
        with self._cond:
            if not self._cond.wait_for(lambda: not self._open, timeout):
                raise TimeoutError(f"{len(self._open)} WebSocket connections still open after {timeout}s")

    # -- control of every open connection -------------------------------------

    def _targets(self) -> list[WSConnection]:
        conns = self.open_connections
        if not conns:
            raise RuntimeError("no open WebSocket connection")
        return conns

    def send_text(self, text: str) -> None:
        for conn in self._targets():
            conn.send_text(text)

    def send_binary(self, data: bytes) -> None:
        for conn in self._targets():
            conn.send_binary(data)

    def send_json(self, value: Any) -> None:
        for conn in self._targets():
            conn.send_json(value)

    def close(self, code: int = 1000, message: str | bytes = b"") -> None:
        for conn in self._targets():
            conn.close(code, message)

    def close_without_status(self) -> None:
        for conn in self._targets():
            conn.close_without_status()

    def abort(self) -> None:
        for conn in self._targets():
            conn.abort()

    # -- server side (runs on the service loop) --------------------------------

    def accepts(self, request: web.BaseRequest) -> bool:
        return (
            self.path is not None
            and request.raw_path.partition("?")[0] == self.path
            and request.headers.get("Upgrade", "").lower() == "websocket"
        )

    def _abort_all(self) -> None:
        with self._cond:
            conns = list(self._open)
        for conn in conns:
            conn._drop(abort=True)

    async def _handle(self, request: web.BaseRequest, rec: RecordedRequest) -> web.StreamResponse:
        with self._cond:
            self._handshakes.append(rec)
            script = self._handshake_script.popleft() if self._handshake_script else self._handshake_default
            self._cond.notify_all()
        if script is not None and script.status != 101:
            return await self._service.respond(request, script)
        if script is not None and script.delay:
            await asyncio.sleep(script.delay)

        ws = web.WebSocketResponse(
            autoclose=False,  # the receive loop answers close frames itself
            autoping=False,  # pings are recorded, then answered below
            compress=False,  # frames on the wire exactly as pushed
            max_msg_size=0,
            protocols=self.protocols,
            timeout=1.0,
        )
        if script is not None:
            ws.headers.extend(script.header_pairs())
        await ws.prepare(request)
        conn = WSConnection(self, rec, ws, request.transport)
        with self._cond:
            self._connections.append(conn)
            self._open.append(conn)
            self._cond.notify_all()
        try:
            await self._receive_loop(conn, ws)
        except Exception:
            log.debug("WebSocket %s ended with an error", rec.target, exc_info=True)
        finally:
            conn._drop(abort=False)
            with self._cond:
                conn.closed = True
                if conn in self._open:
                    self._open.remove(conn)
                self._cond.notify_all()
        return ws

    async def _receive_loop(self, conn: WSConnection, ws: web.WebSocketResponse) -> None:
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.TEXT:
                self._note(conn, Frame("text", msg.data))
                await self._auto_reply(conn, msg.data)
            elif msg.type == WSMsgType.BINARY:
                self._note(conn, Frame("binary", bytes(msg.data)))
            elif msg.type == WSMsgType.PING:
                self._note(conn, Frame("ping", bytes(msg.data)))
                if not conn._close_sent:
                    await ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                self._note(conn, Frame("pong", bytes(msg.data)))
            elif msg.type == WSMsgType.CLOSE:
                code, reason = msg.data or 0, msg.extra or ""
                conn.client_close = (code, reason)
                self._note(conn, Frame("close", (code, reason)))
                if not conn._close_sent:
                    conn._close_sent = True
                    await ws.send_frame(struct.pack("!H", code) if code else b"", WSMsgType.CLOSE)
                return
            else:  # CLOSING, CLOSED, ERROR: the connection is gone
                return

    def _note(self, conn: WSConnection, frame: Frame) -> None:
        with self._cond:
            conn.frames.append(frame)
            self._frames.append(frame)
            self._cond.notify_all()

    async def _auto_reply(self, conn: WSConnection, text: str) -> None:
        with self._cond:
            responders = list(self._responders)
        for responder in responders:
            if not responder.matches(text):
                continue
            reply = responder.reply(text) if callable(responder.reply) else responder.reply
            for item in reply if isinstance(reply, list) else [reply]:
                if item is None:
                    continue
                if isinstance(item, (bytes, bytearray)):
                    await conn._send(bytes(item), WSMsgType.BINARY)
                else:
                    text_out = item if isinstance(item, str) else json.dumps(item, ensure_ascii=False)
                    await conn._send(text_out.encode("utf-8"), WSMsgType.TEXT)
            return
