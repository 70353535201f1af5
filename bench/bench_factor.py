"""get_factor against a pool of three Python threads doing the same work with
requests and pandas.

    .venv/bin/python bench/bench_factor.py [--https] [--rounds N]

A child process serves 30 securities' income files, each answered after a
50 ms delay, so that only the client's work is counted in this process's CPU
time. Both clients look the symbols up in the same security list, read the
two columns of every file, keep the newest row and join the rows into one
frame indexed by security and date.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)

CODES = [f"{600000 + i:06d}" for i in range(15)] + [f"{1 + i:06d}" for i in range(15)]
FACTOR = "basic_eps"
DELAY = 0.05
ROWS = 60  # fifteen years of quarters


def records():
    return [{"symbol": c, "exchange": "SH" if c.startswith("6") else "SZ", "name": c, "type": "股票", "pinyin": ""}
            for c in CODES]


def income_file(symbol: str) -> bytes:
    import velkor.data as vd

    factors = [name for name, table in vd._FINANCE_FACTOR_DICT.items() if table == "income"]
    lines = ["ts_code,ann_date,f_ann_date,end_date,report_type,comp_type," + ",".join(factors)]
    seed = sum(map(ord, symbol))
    for i in range(ROWS):
        year, quarter = 2023 - i // 4, 4 - i % 4
        end = f"{year}{('0331', '0630', '0930', '1231')[quarter - 1]}"
        values = ",".join(f"{(seed * (i + 1) * (j + 3)) % 100000 / 100:.2f}" for j in range(len(factors)))
        lines.append(f"{symbol},{end},{end},{end},1,1,{values}")
    return ("\n".join(lines) + "\n").encode()


def serve(https: bool) -> None:
    """Child process: runs the fakes until standard input closes."""
    from tests.fakes import FakeService, Reply, TestPKI

    pki = TestPKI(tempfile.mkdtemp(prefix="velkor-bench-pki-")) if https else None
    tls = pki.server_context("trusted") if pki else None
    files = {f"/nas/income/{r['symbol']}.{r['exchange']}.csv": income_file(f"{r['symbol']}.{r['exchange']}")
             for r in records()}
    gateway = FakeService("gateway", tls=tls, ws_path=None)
    data = FakeService("data_service", tls=tls, ws_path=None)
    gateway.route("POST", "/api/user/token/", body={"token": "bench", "userId": "bench"})
    data.route("GET", "/api/securities/securities", body=records())
    data.route("GET", "/nas/income/*",
               lambda rec: Reply(body=files[rec.path], content_type="text/csv", delay=DELAY)
               if rec.path in files else Reply(status=404))
    with gateway, data:
        print(json.dumps({"gateway": gateway.url, "data": data.url, "ca_file": str(pki.ca_file) if pki else None}),
              flush=True)
        sys.stdin.read()


def python_pool(data_url: str, symbols: dict):
    """The same query written with requests, pandas and a pool of three threads."""
    import pandas as pd
    import requests

    local = threading.local()

    def load(code):
        session = getattr(local, "session", None) or setattr(local, "session", requests.Session()) or local.session
        symbol = symbols.get(str(code)[:6])
        if symbol is None:
            return None
        reply = session.get(f"{data_url}/nas/income/{symbol}.csv")
        reply.raise_for_status()
        frame = pd.read_csv(io.BytesIO(reply.content), usecols=["end_date", FACTOR], index_col=0).reset_index()
        frame = frame.rename(columns={"end_date": "date"}).drop_duplicates(subset=["date"], keep="first")
        frame["order_book_id"] = symbol
        return frame.head(1)

    def query(codes):
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=3)
        pending = [pool.submit(load, code) for code in codes]
        frames = [f.result() for f in concurrent.futures.as_completed(pending, timeout=60)]
        frames = [f for f in frames if f is not None]
        return pd.concat(frames).set_index(["order_book_id", "date"]) if frames else None

    return query


def measure(query, rounds: int):
    walls, cpus = [], []
    for _ in range(rounds):
        wall, cpu = time.perf_counter(), time.process_time()
        frame = query()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
        assert len(frame) == len(CODES)
    return statistics.median(walls), statistics.median(cpus)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--https", action="store_true")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.https)
        return 0

    child = subprocess.Popen([sys.executable, __file__, "--serve"] + (["--https"] if args.https else []),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=REPO)
    try:
        urls = json.loads(child.stdout.readline())
        if urls["ca_file"]:
            os.environ["SSL_CERT_FILE"] = os.environ["REQUESTS_CA_BUNDLE"] = urls["ca_file"]
        import velkor.data as vd

        api = vd.DataApi()
        api.init({"gateway_url": urls["gateway"], "data_url": urls["data"]})
        symbols = {code: api.get_security_symbol(code) for code in CODES}
        baseline = python_pool(urls["data"], symbols)
        # Warm both: imports, connections, TLS sessions.
        api.get_factor(CODES, FACTOR)
        baseline(CODES)

        ours = measure(lambda: api.get_factor(CODES, FACTOR), args.rounds)
        theirs = measure(lambda: baseline(CODES), args.rounds)
        scheme = "https" if args.https else "http"
        print(f"{len(CODES)} files, {DELAY * 1000:.0f} ms each, 3 workers, {scheme}, median of {args.rounds}:")
        print(f"  get_factor       wall {ours[0] * 1000:7.1f} ms   cpu {ours[1] * 1000:7.1f} ms")
        print(f"  requests+pandas  wall {theirs[0] * 1000:7.1f} ms   cpu {theirs[1] * 1000:7.1f} ms")
    finally:
        child.stdin.close()
        child.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
