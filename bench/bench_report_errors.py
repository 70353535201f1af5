"""Failing text frames on the trading report stream: the GIL time of one
frame that is logged as one traceback, fed to TradeApi._on_ws_data as the
ws_server thread feeds it. Frames whose JSON or base64 does not decode against
a frame that fails in the handler's own code (a JSON array has no "type"),
which costs the same guard and logging and nothing of the decoders. Goal: a
frame that does not decode at most 1.5x that one.

Run from a tree set up by scripts/setup: .venv/bin/python bench/bench_report_errors.py [--frames 20000]
"""

import argparse
import json
import logging

from common import best_of  # also puts the repository on sys.path

import velkor.trade as vt
from tests.fakes import FakeService

BASELINE = "[1, 2]"
FRAMES = {
    "not JSON": "not json",
    "truncated JSON": '{"type": "SUB_MESSAGE_REP',
    "envelope not JSON": json.dumps({"type": "SUB_MESSAGE_REPORT", "body": "{header"}),
    "base64 padding lost": json.dumps({"type": "SUB_MESSAGE_REPORT", "body": json.dumps({"header": "CAE", "body": ""})}),
}


class Counted(logging.Handler):
    def __init__(self):
        super().__init__(logging.ERROR)
        self.count = 0
        self.last = ""

    def emit(self, record):
        self.count += 1
        self.last = record.getMessage()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20_000)
    args = parser.parse_args()

    logger = logging.getLogger("trade")
    log = Counted()
    logger.addHandler(log)
    logger.propagate = False
    with FakeService("gateway", ws_path="/ws") as gw:
        gw.route("GET", "/api/securities/securities", body=[{"symbol": "600000", "exchange": "SH"}])
        api = vt.TradeApi()
        api.init({"gateway_url": gw.url, "stock_account_no": "1002", "token": "tk"})

        def per_frame(frame):
            def run():
                for _ in range(args.frames):
                    api._on_ws_data(None, frame, 1, True)

            before = log.count
            wall, cpu = best_of(run, repeat=3)
            assert log.count - before == 3 * args.frames, "one logged traceback per frame"
            return wall / args.frames, cpu / args.frames, log.last.splitlines()[-1]

        base = per_frame(BASELINE)
        print(f"failing text frames, {args.frames} a run, best of 3, per frame")
        print(f"  {'fails in the handler':<22} wall {base[0] * 1e6:7.1f} us   cpu {base[1] * 1e6:7.1f} us   {base[2]}")
        worst = 0.0
        for name, frame in FRAMES.items():
            wall, cpu, line = per_frame(frame)
            worst = max(worst, wall / base[0])
            print(f"  {name:<22} wall {wall * 1e6:7.1f} us   cpu {cpu * 1e6:7.1f} us   "
                  f"{wall / base[0]:.2f}x   {line}")
        print(f"  worst ratio {worst:.2f}x (goal at most 1.5x)")
        print(f"  100 000 frames that do not decode: about {worst * base[0] * 1e5:.1f} s of GIL time")


if __name__ == "__main__":
    main()
