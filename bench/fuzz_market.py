"""Long run of random and mutated market-data frames through a live session:
the gateway's WebSocket carries them to quote_server, the dispatchers hand
what was queued to callbacks (which now and then raise), and every printed
traceback and error line is counted against the plain-Python model in
tests/fuzz_market.py. The process's memory is watched.

Run from a tree set up by scripts/setup:
    .venv/bin/python bench/fuzz_market.py [--frames 100000] [--seed 1]
Exits 1 on a mismatch, a dead thread or memory growth.
"""

import argparse
import gc
import logging
import sys
import threading
import time

from common import rss_kib  # also puts the repository on sys.path

import velkor.quote as vq
from tests.fakes import FakeService
from tests.fuzz_market import MarketFuzzer, predict

BATCH = 500  # frames between checks, well under the queue bound


class Counter:
    """Standard error / output stand-in: counts exception lines of tracebacks and printed lines."""

    def __init__(self):
        self.errors = 0
        self.lines = 0
        self._tail = ""

    def write(self, text):
        self._tail += text
        *lines, self._tail = self._tail.split("\n")
        for line in lines:
            self.lines += 1
            if line.startswith(("google.protobuf.message.DecodeError", "json.decoder.JSONDecodeError", "KeyError",
                                "TypeError", "AttributeError", "UnicodeDecodeError", "UnicodeEncodeError",
                                "RecursionError", "ValueError")):
                self.errors += 1
        return len(text)

    def flush(self):
        pass


class Collector(logging.Handler):
    def __init__(self):
        super().__init__()
        self.errors = 0
        self.infos = 0

    def emit(self, record):
        if record.levelno >= logging.ERROR:
            self.errors += 1
        else:
            self.infos += 1



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    counts = {"stock": 0, "future": 0, "bar": 0, "signal": 0, "raised": 0}
    lock = threading.Lock()

    def count(kind, value):
        with lock:
            counts[kind] += 1
        # Every 97th callback raises: logged (or, for signals, reported), and the next one follows.
        if counts[kind] % 97 == 0:
            counts["raised"] += 1
            raise ValueError(f"callback failed on {value!r:.20}")

    signal_errors = []

    api = vq.QuoteApi(
        on_tick_stock=lambda ctx, s: count("stock", s.szCode),
        on_tick_future=lambda ctx, f: count("future", f.code),
        on_minute_bar=lambda ctx, b: count("bar", b.kline),
        on_signal=lambda ctx, s: count("signal", s),
        on_error=lambda ctx, e: signal_errors.append(e) if isinstance(e, str) else None,
    )
    collector = Collector()
    err, out = Counter(), Counter()
    expected = {"stock": 0, "future": 0, "bar": 0, "signal": 0, "printed": 0, "errors": 0, "subscription lines": 0}

    with FakeService("gateway") as gateway:
        api.init({"gateway_url": gateway.url, "token": "t"}, log_level=logging.INFO)
        conn = gateway.ws.wait_connected()
        logging.getLogger("quote").addHandler(collector)
        logging.getLogger("quote").propagate = False
        threads = [t for t in threading.enumerate() if t.name.endswith("dispatcher") or t.name == "quote_server"]
        sys.stderr, sys.stdout = err, out
        started = time.monotonic()
        samples = []
        try:
            fuzzer = iter(MarketFuzzer(args.seed))
            sent = 0
            while sent < args.frames:
                batch = []
                while len(batch) < min(BATCH, args.frames - sent):
                    frame = next(fuzzer)
                    if frame.data_type not in (1, 2):
                        continue  # the wire carries only text and binary messages
                    if frame.data_type == 1:
                        try:
                            frame.data.encode("utf-8")
                        except UnicodeEncodeError:
                            continue  # not sendable as a text message
                    batch.append(frame)
                for frame in batch:
                    outcome = predict(frame, signal_set=True, sender_set=True)
                    if outcome.queue:
                        expected[outcome.queue] += 1
                    if outcome.printed:
                        expected["printed"] += 1
                        expected["signal"] += outcome.error is None
                    if outcome.log:
                        expected["subscription lines"] += 1

                    expected["errors"] += outcome.error is not None
                    if frame.data_type == 1:
                        conn.send_text(frame.data)
                    else:
                        conn.send_binary(frame.data)
                sent += len(batch)
                deadline = time.monotonic() + 10
                while True:
                    with lock:
                        done = all(counts[k] >= expected[k] for k in ("stock", "future", "bar", "signal"))
                    if done and err.errors >= expected["errors"] and len(api._bar_q) == 0:
                        break
                    if time.monotonic() > deadline:
                        sys.__stderr__.write(f"batch ending at {sent:,}: {counts} {expected} {err.errors}\n")
                        break
                    time.sleep(0.005)
                if sent % 10_000 < BATCH:
                    gc.collect()
                    samples.append((sent, rss_kib()))
        finally:
            sys.stderr, sys.stdout = sys.__stderr__, sys.__stdout__
        elapsed = time.monotonic() - started
        dead = [t.name for t in threads if not t.is_alive()]
        error_lines, info_lines = collector.errors, collector.infos

    problems = []
    for kind in ("stock", "future", "bar", "signal"):
        if counts[kind] != expected[kind]:
            problems.append(f"{kind}: {counts[kind]} delivered, {expected[kind]} expected")
    if err.errors != expected["errors"]:
        problems.append(f"{err.errors} tracebacks printed, {expected['errors']} frames that must fail")
    tick_raises = counts["raised"] - len(signal_errors)
    if error_lines != tick_raises:
        problems.append(f"{error_lines} error lines, {tick_raises} callbacks of the dispatchers raised")
    if info_lines != expected["subscription lines"]:
        problems.append(f"{info_lines} subscription lines, {expected['subscription lines']} expected")
    if out.lines != expected["printed"]:
        problems.append(f"{out.lines} signals printed, {expected['printed']} expected")
    if dead:
        problems.append(f"threads ended: {dead}")
    settled = [kib for n, kib in samples if n >= args.frames // 5]
    growth = (settled[-1] - settled[0]) if len(settled) > 1 else 0
    if growth > 8 * 1024:
        problems.append(f"memory grew by {growth} KiB after warm-up")

    print(f"market-data fuzz: {sent:,} frames in {elapsed:.1f} s (seed {args.seed})")
    print(f"  delivered: {counts['stock']:,} stock, {counts['future']:,} future, {counts['bar']:,} bars, "
          f"{counts['signal']:,} signals; {counts['raised']:,} callbacks raised")
    print(f"  frames refused with one traceback each: {err.errors:,}; error lines: {collector.errors:,}; "
          f"signal failures to on_error: {len(signal_errors):,}")
    print("  RSS KiB by frames sent: " + ", ".join(f"{n:,}: {kib:,}" for n, kib in samples))
    print(f"  RSS growth after warm-up: {growth:,} KiB")
    if problems:
        print("FAILED:\n  " + "\n  ".join(problems))
        sys.exit(1)
    print("  ok: every frame handled as the model says, all threads alive")


if __name__ == "__main__":
    main()
