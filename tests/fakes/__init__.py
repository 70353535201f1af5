"""Local stand-ins for the gateway, data service and strategy service."""

from .messages import RecordedRequest, Reply
from .pki import TestPKI
from .server import NO_ROUTE, FakeService
from .websocket import Frame, WebSocketEndpoint, WSConnection

__all__ = [
    "NO_ROUTE",
    "FakeService",
    "Frame",
    "RecordedRequest",
    "Reply",
    "TestPKI",
    "WSConnection",
    "WebSocketEndpoint",
]
