"""buy round trips over HTTPS to a local fake gateway (kept-alive connection),
against requests.post with a new connection per call (as a plain Python client
does), against the shared HTTP transport alone and against a bare libcurl
request (curl_easy_perform on a kept-alive handle), in one run. Goal: buy at
most 1.5x the bare request."""

import json

from common import RemoteFake, best_of, report

import requests

import velkor._testhooks as th
import velkor.trade as vt

ACCOUNT = "1002"
N = 300


def main():
    routes = [
        ("GET", "/api/securities/securities", b'[{"symbol": "600000", "exchange": "SH"}]', 0),
        ("POST", f"/api/entrust-free/accounts/{ACCOUNT}/orders", b'{"code": 0, "message": "ok"}', 0),
    ]
    with RemoteFake(routes, https=True) as gateway:
        api = vt.TradeApi()
        api.init({"gateway_url": gateway.url, "stock_account_no": ACCOUNT, "token": "tk"})
        url = f"{gateway.url}/api/entrust-free/accounts/{ACCOUNT}/orders?channel=sdk"
        headers = dict(api._headers)
        body = json.dumps({"originalId": "1", "code": "600000", "exchange": 1, "price": 10.5, "quantity": 100,
                           "side": 1, "orderType": None, "cashAccountNo": ACCOUNT, "tag": "sdk"})

        def ours():
            for _ in range(N):
                api.buy("600000", 100, 10.5)

        def plain():
            for _ in range(N):
                requests.post(url, data=body, headers=headers).json()

        def transport():
            for _ in range(N):
                th.http_request("POST", url, headers, body)

        def bare():
            for _ in range(N):
                th.bare_curl_post(url, headers, body)

        ours()  # warm: securities cache, connection, TLS session
        transport()
        bare()
        mine = best_of(ours, repeat=3)
        theirs = best_of(plain, repeat=3)
        shared = best_of(transport, repeat=3)
        floor = best_of(bare, repeat=3)
    per = lambda t: (t[0] / N, t[1] / N)  # noqa: E731
    report(f"buy over HTTPS, per order ({N} orders a run)", per(mine), per(theirs),
           "velkor buy (keep-alive)", "requests.post (new connection)")
    report("", per(mine), per(floor), "velkor buy (keep-alive)", "bare libcurl (keep-alive)")
    report("", per(shared), per(floor), "shared transport (keep-alive)", "bare libcurl (keep-alive)")


if __name__ == "__main__":
    main()
