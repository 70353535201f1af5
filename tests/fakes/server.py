"""A scriptable HTTP(S) + WebSocket server running on a background thread.

Tests drive it from the main thread while its event loop runs in a daemon
thread; every public method is safe to call from either side.
"""

from __future__ import annotations

import asyncio
import collections
import inspect
import logging
import socket
import ssl
import threading
import time
import traceback
from typing import Any, Callable

from aiohttp import web
from multidict import CIMultiDict

from .messages import RecordedRequest, Reply, as_reply
from .websocket import WebSocketEndpoint

log = logging.getLogger(__name__)

NO_ROUTE = "fake: no route"
# Generous so tests are limited by the client under test, not by the fake.
_MAX_BODY = 256 * 1024 * 1024
# How long stop() lets in-flight handlers finish before cancelling them.
_SHUTDOWN_GRACE = 0.05


class FakeService:
    """HTTP or HTTPS server on 127.0.0.1 with recorded requests and scripted replies.

    Routes map (method, path) to a Reply, a plain body value, or a callable
    taking the RecordedRequest and returning either (possibly async). Lookup
    order: one-shot queue, then standing route; for each, the exact target
    ("/p?q") before the bare path, the method before "*", and finally paths
    registered with a trailing "*" as prefixes (longest first).
    """

    def __init__(
        self,
        name: str = "fake",
        *,
        tls: ssl.SSLContext | None = None,
        url_host: str | None = None,
        port: int = 0,
        ws_path: str | None = "/ws",
    ):
        self.name = name
        self.tls = tls
        self.scheme = "https" if tls else "http"
        # Certificates name "localhost"; plain HTTP uses the literal address.
        self.url_host = url_host or ("localhost" if tls else "127.0.0.1")
        self.port = port
        self.errors: list[str] = []  # tracebacks of failing handler callables

        self._cond = threading.Condition()
        self.ws = WebSocketEndpoint(self, ws_path)
        self._requests: list[RecordedRequest] = []
        self._routes: dict[tuple[str, str], Any] = {}
        self._queues: dict[tuple[str, str], collections.deque] = {}
        self._connections_accepted = 0
        self._connection_ids: dict[Any, int] = {}
        self._next_connection_id = 0

        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: web.Server | None = None
        self._listener: asyncio.AbstractServer | None = None

    # -- lifecycle ---------------------------------------------------------

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.url_host}:{self.port}"

    @property
    def ws_url(self) -> str:
        return f"{'wss' if self.tls else 'ws'}://{self.url_host}:{self.port}{self.ws.path}"

    @property
    def running(self) -> bool:
        return self._loop is not None and self._thread is not None and self._thread.is_alive()

    def start(self) -> "FakeService":
        if self._thread is not None:
            raise RuntimeError(f"{self.name} already started")
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run_loop, name=f"fake-{self.name}", daemon=True)
        self._thread.start()
        try:
            asyncio.run_coroutine_threadsafe(self._astart(), self._loop).result(timeout=10)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        loop, thread = self._loop, self._thread
        if loop is None or thread is None:
            return
        if thread is threading.current_thread():
            raise RuntimeError("stop() called from the server's own loop")
        try:
            if thread.is_alive():
                asyncio.run_coroutine_threadsafe(self._astop(), loop).result(timeout=5)
        except Exception:
            log.exception("%s: unclean stop", self.name)
        finally:
            if thread.is_alive():
                loop.call_soon_threadsafe(loop.stop)
            thread.join(timeout=5)
            self._loop = None
            self._thread = None

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def _run_loop(self) -> None:
        loop = self._loop
        asyncio.set_event_loop(loop)
        try:
            loop.run_forever()
            # Anything still pending (handlers stuck in a delay) is cancelled
            # so the loop can close; never wait on it for long.
            pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
            for task in pending:
                task.cancel()
            if pending:
                loop.run_until_complete(asyncio.wait(pending, timeout=1))
        finally:
            loop.close()

    async def _astart(self) -> None:
        loop = asyncio.get_running_loop()
        self._server = web.Server(
            self._handle,
            request_factory=self._make_request,
            access_log=None,
            auto_decompress=False,  # record bodies exactly as sent
            max_headers=1024,
            max_field_size=65536,
            max_line_size=65536,
        )
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(("127.0.0.1", self.port))
            tls_args = {"ssl": self.tls, "ssl_handshake_timeout": 5} if self.tls else {}
            self._listener = await loop.create_server(self._accept, sock=sock, backlog=256, **tls_args)
        except BaseException:
            sock.close()
            raise
        self.port = sock.getsockname()[1]

    async def _astop(self) -> None:
        if self._listener is not None:
            self._listener.close()
        self.ws._abort_all()
        if self._server is not None:
            try:
                await asyncio.wait_for(self._server.shutdown(_SHUTDOWN_GRACE), 2)
            except (asyncio.TimeoutError, Exception):
                log.debug("%s: shutdown incomplete", self.name, exc_info=True)
        if self._listener is not None:
            try:
                await asyncio.wait_for(self._listener.wait_closed(), 1)
            except asyncio.TimeoutError:
                pass

    def _accept(self):
        # One call per accepted TCP connection (before any TLS handshake).
        handler = self._server()
        with self._cond:
            self._connections_accepted += 1
            self._next_connection_id += 1
            self._connection_ids[handler] = self._next_connection_id
        return handler

    def _make_request(self, message, payload, protocol, writer, task):
        return web.BaseRequest(
            message, payload, protocol, writer, task, asyncio.get_running_loop(), client_max_size=_MAX_BODY
        )

    def _submit(self, coro, timeout: float = 5.0) -> Any:
        """Run a coroutine on the server loop; fire-and-forget when already on it."""
        loop, thread = self._loop, self._thread
        if loop is None or thread is None:
            coro.close()
            raise RuntimeError(f"{self.name} is not running")
        if thread is threading.current_thread():
            return loop.create_task(coro)
        return asyncio.run_coroutine_threadsafe(coro, loop).result(timeout)

    # -- scripting ---------------------------------------------------------

    def route(self, method: str, path: str, reply: Any = None, **reply_fields: Any) -> None:
        """Standing answer for (method, path); fields build a Reply when reply is None."""
        with self._cond:
            self._routes[(method.upper(), path)] = Reply(**reply_fields) if reply is None else reply

    def enqueue(self, method: str, path: str, *replies: Any) -> None:
        """One-shot answers, used in order before the standing route."""
        with self._cond:
            self._queues.setdefault((method.upper(), path), collections.deque()).extend(replies)

    def serve_file(self, path: str, file: Any, content_type: str | None = None, delay: float = 0.0) -> None:
        self.route("GET", path, Reply.file(file, content_type=content_type, delay=delay))

    def unroute(self, method: str, path: str) -> None:
        with self._cond:
            self._routes.pop((method.upper(), path), None)
            self._queues.pop((method.upper(), path), None)

    def reset(self) -> None:
        """Forget routes, queues and WebSocket scripts as well as recordings."""
        with self._cond:
            self._routes.clear()
            self._queues.clear()
        self.ws.reset()
        self.clear()

    # -- recordings --------------------------------------------------------

    @property
    def requests(self) -> list[RecordedRequest]:
        with self._cond:
            return list(self._requests)

    @property
    def connections_accepted(self) -> int:
        """TCP connections accepted since start or the last clear()."""
        with self._cond:
            return self._connections_accepted

    def last_request(self) -> RecordedRequest:
        with self._cond:
            if not self._requests:
                raise AssertionError(f"{self.name}: no request received")
            return self._requests[-1]

    def requests_to(self, path: str, method: str | None = None) -> list[RecordedRequest]:
        with self._cond:
            return [r for r in self._requests if r.path == path and (method is None or r.method == method.upper())]

    def clear(self) -> None:
        with self._cond:
            self._requests.clear()
            self._connections_accepted = 0
            self.errors.clear()
        self.ws.clear()

    def wait_for_requests(self, n: int, timeout: float = 5.0) -> list[RecordedRequest]:
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._requests) >= n, timeout):
                seen = [f"{r.method} {r.target}" for r in self._requests]
                raise TimeoutError(f"{self.name}: {len(seen)} of {n} requests within {timeout}s: {seen}")
            return list(self._requests)

    # -- request handling ----------------------------------------------------

    def _record(self, request: web.BaseRequest, body: bytes) -> RecordedRequest:
        target = request.raw_path
        path, _, query = target.partition("?")
        version = request.version
        with self._cond:
            connection = self._connection_ids.get(request.protocol, 0)
        return RecordedRequest(
            method=request.method,
            path=path,
            query=query,
            target=target,
            version=f"HTTP/{version.major}.{version.minor}",
            headers=tuple((k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers),
            body=body,
            connection=connection,
            received_at=time.monotonic(),
        )

    def _pick(self, rec: RecordedRequest) -> Any:
        keys = [(m, p) for m in (rec.method, "*") for p in (rec.target, rec.path)]
        with self._cond:
            prefixes = sorted(
                (k for k in set(self._routes) | set(self._queues) if k[1].endswith("*") and k[0] in (rec.method, "*")),
                key=lambda k: (-len(k[1]), k[0] == "*"),
            )
            keys += [k for k in prefixes if rec.path.startswith(k[1][:-1])]
            for key in keys:
                queue = self._queues.get(key)
                if queue:
                    return queue.popleft()
            for key in keys:
                if key in self._routes:
                    return self._routes[key]
        return None

    async def _handle(self, request: web.BaseRequest) -> web.StreamResponse:
        if self.ws.accepts(request):
            return await self.ws._handle(request, self._record(request, b""))
        body = await request.read()
        rec = self._record(request, body)
        with self._cond:
            self._requests.append(rec)
            self._cond.notify_all()
        script = self._pick(rec)
        if script is None:
            reply = Reply(
                status=404,
                body={"error": NO_ROUTE, "method": rec.method, "path": rec.path},
                headers={"X-Fake-No-Route": "1"},
            )
        else:
            reply = await self._resolve(script, rec)
        return await self.respond(request, reply)

    async def _resolve(self, script: Any, rec: RecordedRequest) -> Reply:
        if isinstance(script, Reply) or not callable(script):
            return as_reply(script)
        try:
            result = script(rec)
            if inspect.isawaitable(result):
                result = await result
            return as_reply(result)
        except Exception:
            text = traceback.format_exc()
            with self._cond:
                self.errors.append(text)
            log.error("%s: handler for %s %s failed\n%s", self.name, rec.method, rec.target, text)
            return Reply(status=500, body=text)

    async def respond(self, request: web.BaseRequest, reply: Reply) -> web.StreamResponse:
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.drop:
            if request.transport is not None:
                request.transport.abort()
            # Nothing more can be written; the client sees a reset.
            raise asyncio.CancelledError
        body, implied_type = reply.encoded_body()
        headers = CIMultiDict(reply.header_pairs())
        content_type = reply.content_type or implied_type
        if content_type and "Content-Type" not in headers:
            headers["Content-Type"] = content_type
        return web.Response(status=reply.status, reason=reply.reason, body=body, headers=headers)
