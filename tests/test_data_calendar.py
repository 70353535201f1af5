import datetime as dt
import logging

import numpy as np
import pandas as pd
import pytest

import velkor.data as vd
from tests.fakes import Reply

CALENDAR = "/nas/trade_dates.SSE.csv"
TODAY = dt.date.today()
# Weekdays from a Friday three weeks back to three weeks ahead, so the file
# starts on a Friday followed by a weekend and reaches past today.
FIRST = TODAY - dt.timedelta(days=21 + (TODAY.weekday() - 4) % 7)
DAYS = [FIRST + dt.timedelta(days=i) for i in range(43) if (FIRST + dt.timedelta(days=i)).weekday() < 5]
LAST = DAYS[-1]


# The scheme only matters to the download itself; the rest runs over HTTP.
http_only = pytest.mark.parametrize("scheme", ["http"])


def calendar_csv(days=DAYS, header="exchange,cal_date,is_open", fmt="%Y%m%d"):
    return header + "\n" + "".join(f"SSE,{d.strftime(fmt)},1\n" for d in days)


@pytest.fixture
def api(data_api, data_service):
    data_service.route("GET", CALENDAR, body=calendar_csv())
    return data_api("u-7", data_url=data_service.url, log_level="INFO")


def dates(values):
    assert isinstance(values, np.ndarray)
    assert all(type(v) is dt.date for v in values)
    return list(values)


def test_whole_file_and_the_download(api, data_service, caplog):
    with caplog.at_level(logging.INFO, "data"):
        assert dates(api.get_trading_dates()) == DAYS
    request = data_service.last_request()
    assert request.path == CALENDAR
    # Only the user id goes out; the session headers (token included) do not.
    assert [(k, v) for k, v in request.headers if k.lower() != "host"] == [("userId", "u-7")]
    first, last = DAYS[0].strftime("%Y%m%d"), LAST.strftime("%Y%m%d")
    assert caplog.messages == [f"加载交易日历, total: {len(DAYS)}, range: [{first},{last}]"]
    index = api._load_trade_date()
    assert isinstance(index, pd.DatetimeIndex) and list(index.date) == DAYS


SAT = FIRST + dt.timedelta(days=8)  # the second Saturday of the file
ten = dt.time(10)


@http_only
@pytest.mark.parametrize(
    "start, end, expected",
    [
        (DAYS[3], None, [d for d in DAYS if DAYS[3] <= d <= TODAY]),
        (None, DAYS[5], DAYS[:6]),
        (DAYS[4], DAYS[4], [DAYS[4]]),
        (SAT, SAT, []),
        (SAT, SAT + dt.timedelta(days=2), [SAT + dt.timedelta(days=2)]),
        (DAYS[6], DAYS[2], []),
        (FIRST - dt.timedelta(days=30), FIRST, [FIRST]),
        (LAST, LAST + dt.timedelta(days=30), [LAST]),
        (LAST + dt.timedelta(days=1), LAST + dt.timedelta(days=9), []),
        # A time of day leaves a start day out and keeps an end day in.
        (dt.datetime.combine(DAYS[2], ten), dt.datetime.combine(DAYS[4], ten), DAYS[3:5]),
        (pd.Timestamp(dt.datetime.combine(DAYS[2], ten)), DAYS[4], DAYS[3:5]),
    ],
    ids=["start-only", "end-only", "one-day", "weekend", "weekend-to-monday", "reversed", "file-start",
         "file-end", "after-file", "datetime", "timestamp"],
)
def test_ranges(api, start, end, expected):
    assert dates(api.get_trading_dates(start, end)) == expected
    assert dates(api.get_trade_date(start_date=start, end_date=end)) == expected


FORMS = {
    "digits": lambda d: d.strftime("%Y%m%d"),
    "integer": lambda d: int(d.strftime("%Y%m%d")),
    "iso": lambda d: d.isoformat(),
    "slashes": lambda d: d.strftime("%Y/%m/%d"),
    "with-time": lambda d: d.strftime("%Y-%m-%d 00:00:00"),
    "date": lambda d: d,
    "datetime": lambda d: dt.datetime.combine(d, dt.time()),
    "timestamp": lambda d: pd.Timestamp(d),
}


@http_only
@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_date_forms_name_the_same_day(api, form):
    assert dates(api.get_trading_dates(form(DAYS[1]), form(DAYS[7]))) == DAYS[1:8]
    assert api.get_last_trade_date(form(DAYS[1])) == DAYS[0]
    assert api.get_next_trade_date(form(DAYS[1])) == DAYS[2]


def previous(day):
    before = [d for d in DAYS if d < day]
    return before[-1] if before else None


def following(day):
    after = [d for d in DAYS if d > day]
    return after[0] if after else None


NEIGHBOUR_DAYS = {
    "first-day": FIRST,
    "first-weekend": FIRST + dt.timedelta(days=1),  # only one trading day before it
    "second-day": DAYS[1],
    "trading-day": DAYS[6],
    "saturday": SAT,
    "sunday": SAT + dt.timedelta(days=1),
    "friday": SAT - dt.timedelta(days=1),
    "before-file": FIRST - dt.timedelta(days=3),
    "last-but-one": DAYS[-2],
    "last-day": LAST,
    "after-file": LAST + dt.timedelta(days=1),
}


@http_only
@pytest.mark.parametrize("day", NEIGHBOUR_DAYS.values(), ids=NEIGHBOUR_DAYS.keys())
def test_previous_and_next_trading_day(api, day):
    assert api.get_last_trade_date(day) == api.get_prev_trade_date(day) == previous(day)
    assert api.get_next_trade_date(day) == following(day)


@http_only
def test_today_is_the_default(api):
    assert api.get_last_trade_date() == previous(TODAY)
    # The whole calendar is searched, so the day after today is found too.
    assert api.get_next_trade_date() == following(TODAY)


@http_only
def test_one_download_per_instance_and_market(api, data_service):
    api.get_trading_dates()
    api.get_last_trade_date(DAYS[3])
    api.get_next_trade_date(DAYS[3])
    assert len(data_service.requests_to(CALENDAR)) == 1
    # Another instance, and the market passed another way, are other entries.
    other = vd.DataApi()
    other.user_id, other.data_url = "u-8", api.data_url
    other._load_trade_date(market="CN")
    api._load_trade_date("CN")
    api._load_trade_date("CN")
    assert [r.header("userId") for r in data_service.requests_to(CALENDAR)] == ["u-7", "u-8", "u-7"]


@http_only
def test_least_recently_used_entry_is_evicted(api, data_service):
    sessions = [api] + [vd.DataApi() for _ in range(20)]
    for s in sessions[1:]:
        s.user_id, s.data_url = "u", api.data_url
    for s in sessions:
        s._load_trade_date(market="CN")
    assert len(data_service.requests_to(CALENDAR)) == 21
    sessions[1]._load_trade_date(market="CN")  # still cached: only the first was evicted
    assert len(data_service.requests_to(CALENDAR)) == 21
    api.get_trading_dates()
    assert len(data_service.requests_to(CALENDAR)) == 22


@http_only
@pytest.mark.parametrize(
    "reply",
    [Reply(status=404, body="missing"), Reply(body="exchange,cal_date\n"), Reply(body="exchange,cal_date\n\n\n"),
     Reply(body="")],
    ids=["404", "header-only", "empty-lines", "empty"],
)
def test_failed_load_raises_and_is_not_cached(api, data_service, reply, caplog):
    data_service.route("GET", CALENDAR, reply)
    with caplog.at_level(logging.INFO, "data"), pytest.raises(ValueError, match="^获取交易日历失败：market=CN$"):
        api.get_trading_dates()
    assert caplog.messages == []
    data_service.route("GET", CALENDAR, body=calendar_csv())
    assert dates(api.get_trading_dates()) == DAYS
    assert len(data_service.requests_to(CALENDAR)) == 2


@http_only
@pytest.mark.parametrize("market", ["cn", "SH", None])
def test_only_the_cn_market(api, data_service, market):
    with pytest.raises(ValueError) as caught:
        api.get_trading_dates(market=market)
    assert str(caught.value) == f"获取交易日历失败：market={market}"
    assert data_service.requests_to(CALENDAR) == []


@http_only
def test_file_layout(api, data_service):
    # The header is dropped whatever it holds, blank lines anywhere are
    # skipped, the second field is the date and may carry hyphens.
    body = "SSE,20000103\n\n" + "".join(f"SSE,{d.isoformat()},x,y\n\n" for d in DAYS[:4])
    data_service.route("GET", CALENDAR, body=body)
    assert dates(api.get_trading_dates()) == DAYS[:4]


@http_only
@pytest.mark.parametrize(
    "body, error", [("h\nSSE,20240102\n20240103\n", IndexError), ("h\nSSE,20240102\nSSE,not-a-date\n", ValueError)]
)
def test_malformed_file(api, data_service, body, error):
    data_service.route("GET", CALENDAR, body=body)
    with pytest.raises(error):
        api.get_trading_dates()
    data_service.route("GET", CALENDAR, body=calendar_csv())
    assert dates(api.get_trading_dates()) == DAYS


@http_only
def test_unreadable_date(api):
    with pytest.raises(ValueError):
        api.get_trading_dates("not a date")
    with pytest.raises(ValueError):
        api.get_next_trade_date("2024-13-45")


@http_only
def test_login_is_checked_before_the_download(data_service):
    fresh = vd.DataApi()
    fresh.data_url = data_service.url
    with pytest.raises(AssertionError, match="^token无效$"):
        fresh.get_trading_dates()
    with pytest.raises(AssertionError, match="^token无效$"):
        fresh.get_next_trade_date(DAYS[0])
    # The neighbour queries parse their date first.
    with pytest.raises(ValueError):
        fresh.get_last_trade_date("garbage")
    assert data_service.requests == []


@http_only
def test_transport_failure_reaches_the_caller(gateway):
    gateway.route("POST", "/api/user/token/", body={"token": "tk", "userId": "u"})
    session = vd.DataApi()
    session.init({"gateway_url": gateway.url, "data_url": "http://127.0.0.1:9"})
    with pytest.raises(ConnectionError):
        session.get_trading_dates()


@pytest.mark.parametrize(
    "name, lines",
    [
        ("get_trading_dates", ["获取交易日历", "alias: get_trade_date", ":param start_date: 开始日期 包含",
                               ":param end_date:  结束日期 包含", ":param market: 市场 默认 CN 中国市场", ":return:"]),
        ("get_trade_date", ["alias for #get_trading_dates"]),
        ("get_last_trade_date", ["获取上一个交易日", "alias: get_prev_trade_date", ":param trade_date: 当前日期，默认今天",
                                 ":param market: 默认 CN 中国市场", ":return:"]),
        ("get_next_trade_date", ["获取下一个交易日", ":param trade_date: 当前日期，默认今天",
                                 ":param market: 默认 CN 中国市场", ":return:"]),
        ("get_prev_trade_date", None),
        ("_load_trade_date", None),
    ],
)
def test_documentation(name, lines):
    assert getattr(vd.DataApi, name).__doc__ == (None if lines is None else "\n".join(lines))
