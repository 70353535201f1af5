"""get_positions for 100 000 positions from the local fake gateway, against
requests + json.loads + a dict built in Python, in one run."""

import json
import random

from common import RemoteFake, best_of, report

import requests

import velkor.data as vd

N = 100_000


def positions(n):
    rng = random.Random(1)
    return [
        {"code": f"{600000 + i:06d}", "name": "证券" + str(i), "balance": rng.randrange(0, 10**6),
         "availableQuantity": rng.randrange(0, 10**6), "exchange": rng.choice(["SH", "SZ"]),
         "price": round(rng.uniform(1, 500), 3), "marketValue": rng.uniform(0, 1e8), "cost": rng.uniform(0, 1e8),
         "frozen": 0, "accountNo": "1002"}
        for i in range(n)
    ]


def main():
    body = json.dumps(positions(N), ensure_ascii=False).encode()
    routes = [("POST", "/api/user/token/", b'{"token": "tk", "userId": "u1"}', 0),
              ("GET", "/api/counter-cache/query/positions/1002", body, 0)]
    with RemoteFake(routes) as gateway:
        api = vd.DataApi()
        api.init({"gateway_url": gateway.url, "username": "u", "password": "p"})
        session = requests.Session()
        url = gateway.url + "/api/counter-cache/query/positions/1002"

        def plain():
            reply = session.get(url, params={"userId": "u1", "size": 99999999}, headers=dict(api._headers))
            return {str(p["code"]): p for p in json.loads(reply.text)}

        assert api.get_positions("1002") == plain()
        ours = best_of(lambda: api.get_positions("1002"))
        theirs = best_of(plain)
    report(f"get_positions, {N} positions ({len(body) / 1e6:.1f} MB)", ours, theirs,
           "velkor get_positions", "requests + json.loads + dict")


if __name__ == "__main__":
    main()
