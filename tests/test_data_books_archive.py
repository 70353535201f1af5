"""CSV archive of strategy books: the CSV text against pandas as the oracle,
and archive_strategy_task against the fake strategy service."""

import datetime
import json
import logging
import math
import os
import random
import struct

import pandas as pd
import pytest

import velkor.data as vd
from tests.fakes import Reply
from tests.fakes.strategy import trade_rows
from tests.helpers import log_lines

DAY = "20240105"


def oracle(rows):
    return pd.DataFrame(rows).to_csv().encode()


# -- generated tables ---------------------------------------------------------

TEXT_BITS = ["a", "Z", ",", '"', "\n", " ", "'", "\t", "é", "中文", "😀", "0", "1.5", "None", "", "\\"]
SPECIAL_FLOATS = [0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.1, 100.0, 5e-324, 1.7976931348623157e308,
                  math.inf, -math.inf, math.nan]
SPECIAL_INTS = [0, 1, -1, 2**53 + 1, 2**63 - 1, -2**63, 2**63, 2**64 - 1, 2**64, -2**63 - 1, 10**30]


def generated_value(rng, kind, depth=0):
    if kind == "int":
        return rng.choice(SPECIAL_INTS) if rng.random() < 0.3 else rng.randrange(-10**9, 10**9)
    if kind == "float":
        roll = rng.random()
        if roll < 0.3:
            value = struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0]
            return value if value == value else 0.5
        return rng.choice(SPECIAL_FLOATS) if roll < 0.5 else round(rng.uniform(-1e6, 1e6), rng.randrange(7))
    if kind == "text":
        return "".join(rng.choice(TEXT_BITS) for _ in range(rng.randrange(6)))
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "none":
        return None
    if kind == "nested":
        if depth > 1:
            return [1, "x"]
        return rng.choice([{"k": generated_value(rng, "any", depth + 1)},
                           [generated_value(rng, "any", depth + 1), "a,b"], {}, []])
    return generated_value(rng, rng.choice(["int", "float", "text", "bool", "none", "nested"]), depth)


def generated_table(rng):
    """Rows of mostly one kind per column (so numeric columns occur), with gaps and mixes."""
    keys = rng.sample(["code", "price", "qty", "a,b", 'q"', "名称", "x y", ""], rng.randrange(6))
    kinds = {k: rng.choice(["int", "float", "text", "bool", "none", "nested", "any", "number"]) for k in keys}
    rows = []
    for _ in range(rng.randrange(7)):
        order = rng.sample(keys, len(keys)) if rng.random() < 0.3 else keys
        row = {}
        for key in order:
            if rng.random() < 0.12:
                continue  # missing key
            kind = kinds[key]
            if kind == "number":
                kind = rng.choice(["int", "int", "float", "none"])
            elif rng.random() < 0.08:
                kind = "none"
            row[key] = generated_value(rng, kind)
        rows.append(row)
    return rows


@pytest.mark.parametrize("seed", range(12))
def test_csv_text_matches_pandas(seed):
    rng = random.Random(seed)
    for _ in range(250):
        rows = generated_table(rng)
        assert vd._csv_text(rows) == oracle(rows), rows


@pytest.mark.parametrize("rows, text", [
    ([], b'""\n'),
    ([{}], b'""\n0\n'),
    ([{}, {"a": 1}], b",a\n0,\n1,1.0\n"),
    ([{"": ""}], b",\n0,\n"),
    ([{"a": 2**63}, {"a": None}], b",a\n0,9.223372036854776e+18\n1,\n"),
    ([{"a": -1}, {"a": 2**63}, {"a": None}], b",a\n0,-1\n1,9223372036854775808\n2,\n"),
    ([{"a": True}, {}], b",a\n0,True\n1,\n"),
    ([{"a": {"k": "v,w"}}], b",a\n0,\"{'k': 'v,w'}\"\n"),
])
def test_csv_edge_tables(rows, text):
    assert vd._csv_text(rows) == text == oracle(rows)


def test_carriage_return_is_quoted():
    # The one difference from the installed pandas, which leaves a bare CR
    # that most readers take for the end of the record.
    rows = [{"a": "x\ry", "b\r": 1}]
    assert vd._csv_text(rows) == b',a,"b\r"\n0,"x\ry",1\n'
    assert oracle(rows) == b",a,b\r\n0,x\ry,1\n"


def test_csv_of_a_large_mixed_table():
    rng = random.Random(99)
    rows = [{k: generated_value(rng, kind) for k, kind in
             (("code", "text"), ("n", "int"), ("x", "float"), ("flag", "bool")) if rng.random() < 0.95}
            for _ in range(5000)]
    assert vd._csv_text(rows) == oracle(rows)


# -- archive_strategy_task ----------------------------------------------------

@pytest.fixture
def api(data_api, strategy_service):
    return data_api("u-1", strategy_url=strategy_service.url, username="u", password="p")


def tree(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


data_lines = log_lines("data")


class TestArchive:
    def test_default_books(self, api, books, strategy_service, tmp_path, caplog):
        assert api.archive_strategy_task(str(tmp_path), trade_date=DAY) is None
        files = tree(tmp_path)
        assert sorted(files) == [f"{DAY}/1002-alpha-1-positions.csv", f"{DAY}/1002-alpha-1-trades.csv"]
        positions = [{k: p.get(k) for k in ["code", "trade_date", "exchange", "total", "closable", "market_value",
                                             "frozen", "price"]} for p in books.books["1"]["position"]]
        assert files[f"{DAY}/1002-alpha-1-positions.csv"] == oracle(positions)
        assert files[f"{DAY}/1002-alpha-1-trades.csv"] == oracle(api.get_strategy_trades("1", DAY))
        targets = [r.target for r in strategy_service.requests]
        assert targets[:3] == ["/task?mode=production",
                               f"/production/1/position?page=1&size=100000&trade_date={DAY}",
                               f"/production/1/trades?size=300000&page=1&trade_date={DAY}"]
        directory = os.path.join(str(tmp_path), DAY)
        assert data_lines(caplog, logging.INFO) == [
            f"持仓归档 > 任务id: 1, 交易账号：1002, 归档路径: {directory}",
            f"成交归档 > 任务id: 1, 交易账号：1002, 归档路径: {directory}"]

    def test_every_book(self, api, books, tmp_path, caplog):
        api.archive_strategy_task(tmp_path, arch_order=1, arch_capital="yes", arch_trade=0, trade_date=DAY)
        files = tree(tmp_path)
        assert sorted(files) == [f"{DAY}/1002-alpha-1-{b}.csv" for b in ("capital", "orders", "positions")]
        assert files[f"{DAY}/1002-alpha-1-orders.csv"] == oracle(books.books["1"]["orders"])
        assert files[f"{DAY}/1002-alpha-1-capital.csv"] == (
            b",tid,balance,available,market_value,trade_date\n0,1,1000000.0,957680.0,42320.0,20240105\n")
        assert [line.split(" >")[0] for line in data_lines(caplog)] == ["持仓归档", "委托归档", "资金归档"]

    @pytest.mark.parametrize("trade_date", [
        "20240105", 20240105, "2024-01-05", "2024/01/05", "2024-1-5", "2024-01-05 09:30:00", "2024-01-05T09:30:00.5",
        datetime.date(2024, 1, 5), datetime.datetime(2024, 1, 5, 9, 30), pd.Timestamp("2024-01-05 10:00")])
    def test_trade_date_forms(self, api, books, strategy_service, tmp_path, trade_date):
        api.archive_strategy_task(str(tmp_path), trade_date=trade_date)
        assert os.listdir(tmp_path) == [DAY]
        assert all(r.query.endswith(f"trade_date={DAY}") for r in strategy_service.requests[1:])

    @pytest.mark.parametrize("trade_date", ["2024-13-01", "20240230", "yesterday", "", "2024-01-05x", "202401051"])
    def test_unreadable_trade_date_raises_at_the_first_task(self, api, books, tmp_path, trade_date):
        with pytest.raises(ValueError):
            api.archive_strategy_task(str(tmp_path / "root"), trade_date=trade_date)
        assert not (tmp_path / "root").exists()
        books.tasks = []
        api.archive_strategy_task(str(tmp_path / "root"), trade_date=trade_date)  # no task, no date read

    def test_today_by_default(self, api, books, strategy_service, tmp_path):
        books.tasks[1]["state"] = 0
        api.archive_strategy_task(str(tmp_path))
        today = datetime.date.today().strftime("%Y%m%d")
        assert os.listdir(tmp_path) == [today]
        assert sorted(tree(tmp_path)) == [f"{today}/{n}" for n in (
            "1002-alpha-1-positions.csv", "1002-alpha-1-trades.csv", "2002-beta-2-positions.csv",
            "2002-beta-2-trades.csv")]

    def test_state_filter(self, api, books, tmp_path):
        api.archive_strategy_task(str(tmp_path), trade_date=DAY, state=None)
        files = tree(tmp_path)
        assert sorted(files)[:2] == [f"{DAY}/1002-alpha-1-positions.csv", f"{DAY}/1002-alpha-1-trades.csv"]
        assert files[f"{DAY}/2002-beta-2-positions.csv"] == b'""\n'  # an empty book
        api.archive_strategy_task(str(tmp_path / "named"), trade_date=DAY, state=None, name="beta")
        assert sorted(tree(tmp_path / "named")) == [f"{DAY}/2002-beta-2-positions.csv", f"{DAY}/2002-beta-2-trades.csv"]

    def test_no_task_creates_nothing(self, api, books, tmp_path, caplog):
        books.tasks = []
        assert api.archive_strategy_task(str(tmp_path / "root")) is None
        assert not (tmp_path / "root").exists()
        assert data_lines(caplog) == []

    def test_failed_task_list_raises_type_error(self, api, strategy_service, tmp_path, caplog):
        strategy_service.route("GET", "/task", Reply(body={"code": 500, "message": "down"}))
        with pytest.raises(TypeError):
            api.archive_strategy_task(str(tmp_path / "root"))
        assert not (tmp_path / "root").exists()
        assert data_lines(caplog) == ["get_strategy_tasks with error: down"]

    def test_directories(self, api, books, tmp_path):
        api.archive_strategy_task(str(tmp_path / "new"), trade_date=DAY)
        assert os.listdir(tmp_path / "new") == [DAY]
        with pytest.raises(FileNotFoundError):
            api.archive_strategy_task(str(tmp_path / "missing" / "root"), trade_date=DAY)
        with pytest.raises(FileNotFoundError):
            api.archive_strategy_task("", trade_date=DAY)
        with pytest.raises(TypeError):
            api.archive_strategy_task(123, trade_date=DAY)

    @pytest.mark.parametrize("name, account, prefix", [
        ("../../x", {"account_id": "a/b"}, "a_b-.._.._x-1"),
        ("a\\b\x00c", None, "-a_b_c-1"),
        ("..", {"account_id": ".."}, "..-..-1"),
        (None, {}, "-None-1"),
    ])
    def test_file_names_stay_in_the_date_directory(self, api, books, tmp_path, name, account, prefix):
        books.tasks[0].update(name=name, account=account)
        api.archive_strategy_task(str(tmp_path / "root"), trade_date=DAY)
        assert sorted(tree(tmp_path)) == [f"root/{DAY}/{prefix}-positions.csv", f"root/{DAY}/{prefix}-trades.csv"]

    def test_a_failing_block_does_not_stop_the_others(self, api, books, strategy_service, tmp_path, caplog):
        strategy_service.route("GET", "/production/1/trades", Reply(body={"code": 200, "total": 5, "trades": []}))
        api.archive_strategy_task(str(tmp_path), trade_date=DAY, arch_order=True)
        assert sorted(tree(tmp_path)) == [f"{DAY}/1002-alpha-1-orders.csv", f"{DAY}/1002-alpha-1-positions.csv"]
        assert data_lines(caplog, logging.ERROR) == ["成交归档失败: 任务id 1，查询数据不完整：total:5, record count: 0"]

    def test_unwritable_file_is_logged(self, api, books, tmp_path, caplog):
        (tmp_path / DAY / "1002-alpha-1-positions.csv").mkdir(parents=True)
        api.archive_strategy_task(str(tmp_path), trade_date=DAY)
        path = tmp_path / DAY / "1002-alpha-1-positions.csv"
        assert data_lines(caplog, logging.ERROR) == [f"持仓归档失败 > 任务id 1，[Errno 21] Is a directory: '{path}'"]
        assert (tmp_path / DAY / "1002-alpha-1-trades.csv").is_file()

    def test_failed_read_writes_no_file(self, api, books, strategy_service, tmp_path, caplog):
        strategy_service.route("GET", "/production/1/position", Reply(body={"code": 500, "message": "忙"}))
        api.archive_strategy_task(str(tmp_path), trade_date=DAY)
        assert sorted(tree(tmp_path)) == [f"{DAY}/1002-alpha-1-trades.csv"]
        assert "get_strategy_positions with error:1, 忙" in data_lines(caplog, logging.INFO)

    def test_second_call_replaces(self, api, books, tmp_path):
        books.books["1"]["trades"] = trade_rows(5)
        api.archive_strategy_task(str(tmp_path), trade_date=DAY)
        books.books["1"]["trades"] = trade_rows(1)
        api.archive_strategy_task(str(tmp_path), trade_date=DAY)
        assert tree(tmp_path)[f"{DAY}/1002-alpha-1-trades.csv"].count(b"\n") == 2

    @pytest.mark.parametrize("orders, text", [
        ([[1, "a"], [2, "b,c"]], b',0,1\n0,1,a\n1,2,"b,c"\n'),
        ([5], b",0\n0,5\n"),
    ])
    def test_rows_that_are_not_mappings_go_to_pandas(self, api, books, tmp_path, orders, text):
        books.books["1"]["orders"] = orders
        api.archive_strategy_task(str(tmp_path), trade_date=DAY, arch_order=True, arch_trade=False,
                                  arch_position=False)
        assert tree(tmp_path)[f"{DAY}/1002-alpha-1-orders.csv"] == text == oracle(orders)

    @pytest.mark.parametrize("scheme", ["http"])
    @pytest.mark.parametrize("seed", range(3))
    def test_served_orders_byte_for_byte(self, api, books, tmp_path, seed):
        rng = random.Random(seed)
        rows = [r for r in (generated_table(rng) for _ in range(20)) for r in r]
        # Sent as JSON the way the service would: the client decodes what pandas gets from json.loads.
        rows = json.loads(json.dumps(rows))
        books.books["1"]["orders"] = rows
        api.archive_strategy_task(str(tmp_path), trade_date=DAY, arch_order=True, arch_trade=False,
                                  arch_position=False)
        assert tree(tmp_path)[f"{DAY}/1002-alpha-1-orders.csv"] == oracle(rows)
