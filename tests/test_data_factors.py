import collections
import concurrent.futures
import datetime as dt
import itertools
import logging
import textwrap
import threading
import time

import pandas as pd
import pytest

import velkor.data as vd
from tests.fakes import Reply, canned
from tests.helpers import wait_for

http_only = pytest.mark.parametrize("scheme", ["http"])

# Newest first, with a repeated date whose second row must not count.
ROWS = [
    (20231231, 1.25, 900),
    (20230930, 0.9, 610),
    (20230930, 0.85, 600),
    (20221231, 1.0, 850),
    (20220101, 0.1, 100),
    (20211231, 0.75, 700),
]


def factor_csv(symbol, rows=ROWS):
    # The factor stands before the date column, as some statement files have it.
    lines = ["ts_code,basic_eps,ann_date,end_date,total_revenue"]
    lines += [f"{symbol},{eps},{date + 30},{date},{revenue}" for date, eps, revenue in rows]
    return "\n".join(lines) + "\n"


def expected_rows(symbol, start=None, end=None, rows=ROWS):
    seen, kept = set(), []
    for date, eps, _ in rows:
        if date not in seen:
            seen.add(date)
            kept.append((symbol, date, eps))
    if start is None and end is None:
        return kept[:1]
    return [r for r in kept if (start is None or r[1] >= start) and (end is None or r[1] <= end)]


def day_number(value):
    return None if value is None else int(pd.Timestamp(str(value)).strftime("%Y%m%d"))


def rows_of(frame):
    assert list(frame.index.names) == ["order_book_id", "date"]
    return [(symbol, date, value) for (symbol, date), value in frame.iloc[:, 0].items()]


@pytest.fixture
def api(data_api, data_service):
    # Every test serves the same list: the client keeps the first it loads.
    data_service.route("GET", "/api/securities/securities", body=canned.security_records())
    return data_api("u", data_url=data_service.url, log_level="INFO")


def serve(data_service, symbol, table="income", **reply):
    data_service.route("GET", f"/nas/{table}/{symbol}.csv", Reply(body=factor_csv(symbol), **reply))


def factor_requests(data_service):
    return [r for r in data_service.requests if r.path.startswith("/nas/")]


def test_factor_table():
    tables = vd._FINANCE_FACTOR_DICT
    runs = [(table, len(list(group))) for table, group in itertools.groupby(tables.values())]
    assert runs == [("income", 77), ("cash_flow", 1), ("balance_sheet", 150), ("cash_flow", 89)]
    names = list(tables)
    assert names[0] == "basic_eps" and names[76] == "continued_net_profit" and names[77] == "update_flag"
    assert names[78] == "total_share" and names[227] == "lease_liab" and names[228] == "net_profit"
    assert names[-1] == "beg_bal_cash_equ" and len(set(names)) == 317


def test_newest_value_of_two_securities(api, data_service):
    serve(data_service, "600000.SH")
    serve(data_service, "000001.SZ")
    frame = api.get_factor("600000,000001", "basic_eps")
    assert list(frame.columns) == ["basic_eps"]
    assert sorted(rows_of(frame)) == sorted(expected_rows("600000.SH") + expected_rows("000001.SZ"))
    files = factor_requests(data_service)
    assert sorted(r.path for r in files) == ["/nas/income/000001.SZ.csv", "/nas/income/600000.SH.csv"]
    # The files are read without the session headers.
    assert all(r.header("token") is None and r.header("userId") is None for r in files)


@http_only
def test_rows_come_in_completion_order(api, data_service):
    serve(data_service, "600000.SH", delay=0.4)
    serve(data_service, "000001.SZ")
    frame = api.get_factor(["600000", "000001"], "basic_eps", 20220101)
    assert rows_of(frame) == expected_rows("000001.SZ", 20220101) + expected_rows("600000.SH", 20220101)


@http_only
@pytest.mark.parametrize(
    "start, end",
    [
        (20220101, None),
        ("2022-01-01", None),
        (None, "20221231"),
        ("2022/01/01", dt.datetime(2023, 9, 30, 15, 0)),
        (dt.date(2021, 12, 31), pd.Timestamp("2023-09-30")),
        ("2022-01-01 09:30:00", 20220101),
    ],
)
def test_date_range(api, data_service, start, end):
    serve(data_service, "600519.SH")
    frame = api.get_factor("600519", "basic_eps", start, end)
    assert rows_of(frame) == expected_rows("600519.SH", day_number(start), day_number(end))


@http_only
def test_range_without_rows_gives_an_empty_frame(api, data_service):
    serve(data_service, "600000.SH")
    frame = api.get_factor("600000", "basic_eps", start_date=20300101)
    assert frame is not None and frame.empty and list(frame.columns) == ["basic_eps"]


@http_only
def test_unknown_codes_are_skipped_quietly(api, data_service, caplog):
    serve(data_service, "600000.SH")
    with caplog.at_level(logging.INFO, "data"):
        frame = api.get_factor("600000,999999,", "basic_eps")
        assert api.get_factor(["999999", ""], "basic_eps") is None
    assert rows_of(frame) == expected_rows("600000.SH")
    assert [r.path for r in factor_requests(data_service)] == ["/nas/income/600000.SH.csv"]
    assert caplog.messages == []


@http_only
def test_repeated_and_suffixed_codes(api, data_service):
    serve(data_service, "600000.SH")
    frame = api.get_factor(("600000.SH", "600000"), "basic_eps")
    assert rows_of(frame) == expected_rows("600000.SH") * 2
    assert len(factor_requests(data_service)) == 2


@http_only
def test_update_flag_is_read_from_the_cash_flow_files(api, data_service):
    data_service.route("GET", "/nas/cash_flow/600000.SH.csv", body="end_date,update_flag\n20231231,1\n20230930,0\n")
    assert rows_of(api.get_factor("600000", "update_flag")) == [("600000.SH", 20231231, 1)]


@http_only
@pytest.mark.parametrize("dates", [{}, {"start_date": "not a date"}], ids=["no-dates", "bad-date"])
def test_unknown_factor(api, data_service, caplog, dates):
    with caplog.at_level(logging.INFO, "data"):
        assert api.get_factor("600000", "BASIC_EPS", **dates) is None
    assert caplog.messages == ["因子[BASIC_EPS]不存在!"]
    assert factor_requests(data_service) == []


BAD_FILES = {
    "missing-file": (Reply(status=404, body="no such file"), "HTTP Error 404: Not Found"),
    "missing-column": (Reply(body="end_date,total_revenue\n20231231,5\n"), None),
    "dropped-connection": (Reply(drop=True), None),
}


@http_only
@pytest.mark.parametrize("reply, text", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_a_failed_load_is_logged_and_left_out(api, data_service, caplog, reply, text):
    serve(data_service, "600000.SH")
    data_service.route("GET", "/nas/income/000001.SZ.csv", reply)
    with caplog.at_level(logging.ERROR, "data"):
        frame = api.get_factor("600000,000001.XSHE", "basic_eps")
    assert rows_of(frame) == expected_rows("600000.SH")
    [line] = caplog.messages
    assert line.startswith("加载因子数据失败,") and line.endswith(",factor:basic_eps,security:000001.XSHE")
    if text:
        assert line == f"加载因子数据失败,{text},factor:basic_eps,security:000001.XSHE"


@http_only
def test_every_load_failing_gives_none(api, data_service, caplog):
    data_service.route("GET", "/nas/income/*", status=500, body="down")
    with caplog.at_level(logging.ERROR, "data"):
        assert api.get_factor("600000,000001", "basic_eps") is None
    assert len(caplog.messages) == 2


@http_only
@pytest.mark.parametrize(
    "table, body, start, logged",
    [
        ("bak_basic", "index,basic_eps\n20231231,3\n20230930,2\n", 20230101, False),
        ("income", "end_date,basic_eps\n20231231,3\n", "20230101", True),
        ("income", "end_date,basic_eps\n2023-12-31,3\n", 20230101, True),
    ],
    ids=["bak-basic-index-column", "text-bound", "hyphen-dates"],
)
def test_load_factor_info(api, data_service, caplog, table, body, start, logged):
    data_service.route("GET", f"/nas/{table}/600000.SH.csv", body=body)
    with caplog.at_level(logging.ERROR, "data"):
        frame = api._load_factor_info("600000", "basic_eps", table, start_date=start)
    if logged:
        assert frame is None
        [line] = caplog.messages
        assert line.startswith("加载因子数据失败,") and line.endswith(",factor:basic_eps,security:600000")
    else:
        assert caplog.messages == []
        assert list(frame.columns) == ["date", "basic_eps", "order_book_id"]
        assert frame.to_dict("list") == {"date": [20231231, 20230930], "basic_eps": [3, 2],
                                         "order_book_id": ["600000.SH"] * 2}


@http_only
def test_frame_keeps_file_positions(api, data_service):
    serve(data_service, "600000.SH")
    frame = api._load_factor_info("600000", "basic_eps", "income", start_date=20220101, end_date=20230930)
    # Labels are the rows' places in the file; the dropped duplicate leaves a gap.
    assert list(frame.index) == [1, 3, 4]
    assert list(frame.columns) == ["basic_eps", "date", "order_book_id"]


@http_only
@pytest.mark.parametrize(
    "table, target",
    [("../income", "/nas/..%2Fincome/600000.SH.csv"), ("income?x=1", "/nas/income%3Fx%3D1/600000.SH.csv"),
     ("..", None)],
)
def test_table_stays_one_path_segment(api, data_service, caplog, table, target):
    data_service.route("GET", "/*", body="end_date,basic_eps\n20231231,3\n")
    with caplog.at_level(logging.ERROR, "data"):
        api._load_factor_info("600000", "basic_eps", table)
    assert [r.target for r in factor_requests(data_service) + data_service.requests_to("/income/600000.SH.csv")] == (
        [target] if target else [])
    assert len(caplog.messages) == (0 if target else 1)


@http_only
def test_loads_run_three_at_a_time(api, data_service):
    data_service.route("GET", "/nas/income/*", lambda rec: Reply(body=factor_csv("x"), delay=0.3))
    api._load_A_stock_securities()  # the list is loaded before timing
    started = time.monotonic()
    frame = api.get_factor("600000,600519,601318,000001", "basic_eps")
    elapsed = time.monotonic() - started
    assert len(frame) == 4
    # Three in parallel, then the fourth: two rounds of 0.3 s.
    assert 0.55 < elapsed < 0.95
    arrivals = sorted(r.received_at for r in factor_requests(data_service))
    assert arrivals[2] - arrivals[0] < 0.2 and arrivals[3] - arrivals[0] > 0.25


@http_only
def test_waiting_leaves_python_threads_running(api, data_service):
    serve(data_service, "600000.SH", delay=0.5)
    ticks = collections.Counter()
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks["n"] += 1
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        api.get_factor("600000", "basic_eps")
    finally:
        stop.set()
        ticker.join()
    assert ticks["n"] > 20


@http_only
@pytest.mark.parametrize(
    "codes, dates, error",
    [(600000, {}, TypeError), ("600000", {"end_date": "2022-13-45"}, ValueError)],
    ids=["not-iterable", "bad-date"],
)
def test_argument_errors(api, data_service, codes, dates, error):
    with pytest.raises(error):
        api.get_factor(codes, "basic_eps", **dates)
    assert factor_requests(data_service) == []


def test_login_is_required(data_service):
    with pytest.raises(AssertionError, match="^token无效$"):
        vd.DataApi().get_factor("600000", "basic_eps")


def test_documentation():
    assert vd.DataApi.get_factor.__doc__ == "\n".join(
        ["获取财务因子", "默认返回证券的最新一条数据，通过start_date、end_date获取更多数据",
         ":param security_codes: 证券代码，字符串（多个逗号分隔）或者集合", ":param factor: 因子名称",
         ":param start_date: 开始日期 示例 20220101", ":param end_date: 结束日期 示例 20220101"])


@http_only
def test_process_exits_while_a_late_load_runs(python, gateway, data_service):
    gateway.route("POST", "/api/user/token/", body={"token": "tk", "userId": "u"})
    data_service.route("GET", "/api/securities/securities", body=canned.security_records())
    serve(data_service, "600000.SH", delay=5)
    code = textwrap.dedent(f"""
        import sys, time
        import velkor.data as vd
        api = vd.DataApi()
        api.init({{"gateway_url": "{gateway.url}", "data_url": "{data_service.url}"}})
        def codes():
            yield "600000"
            raise KeyError("stop")
        try:
            api.get_factor(codes(), "basic_eps")
        except KeyError:
            pass
        time.sleep(0.3)  # the load waits on its slow file
        sys.exit(3)
    """)
    started = time.monotonic()
    done = python(code)
    assert done.returncode == 3, done.stderr
    assert time.monotonic() - started < 4.5 and done.stderr == ""


@pytest.fixture
def wait_limit():
    """get_factor's time limit, shortened from the product's minute."""
    default = vd._set_factor_wait_limit(2.0)
    yield 2.0, default
    vd._set_factor_wait_limit(default)


def workers():
    return sum(t.name == "get_factor_worker" for t in threading.enumerate())


@http_only
def test_time_limit_covers_the_whole_wait(api, data_service, caplog, wait_limit):
    limit, default = wait_limit
    assert default == 60.0
    serve(data_service, "600000.SH")
    serve(data_service, "000001.SZ")
    serve(data_service, "600519.SH", delay=limit + 1.5)
    before = workers()
    started = time.monotonic()
    with caplog.at_level(logging.ERROR, "data"):
        with pytest.raises(concurrent.futures.TimeoutError):
            api.get_factor("600000,600519,000001", "basic_eps")
        assert limit - 0.1 < time.monotonic() - started < limit + 1
        # The late load still completes on its worker, which then ends; its
        # result is dropped.
        assert wait_for(lambda: workers() == before, timeout=limit + 5)
    assert caplog.messages == []
    assert len(factor_requests(data_service)) == 3
