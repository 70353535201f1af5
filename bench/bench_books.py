"""Strategy books with 300 000 trades, measured side by side in one run:

- archive_strategy_task writing the trades file, against building the pandas
  frame from the same rows and writing it with to_csv (the files must be
  byte-identical);
- get_strategy_trades from the local fake strategy service, against
  requests + json.loads + the rows built in Python.
"""

import json
import os
import random
import shutil
import tempfile

from common import RemoteFake, best_of, report

import pandas as pd
import requests

import velkor.data as vd

N = 300_000
DAY = "20240105"
KEYS = ["code", "create_time", "fill_time", "exchange", "fill_amount", "clear_amount", "fill_exchange_id",
        "fill_price", "fill_quantity", "fill_status", "order_exchange_id", "order_original_id", "order_side",
        "quantity", "trade_date", "account_no"]


def trades(n):
    rng = random.Random(3)
    rows = []
    for i in range(n):
        price = round(rng.uniform(2, 300), 2)
        qty = rng.randrange(1, 100) * 100
        rows.append({
            "id": i, "code": f"{rng.randrange(600000, 605000):06d}", "create_time": f"2024-01-05 09:{i % 60:02d}:00",
            "fill_time": f"2024-01-05 10:{i % 60:02d}:{i % 60:02d}", "exchange": rng.choice(["SH", "SZ"]),
            "fill_amount": round(price * qty, 2), "clear_amount": round(price * qty * 1.0003, 2),
            "fill_exchange_id": f"F{i:010d}", "fill_price": price, "fill_quantity": qty, "fill_status": 2,
            "order_exchange_id": f"E{i // 2:010d}", "order_original_id": 10_000_000 + i // 2,
            "order_side": rng.choice([1, 2]), "quantity": qty, "trade_date": DAY, "account_no": "1002",
            "strategy": "动量一号"})
    return rows


def main():
    served = trades(N)
    body = json.dumps({"code": 200, "message": "success", "total": N, "trades": served}, ensure_ascii=False).encode()
    task = {"tid": "1", "name": "alpha", "strategy_name": "s", "state": 0, "mode": "production",
            "account": {"account_id": "1002"}}
    routes = [("POST", "/api/user/token/", b'{"token": "tk", "userId": "u1"}', 0),
              ("GET", "/task", json.dumps({"code": 200, "data": [task]}).encode(), 0),
              ("GET", "/production/1/trades", body, 0)]
    work = tempfile.mkdtemp(prefix="velkor-bench-books-")
    try:
        with RemoteFake(routes) as service:
            api = vd.DataApi()
            api.init({"gateway_url": service.url, "strategy_url": service.url, "username": "u", "password": "p"})
            session = requests.Session()
            url = service.url + f"/production/1/trades?size=300000&page=1&trade_date={DAY}"

            def plain_read():
                reply = json.loads(session.get(url, headers={"userId": "u1"}).content)
                return [{k: t.get(k) for k in KEYS} for t in reply["trades"]]

            rows = api.get_strategy_trades("1", DAY)
            assert rows == plain_read()
            ours = best_of(lambda: api.get_strategy_trades("1", DAY))
            theirs = best_of(plain_read)
            report(f"get_strategy_trades, {N} trades ({len(body) / 1e6:.1f} MB)", ours, theirs,
                   "velkor get_strategy_trades", "requests + json.loads + rows")
            print()

            # The archive from rows already read, so both sides write the same rows.
            offline = vd.DataApi()
            offline.get_strategy_tasks = lambda **filters: [{"task_id": "1", "name": "alpha", "account_no": "1002"}]
            offline.get_strategy_trades = lambda task_id, trade_date=None: rows
            ours_path = os.path.join(work, DAY, "1002-alpha-1-trades.csv")
            pandas_path = os.path.join(work, "pandas.csv")

            def archive():
                offline.archive_strategy_task(work, trade_date=DAY, arch_position=False)

            def with_pandas():
                pd.DataFrame(rows).to_csv(pandas_path)

            archive()
            with_pandas()
            with open(ours_path, "rb") as a, open(pandas_path, "rb") as b:
                assert a.read() == b.read(), "archive differs from pandas to_csv"
            ours = best_of(archive, repeat=3)
            theirs = best_of(with_pandas, repeat=3)
            report(f"archive of {N} trades ({os.path.getsize(ours_path) / 1e6:.1f} MB CSV, byte-identical)", ours,
                   theirs, "velkor archive_strategy_task", "pandas DataFrame + to_csv")
            print()

            # End to end: the read from the service and the file.
            def archive_online():
                api.archive_strategy_task(work, trade_date=DAY, arch_position=False)

            def online_with_pandas():
                pd.DataFrame(plain_read()).to_csv(pandas_path)

            ours = best_of(archive_online, repeat=3)
            theirs = best_of(online_with_pandas, repeat=3)
            report(f"archive of {N} trades, read from the service included", ours, theirs,
                   "velkor archive_strategy_task", "requests + json + pandas")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
