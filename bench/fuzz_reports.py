"""Long run of random and mutated frames through the trading WebSocket's data
handler: every frame is checked against the model in tests/fuzz_frames.py
(one logged traceback per failing frame, the callback and log line of every
other), and the process's memory is watched.

Run from a tree set up by scripts/setup:
    .venv/bin/python bench/fuzz_reports.py [--frames 100000] [--socket 10000] [--seed 1]
--frames go to TradeApi._on_ws_data directly, --socket through the fake
gateway's WebSocket. Exits 1 on any mismatch or on memory growth.
"""

import argparse
import collections
import gc
import logging
import sys
import time

from common import rss_kib  # also puts the repository on sys.path

import velkor.trade as vt
from tests.fakes import FakeService
from tests.fuzz_frames import FrameFuzzer, Records, compare, kind, predict, report_frame
from velkor.pb import api_pb2
from velkor.pb import type_pb2 as T

ACCOUNT = "1002"


class Spi(vt.TradeSpi):
    def __init__(self):
        self.calls = []

    def on_place(self, ctx, report):
        self.calls.append(("on_place", report.order_id))

    def on_fill(self, ctx, report):
        self.calls.append(("on_fill", report.order_id))

    def on_cancel(self, ctx, report):
        self.calls.append(("on_cancel", report.order_id))

    def on_fail(self, ctx, report):
        self.calls.append(("on_fail", report.order_id))

    def on_error(self, ctx, message):
        self.calls.append(("on_error", str(message)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100_000)
    parser.add_argument("--socket", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    logger = logging.getLogger("trade")
    log = Records()
    logger.addHandler(log)
    logger.propagate = False  # 100 000 tracebacks are counted, not printed
    spi = Spi()
    mismatches = []
    counts = collections.Counter()
    expected_fill = collections.Counter()

    with FakeService("gateway", ws_path="/ws") as gw:
        gw.route("GET", "/api/securities/securities", body=[{"symbol": "600000", "exchange": "SH"}])
        api = vt.TradeApi()
        api.register_spi(spi)
        api.init({"gateway_url": gw.url, "stock_account_no": ACCOUNT, "token": "tk"}, log_level="DEBUG")
        orders = [api._order_manager.__create_order__("600000", 10**15, 10.0, 1) for _ in range(4)]
        codes = {o.order_original_id: o.code for o in orders}

        def note(expected):
            counts[kind(expected)] += 1
            if expected.fill and codes.get(expected.fill[0]) == expected.fill[1]:
                expected_fill[expected.fill[0]] += expected.fill[2]

        # Directly: each frame checked on its own.
        fuzzer = FrameFuzzer(args.seed, codes)
        started = time.perf_counter()
        rss = {}
        done = 0
        while done < args.frames:
            for frame in fuzzer.take(min(10_000, args.frames - done)):
                expected = predict(frame)
                note(expected)
                log.records.clear()
                spi.calls.clear()
                api._on_ws_data(None, frame.data, frame.data_type, True)
                why = compare(frame, expected, log.records, spi.calls)
                if why:
                    mismatches.append(why)
            done = min(done + 10_000, args.frames)
            log.records.clear()
            spi.calls.clear()
            gc.collect()
            rss[done] = (rss_kib(), sys.getallocatedblocks())
            print(f"  {done:>7} frames  rss {rss[done][0]:>7} KiB  blocks {rss[done][1]}", flush=True)
        direct_seconds = time.perf_counter() - started

        # Through the socket, in batches closed by a frame whose log line shows all were handled.
        fuzzer = FrameFuzzer(args.seed + 1, codes, direct=False)
        started = time.perf_counter()
        sent = 0
        while sent < args.socket:
            frames = fuzzer.take(min(500, args.socket - sent))
            outcomes = [predict(f) for f in frames]
            for expected in outcomes:
                note(expected)
            with log.cond:
                log.records.clear()
            spi.calls.clear()
            for frame in frames:
                (gw.ws.send_binary if isinstance(frame.data, bytes) else gw.ws.send_text)(frame.data)
            mark = f"sync-{sent}"
            gw.ws.send_text(report_frame(T.APP_ID_REPORT_CANCELLATION, api_pb2.CancellationReport(
                order_original_id=mark, status=T.ORDER_STATUS_FAILED)))
            done_text = f"cancel failure: failed({mark}),"
            with log.cond:
                if not log.cond.wait_for(lambda: any(r.getMessage() == done_text for r in log.records), 30):
                    mismatches.append(f"socket batch at {sent}: not all frames handled within 30 s")
                    break
                records = [r for r in log.records if r.getMessage() != done_text]
            errors = [r.getMessage() for r in records if r.levelname == "ERROR"]
            expected_errors = [o.error for o in outcomes if o.error]
            if len(errors) != len(expected_errors) or any(not e.endswith(x) for e, x in zip(errors, expected_errors)):
                mismatches.append(f"socket batch at {sent}: {len(errors)} errors, expected {len(expected_errors)}")
            lines = [(r.levelname, r.getMessage()) for r in records if r.levelname != "ERROR"]
            if lines != [o.log for o in outcomes if o.log]:
                mismatches.append(f"socket batch at {sent}: log lines differ")
            if spi.calls != [o.callback for o in outcomes if o.callback]:
                mismatches.append(f"socket batch at {sent}: callbacks differ")
            sent += len(frames)
        socket_seconds = time.perf_counter() - started

        fills = {o.order_original_id: o.fill_quantity for o in orders}
        if fills != {oid: expected_fill[oid] for oid in codes}:
            mismatches.append(f"fill quantities {fills}, expected {dict(expected_fill)}")
        connected = api._ready

    total = args.frames + sent
    print(f"frames: {args.frames} direct in {direct_seconds:.1f} s, {sent} through the socket in {socket_seconds:.1f} s")
    for name, n in sorted(counts.items(), key=lambda item: -item[1]):
        print(f"  {n:>7}  {name}")
    errors = sum(n for name, n in counts.items() if name.startswith("error"))
    print(f"failing frames: {errors} of {total}, each one logged traceback: {'yes' if not mismatches else 'NO'}")
    print(f"connection still open: {connected}")
    growth = 0
    if len(rss) > 1:
        first, last = min(rss), max(rss)
        growth = rss[last][0] - rss[first][0]
        print(f"rss after {first} frames {rss[first][0]} KiB, after {last} frames {rss[last][0]} KiB "
              f"({growth:+d} KiB); allocated blocks {rss[last][1] - rss[first][1]:+d}")
    for why in mismatches[:10]:
        print("MISMATCH", why)
    print(f"mismatches: {len(mismatches)}")
    return 1 if mismatches or growth > 8192 or not connected else 0


if __name__ == "__main__":
    sys.exit(main())
