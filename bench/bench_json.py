"""Reading a 100 000-record reply: velkor's json_loads against json.loads.

Run from a tree set up by scripts/setup: .venv/bin/python bench/bench_json.py
"""

import argparse
import json
import random
import time

import velkor._testhooks as th


def make_reply(records, seed=7):
    rnd = random.Random(seed)
    symbols = ["600000.SH", "000001.SZ", "300750.SZ", "688981.SH", "601318.SH"]
    names = ["浦发银行", "平安银行", "宁德时代", "中芯国际", "中国平安"]
    rows = []
    for i in range(records):
        k = rnd.randrange(len(symbols))
        rows.append({
            "order_id": 202400000000 + i,
            "symbol": symbols[k],
            "name": names[k],
            "side": rnd.choice(["buy", "sell"]),
            "status": rnd.choice(["filled", "partially_filled", "cancelled"]),
            "price": round(rnd.uniform(1, 300), 2),
            "volume": rnd.randrange(100, 1_000_000, 100),
            "amount": round(rnd.uniform(1e3, 1e8), 3),
            "ratio": rnd.random(),
            "time": 1_700_000_000_000 + i * 37,
        })
    return json.dumps({"code": 0, "msg": "ok", "data": rows}, ensure_ascii=False).encode()


def best_of(fn, text, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(text)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    text = make_reply(args.records)
    if th.json_loads(text) != json.loads(text):
        raise SystemExit("json_loads and json.loads disagree")
    ours = best_of(th.json_loads, text, args.repeat)
    theirs = best_of(json.loads, text, args.repeat)
    print(f"{args.records} records, {len(text) / 1e6:.1f} MB, best of {args.repeat}")
    print(f"json.loads      {theirs * 1e3:8.1f} ms")
    print(f"th.json_loads   {ours * 1e3:8.1f} ms")
    print(f"speedup         {theirs / ours:8.2f}x")


if __name__ == "__main__":
    main()
