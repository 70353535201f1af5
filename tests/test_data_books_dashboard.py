"""Position reconciliation and the strategy dashboard against the fake
strategy service and gateway."""

import ast
import logging
import random
import time
import warnings

import pandas as pd
import pytest

import velkor.data as vd
from tests.fakes import Reply, canned
from tests.fakes.strategy import process_text
from tests.helpers import log_lines

DIFF_KEYS = ["code", "trade_date", "exchange", "total", "closable", "market_value", "frozen", "price",
             "total_account", "closable_account", "total_diff", "closable_diff", "position_in_strategy"]
PROCESS_KEYS = ["task_id", "task_type", "pid", "ppid", "process_status"]
HEARTBEAT_KEYS = ["heartbeat_time", "task_url", "task_pid", "message"]
TASK_KEYS = ["name", "strategy_name", "mode", "account_no", "task_state"]
POSITIONS_1002 = f"/api/counter-cache/query/positions/{canned.ACCOUNT}"
MARGIN_2002 = "/api/counter-cache/query/margin/positions/2002"


@pytest.fixture
def api(data_api, gateway, strategy_service):
    canned.install_gateway(gateway)
    return data_api(strategy_url=strategy_service.url, username="u", password="p")


data_lines = log_lines("data")


def account_only(code, balance, available, exchange, price):
    return {"code": code, "trade_date": "", "exchange": exchange, "total": 0, "closable": 0, "market_value": 0,
            "frozen": 0, "price": price, "total_account": balance, "closable_account": available,
            "total_diff": int(balance), "closable_diff": int(available), "position_in_strategy": 0}


class TestReconciliation:
    def test_rows_of_both_books(self, api, books, gateway):
        books.books["1"]["position"].append({"code": "600519", "total": 100, "closable": "50"})
        gateway.route("GET", POSITIONS_1002, body=canned.POSITIONS + [
            {"code": "300750", "balance": "300", "availableQuantity": 200.9},
            {"code": "600036"}])
        rows = api.compare_strategy_position_with_account("1", df=False)
        assert [list(r) for r in rows] == [DIFF_KEYS] * 5
        assert [(r["code"], r["total_account"], r["closable_account"], r["total_diff"], r["closable_diff"],
                 r["position_in_strategy"]) for r in rows[:3]] == [
            ("600000", 5000, 5000, 2000, 2000, 1), ("000001", 2000, 1500, 0, 500, 1), ("600519", 0, 0, -100, -50, 1)]
        assert rows[2]["trade_date"] is None  # the strategy row's own values stay
        assert rows[3:] == [account_only("300750", "300", 200.9, 0, 0), account_only("600036", 0, 0, 0, 0)]

    def test_calls_and_wire(self, api, books, strategy_service, gateway):
        api.compare_strategy_position_with_account("1", trade_date="20240105", df=False)
        assert [r.target for r in strategy_service.requests] == [
            "/task?mode=production", "/production/1/position?page=1&size=100000&trade_date=20240105"]
        assert [r.path for r in gateway.requests][1:] == ["/api/entrust-free/accounts", POSITIONS_1002]

    def test_data_frame(self, api, books):
        frame = api.compare_strategy_position_with_account("1")
        assert list(frame.columns) == DIFF_KEYS and list(frame.index) == [0, 1]
        assert frame["total_diff"].tolist() == [2000, 0]

    def test_empty_frame(self, api, books, gateway):
        books.books["1"]["position"] = []
        gateway.route("GET", POSITIONS_1002, body=[])
        frame = api.compare_strategy_position_with_account("1")
        assert isinstance(frame, pd.DataFrame) and frame.shape == (0, 0)
        assert api.compare_strategy_position_with_account("1", df=False) == []

    def test_rows_are_the_strategy_read_rows(self, api, books, monkeypatch):
        mine = [{"code": "600000", "total": 1, "closable": 1}]
        monkeypatch.setattr(api, "get_strategy_positions", lambda task_id, trade_date=None: mine)
        rows = api.compare_strategy_position_with_account("1", df=False)
        assert rows[0] is mine[0] and mine[0]["total_diff"] == 4999

    def test_empty_strategy_book_on_a_margin_account(self, api, books, gateway, caplog):
        books.tasks[1]["state"] = 0
        gateway.route("GET", MARGIN_2002, body=[{"code": 600000, "balance": 100, "exchange": "SH", "price": 7.1}])
        rows = api.compare_strategy_position_with_account("2", df=False)
        assert rows == [account_only(600000, 100, 0, "SH", 7.1)]
        assert data_lines(caplog, logging.INFO) == ["策略[2]持仓为空！"]

    def test_numeric_gateway_codes_against_text_strategy_codes(self, api, books, gateway):
        books.tasks[0]["account"] = {"account_id": "2002"}
        gateway.route("GET", MARGIN_2002, body=[{"code": 600000, "balance": 100}])
        rows = api.compare_strategy_position_with_account("1", df=False)
        # No record under the text code, and the account-only pass skips the code by its text form.
        assert [(r["code"], r["total_account"], r["position_in_strategy"]) for r in rows] == [
            ("600000", 0, 1), ("000001", 0, 1)]

    @pytest.mark.parametrize("setup, task_id, text", [
        (lambda b, g: None, "99", "策略[99]不存在！"),
        (lambda b, g: b.tasks[0].update(account={}), "1", "参数错误：策略持仓账户为空！"),
        (lambda b, g: b.tasks[0].update(account={"account_id": "5555"}), "1", "翎桥账户不存在:5555"),
        (lambda b, g: g.route("GET", "/api/entrust-free/accounts", Reply(status=500)), "1", "翎桥账户不存在:1002"),
        (lambda b, g: g.route("GET", POSITIONS_1002, body={"not": "a list"}), "1", "查询账户持仓失败，account_no=1002"),
    ])
    def test_missing_records_give_none(self, api, books, gateway, caplog, setup, task_id, text):
        setup(books, gateway)
        assert api.compare_strategy_position_with_account(task_id) is None
        assert data_lines(caplog, logging.INFO)[-1] == text

    def test_account_type_absent_reads_ordinary_positions(self, api, books, gateway):
        gateway.route("GET", "/api/entrust-free/accounts", body=[{"cashAccountNo": "1002"}])
        assert len(api.compare_strategy_position_with_account("1", df=False)) == 2
        assert gateway.requests[-1].path == POSITIONS_1002

    @pytest.mark.parametrize("total, error", [(None, TypeError), ("1.5", ValueError), ([], TypeError)])
    def test_holdings_that_do_not_convert(self, api, books, total, error):
        books.books["1"]["position"][1]["total"] = total
        with pytest.raises(error):
            api.compare_strategy_position_with_account("1", df=False)

    def test_task_id_check(self, api, books, strategy_service, caplog):
        for bad in (None, ""):
            with pytest.raises(AssertionError, match="^task_id不能为空！$"):
                api.compare_strategy_position_with_account(bad)
        assert strategy_service.requests == []
        assert api.compare_strategy_position_with_account(0) is None
        assert data_lines(caplog) == ["策略[0]不存在！"]

    def test_doc(self):
        assert vd.DataApi.compare_strategy_position_with_account.__doc__ == "比较策略持仓和账号真实持仓"


def stamp(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


class TestDashboard:
    def test_report(self, api, books, strategy_service):
        books.tasks.append({"tid": "5", "name": "e", "strategy_name": "s5", "state": 0, "mode": "production",
                            "account": {"account_id": "1002"}})
        books.books["5"] = {"position": [], "trades": [], "orders": [], "capital": None}
        report = api.strategy_dashboard()
        assert list(report) == ["position_diff", "task_info"]
        assert list(report["position_diff"]) == ["1", "5"]
        assert [r["code"] for r in report["position_diff"]["1"]] == ["600000", "000001"]
        first, nine, five = report["task_info"]
        assert list(first) == PROCESS_KEYS + HEARTBEAT_KEYS + TASK_KEYS
        assert first == {
            "task_id": "1", "task_type": "SpawnProcess", "pid": "4101", "ppid": "4000", "process_status": "started",
            "heartbeat_time": stamp(books.workers["1"]["update_time"]), "task_url": "http://127.0.0.1:7101",
            "task_pid": "4101", "message": "", "name": "alpha", "strategy_name": "动量", "mode": "production",
            "account_no": "1002", "task_state": 0}
        assert list(nine) == PROCESS_KEYS + HEARTBEAT_KEYS and nine["message"] == "任务pid和进程pid不一致！！！"
        assert five == {"task_id": "5", "name": "e", "strategy_name": "s5", "mode": "production",
                        "account_no": "1002", "task_state": 0}
        process, workers = strategy_service.requests[:2]
        assert (process.path, workers.path) == ("/master/process", "/master/workers")
        assert [(k, v) for k, v in process.headers if k not in ("Host", "Content-Length")] == [
            (k, v) for k, v in api._headers.items() if k != "Host"]

    @pytest.mark.parametrize("age, warned", [(360, False), (360.5, True)])
    def test_heartbeat_timeout(self, api, books, caplog, monkeypatch, age, warned):
        now = 1_700_000_000.0
        monkeypatch.setattr(time, "time", lambda: now)
        books.workers = {"1": {"update_time": now - age, "worker_url": "u", "pid": "4101"}}
        report = api.strategy_dashboard()
        assert report["task_info"][0]["heartbeat_time"] == stamp(now - age)
        expected = [f"最近心跳时间：{stamp(now - age)}，心跳超时！"] if warned else []
        assert data_lines(caplog, logging.WARNING) == expected

    @pytest.mark.parametrize("record, message, task_pid", [
        ({"update_time": time.time(), "pid": 4101}, "", "4101"),
        ({"update_time": time.time(), "pid": "4102"}, "任务pid和进程pid不一致！！！", "4102"),
        ({"update_time": time.time()}, "任务pid和进程pid不一致！！！", "None"),
    ])
    def test_pid_check(self, api, books, record, message, task_pid):
        books.workers = {"1": record}
        entry = api.strategy_dashboard()["task_info"][0]
        assert (entry["task_pid"], entry["message"], entry["task_url"]) == (task_pid, message, None)

    def test_numeric_process_keys(self, api, books):
        books.tasks[0]["tid"] = 1
        books.books["1"] = books.books["1"]
        books.process = "{1: <Proc n pid=12=3 parent=4 run>, '2': <Proc n pid=5 parent=4 run>}"
        books.workers = {"1": {"update_time": time.time(), "pid": 12}}
        report = api.strategy_dashboard()
        one, two = report["task_info"]
        assert list(one) == PROCESS_KEYS + TASK_KEYS and one["pid"] == "12"  # no worker record under 1
        assert list(two) == PROCESS_KEYS and two["task_id"] == "2"
        assert list(report["position_diff"]) == [1]

    def test_process_member_printed_when_not_text(self, api, books):
        books.process = {"1": "Proc n pid=7 parent=1 run"}
        assert api.strategy_dashboard()["task_info"][0]["pid"] == "7"

    def test_empty_process_table(self, api, books, strategy_service):
        books.process = "{}"
        books.tasks[0]["state"] = 1
        assert api.strategy_dashboard() == {"position_diff": {}, "task_info": []}
        assert [r.path for r in strategy_service.requests] == ["/master/process", "/master/workers", "/task"]

    @pytest.mark.parametrize("path", ["/master/process", "/master/workers"])
    def test_http_refusal(self, api, books, strategy_service, caplog, path):
        strategy_service.route("GET", path, Reply(status=502, body=b"bad \xff gateway"))
        assert api.strategy_dashboard() is None
        url = api.strategy_url + path
        assert data_lines(caplog, logging.ERROR) == [f"请求服务接口失败,服务地址：{url}，b'bad \\xff gateway'"]

    @pytest.mark.parametrize("process", [
        "__import__('os').system('touch /tmp/velkor-pwned')",
        "{'1': open('/etc/passwd').read()}",
        "{'1': (lambda: 1)()}",
        "{'1': 2 ** 1000000}",
        "{'1': " + "9" * 5000 + "}",
        "{'1': " + "[" * 100000 + "]" * 100000 + "}",
        "{'1': " + "-" * 1000 + "1}",
        "{'1': {" * 300 + "}" * 301,
        "[1, 2]",
        "{'1': <Proc n pid=1 parent=2>}",
        "{'1': <Proc n pid parent=2 run>}",
        "{'1': <Proc n pid=1 parent=2 run>",
        "{[1]: <Proc n pid=1 parent=2 run>}",
        None,
        17,
    ])
    def test_hostile_or_broken_process_table(self, api, books, caplog, process):
        books.process = process
        assert api.strategy_dashboard() == {}
        (line,) = data_lines(caplog, logging.ERROR)
        assert line.startswith("请求策略服务异常：")

    @pytest.mark.parametrize("breakage", [
        lambda b, s: s.route("GET", "/master/workers", Reply(body={"code": 200})),
        lambda b, s: s.route("GET", "/master/workers", Reply(body={"workers": [1]})),
        lambda b, s: s.route("GET", "/master/process", Reply(body=b"not json")),
        lambda b, s: b.workers["1"].pop("update_time"),
        lambda b, s: b.workers["1"].update(update_time="yesterday"),
        lambda b, s: s.route("GET", "/task", Reply(body={"code": 500})),
        lambda b, s: b.books["1"]["position"][0].update(total=None),
    ])
    def test_any_failure_empties_the_report(self, api, books, strategy_service, caplog, breakage):
        breakage(books, strategy_service)
        assert api.strategy_dashboard() == {}
        assert data_lines(caplog, logging.ERROR)[-1].startswith("请求策略服务异常：")

    def test_reconciliation_none_is_kept(self, api, books):
        books.tasks[0]["account"] = {"account_id": None}
        report = api.strategy_dashboard()
        assert report["position_diff"] == {"1": None}

    def test_strategy_url_check(self, api, caplog):
        api.strategy_url = None
        with pytest.raises(AssertionError, match=r"^参数策略服务地址\[strategy_url\]不能为空！$"):
            api.strategy_dashboard()
        api.strategy_url = ""
        assert api.strategy_dashboard() == {}
        assert data_lines(caplog, logging.ERROR)[0].startswith("请求策略服务异常：")

    def test_doc(self):
        doc = vd.DataApi.strategy_dashboard.__doc__
        assert doc.startswith("策略仪表盘\n用于策略关键数据的展示和策略运行监控\n")
        for text in ("策略、账户持仓差异", "策略任务数据展示", "任务pid 理论上应该和pid一致", "策略持仓是否包含该标的 1包含 0不包含"):
            assert text in doc


LITERAL_BITS = ["a", "'", '"', "\\", "\n", "中", "😀", "\t", " ", "{", "}", "<", "\r", "#"]
MUTATIONS = list("()[]{},:'\"\\-+.0123456789jexbrufTN #\n") + ["None", "True", "0x", "1_0", "'" * 3, "f'"]


def literal_value(rng, depth=0):
    kind = rng.randrange(10 if depth < 3 else 6)
    if kind == 0:
        return rng.randrange(-10**20, 10**20)
    if kind == 1:
        return rng.choice([0.0, -0.0, 1.5, 1e300, 1e-300, rng.random() * 10 ** rng.randrange(-30, 30)])
    if kind == 2:
        return "".join(rng.choice(LITERAL_BITS) for _ in range(rng.randrange(5)))
    if kind == 3:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(4)))
    if kind == 4:
        return rng.choice([True, False, None, 1j, 2.5j])
    if kind == 5:
        return rng.randrange(10)
    if kind == 6:
        return [literal_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 7:
        return tuple(literal_value(rng, depth + 1) for _ in range(rng.randrange(4)))
    if kind == 8:
        return {rng.choice([rng.randrange(9), f"k{rng.randrange(9)}", (1, 2)]): literal_value(rng, depth + 1)
                for _ in range(rng.randrange(4))}
    return {rng.randrange(20) for _ in range(1 + rng.randrange(3))}


def literal_eval_or_error(text):
    try:
        tree = ast.parse(text.lstrip(" \t"), mode="eval")
        if any(isinstance(n, (ast.BinOp, ast.Call)) for n in ast.walk(tree)):
            return "error"  # operators and calls are refused, complex sums included
        return repr(ast.literal_eval(text))
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return "error"


@pytest.mark.parametrize("seed", range(4))
def test_literal_reader_against_literal_eval(seed):
    """Python values and their texts with random edits: the reader accepts
    exactly what the standard literal reader accepts (less operators)."""
    rng = random.Random(seed)
    for _ in range(1500):
        text = repr(literal_value(rng))
        if rng.random() < 0.5:
            chars = list(text)
            for _ in range(rng.randrange(1, 3)):
                at = rng.randrange(len(chars) + 1)
                edit = rng.randrange(3)
                if edit == 0:
                    chars.insert(at, rng.choice(MUTATIONS))
                elif chars:
                    at = min(at, len(chars) - 1)
                    if edit == 1:
                        chars.pop(at)
                    else:
                        chars[at] = rng.choice(MUTATIONS)
            text = "".join(chars)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            expected = literal_eval_or_error(text)
        try:
            got = repr(vd._parse_literal(text))
        except (ValueError, TypeError):
            got = "error"
        assert got == expected, text


def test_process_text_reader_matches_the_literal_reader():
    texts = [
        "{'1': 'a', 2: [1, 2.5, -3, +4, 1e3, 0x1f, 1_000, 2j], (1, 'x'): {'n': None, 't': True, 'f': False}}",
        "{\"k\": r'\\d+', 'b': b'\\x00\\n', 'u': '\\u4e2d\\N{BULLET}\\x41\\101', 's': {1, 2}, 'e': (), 'one': (1,)}",
        "{'triple': '''a\nb''', 'cat': 'a' \"b\", 'nest': [[[[]]]], 'trail': [1,], 'neg': -0.0, 'big': 10**2 if 0 else 0}",
    ]
    assert vd._parse_literal(texts[0]) == ast.literal_eval(texts[0])
    assert vd._parse_literal(texts[1]) == ast.literal_eval(texts[1])
    with pytest.raises(ValueError):
        vd._parse_literal(texts[2])  # an expression, not a literal
