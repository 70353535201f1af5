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
    return "trade_date\n" + "".join(f"{d.strftime('%Y%m%d')}\n" for d in TRADE_DATES)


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


def kline_csv(codes: list[str]) -> str:
    known = {security_key(c, e) for c, e, _ in SECURITIES}
    lines = ["code,date,open,high,low,close,volume"]
    for key in codes:
        if key in known:
            lines += [f"{key},{d},{o},{h},{lo},{c},{v}" for d, o, h, lo, c, v in daily_bars(key)]
    return "\n".join(lines) + "\n"


def _kline(request: RecordedRequest) -> Reply:
    codes = [c for k, v in request.query_params() if k == "codes" for c in v.split(",") if c]
    if not codes:
        return Reply(status=400, body={"error": "codes is required"})
    return Reply(body=kline_csv(codes), content_type="text/csv; charset=utf-8")


def install_gateway(service: FakeService) -> None:
    service.route("POST", "/api/user/token/", body={"token": TOKEN, "userId": USER_ID})


def install_data_service(service: FakeService) -> None:
    service.route("GET", "/nas/trade_dates.SSE.csv", body=trade_dates_csv(), content_type="text/csv; charset=utf-8")
    service.route("GET", "/kline_server/kline", _kline)
