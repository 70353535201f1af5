"""Small, plausible canned data for the demo and for tests that need a
working backend rather than a scripted one. Extend the tables and the
install_* functions as the client grows."""

from __future__ import annotations

import datetime as _dt
import hashlib

from .messages import RecordedRequest, Reply
from .server import FakeService

TOKEN = "fake-token-5c1e0b7a"
USER_ID = "10001"

# (code, exchange, name)
SECURITIES = [
    ("600000", "SSE", "浦发银行"),
    ("600519", "SSE", "贵州茅台"),
    ("601318", "SSE", "中国平安"),
    ("000001", "SZSE", "平安银行"),
    ("000858", "SZSE", "五粮液"),
    ("300750", "SZSE", "宁德时代"),
]


# Exchange codes of the data service's security list.
_LIST_EXCHANGE = {"SSE": "SH", "SZSE": "SZ"}


def _weekdays(start: _dt.date, end: _dt.date, holidays: set[_dt.date]) -> list[_dt.date]:
    days = []
    day = start
    while day <= end:
        if day.weekday() < 5 and day not in holidays:
            days.append(day)
        day += _dt.timedelta(days=1)
    return days


# January and February 2024 on the SSE: weekends and the Spring Festival closed.
TRADE_DATES = _weekdays(
    _dt.date(2024, 1, 2),
    _dt.date(2024, 2, 29),
    {_dt.date(2024, 2, d) for d in range(9, 19)},
)


def trade_dates_csv() -> str:
    # The client reads the second field of each line after the header.
    return "exchange,trade_date\n" + "".join(f"SSE,{d.strftime('%Y%m%d')}\n" for d in TRADE_DATES)


def security_key(code: str, exchange: str) -> str:
    return f"{code}.{exchange}"


def daily_bars(key: str) -> list[tuple[str, float, float, float, float, int]]:
    """Deterministic daily bars (date, open, high, low, close, volume) per security."""
    seed = int.from_bytes(hashlib.sha256(key.encode()).digest()[:4], "big")
    price = 5.0 + seed % 2000 / 10.0
    bars = []
    for i, day in enumerate(TRADE_DATES):
        step = ((seed >> (i % 24)) % 7 - 3) / 100.0  # -3% .. +3%
        open_ = round(price, 2)
        close = round(price * (1 + step), 2)
        high = round(max(open_, close) * 1.01, 2)
        low = round(min(open_, close) * 0.99, 2)
        volume = 100_000 + (seed + i * 7919) % 900_000
        bars.append((day.strftime("%Y%m%d"), open_, high, low, close, volume))
        price = close
    return bars


def _kline_names() -> dict[str, tuple[str, str]]:
    """Each name the data service knows a security by: (its bars' key, the
    name its rows carry). The bare code, as the client sends what it is
    given, answers under the package's own form "600000.SH", so that the
    code column stays text (bare six digits would read as integers)."""
    names = {}
    for code, exchange, _ in SECURITIES:
        key = security_key(code, exchange)
        book_id = f"{code}.{_LIST_EXCHANGE[exchange]}"
        names.update({key: (key, key), book_id: (key, book_id), code: (key, book_id)})
    return names


def kline_csv(codes: list[str], start: str | None = None, end: str | None = None) -> str:
    """Daily bars of the known codes, between the dates (YYYYMMDD, both
    included) when given; unknown codes give no rows."""
    names = _kline_names()
    lines = ["code,date,open,high,low,close,volume"]
    for name in codes:
        if name in names:
            key, shown = names[name]
            lines += [f"{shown},{d},{o},{h},{lo},{c},{v}" for d, o, h, lo, c, v in daily_bars(key)
                      if (start is None or d >= start) and (end is None or d <= end)]
    return "\n".join(lines) + "\n"


def _kline(request: RecordedRequest) -> Reply:
    params = request.query_params()
    codes = [c for k, v in params if k == "codes" for c in v.split(",") if c]
    if not codes:
        return Reply(status=400, body={"error": "codes is required"})
    dates = dict(params)
    return Reply(body=kline_csv(codes, dates.get("start_date"), dates.get("end_date")),
                 content_type="text/csv; charset=utf-8")


def security_records() -> list[dict]:
    """The data service's security list. Tests that load it serve this one,
    since the client keeps the first list it loads for the whole process."""
    return [
        {"symbol": code, "exchange": _LIST_EXCHANGE[exchange], "name": name, "type": "股票", "pinyin": ""}
        for code, exchange, name in SECURITIES
    ]


# Quarter ends, newest first, as the factor files list them.
QUARTER_ENDS = [f"{year}{md}" for year in range(2023, 2020, -1) for md in ("1231", "0930", "0630", "0331")]
INCOME_FACTORS = ("basic_eps", "diluted_eps", "total_revenue", "n_income")


def income_csv(symbol: str) -> str:
    """Deterministic income-statement file of one security, newest row first."""
    seed = int.from_bytes(hashlib.sha256(symbol.encode()).digest()[:4], "big")
    lines = ["ts_code,ann_date,end_date," + ",".join(INCOME_FACTORS)]
    for i, end in enumerate(QUARTER_ENDS):
        eps = round(0.2 + (seed >> i) % 300 / 100.0, 2)
        revenue = 1_000_000_000 + (seed * (i + 7)) % 90_000_000_000
        announced = (_dt.datetime.strptime(end, "%Y%m%d") + _dt.timedelta(days=30)).strftime("%Y%m%d")
        lines.append(f"{symbol},{announced},{end},{eps},{eps},{revenue},{revenue // 9}")
    return "\n".join(lines) + "\n"


def _income(request: RecordedRequest) -> Reply:
    symbol = request.path.rsplit("/", 1)[-1].removesuffix(".csv")
    known = {f"{r['symbol']}.{r['exchange']}" for r in security_records()}
    if symbol not in known:
        return Reply(status=404, body="not found")
    return Reply(body=income_csv(symbol), content_type="text/csv; charset=utf-8")


def install_gateway(service: FakeService) -> None:
    from .market import install_market_data

    service.route("POST", "/api/user/token/", body={"token": TOKEN, "userId": USER_ID})
    install_trading(service)
    install_market_data(service)


def install_data_service(service: FakeService) -> None:
    service.route("GET", "/nas/trade_dates.SSE.csv", body=trade_dates_csv(), content_type="text/csv; charset=utf-8")
    service.route("GET", "/kline_server/kline", _kline)
    service.route("GET", "/api/securities/securities", body=security_records())
    service.route("GET", "/nas/income/*", _income)


# -- gateway: market data, accounts and a small matching engine ------------

ACCOUNT = "1002"
ACCOUNTS = [
    {"cashAccountNo": ACCOUNT, "accountType": "COMMON", "name": "演示账户"},
    {"cashAccountNo": "2002", "accountType": "MARGIN", "name": "两融账户"},
]
POSITIONS = [
    {"code": "600000", "balance": 5000, "availableQuantity": 5000, "exchange": "SH", "price": 7.12},
    {"code": "000001", "balance": 2000, "availableQuantity": 1500, "exchange": "SZ", "price": 10.48},
]


def level2_tick(code: str) -> dict:
    """A deterministic snapshot: prices are yuan × 10000, as the gateway sends them."""
    seed = int.from_bytes(hashlib.sha256(code.encode()).digest()[:4], "big")
    match = 50_000 + seed % 2_000_000
    return {"szCode": code, "nMatch": match, "nPreClose": match - 1000, "nHighLimited": match * 11 // 10,
            "nLowLimited": match * 9 // 10, "nVolume": seed % 10_000_000}


def _level2(request: RecordedRequest) -> Reply:
    codes = [c for k, v in request.query_params() if k == "securities" for c in v.split(",") if c]
    return Reply(body=[level2_tick(code) for code in codes])


def report_frame(kind: str, **fields) -> str:
    """A SUB_MESSAGE_REPORT frame: header and report protobuf, URL-safe base64, JSON text in JSON."""
    import base64
    import json

    from velkor.pb import api_pb2, type_pb2

    messages = {"placed": ("PlacedReport", "APP_ID_REPORT_PLACED"), "fill": ("FillReport", "APP_ID_REPORT_FILL"),
                "cancellation": ("CancellationReport", "APP_ID_REPORT_CANCELLATION")}
    name, api_id = messages[kind]
    header = api_pb2.ReportHeader(api_id=getattr(type_pb2, api_id), code=type_pb2.RESPONSE_CODE_OK, message="")
    report = getattr(api_pb2, name)(**fields)
    envelope = {"header": base64.urlsafe_b64encode(header.SerializeToString()).decode(),
                "body": base64.urlsafe_b64encode(report.SerializeToString()).decode()}
    return json.dumps({"type": "SUB_MESSAGE_REPORT", "topic": f"report:{ACCOUNT}", "body": json.dumps(envelope)})


class MatchingEngine:
    """Accepts every order; fills buys at once and leaves sells open, so that
    both a fill and a cancellation can be shown. Reports go out on the
    gateway's WebSocket a moment after the REST answer. An order that is
    filled or cancelled already cannot be cancelled."""

    def __init__(self, service: FakeService):
        self.service = service
        self.orders: dict[str, dict] = {}  # by exchange order id
        self.final: set[str] = set()  # exchange ids of the filled and cancelled orders
        self._next = 0

    def _push_later(self, *frames: str) -> None:
        import threading

        def push():
            for frame in frames:
                try:
                    self.service.ws.send_text(frame)
                except (RuntimeError, ConnectionError):
                    pass  # no client connected, or it went away meanwhile

        threading.Timer(0.05, push).start()

    def place(self, request: RecordedRequest) -> Reply:
        from velkor.pb import type_pb2

        body = request.json()
        self._next += 1
        exchange_id = f"E{self._next:06d}"
        self.orders[exchange_id] = body
        frames = [report_frame("placed", order_original_id=body["originalId"], order_exchange_id=exchange_id,
                               status=type_pb2.ORDER_STATUS_PLACED, code=str(body["code"]),
                               quantity=int(body["quantity"]))]
        if body["side"] == 1:
            self.final.add(exchange_id)
            frames.append(report_frame("fill", order_original_id=body["originalId"], order_exchange_id=exchange_id,
                                       code=str(body["code"]), quantity=int(body["quantity"]),
                                       price=float(body["price"])))
        self._push_later(*frames)
        return Reply(body={"code": 0, "message": "accepted", "orderExchangeId": exchange_id})

    def lookup(self, request: RecordedRequest) -> Reply:
        order = self.orders.get(request.json().get("exchange_id"))
        if order is None:
            return Reply(body=[])
        return Reply(body=[{"quantity": order["quantity"], "code": order["code"], "exchange": order["exchange"],
                            "originalId": order["originalId"]}])

    def cancel(self, request: RecordedRequest) -> Reply:
        from velkor.pb import type_pb2

        body = request.json()
        order = self.orders.get(body["cancelOrderExchangeId"])
        if order is None:
            return Reply(status=404, body={"code": 404, "message": "no such order"})
        if body["cancelOrderExchangeId"] in self.final:
            return Reply(status=400, body={"code": 400, "message": "the order is filled or cancelled already"})
        self.final.add(body["cancelOrderExchangeId"])
        self._push_later(report_frame("cancellation", order_original_id=order["originalId"],
                                      order_exchange_id=body["cancelOrderExchangeId"],
                                      status=type_pb2.ORDER_STATUS_PLACED, quantity=int(order["quantity"]),
                                      cancelled_quantity=int(order["quantity"]), code=str(order["code"])))
        return Reply(body={"code": 0, "message": "accepted"})


def install_trading(service: FakeService) -> MatchingEngine:
    engine = MatchingEngine(service)
    service.route("GET", "/api/securities/securities", body=security_records())
    service.route("GET", "/api/securities/level2", _level2)
    service.route("GET", "/api/entrust-free/accounts", body=ACCOUNTS)
    service.route("GET", f"/api/counter-cache/query/capitals/{ACCOUNT}", body=[{"total": 1_000_000.0,
                                                                                 "marketValue": 56_560.0}])
    service.route("GET", f"/api/counter-cache/query/positions/{ACCOUNT}", body=POSITIONS)
    service.route("POST", "/api/websocket/signal/", body={"code": 0})
    service.route("POST", f"/api/entrust-free/accounts/{ACCOUNT}/orders", engine.place)
    service.route("GET", f"/api/counter-cache/query/orders/{ACCOUNT}", engine.lookup)
    service.route("POST", f"/api/entrust-free/accounts/{ACCOUNT}/order_cancellations", engine.cancel)
    return engine
