"""Order planning of DataApi against the fake gateway and data service: the
minimum order unit, target positions with the odd-lot top-up, the order plan
with its file-order table, and the limit-up / limit-down screens."""

import collections
import logging
import random

import pandas as pd
import pytest

import velkor._testhooks as th
import velkor.data as vd
from tests.fakes import Reply
from tests.helpers import log_lines

LOGIN = "/api/user/token/"
LEVEL2 = "/api/securities/level2"
ACCOUNTS = "/api/entrust-free/accounts"
CAPITAL = "/api/counter-cache/query/capitals/"
POSITIONS = "/api/counter-cache/query/positions/"
MARGIN_POSITIONS = "/api/counter-cache/query/margin/positions/"
SECURITIES = "/api/securities/securities"

ACCOUNT = "1002"
MARGIN_ACCOUNT = "2002"
ACCOUNT_RECORDS = [
    {"cashAccountNo": ACCOUNT, "accountType": "COMMON", "name": "演示账户"},
    {"cashAccountNo": MARGIN_ACCOUNT, "accountType": "MARGIN", "name": "两融账户"},
    {"cashAccountNo": ACCOUNT, "accountType": "MARGIN", "name": "同号第二户"},
]
SECURITY_RECORDS = [
    {"symbol": "600000", "exchange": "sh", "name": "浦发银行", "type": "股票"},
    {"symbol": "600519", "exchange": "SH", "name": "贵州茅台", "type": "股票"},
    {"symbol": "601318", "exchange": "SH", "name": "中国平安", "type": "股票"},
    {"symbol": "000001", "exchange": "SZ", "name": "平安银行", "type": "股票"},
    {"symbol": "688001", "exchange": "SH", "name": "华兴源创", "type": "股票"},
]
FILE_COLUMNS = ["代码", "市场", "数量", "相对权重", "方向"]


class Level2:
    """The gateway's level-2 query: one snapshot per code it knows, in the
    order the codes were asked for; codes it does not know get none."""

    def __init__(self, gateway):
        self.ticks = {}
        gateway.route("GET", LEVEL2, self)

    def price(self, prices):
        for code, price in prices.items():
            self.ticks[code] = {"szCode": code, "nMatch": round(price * 10000)}

    def __call__(self, request):
        codes = [c for k, v in request.query_params() if k == "securities" for c in v.split(",") if c]
        return Reply(body=[self.ticks[c] for c in codes if c in self.ticks])


@pytest.fixture
def api(data_api, data_service):
    data_service.route("GET", SECURITIES, body=SECURITY_RECORDS)
    return data_api("u1", data_url=data_service.url, username="u", password="p", clear=True)


@pytest.fixture
def level2(gateway):
    return Level2(gateway)


info_lines = log_lines("data", logging.INFO)


def level2_queries(gateway):
    return [r.query for r in gateway.requests_to(LEVEL2)]


def as_pairs(result):
    return list(result.items())


# -- minimum order unit -------------------------------------------------------


@pytest.mark.parametrize("code, unit", [
    ("688001", 200), ("689009", 200), ("688", 200), ("688xyz", 200), (688001, 200), (689009.5, 200),
    ("600000", 100), ("000001", 100), ("SH688001", 100), ("68", 100), ("", 100), (None, 100), ("6 88001", 100),
])
def test_min_buy_share(code, unit):
    assert vd.DataApi.get_min_buy_share(code) == unit
    assert vd.DataApi().get_min_buy_share(code) == unit  # also through an instance, with no session


# -- target position ------------------------------------------------------------


def test_worked_example(api, gateway, level2, caplog):
    level2.price({"600000": 10.25, "000001": 15.5})
    result = api.calculate_target_position({"600000": 0.6, "000001": 0.4}, 100000)
    # 000001 has the larger shortfall weight (0.8 against 0.53), so it is topped up first and
    # takes 1550 of the 1800 left over; 250 is then too little for a 1025 unit of 600000.
    assert repr(result) == "{'000001': [2600, 40000, 15.5, 2580.0], '600000': [5800, 60000, 10.25, 5853.0]}"
    assert [type(v) for v in result["000001"]] == [int, int, float, float]
    assert info_lines(caplog) == ["目标市值100000， 计划下单市值99750， 计划差额250"]
    # One query per code, in the order of the weights.
    assert level2_queries(gateway) == ["securities=600000", "securities=000001"]


# Weights given as amounts (target value 1) where that keeps the arithmetic plain.
# Each case: weights, target value, prices (no entry: no snapshot), expected entries in order,
# and the three figures of the summary line.
TARGET_CASES = {
    "just under one unit": (
        {"600000": 1.0}, 999, {"600000": 10.0},
        [("600000", [0, 999, 10.0, 99.0])], (999, 0, 999)),
    "at one unit": (
        {"600000": 1.0}, 1000, {"600000": 10.0},
        [("600000", [100, 1000, 10.0, 100.0])], (1000, 1000, 0)),
    "cash one short of another unit": (
        {"600000": 199, "000001": 1000}, 1, {"600000": 1.0, "000001": 10.0},
        [("600000", [100, 199, 1.0, 199.0]), ("000001", [100, 1000, 10.0, 100.0])], (1199, 1100, 99)),
    "cash exactly one more unit": (
        {"600000": 199, "000001": 1001}, 1, {"600000": 1.0, "000001": 10.0},
        [("600000", [200, 199, 1.0, 199.0]), ("000001", [100, 1001, 10.0, 100.0])], (1200, 1200, 0)),
    "a cheaper later row after a dear one is skipped": (
        {"600000": 1550, "000001": 150}, 1, {"600000": 10.0, "000001": 1.0},
        [("600000", [100, 1550, 10.0, 155.0]), ("000001", [200, 150, 1.0, 150.0])], (1700, 1200, 500)),
    "no second unit however much is left": (
        {"000001": 10989, "600000": 199}, 1, {"600000": 1.0, "000001": 10.0},
        [("600000", [200, 199, 1.0, 199.0]), ("000001", [1000, 10989, 10.0, 1098.0])], (11188, 10200, 988)),
    "equal shortfall weights: the earlier code first": (
        {"600000": 1550, "000001": 1550}, 1, {"600000": 10.0, "000001": 10.0},
        [("600000", [200, 1550, 10.0, 155.0]), ("000001", [100, 1550, 10.0, 155.0])], (3100, 3000, 100)),
    "equal shortfall weights, the other way round": (
        {"000001": 1550, "600000": 1550}, 1, {"600000": 10.0, "000001": 10.0},
        [("000001", [200, 1550, 10.0, 155.0]), ("600000", [100, 1550, 10.0, 155.0])], (3100, 3000, 100)),
    "688 code: 350 rounds to 300 in steps of 100": (
        {"688001": 1.0}, 3500, {"688001": 10.0},
        [("688001", [300, 3500, 10.0, 350.0])], (3500, 3000, 500)),
    "688 code: 150 is below its unit, the top-up adds 200": (
        {"600000": 1099, "688001": 150}, 1, {"600000": 10.0, "688001": 1.0},
        [("688001", [200, 150, 1.0, 150.0]), ("600000", [100, 1099, 10.0, 109.0])], (1249, 1200, 49)),
    "a code without a snapshot comes last and gets one unit at price 0": (
        {"999999": 0.5, "600000": 0.5}, 2000, {"600000": 10.0},
        [("600000", [100, 1000, 10.0, 100.0]), ("999999", [100, 1000, 0, 0])], (2000, 1000, 1000)),
    "a code priced 0 by its snapshot": (
        {"999999": 0.5, "600000": 0.5}, 2000, {"600000": 10.0, "999999": 0.0},
        [("600000", [100, 1000, 10.0, 100.0]), ("999999", [100, 1000, 0, 0])], (2000, 1000, 1000)),
    "no code has a price": (
        {"688001": 0.6, "000001": 0.4}, 100000, {},
        [("688001", [200, 60000, 0, 0]), ("000001", [100, 40000, 0, 0])], (100000, 0, 100000)),
    "codes with no positive weight cost nothing": (
        {"000001": 0, "600000": 0.5, "300750": -0.1, "601318": None, "000858": float("nan")}, 2000,
        {"600000": 10.0, "000001": 10.0},
        [("600000", [100, 1000, 10.0, 100.0])], (1000, 1000, 0)),
}


@pytest.mark.parametrize("weights, total, prices, expected, summary", TARGET_CASES.values(), ids=TARGET_CASES.keys())
def test_target_position(api, gateway, level2, caplog, weights, total, prices, expected, summary):
    level2.price(prices)
    result = api.calculate_target_position(weights, total)
    assert as_pairs(result) == expected
    assert all(type(entry[0]) is int and type(entry[1]) is int and type(entry[3]) is float
               for entry in result.values())
    assert info_lines(caplog) == ["目标市值%d， 计划下单市值%d， 计划差额%d" % summary]
    planned = [code for code, weight in weights.items() if weight is not None and weight > 0]
    assert level2_queries(gateway) == [f"securities={code}" for code in planned]


def test_target_position_keyword_arguments_and_no_state(api, level2):
    level2.price({"600000": 10.25, "000001": 15.5})
    first = api.calculate_target_position(target_total_value=100000, target_percent={"600000": 0.6, "000001": 0.4})
    first["000001"][0] = 0
    again = api.calculate_target_position({"600000": 0.6, "000001": 0.4}, 100000)
    assert again["000001"][0] == 2600 and again is not first


@pytest.mark.parametrize("target, type_name", [
    (collections.OrderedDict(a=1.0), "OrderedDict"),
    (collections.defaultdict(float, a=1.0), "defaultdict"),
    ([("600000", 1.0)], "list"),
    ("600000", "str"),
])
def test_target_must_be_a_plain_dict(api, gateway, caplog, target, type_name):
    with pytest.raises(TypeError) as caught:
        api.calculate_target_position(target, 100000)
    assert "target_percent" in str(caught.value) and "dict" in str(caught.value)
    assert type_name in str(caught.value)
    assert gateway.requests == [] and info_lines(caplog) == []


@pytest.mark.parametrize("target, total, error", [
    (None, 100000, TypeError),
    ({}, 100000, ValueError),
    ({"600000": 0, "000001": -1}, 100000, ValueError),
    ({"600000": 0.5}, None, TypeError),
    ({"600000": 0.5}, "100000", TypeError),
    ({"600000": "0.5"}, 100000, TypeError),
])
def test_refused_before_any_price_query(api, gateway, caplog, target, total, error):
    with pytest.raises(error):
        api.calculate_target_position(target, total)
    assert gateway.requests == [] and info_lines(caplog) == []


def test_price_query_errors_propagate(api, gateway, level2, caplog):
    level2.price({"600000": 10.0})
    with pytest.raises(TypeError):  # a code that is not a text cannot be joined into the query
        api.calculate_target_position({"600000": 0.5, 600001: 0.5}, 10000)
    assert level2_queries(gateway) == ["securities=600000"]
    gateway.route("GET", LEVEL2, body="<html>")
    with pytest.raises(ValueError):
        api.calculate_target_position({"600000": 0.5}, 10000)
    assert info_lines(caplog) == []


def test_float_sum_matches_pandas():
    # The leftover cash and the summary figures are sums of float columns; they must agree
    # with a data frame's sums to the last bit, or a unit can be bought or skipped on rounding.
    rng = random.Random(11)
    for n in [0, 1, 7, 8, 9, 16, 17, 127, 128, 129, 300, 1000, 4099]:
        for _ in range(5):
            values = [rng.uniform(-1e6, 1e6) * rng.choice([1e-3, 1, 1e3]) for _ in range(n)]
            assert th.float_sum(values) == pd.Series(values, dtype="float64").sum()


# -- order plan -------------------------------------------------------------------


def serve_account(gateway, positions, account=ACCOUNT, capital=None, margin=False):
    gateway.route("GET", ACCOUNTS, body=ACCOUNT_RECORDS)
    gateway.route("GET", CAPITAL + account, body=[capital or {"total": 1000000.0, "marketValue": 56560.0}])
    gateway.route("GET", (MARGIN_POSITIONS if margin else POSITIONS) + account, body=positions)


def plan_lines(caplog):
    lines = info_lines(caplog)
    start = lines.index("********下单计划START********")
    end = lines.index("********下单计划END********")
    return lines[start + 1:end]


def file_table(rows):
    return pd.DataFrame(rows, columns=FILE_COLUMNS)


def test_order_plan_of_an_account(api, gateway, data_service, level2, caplog):
    serve_account(gateway, [
        {"code": "000001", "balance": 1000, "availableQuantity": 650},  # outside the target: sold out
        {"code": "300750", "balance": 0, "availableQuantity": 0},  # nothing held: no row, no price
        {"code": "600000", "balance": 3000, "availableQuantity": 1500},  # reduced to its target
        {"code": "601318", "balance": 500, "availableQuantity": 0},  # nothing sellable: a row of 0
        {"code": "688001", "balance": 150, "availableQuantity": 150},  # an odd lot, sold whole
    ])
    level2.price({"600000": 10.0, "600519": 1600.0, "688001": 500.0, "000001": 12.34, "601318": 45.6, "300750": 99.0})
    target = {"600000": 0.0125, "600519": 0.2, "688001": 0.0001}

    frame = api.calculate_order_plan(target, ACCOUNT, total_percent=0.8)

    plan = [
        ["sell", "000001", 650, 1000, 12.34, "减仓000001：1000,实际可卖出650"],
        ["sell", "601318", 0, 500, 45.6, "减仓601318：500,实际可卖出0"],
        ["sell", "600000", 1500, 2000, 10.0, "减仓600000: 1500"],
        ["buy", "600519", 100, 100, 1600.0, "建仓600519: 100"],
        ["sell", "688001", 150, 150, 500.0, "减仓688001: 150"],
    ]
    assert info_lines(caplog) == [
        "当前账户：演示账户 COMMON ",
        "当前总资产：1000000.0, 总市值：56560.0",
        "总资产: 1000000.0, 目标资产: 800000.0, 目标权重: 0.8",
        "目标市值170080， 计划下单市值170000， 计划差额80",
        "目标持仓：{'600000': [1000, 10000, 10.0, 1000.0], '600519': [100, 160000, 1600.0, 100.0], "
        "'688001': [0, 80, 500.0, 0.0]}",
        "********下单计划START********",
        *[str(row) for row in plan],
        "********下单计划END********",
    ]
    # The plan rows are logged as the lists themselves.
    assert [r.msg for r in caplog.records if isinstance(r.msg, list)] == plan
    pd.testing.assert_frame_equal(frame, file_table([
        ["000001", "SZ", 650, 0, 1], ["600000", "SH", 1500, 0, 1], ["600519", "SH", 100, 0, 0],
        ["688001", "SH", 150, 0, 1],
    ]))
    assert [(r.path, r.query) for r in gateway.requests] == [
        (ACCOUNTS, "accountType=ALL&userId=u1"),
        (CAPITAL + ACCOUNT, "userId=u1"),
        (POSITIONS + ACCOUNT, "userId=u1&size=99999999"),
        (LEVEL2, "securities=600000"), (LEVEL2, "securities=600519"), (LEVEL2, "securities=688001"),
        (LEVEL2, "securities=000001"), (LEVEL2, "securities=601318"),
    ]
    assert len(data_service.requests_to(SECURITIES)) == 1


# One target code at price 10; the target value makes its order quantity (value / 10,
# rounded down to lots; never topped up, as the leftover stays under one unit's cost).
# Each case: code, target value, the account's record of the code (None: not held),
# the expected target row, and whether the file-order table carries it.
TARGET_ROW_CASES = {
    "new position": ("600000", 25000, None, ["buy", 2500, 2500, "建仓600000: 2500"], True),
    "new position below one unit": ("600000", 990, None, ["buy", 0, 0, "建仓600000: 0"], False),
    "reduction by sellable lots": (
        "600000", 10000, {"balance": 3000, "availableQuantity": 1500}, ["sell", 1500, 2000, "减仓600000: 1500"], True),
    "reduction of exactly one unit": (
        "600000", 10000, {"balance": 1100, "availableQuantity": 1100}, ["sell", 100, 100, "减仓600000: 100"], True),
    "reduction refused: too little sellable": (
        "600000", 10000, {"balance": 3000, "availableQuantity": 50},
        ["sell", 0, 2000, "减仓600000: 0, 可卖数不足100"], False),
    "odd lot sold whole": (
        "600000", 10, {"balance": 60, "availableQuantity": 60}, ["sell", 60, 60, "减仓600000: 60"], True),
    "688 odd lot sold whole": (
        "688001", 10, {"balance": 150, "availableQuantity": 150}, ["sell", 150, 150, "减仓688001: 150"], True),
    "688 reduction refused": (
        "688001", 10, {"balance": 300, "availableQuantity": 150},
        ["sell", 0, 300, "减仓688001: 0, 可卖数不足200"], False),
    "increase in lots": (
        "600000", 58000, {"balance": 2050, "availableQuantity": 2050}, ["buy", 3700, 3750, "增仓600000：3700"], True),
    "held at 0 is an increase": (
        "600000", 25000, {"balance": 0, "availableQuantity": 0}, ["buy", 2500, 2500, "增仓600000：2500"], True),
    "record without quantities is an increase": (
        "600000", 25000, {}, ["buy", 2500, 2500, "增仓600000：2500"], True),
    "quantities as texts": (
        "600000", 10000, {"balance": "3000", "availableQuantity": "1500"}, ["sell", 1500, 2000, "减仓600000: 1500"],
        True),
    "held at the target": (
        "600000", 25000, {"balance": 2500, "availableQuantity": 2500},
        ["buy", 0, 0, "增仓600000：0, 下单数不足100股"], False),
    "increase just under one unit": (
        "600000", 25000, {"balance": 2401, "availableQuantity": 2401},
        ["buy", 0, 99, "增仓600000：0, 下单数不足100股"], False),
    "688 increase just under its unit": (
        "688001", 30000, {"balance": 2850, "availableQuantity": 2850},
        ["buy", 0, 150, "增仓688001：0, 下单数不足200股"], False),
}


@pytest.mark.parametrize("code, value, record, expected, in_table", TARGET_ROW_CASES.values(),
                         ids=TARGET_ROW_CASES.keys())
def test_target_rows(api, gateway, level2, caplog, code, value, record, expected, in_table):
    serve_account(gateway, [] if record is None else [{"code": code, **record}])
    level2.price({code: 10.0})
    frame = api.calculate_order_plan({code: 1.0}, ACCOUNT, total_value=value)
    action, quantity, difference, message = expected
    assert plan_lines(caplog) == [str([action, code, quantity, difference, 10.0, message])]
    direction = 0 if action == "buy" else 1
    pd.testing.assert_frame_equal(frame, file_table([[code, "SH", quantity, 0, direction]] if in_table else []))
    assert gateway.requests_to(CAPITAL + ACCOUNT) == []  # a given total value needs no capital


@pytest.mark.parametrize("fmt", ["qmt", "csv", None, 5])
def test_any_format_gives_the_file_order_table(api, gateway, level2, fmt):
    serve_account(gateway, [])
    level2.price({"600000": 10.0})
    frame = api.calculate_order_plan({"600000": 1.0}, ACCOUNT, 25000, None, fmt)
    pd.testing.assert_frame_equal(frame, file_table([["600000", "SH", 2500, 0, 0]]))


def test_margin_account(api, gateway, level2, caplog):
    # Codes are compared without conversion: a held "600000.SH" is another code than the target's "600000".
    serve_account(gateway, [{"code": "600000.SH", "balance": 300, "availableQuantity": 300}],
                  account=MARGIN_ACCOUNT, margin=True)
    level2.price({"600000": 10.0})
    frame = api.calculate_order_plan({"600000": 1.0}, MARGIN_ACCOUNT, total_value=20000)
    lines = info_lines(caplog)
    assert lines[:2] == ["当前账户：两融账户 MARGIN ", "总资产: 20000, 目标资产: 20000, 目标权重: 1"]
    assert plan_lines(caplog) == [str(["sell", "600000.SH", 300, 300, 0, "减仓600000.SH：300,实际可卖出300"]),
                                  str(["buy", "600000", 2000, 2000, 10.0, "建仓600000: 2000"])]
    pd.testing.assert_frame_equal(frame, file_table([["600000.SH", "SH", 300, 0, 1], ["600000", "SH", 2000, 0, 0]]))
    paths = [r.path for r in gateway.requests]
    assert MARGIN_POSITIONS + MARGIN_ACCOUNT in paths
    assert not any(p.startswith(CAPITAL) or p.startswith(POSITIONS) for p in paths)


def test_margin_integer_code_fails_its_price_query(api, gateway, level2, caplog):
    # Margin positions keep the gateway's own codes; an integer code cannot go into a level-2 query.
    serve_account(gateway, [{"code": 600000, "balance": 300, "availableQuantity": 300}], account=MARGIN_ACCOUNT,
                  margin=True)
    level2.price({"600000": 10.0})
    with pytest.raises(TypeError):
        api.calculate_order_plan({"600000": 1.0}, MARGIN_ACCOUNT, total_value=20000)
    assert info_lines(caplog)[-1] == "目标持仓：{'600000': [2000, 20000, 10.0, 2000.0]}"


def test_first_of_several_matching_accounts(api, gateway, level2, caplog):
    serve_account(gateway, [])
    level2.price({"600000": 10.0})
    api.calculate_order_plan({"600000": 1.0}, ACCOUNT)
    assert info_lines(caplog)[0] == "当前账户：演示账户 COMMON "  # not the margin record with the same number


@pytest.mark.parametrize("setup, account, lines", [
    (lambda g: g.route("GET", ACCOUNTS, body=[]), ACCOUNT, ["查询账户失败，account_no:1002"]),
    (lambda g: g.route("GET", ACCOUNTS, status=500, body=[]), ACCOUNT,
     ["查询账户失败：500", "查询账户失败，account_no:1002"]),
    (lambda g: g.route("GET", ACCOUNTS, body=ACCOUNT_RECORDS), "9999", ["查询账户失败，account_no:9999"]),
    (lambda g: g.route("GET", ACCOUNTS, body=ACCOUNT_RECORDS), MARGIN_ACCOUNT,
     ["当前账户：两融账户 MARGIN ", "两融目标总资产total_value必填"]),
    (lambda g: (g.route("GET", ACCOUNTS, body=ACCOUNT_RECORDS), g.route("GET", CAPITAL + ACCOUNT, body=[None])),
     ACCOUNT, ["当前账户：演示账户 COMMON ", "查询资金失败,account_no:1002"]),
    (lambda g: serve_account(g, "<html>"), ACCOUNT,
     ["当前账户：演示账户 COMMON ", "当前总资产：1000000.0, 总市值：56560.0",
      "总资产: 1000000.0, 目标资产: 1000000.0, 目标权重: 1", "查询持仓失败1002,200, <html>",
      "查询持仓失败,account_no: 1002"]),
])
def test_refusals(api, gateway, level2, caplog, setup, account, lines):
    setup(gateway)
    assert api.calculate_order_plan({"600000": 1.0}, account) is None
    assert info_lines(caplog) == lines
    assert level2_queries(gateway) == []


def test_refusals_stay_quiet_at_the_default_level(gateway, data_service, level2, caplog):
    gateway.route("POST", LOGIN, body={"token": "tk", "userId": "u1"})
    quiet = vd.DataApi()
    quiet.init({"gateway_url": gateway.url, "data_url": data_service.url})
    gateway.route("GET", ACCOUNTS, body=[])
    assert quiet.calculate_order_plan({"600000": 1.0}, ACCOUNT) is None
    assert [r for r in caplog.records if r.name == "data"] == []


def test_code_without_security_record(api, gateway, level2, caplog):
    serve_account(gateway, [{"code": "999999", "balance": 500, "availableQuantity": 500}])
    level2.price({"600000": 10.0, "999999": 3.0})
    frame = api.calculate_order_plan({"600000": 1.0}, ACCOUNT, total_value=25000)
    assert info_lines(caplog)[-1] == "获取交易所失败999999，检查是否是股票标的！"
    pd.testing.assert_frame_equal(frame, file_table([["600000", "SH", 2500, 0, 0]]))


def test_no_orderable_row_gives_an_empty_table(api, gateway, data_service, level2, caplog):
    serve_account(gateway, [])
    data_service.route("GET", SECURITIES, status=500, body=[])  # no exchange for any code
    level2.price({"600000": 10.0})
    frame = api.calculate_order_plan({"600000": 1.0}, ACCOUNT, total_value=25000)
    assert list(frame.columns) == FILE_COLUMNS and len(frame) == 0
    assert list(frame.index) == []
    assert "获取交易所失败600000，检查是否是股票标的！" in info_lines(caplog)


@pytest.mark.parametrize("positions, error", [
    ([{"code": "000001", "balance": "x"}], ValueError),
    ([{"code": "000001", "balance": 0, "availableQuantity": None}], TypeError),  # converted before the skip
    ([{"code": "600000", "balance": 100, "availableQuantity": "1.5"}], ValueError),
])
def test_quantities_without_integer(api, gateway, level2, positions, error):
    serve_account(gateway, positions)
    level2.price({"600000": 10.0})
    with pytest.raises(error):
        api.calculate_order_plan({"600000": 1.0}, ACCOUNT, total_value=25000)


def test_account_record_needs_name_and_type(api, gateway, caplog):
    gateway.route("GET", ACCOUNTS, body=[{"cashAccountNo": ACCOUNT, "accountType": "COMMON"}])
    api.log.setLevel(logging.WARNING)  # the keys are read even when the line is not logged
    with pytest.raises(KeyError):
        api.calculate_order_plan({"600000": 1.0}, ACCOUNT)
    assert gateway.requests_to(CAPITAL + ACCOUNT) == []


def test_account_none_takes_the_first_record(api, gateway, caplog):
    gateway.route("GET", ACCOUNTS, body=ACCOUNT_RECORDS)
    with pytest.raises(AssertionError, match="^账号无效$"):
        api.calculate_order_plan({"600000": 1.0}, None)
    assert info_lines(caplog) == ["当前账户：演示账户 COMMON "]


def test_not_logged_in(gateway):
    with pytest.raises(AssertionError, match="^token无效$"):
        vd.DataApi().calculate_order_plan({"600000": 1.0}, ACCOUNT)
    assert gateway.requests == []


def test_order_plan_doc():
    lines = vd.DataApi.calculate_order_plan.__doc__.splitlines()
    assert lines[0] == "生成下单计划" and lines[-1] == ":return: QMT文件单格式数据"


# -- limit screens ----------------------------------------------------------------


def tick(code, match, high, low):
    return {"szCode": code, "nMatch": match, "nHighLimited": high, "nLowLimited": low}


@pytest.fixture
def limits(api, gateway):
    """Two accounts; 600000 at its limit-up, 000001 at its limit-down, 300750 with no prices at
    all (0 equals 0 in both screens), 601318 between its limits, 600519 without a snapshot."""
    gateway.route("GET", POSITIONS + ACCOUNT, body=[
        {"code": "600000", "balance": 5000}, {"code": "000001", "balance": 2000}, {"code": "300750", "balance": 0},
        {"code": "601318", "balance": 700}, {"code": "600519", "balance": 100}])
    gateway.route("GET", POSITIONS + MARGIN_ACCOUNT, body=[{"code": "600000", "balance": 300}])
    ticks = {"600000": tick("600000", 112200, 112200, 91800), "000001": tick("000001", 90000, 110000, 90000),
             "300750": tick("300750", 0, 0, 0), "601318": tick("601318", 450000, 495000, 405000)}

    def answer(request):
        codes = [c for k, v in request.query_params() if k == "securities" for c in v.split(",") if c]
        return Reply(body=[ticks[c] for c in reversed(codes) if c in ticks])  # the gateway's own order

    gateway.route("GET", LEVEL2, answer)
    return api


@pytest.mark.parametrize("screen, accounts, rows", [
    ("get_position_limit_high_codes", ACCOUNT, [["300750", 0, "sell"], ["600000", 5000, "sell"]]),
    ("get_position_limit_high_codes", [ACCOUNT], [["300750", 0, "sell"], ["600000", 5000, "sell"]]),
    ("get_position_limit_high_codes", (ACCOUNT, MARGIN_ACCOUNT),
     [["300750", 0, "sell"], ["600000", 5000, "sell"], ["600000", 300, "sell"]]),
    ("get_position_limit_low_codes", [MARGIN_ACCOUNT, ACCOUNT], [["300750", 0, "sell"], ["000001", 2000, "sell"]]),
    ("get_position_limit_high_codes", [], []),
])
def test_limit_screens(limits, gateway, screen, accounts, rows):
    assert getattr(limits, screen)(accounts) == rows


def test_limit_screen_compares_as_the_operator_does(limits):
    """match == limit as Python's == decides it: one NaN object in both fields is not at its limit."""
    nan = float("nan")
    limits.get_ticks = lambda codes: [tick("600000", nan, nan, 0), tick("000001", 1.0, 1, 0)]
    assert limits.get_position_limit_high_codes(ACCOUNT) == [["000001", 2000, "sell"]]


def test_limit_screen_requests(limits, gateway):
    limits.get_position_limit_high_codes(account_nos=[ACCOUNT, MARGIN_ACCOUNT])
    assert [(r.path, r.query) for r in gateway.requests] == [
        (POSITIONS + ACCOUNT, "userId=u1&size=99999999"),
        (LEVEL2, "securities=600000,000001,300750,601318,600519"),
        (POSITIONS + MARGIN_ACCOUNT, "userId=u1&size=99999999"),
        (LEVEL2, "securities=600000"),
    ]


def test_limit_screen_of_a_text_subclass_goes_by_character(limits, gateway):
    class Account(str):
        pass

    gateway.route("GET", POSITIONS + "1", body=[])
    gateway.route("GET", POSITIONS + "2", body=[])
    assert limits.get_position_limit_high_codes(Account("12")) == []
    assert [r.path for r in gateway.requests_to(POSITIONS + "1") + gateway.requests_to(POSITIONS + "2")] == [
        POSITIONS + "1", POSITIONS + "2"]


@pytest.mark.parametrize("reply", [Reply(body=[]), Reply(body={}), Reply(body='""')])
def test_limit_screen_of_an_account_without_positions(api, gateway, reply):
    gateway.route("GET", POSITIONS + ACCOUNT, body=[])
    gateway.route("GET", LEVEL2, reply)
    assert api.get_position_limit_low_codes(ACCOUNT) == []
    assert level2_queries(gateway) == ["securities="]


@pytest.mark.parametrize("positions, ticks, error", [
    ("<html>", [], AttributeError),  # the position query failed
    ([{"code": "600000", "balance": 1}], [{"szCode": "600000", "nHighLimited": 1}], KeyError),
    ([{"code": "600000", "balance": 1}], [{"szCode": "600000", "nMatch": 1}], KeyError),
    ([{"code": "600000", "balance": 1}], [{"nMatch": 1, "nHighLimited": 1}], KeyError),
    ([{"code": "600000", "balance": 1}], [tick("000001", 1, 1, 1)], KeyError),  # at its limit, not held
    ([{"code": "600000"}], [tick("600000", 1, 1, 1)], KeyError),  # no balance
    ([{"code": "600000", "balance": 1}], 5, TypeError),
    ([{"code": "600000", "balance": 1}], {"600000": 1}, TypeError),
    ([{"code": "600000", "balance": 1}], [[1, 2]], TypeError),
])
def test_limit_screen_failures(api, gateway, positions, ticks, error):
    gateway.route("GET", POSITIONS + ACCOUNT, body=positions)
    gateway.route("GET", LEVEL2, body=ticks)
    with pytest.raises(error):
        api.get_position_limit_high_codes([ACCOUNT])


@pytest.mark.parametrize("accounts, error, message", [
    (None, TypeError, None), (5, TypeError, None), ([""], AssertionError, "账号无效"), ([1002], TypeError, None),
])
def test_limit_screen_bad_accounts(api, gateway, accounts, error, message):
    with pytest.raises(error) as caught:
        api.get_position_limit_low_codes(accounts)
    if message:
        assert str(caught.value) == message
    assert gateway.requests == []


def test_limit_screen_not_logged_in(gateway):
    with pytest.raises(AssertionError, match="^token无效$"):
        vd.DataApi().get_position_limit_high_codes([])
