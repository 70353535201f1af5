"""Long run of a hostile WebSocket server against the shared WebSocket client:
connection after connection of valid frames (text, binary, fragmented, pings,
messages of megabytes) ended by a protocol violation (oversized headers
declaring 2^63-1, 2^40, 2^35 bytes or just past the bound, masked frames,
reserved opcodes and bits, invalid UTF-8, bad close frames, ...), a close
frame (sometimes followed by a reset), a drop, or random bytes. The client
process checks every connection's handler calls against what the server
played and watches its own memory.

Run from a tree set up by scripts/setup:
    .venv/bin/python bench/fuzz_ws.py [--frames 100000] [--seed 1]
Exits 1 on any mismatch, on a process that died, or on memory growth.
"""

import argparse
import collections
import gc
import multiprocessing
import random
import struct
import sys
import time

from common import rss_kib  # also puts the repository on sys.path

MAX_MESSAGE = 64 << 20
TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10


# -- the server (its own process) ----------------------------------------------

def hostile_ending(rng, frame):
    """(kind, bytes, close code the client must send or None)."""
    pick = rng.randrange(13)
    if pick == 0:
        n = rng.choice([2**63 - 1, 2**40, 2**35, MAX_MESSAGE + 1, 2**32])
        return "too big", frame(rng.choice([TEXT, BINARY]), length=n), 1009
    if pick == 1:
        return "violation", frame(rng.choice([TEXT, BINARY]), b"masked", mask=bytes(rng.randrange(256) for _ in range(4))), 1002
    if pick == 2:
        return "violation", frame(rng.choice([3, 4, 5, 6, 7, 11, 12, 13, 14, 15]), b"x"), 1002
    if pick == 3:
        return "violation", frame(TEXT, b"x", rsv=rng.choice([1, 2, 4, 7])), 1002
    if pick == 4:
        bad = rng.choice([b"\xff", b"\xc3\x28", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"ok\xe4\xb8"])
        return "violation", frame(TEXT, b"text " + bad), 1007
    if pick == 5:
        return "violation", frame(0, b"orphan"), 1002
    if pick == 6:
        return "violation", frame(TEXT, b"half", fin=False) + frame(TEXT, b"again"), 1002
    if pick == 7:
        return "violation", frame(PING, b"p" * rng.randrange(126, 300)), 1002
    if pick == 8:
        return "violation", frame(PING, b"p", fin=False), 1002
    if pick == 9:
        payload = rng.choice([b"\x03", struct.pack("!H", rng.choice([999, 1004, 1005, 1006, 1015, 2000]))])
        return "violation", frame(CLOSE, payload), 1002
    if pick == 10:
        return "violation", frame(CLOSE, struct.pack("!H", 1000) + b"\xff\xfe"), 1007
    if pick == 11:
        return "violation", b"\x81\x7e\x00\x05hello", 1002  # length not in its shortest form
    return "garbage", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))), None


def serve(seed, frames, queue):
    from tests.fakes.raw_ws import RawPeer, close_frame, frame

    rng = random.Random(seed)
    played = served = 0
    with RawPeer() as peer:
        queue.put(peer.url)
        while played < frames:
            conn = peer.accept(timeout=60)
            texts, data, nframes, pinged = 0, [], 0, False
            for _ in range(rng.randrange(0, 40)):
                pick = rng.random()
                if pick < 0.4:
                    text = "".join(rng.choice("ab{}[]\":,01 中文é\u00ff") for _ in range(rng.randrange(0, 300)))
                    data.append(frame(TEXT, text.encode()))
                    texts += 1
                elif pick < 0.7:
                    data.append(frame(BINARY, rng.randbytes(rng.randrange(0, 2000))))
                    texts += 1
                elif pick < 0.8:  # fragmented, with a ping between the pieces
                    text = ("片段" * rng.randrange(1, 500)).encode()
                    cut = rng.randrange(0, len(text) + 1)
                    data.append(frame(TEXT, text[:cut], fin=False) + frame(PING, b"hi") + frame(0, text[cut:]))
                    texts += 1
                    nframes += 2
                    pinged = True
                elif pick < 0.9:
                    opcode = rng.choice([PING, PONG])
                    data.append(frame(opcode, rng.randbytes(rng.randrange(0, 126))))
                    pinged |= opcode == PING
                elif pick < 0.905:
                    data.append(frame(BINARY, b"\x05" * rng.randrange(1 << 20, 8 << 20)))
                    texts += 1
                else:
                    data.append(frame(TEXT, b""))
                    texts += 1
            played += len(data) + nframes
            end = rng.random()
            served += 1
            if served % 1500 == 7:  # now and then, a server that never closes
                kind, tail, code = "silent", frame(TEXT, b"m", mask=b"abcd"), 1002
            elif end < 0.55:
                kind, tail, code = hostile_ending(rng, frame)
            elif end < 0.7:
                kind, tail, code = "close", close_frame(rng.choice([1000, 1001, 4001]), "再见".encode()), None
            elif end < 0.8:
                kind, tail, code = "close reset", close_frame(4002, b"bye"), None
            else:
                kind, tail, code = "drop", b"", None
            played += 1
            queue.put((kind, texts, code, pinged))
            try:
                conn.send(b"".join(data) + tail)
                if kind == "close reset":
                    conn.reset()
                    continue
                if kind == "drop":
                    conn.reset()
                    continue
                if kind == "silent":
                    conn.wait_eof(10)
                elif kind == "garbage":
                    conn.wait_eof(0.2)
                else:
                    conn.read_close(10)
            except OSError:
                pass
            conn.close()
    queue.put(None)


# -- the client ------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    import velkor._testhooks as th

    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    server = ctx.Process(target=serve, args=(args.seed, args.frames, queue), daemon=True)
    server.start()
    url = queue.get(timeout=60)

    counts = collections.Counter()
    mismatches = []
    rss = []
    messages = 0
    connections = 0
    started = time.perf_counter()
    slowest = collections.defaultdict(float)
    while True:
        got = {"data": 0, "errors": [], "close": None, "order": []}

        def on_data(ws, data, data_type, flag):
            got["data"] += 1
            got["order"].append("data")

        def on_error(ws, error):
            got["errors"].append(type(error).__name__ + ": " + str(error))
            got["order"].append("error")

        def on_close(ws, code, msg):
            got["close"] = (code, msg)
            got["order"].append("close")

        ws = th.WebSocket(url, on_data=on_data, on_error=on_error, on_close=on_close)
        began = time.perf_counter()
        ws.run_forever()
        took = time.perf_counter() - began
        plan = queue.get(timeout=60)
        if plan is None:  # the server is done; this last attempt was refused
            break
        kind, expected, code, pinged = plan
        connections += 1
        messages += got["data"]
        counts[kind] += 1
        slowest[kind] = max(slowest[kind], took)
        errors, close = got["errors"], got["close"]
        ok = got["order"][-1:] == ["close"]
        if kind in ("too big", "violation", "silent"):
            ok = ok and got["data"] == expected and len(errors) == 1 and errors[0].startswith("ConnectionError")
            ok = ok and close == (None, None) and (kind != "too big" or "larger than" in errors[0])
        elif kind in ("close reset", "drop") and pinged:
            # The client answers pings; a pong written into the reset
            # connection fails the read before the rest of what arrived
            # (the close frame too) is read: a drop then, with fewer messages.
            lost = len(errors) == 1 and errors[0].startswith("ConnectionResetError") and close == (None, None)
            closed = not errors and close is not None and close[0] == 4002
            ok = ok and got["data"] <= expected and (lost or closed and kind == "close reset")
            if lost and kind == "close reset":
                counts["close reset, of them seen as a drop (pong into the reset)"] += 1
        elif kind in ("close", "close reset"):
            ok = ok and got["data"] == expected and not errors and close[0] in (1000, 1001, 4001, 4002)
        elif kind == "drop":
            ok = ok and got["data"] == expected and len(errors) == 1 and errors[0].startswith("ConnectionResetError")
        else:  # garbage: anything, as long as it ends properly
            ok = ok and got["data"] <= expected and len(errors) <= 1
        if not ok:
            mismatches.append(f"connection {connections} ({kind}, {expected} messages): {got}")
        if connections % 500 == 0:
            gc.collect()
            rss.append(rss_kib())
            print(f"  {connections:>6} connections  {messages:>7} messages  rss {rss[-1]:>7} KiB", flush=True)
    elapsed = time.perf_counter() - started
    server.join(10)

    print(f"{args.frames} server frames over {connections} connections in {elapsed:.1f} s; "
          f"{messages} messages delivered")
    for kind, n in counts.most_common():
        print(f"  {n:>6}  ended by {kind:<12} (slowest {slowest[kind]:.2f} s)")
    growth = 0
    if len(rss) > 2:
        growth = rss[-1] - rss[1]  # after the first checkpoint: allocator pools are warm by then
        print(f"rss after {500 * 2} connections {rss[1]} KiB, at the end {rss[-1]} KiB ({growth:+d} KiB), "
              f"peak {max(rss)} KiB")
    for why in mismatches[:10]:
        print("MISMATCH", why)
    print(f"mismatches: {len(mismatches)}; process alive")
    return 1 if mismatches or growth > 8192 else 0


if __name__ == "__main__":
    sys.exit(main())
