"""Reference data, accounts, snapshots, daily bars and signals of DataApi against the fakes."""

import datetime
import io
import json
import logging
import random
import urllib.error

import pandas as pd
import pytest

import velkor.data as vd
from tests.fakes import Reply
from tests.helpers import log_lines

SECURITIES = "/api/securities/securities"
RECORDS = [
    {"symbol": "600000", "exchange": "sh", "name": "浦发银行", "type": "股票", "pinyin": "pfyh", "extra": 1},
    {"symbol": "000001", "exchange": "SZ", "name": "平安银行", "type": "股票", "pinyin": "payh"},
    {"symbol": "510300", "name": "沪深300ETF", "type": "基金", "pinyin": "hs300"},
]


@pytest.fixture
def api(data_api, data_service):
    return data_api("u 1", data_url=data_service.url, username="u", password="p", clear=True)


data_lines = log_lines("data")


class TestSecurities:
    def test_load_request_and_shared_records(self, api, data_service):
        data_service.route("GET", SECURITIES, body=RECORDS)
        first = api.get_security_info(600000)
        assert first == RECORDS[0]
        assert api.get_security_info("600000") is first is api.get_security_info("600000.SH")
        req, = data_service.requests
        assert (req.method, req.path, req.query) == ("GET", SECURITIES, "")
        assert req.body == b'{"types": "\\u80a1\\u7968,\\u57fa\\u91d1"}'
        assert req.header("token") == "tk" and req.header("Content-Type") == "application/json"

    def test_cache_is_process_wide_and_hands_out_the_same_objects(self, api, data_service):
        data_service.route("GET", SECURITIES, body=RECORDS)
        api.get_security_info("600000")["name"] = "changed"
        other = vd.DataApi()  # never logged in, another data service
        other.data_url = "http://127.0.0.1:9"
        assert other.get_security_name("600000") == "changed"
        assert other._load_A_stock_securities() is api._load_A_stock_securities()
        assert len(data_service.requests) == 1

    def test_later_duplicate_wins(self, api, data_service):
        data_service.route("GET", SECURITIES, body=RECORDS + [{"symbol": "600000", "exchange": "SH", "name": "dup"}])
        assert api.get_security_name("600000") == "dup"

    @pytest.mark.parametrize(
        "getter, code, expected",
        [
            ("get_security_name", "000001", "平安银行"),
            ("get_security_type", "510300.SH", "基金"),
            ("get_security_exchange", "600000", "SH"),
            ("get_security_exchange", "510300", ""),
            ("get_security_symbol", "600000", "600000.SH"),
            ("get_security_symbol", "510300", "510300."),
            ("get_security_symbol", "999999", None),
            ("get_security_info", "999999", None),
            ("get_security_name", "99", None),
        ],
    )
    def test_field_lookups(self, api, data_service, caplog, getter, code, expected):
        data_service.route("GET", SECURITIES, body=RECORDS)
        assert getattr(api, getter)(code) == expected
        assert data_lines(caplog, logging.ERROR) == []  # unknown codes are not logged

    @pytest.mark.parametrize(
        "reply, logged",
        [
            (Reply(status=500, body=RECORDS), "获取券信息失败！"),
            (Reply(body=[]), "获取券信息失败！"),
            (Reply(body="null"), "获取券信息失败！"),
            (Reply(body=[{"name": "no symbol"}]), "'symbol'"),
        ],
    )
    def test_failed_load_is_logged_and_not_cached(self, api, data_service, caplog, reply, logged):
        data_service.route("GET", SECURITIES, reply)
        assert api.get_security_info("600000") is None
        assert api.get_security_exchange("600000") is None
        assert data_lines(caplog, logging.ERROR) == [logged, logged]
        assert len(data_service.requests) == 2

    @pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
    def test_interrupt_or_exit_passes_the_guard_unlogged(self, api, caplog, stop):
        def load():
            raise stop

        api._load_A_stock_securities = load
        with pytest.raises(stop):
            api.get_security_info("600000")
        assert data_lines(caplog, logging.ERROR) == []

    def test_empty_list_raises_from_the_load(self, api, data_service):
        data_service.route("GET", SECURITIES, body=[])
        with pytest.raises(ValueError, match="^获取券信息失败！$"):
            api._load_A_stock_securities()

    def test_not_logged_in(self, data_service, caplog):
        fresh = vd.DataApi()
        fresh.data_url = data_service.url
        vd._clear_caches()
        assert fresh.get_security_info("600000") is None
        assert data_lines(caplog, logging.ERROR)[-1:] == ["token无效"]
        one = fresh.instruments("600000")
        assert (one.code, one.exchange, one.symbol) == ("600000", "", "600000.")
        assert data_service.requests == []

    @pytest.mark.parametrize(
        "codes, expected",
        [
            ("600000", ("600000.SH",)),
            (["600000"], ("600000.SH",)),
            ("600000,000001", ["600000.SH", "000001.SZ"]),
            (("600000.XSHG", "999999"), ["600000.SH", "999999."]),
            ([], []),
            ("600000,", ["600000.SH", "."]),
            ("", (".",)),
            ("510300", ("510300.NONE",)),
        ],
    )
    def test_instruments(self, api, data_service, codes, expected):
        data_service.route("GET", SECURITIES, body=RECORDS)
        result = api.instruments(codes)
        if isinstance(expected, tuple):
            assert isinstance(result, vd.Instrument) and result.symbol == expected[0]
        else:
            assert [i.symbol for i in result] == expected

    def test_instrument_fields_come_from_the_record(self, api, data_service):
        data_service.route("GET", SECURITIES, body=RECORDS)
        one = api.instruments("600000.XSHG")
        assert vars(one) == {"code": "600000", "exchange": "sh", "type": "股票", "name": "浦发银行", "pinyin": "pfyh",
                             "symbol": "600000.SH", "order_book_id": "600000.SH"}
        assert api.instruments("510300").exchange is None

    def test_instruments_refuses_unsliceable_codes(self, api, data_service):
        data_service.route("GET", SECURITIES, body=RECORDS)
        with pytest.raises(TypeError):
            api.instruments([600000])
        assert api.get_security_info(600000) is not None

    def test_instruments_doc(self):
        assert vd.DataApi.instruments.__doc__.splitlines() == [
            "券信息", ":param codes: 证券代码 字符串（多个标的逗号分隔）或者集合", ":return: 单个标的返回券对象，多个标的返回数组"]


class TestInstrument:
    def test_is_an_empty_mapping_with_attributes(self):
        empty = vd.Instrument()
        assert (empty.code, empty.symbol, empty.order_book_id) == ("", ".", ".")
        one = vd.Instrument("X", "600000", "sh")
        assert isinstance(one, dict) and len(one) == 0 and not one
        assert one == empty == {} and one != {"a": 1}
        with pytest.raises(TypeError):
            hash(one)
        assert repr(one) == ("{'code': '600000', 'exchange': 'sh', 'type': '', 'name': '', 'pinyin': '', "
                             "'symbol': '600000.SH', 'order_book_id': '600000.SH'}")
        one.note = 1
        assert repr(one).endswith("'order_book_id': '600000.SH', 'note': 1}")

    def test_keywords(self):
        inst = vd.Instrument(code=1, exchange=None, securityId="ignored")
        assert inst.symbol == "1.NONE" and not hasattr(inst, "securityId")


class TestAccounts:
    ACCOUNTS = [{"cashAccountNo": "1001", "accountType": "MARGIN", "name": "两融"},
                {"cashAccountNo": "1002", "accountType": "COMMON", "name": "普通"}]

    def test_accounts_request_and_filter(self, api, gateway):
        gateway.route("GET", "/api/entrust-free/accounts", body=self.ACCOUNTS)
        assert api.get_accounts() == self.ACCOUNTS
        req = gateway.last_request()
        assert req.query == "accountType=ALL&userId=u+1" and req.body == b""
        assert api.get_accounts("1002") == [self.ACCOUNTS[1]]
        assert api.get_accounts(1002) == []  # plain equality, no conversion
        assert api.get_accounts("9") == []

    def test_accounts_status_error(self, api, gateway, caplog):
        gateway.route("GET", "/api/entrust-free/accounts", status=500, body=self.ACCOUNTS)
        assert api.get_accounts() is None
        assert data_lines(caplog, logging.INFO) == ["查询账户失败：500"]

    @pytest.mark.parametrize("getter, path", [
        ("get_capital", "/api/counter-cache/query/capitals/1002"),
        ("get_margin_capital", "/api/counter-cache/query/margin/capitals/1002"),
    ])
    def test_capital(self, api, gateway, getter, path):
        # The status is not looked at.
        gateway.route("GET", path, status=503, body=[{"total": 10.5, "marketValue": 3}, {"total": 0}])
        assert getattr(api, getter)("1002") == {"total": 10.5, "marketValue": 3}
        assert gateway.last_request().query == "userId=u+1"
        gateway.route("GET", path, body=[])
        with pytest.raises(IndexError):
            getattr(api, getter)("1002")

    @pytest.mark.parametrize("getter", ["get_capital", "get_margin_capital", "get_positions", "get_margin_positions"])
    @pytest.mark.parametrize("account, error", [("", AssertionError), (None, AssertionError), (1002, TypeError)])
    def test_account_check_comes_first(self, gateway, getter, account, error):
        with pytest.raises(error) as caught:
            getattr(vd.DataApi(), getter)(account)  # not logged in either
        if error is AssertionError:
            assert str(caught.value) == "账号无效"
        assert gateway.requests == []

    def test_account_number_cannot_change_the_path(self, api, gateway):
        gateway.route("GET", "/api/counter-cache/query/capitals/1%2F..%3Fx%3D1", body=[{"total": 1}])
        assert api.get_capital("1/..?x=1") == {"total": 1}

    def test_positions_keys(self, api, gateway):
        served = [{"code": 600000, "balance": 100}, {"code": "000001", "balance": 5},
                  {"code": "000001", "balance": 7}]
        gateway.route("GET", "/api/counter-cache/query/positions/1002", status=500, body=served)
        gateway.route("GET", "/api/counter-cache/query/margin/positions/1002", body=served)
        plain = api.get_positions("1002")
        assert plain == {"600000": served[0], "000001": served[2]}
        assert gateway.last_request().query == "userId=u+1&size=99999999"
        assert api.get_margin_positions("1002") == {600000: served[0], "000001": served[2]}
        gateway.route("GET", "/api/counter-cache/query/positions/1002", body=[])
        assert api.get_positions("1002") == {}

    @pytest.mark.parametrize("body", ["<html>bad gateway</html>", json.dumps({"code": 1}), json.dumps([{"x": 1}])])
    def test_positions_failures(self, api, gateway, caplog, body):
        gateway.route("GET", "/api/counter-cache/query/positions/1002", status=502, body=body)
        gateway.route("GET", "/api/counter-cache/query/margin/positions/1002", status=502, body=body)
        assert api.get_positions("1002") is None
        assert api.get_margin_positions("1002") is None
        assert data_lines(caplog, logging.INFO) == [f"查询持仓失败1002,502, {body}"]
        assert data_lines(caplog, logging.ERROR) == [f"查询持仓失败,502, {body}"]

    def test_docs(self):
        assert vd.DataApi.get_accounts.__doc__.splitlines()[:2] == ["查询翎桥交易账户", ":param account_no: 翎桥账号 筛选条件"]
        assert vd.DataApi.get_margin_capital.__doc__.splitlines()[0] == "两融账号资金"


class TestSnapshots:
    LEVEL2 = "/api/securities/level2"

    @pytest.mark.parametrize("codes, query", [
        ("600000,000001", "securities=600000,000001"),
        (["600000", "000001"], "securities=600000,000001"),
        ([], "securities="),
        (" 600000,,x", "securities=%20600000,,x"),
    ])
    def test_ticks_url(self, api, gateway, codes, query):
        gateway.route("GET", self.LEVEL2, status=500, body={"error": "x"})
        assert api.get_ticks(codes) == {"error": "x"}
        assert api.get_live_tick(codes) == {"error": "x"}
        assert gateway.last_request().query == query and gateway.last_request().header("token") == "tk"

    def test_non_text_code_sends_nothing(self, api, gateway):
        with pytest.raises(TypeError):
            api.get_ticks(["600000", 1])
        assert gateway.requests == []

    @pytest.mark.parametrize("answer, expected", [
        ([], 0), ("null", 0), ({}, 0), ([{"szCode": "600000"}], 0.0),
        ([{"nMatch": "125"}], 0.013), ([{"nMatch": 125}, {"nMatch": 99999}], 0.013),
        ([{"nMatch": 105000.0}], 10.5),
    ])
    def test_live_price(self, api, gateway, answer, expected):
        gateway.route("GET", self.LEVEL2, body=answer)
        price = api.get_live_price("600000,000001")
        assert price == expected and type(price) is type(expected)

    def test_live_price_rounds_like_round(self, api, gateway):
        rng = random.Random(7)
        values = [rng.randrange(0, 10**8) for _ in range(300)] + [5, 15, 25, 35, 45, 125, 1234565, 1005, 2675]
        values += [rng.uniform(0, 1e6) for _ in range(100)]
        ticks = [{"szCode": str(i), "nMatch": v} for i, v in enumerate(values)]
        gateway.route("GET", self.LEVEL2, body=ticks)
        prices = api.get_live_price_dict([t["szCode"] for t in ticks])
        assert prices == {str(i): round(float(v) / 10000, 3) for i, v in enumerate(values)}

    def test_live_price_dict(self, api, gateway):
        gateway.route("GET", self.LEVEL2, body=[{"szCode": "A", "nMatch": 10000}, {"nMatch": 20000},
                                                 {"szCode": "B", "nMatch": 1}, {"szCode": "A", "nMatch": 30000}])
        result = api.get_live_price_dict("A,B")
        assert result == {"A": 3.0, None: 2.0, "B": 0.0} and list(result) == ["A", None, "B"]
        gateway.route("GET", self.LEVEL2, body=[])
        assert api.get_live_price_dict("A") == {}

    @pytest.mark.parametrize("answer, error", [
        ({"a": 1}, KeyError), (5, TypeError), ([[1]], AttributeError), ([{"nMatch": None}], TypeError),
        ([{"nMatch": "abc"}], ValueError),
    ])
    def test_live_price_errors(self, api, gateway, answer, error):
        gateway.route("GET", self.LEVEL2, body=answer)
        with pytest.raises(error):
            api.get_live_price("600000")

    def test_not_json_raises(self, api, gateway):
        gateway.route("GET", self.LEVEL2, body="<html>")
        with pytest.raises(ValueError):
            api.get_ticks("600000")


class TestDailyBars:
    CSV = "code,date,open,close,volume\n600000.SH,20240105,7.1,7.2,1000\n000001.SZ,20240105,9.5,9.4,2000\n"

    @pytest.mark.parametrize("codes, start, end, query", [
        (["600000", "000001"], "2024-01-05", None, "codes=600000,000001&start_date=20240105"),
        ("600000", None, 20240131, "codes=600000&end_date=20240131"),
        (("a", "b"), None, None, "codes=a,b"),
        ({"x": 1}, datetime.date(2024, 1, 5), pd.Timestamp("2024-02-01 15:00"),
         "codes=x&start_date=20240105&end_date=20240201"),
        (600000, "2024/01/05", datetime.datetime(2024, 1, 5, 9, 30), "codes=600000&start_date=20240105&end_date=20240105"),
        ("600000", "20240105", "2024-01-05 09:30:00", "codes=600000&start_date=20240105&end_date=20240105"),
    ])
    def test_request_and_frame(self, api, data_service, caplog, codes, start, end, query):
        data_service.route("GET", "/kline_server/kline", body=self.CSV)
        frame = api.get_price(codes, start, end)
        pd.testing.assert_frame_equal(frame, pd.read_csv(io.StringIO(self.CSV)))
        req = data_service.last_request()
        assert req.query == query
        assert req.header("token") is None and req.header("harddisk") is None
        assert data_lines(caplog, logging.INFO) == [f"get_price: {data_service.url}/kline_server/kline?{query}"]

    def test_unsupported_frequency(self, api, data_service, caplog):
        assert api.get_price("600000", frequency="week") is None
        assert data_lines(caplog, logging.WARNING) == ["frequency值不支持：week"]
        assert data_service.requests == []
        with pytest.raises(AssertionError, match="token无效"):
            vd.DataApi().get_price("600000", frequency="week")

    def test_bad_date_sends_nothing(self, api, data_service):
        with pytest.raises(ValueError):
            api.get_price("600000", "not a date")
        assert data_service.requests == []

    def test_error_status_raises(self, api, data_service):
        data_service.route("GET", "/kline_server/kline", status=404, body="missing")
        with pytest.raises(urllib.error.HTTPError) as caught:
            api.get_price("600000")
        assert caught.value.code == 404


class TestSignals:
    PATH = "/api/websocket/signal/"

    @pytest.mark.parametrize("header, header_text", [
        (None, '{"type": "algo"}'), ({}, '{"type": "algo"}'), ({"type": "x", "策略": 1}, '{"type": "x", "策略": 1}'),
    ])
    def test_envelope_bytes(self, api, gateway, caplog, header, header_text):
        gateway.route("POST", self.PATH, body="ok")
        data = {"code": "600000", "名称": "浦发", "w": [0.5, float("nan")], "emoji": "😀"}
        assert api.post_signal("alpha", data, header) is True
        expected = json.dumps({"topic": "signal:alpha", "type": "signal",
                               "header": json.dumps(json.loads(header_text)), "body": json.dumps(data)})
        req = gateway.last_request()
        assert req.body == expected.encode("ascii") and req.body.isascii()
        assert req.header("token") == "tk" and req.query == ""
        assert data_lines(caplog, logging.INFO) == [expected]

    @pytest.mark.parametrize("status", [201, 500])
    def test_other_status_is_false(self, api, gateway, status):
        gateway.route("POST", self.PATH, status=status)
        assert api.post_signal("s", {"a": 1}) is False

    @pytest.mark.parametrize("name, data, error, message", [
        ("", {"a": 1}, AssertionError, "信号名称无效"),
        ("s", {}, AssertionError, "信号数据无效"),
        (5, {"a": 1}, TypeError, None),
        ("s", {"a": object()}, TypeError, None),
        ("s", {"a": 1}, None, None),
    ])
    def test_refused_before_sending(self, api, gateway, caplog, name, data, error, message):
        bad_header = {"h": {1, 2}}
        with pytest.raises(error or TypeError) as caught:
            api.post_signal(name, data, bad_header if error is None else None)
        if message:
            assert str(caught.value) == message
        assert gateway.requests == [] and data_lines(caplog, logging.INFO) == []

    def test_transport_failure_after_the_log_line(self, api, caplog):
        api.gateway_url = "http://127.0.0.1:9"
        with pytest.raises(ConnectionError):
            api.post_signal("s", {"a": 1})
        assert len(data_lines(caplog, logging.INFO)) == 1

    def test_doc(self):
        assert vd.DataApi.post_signal.__doc__.splitlines() == [
            "信号发送", "用于向翎桥指定信号（signal_name）发送消息，", "订阅该信号的系统能收到该消息",
            ":param signal_name: 信号名称 str", ":param signal_data: 信号内容 dict",
            ":param algo_header: 信号头 非必填  dict", ":return:"]
