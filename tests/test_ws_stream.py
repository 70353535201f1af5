"""WebSocket frames as a gateway's TCP stream carries them: many to a read,
cut anywhere, or in the same packet as the upgrade response. Every message
arrives whole and in order, control frames are answered in their turn, and a
bad frame behind good ones still ends the connection as it must."""

import struct

import pytest

from tests.fakes.raw_ws import BINARY, PING, TEXT, RawPeer, close_frame, frame
from tests.test_ws import Loop
from tests.test_ws_hostile import MAX_MESSAGE

BIG = bytes(range(256)) * 300  # larger than one read

# A stream mixing what a client reads the fast way (whole binary frames) with
# what it must leave to the protocol (text, pings, fragments, long frames).
STREAM = [
    (frame(BINARY, b"a"), ("data", b"a", 2, True)),
    (frame(TEXT, "行情".encode()), ("data", "行情", 1, True)),
    (frame(BINARY, b""), ("data", b"", 2, True)),
    (frame(PING, b"hi"), None),
    (frame(BINARY, b"b" * 200), ("data", b"b" * 200, 2, True)),
    (frame(BINARY, b"c1", fin=False) + frame(PING) + frame(0, b"c2"), ("data", b"c1c2", 2, True)),
    (frame(BINARY, BIG), ("data", BIG, 2, True)),
    (frame(BINARY, b"d" * 126), ("data", b"d" * 126, 2, True)),
    (frame(BINARY, b"e"), ("data", b"e", 2, True)),
]
STREAM_BYTES = b"".join(data for data, _ in STREAM)
STREAM_EVENTS = [event for _, event in STREAM if event]


def expect_stream_then_close(loop, conn):
    # The pings are answered, in their turn, with their payloads.
    assert conn.read_frame() == (0xA, b"hi")
    assert conn.read_frame() == (0xA, b"")
    loop.wait(1 + len(STREAM_EVENTS))
    conn.send(close_frame(1000, b"bye"))
    assert conn.read_close() == (1000, b"")
    conn.close()
    assert loop.finish() == [("open",), *STREAM_EVENTS, ("close", 1000, "bye")]


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_frames_in_the_upgrade_response_packet(pki, tls):
    with RawPeer(pki.server_context("trusted") if tls else None, greeting=STREAM_BYTES) as peer:
        loop = Loop(peer.url)
        expect_stream_then_close(loop, peer.accept())


@pytest.mark.parametrize("lead", range(7))
def test_small_frames_right_behind_the_upgrade_response(lead):
    # Whatever the offset at which the upgrade's read ends, the frames after
    # the response keep their order.
    frames = [b"%03d:" % i + b"x" * (lead if i == 0 else 0) for i in range(300)]
    with RawPeer(greeting=b"".join(frame(BINARY, f) for f in frames) + close_frame(1000)) as peer:
        loop = Loop(peer.url)
        conn = peer.accept()
        assert conn.read_close() == (1000, b"")
        conn.close()
        assert loop.finish() == [("open",), *[("data", f, 2, True) for f in frames], ("close", 1000, "")]


@pytest.mark.parametrize("cut", [1, 2, 3, 7, 4096, len(STREAM_BYTES)])
def test_stream_cut_anywhere(cut):
    with RawPeer() as peer:
        loop = Loop(peer.url)
        conn = peer.accept()
        loop.wait(1)
        for i in range(0, len(STREAM_BYTES), cut):
            conn.send(STREAM_BYTES[i:i + cut])
        expect_stream_then_close(loop, conn)


GOOD = b"".join(frame(BINARY, bytes([i]) * 40) for i in range(5))
GOOD_EVENTS = [("data", bytes([i]) * 40, 2, True) for i in range(5)]


@pytest.mark.parametrize(
    "bad, code, text",
    [
        (frame(BINARY, b"x", mask=b"abcd"), 1002, "masked"),
        (frame(BINARY, b"x", rsv=4), 1002, "reserved bits"),
        # A length in the 16-bit form that fits the 7-bit one.
        (bytes([0x82, 126]) + struct.pack("!H", 5) + b"short", 1002, "protocol"),
        (bytes([0x82, 127]) + struct.pack("!Q", 300) + b"y" * 300, 1002, "protocol"),
        (frame(BINARY, length=2**63 - 1), 1009, f"larger than {MAX_MESSAGE} bytes"),
        (frame(0, b"x"), 1002, "unexpected"),
    ],
    ids=["masked", "reserved bits", "long form of a short length", "64-bit form of a 16-bit length", "oversized",
         "stray continuation"],
)
def test_bad_frame_behind_good_ones_in_one_read(bad, code, text):
    with RawPeer() as peer:
        loop = Loop(peer.url)
        conn = peer.accept()
        loop.wait(1)
        conn.send(GOOD + bad + frame(BINARY, b"never"))
        assert conn.read_close()[0] == code
        conn.send(close_frame(code))
        conn.close()
        events = loop.finish()
        assert events[:6] == [("open",), *GOOD_EVENTS]
        assert [e[0] for e in events[6:]] == ["error", "close"], events
        assert text in str(events[6][1]) and events[7] == ("close", None, None)


def test_close_frame_behind_good_ones_in_one_read():
    with RawPeer() as peer:
        loop = Loop(peer.url)
        conn = peer.accept()
        loop.wait(1)
        conn.send(GOOD + close_frame(4001, "会话过期".encode()) + frame(BINARY, b"after the close"))
        assert conn.read_close() == (4001, b"")
        conn.close()
        assert loop.finish() == [("open",), *GOOD_EVENTS, ("close", 4001, "会话过期")]


def test_messages_keep_their_order_whoever_reads_them():
    # Text messages are read by the protocol layer, the binary runs behind
    # them the fast way: whatever the offsets at which reads end, no binary
    # message may pass a text one, nor one another.
    stream, expected = b"", []
    for t in range(16):
        stream += frame(TEXT, b"t" * t)
        expected.append(("data", "t" * t, 1, True))
        for i in range(300):
            payload = b"%d:%d" % (t, i)
            stream += frame(BINARY, payload)
            expected.append(("data", payload, 2, True))
    with RawPeer() as peer:
        loop = Loop(peer.url)
        conn = peer.accept()
        loop.wait(1)
        conn.send(stream + close_frame(1000))
        assert conn.read_close() == (1000, b"")
        conn.close()
        assert loop.finish() == [("open",), *expected, ("close", 1000, "")]
