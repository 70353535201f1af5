"""What the fakes record (requests) and what they are told to answer (replies)."""

from __future__ import annotations

import json
import mimetypes
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl


@dataclass(frozen=True)
class RecordedRequest:
    """One request as it came off the wire, before any decoding.

    ``query`` and ``target`` keep percent-escapes and parameter order exactly as
    the client sent them; ``headers`` keeps the client's spelling, order and
    duplicates. ``connection`` numbers the TCP connection it arrived on, so
    tests can tell whether two requests shared one.
    """

    method: str
    path: str
    query: str
    target: str
    version: str
    headers: tuple[tuple[str, str], ...]
    body: bytes
    connection: int
    received_at: float

    def header(self, name: str, default: str | None = None) -> str | None:
        lname = name.lower()
        for key, value in self.headers:
            if key.lower() == lname:
                return value
        return default

    def header_all(self, name: str) -> list[str]:
        lname = name.lower()
        return [value for key, value in self.headers if key.lower() == lname]

    @property
    def header_names(self) -> list[str]:
        return [key for key, _ in self.headers]

    @property
    def text(self) -> str:
        return self.body.decode("utf-8")

    def json(self) -> Any:
        return json.loads(self.body)

    def query_params(self) -> list[tuple[str, str]]:
        """Decoded query pairs in order, duplicates kept."""
        return parse_qsl(self.query, keep_blank_values=True)

    def form(self) -> list[tuple[str, str]]:
        """Decoded urlencoded body pairs in order, duplicates kept."""
        return parse_qsl(self.body.decode("ascii"), keep_blank_values=True)


@dataclass
class Reply:
    """A scripted answer.

    ``body`` may be bytes, str (sent as UTF-8) or any JSON-able value (sent as
    JSON); ``headers`` a mapping or a sequence of pairs (duplicates kept).
    ``delay`` is awaited on the server's loop, so other requests proceed.
    ``drop`` aborts the TCP connection instead of answering.
    For the WebSocket handshake, status 101 means "accept" (after ``delay``).
    """

    status: int = 200
    body: Any = b""
    headers: Any = ()
    content_type: str | None = None
    delay: float = 0.0
    reason: str | None = None
    drop: bool = False

    @classmethod
    def file(cls, path: str | Path, content_type: str | None = None, **kwargs: Any) -> "Reply":
        path = Path(path)
        if content_type is None:
            content_type = _guess_type(path.name)
        return cls(body=path.read_bytes(), content_type=content_type, **kwargs)

    def encoded_body(self) -> tuple[bytes, str | None]:
        """Body bytes and the content type implied by the body's Python type."""
        body = self.body
        if body is None:
            return b"", None
        if isinstance(body, (bytes, bytearray, memoryview)):
            return bytes(body), None
        if isinstance(body, str):
            return body.encode("utf-8"), "text/plain; charset=utf-8"
        return json.dumps(body, ensure_ascii=False).encode("utf-8"), "application/json"

    def header_pairs(self) -> list[tuple[str, str]]:
        items = self.headers.items() if hasattr(self.headers, "items") else self.headers
        return [(str(k), str(v)) for k, v in items]


def _guess_type(name: str) -> str:
    if name.endswith(".csv"):
        return "text/csv; charset=utf-8"
    guessed, _ = mimetypes.guess_type(name)
    return guessed or "application/octet-stream"


def as_reply(value: Any) -> Reply:
    return value if isinstance(value, Reply) else Reply(body=value)
