"""Strategy-service reads and updates of DataApi against the fake strategy service."""

import datetime
import json
import logging

import pytest

from tests.fakes import Reply
from tests.fakes.strategy import trade_rows
from tests.helpers import log_lines

TRADE_KEYS = ["code", "create_time", "fill_time", "exchange", "fill_amount", "clear_amount", "fill_exchange_id",
              "fill_price", "fill_quantity", "fill_status", "order_exchange_id", "order_original_id", "order_side",
              "quantity", "trade_date", "account_no"]
POSITION_KEYS = ["code", "trade_date", "exchange", "total", "closable", "market_value", "frozen", "price"]


@pytest.fixture
def api(data_api, strategy_service):
    return data_api("u-1", strategy_url=strategy_service.url, username="u", password="p")


lines = log_lines("data", with_level=True)


def sent_headers(request):
    return [(k, v) for k, v in request.headers if k not in ("Host", "Content-Length")]


def reply(**fields):
    return Reply(body={"code": 200, "message": "success", **fields})


class TestTaskList:
    def test_request_and_rows(self, api, books, strategy_service):
        books.tasks = [
            {"tid": 7, "name": "a", "strategy_name": "s", "state": 0, "mode": "production", "account": None,
             "user_global_var_input": {"x": [1]}, "ignored": 1},
            {"tid": "8", "name": "b", "mode": "production", "account": {"name": "no id"}},
            {"tid": 9, "mode": "production", "account": {"account_id": 1002}},
        ]
        rows = api.get_strategy_tasks()
        req, = strategy_service.requests
        assert (req.method, req.path, req.query, req.body) == ("GET", "/task", "mode=production", b"")
        assert sent_headers(req) == [("userId", "u-1")]
        assert [list(r) for r in rows] == [["task_id", "name", "strategy_name", "state", "mode", "account",
                                            "user_global_var_input", "account_no"]] * 3
        assert rows[0] == {"task_id": 7, "name": "a", "strategy_name": "s", "state": 0, "mode": "production",
                           "account": None, "user_global_var_input": {"x": [1]}, "account_no": ""}
        assert (rows[1]["account_no"], rows[1]["state"], rows[2]["account_no"]) == (None, None, 1002)

    @pytest.mark.parametrize("filters, expected", [
        ({"state": 0}, ["1", "4"]),
        ({"state": 1}, ["2"]),
        ({"name": ""}, ["4"]),
        ({"state": 0, "task_id": "4"}, ["4"]),
        ({"task_id": 7}, []),
        ({"task_id": "7"}, ["7"]),
        ({"account_no": ""}, ["4"]),
        ({"account_no": "1002", "state": 0}, ["1"]),
        ({}, ["1", "2", "4", "7"]),
    ])
    def test_filters_keep_service_order(self, api, books, filters, expected):
        books.tasks = [
            {"tid": "1", "name": "alpha", "state": 0, "mode": "production", "account": {"account_id": "1002"}},
            {"tid": "2", "name": "beta", "state": 1, "mode": "production", "account": {"account_id": "1002"}},
            {"tid": "4", "name": "", "state": 0, "mode": "production", "account": None},
            {"tid": "7", "name": "seven", "state": "0", "mode": "production", "account": {"account_id": "9"}},
        ]
        assert [r["task_id"] for r in api.get_strategy_tasks(**filters)] == expected

    def test_mode_is_asked_of_the_service(self, api, books, strategy_service):
        assert [r["task_id"] for r in api.get_strategy_tasks(mode="simulation")] == ["3"]
        assert strategy_service.last_request().query == "mode=simulation"

    @pytest.mark.parametrize("body, level, text", [
        ({"code": 500, "message": "down"}, logging.WARNING, "get_strategy_tasks with error: down"),
        ({"code": "200", "data": []}, logging.WARNING, "get_strategy_tasks with error: None"),
        ({"code": 200, "data": None}, logging.ERROR, "'NoneType' object is not iterable"),
        ({"code": 200}, logging.ERROR, "'data'"),
        ({"code": 200, "data": [1]}, logging.ERROR, "'int' object has no attribute 'get'"),
        ([1], logging.ERROR, "'list' object has no attribute 'get'"),
        ("not json", logging.ERROR, "Expecting value: line 1 column 1 (char 0)"),
    ])
    def test_failures_are_logged_and_give_none(self, api, strategy_service, caplog, body, level, text):
        strategy_service.route("GET", "/task", Reply(body=body if not isinstance(body, str) else body.encode()))
        assert api.get_strategy_tasks() is None
        assert lines(caplog, level) == [(level, text)]

    def test_empty_data_gives_empty_list(self, api, strategy_service):
        strategy_service.route("GET", "/task", reply(data=[]))
        assert api.get_strategy_tasks() == []

    def test_transport_failure_is_logged(self, api, caplog):
        api.strategy_url = "http://127.0.0.1:9"
        assert api.get_strategy_tasks() is None
        (level, text), = lines(caplog)
        assert level == logging.ERROR and "127.0.0.1" in text

    def test_checks_before_the_request(self, api, strategy_service):
        api.strategy_url = None
        with pytest.raises(AssertionError, match="^strategy_url不能为空！$"):
            api.get_strategy_tasks()
        with pytest.raises(AssertionError, match="^strategy_url不能为空！$"):
            api.get_strategy_capital("1")
        api.token = ""
        with pytest.raises(AssertionError, match="^token无效$"):
            api.get_strategy_tasks()
        assert strategy_service.requests == []


class TestBooks:
    def test_positions_request_and_rows(self, api, books, strategy_service):
        rows = api.get_strategy_positions("1")
        assert strategy_service.last_request().target == "/production/1/position?page=1&size=100000"
        assert [list(r) for r in rows] == [POSITION_KEYS] * 2  # the served extra key is dropped
        assert rows[0]["price"] == 7.12 and rows[1]["frozen"] == 1000
        api.get_strategy_positions(task_id="1", trade_date=20240105)
        req = strategy_service.last_request()
        assert req.target == "/production/1/position?page=1&size=100000&trade_date=20240105"
        assert sent_headers(req) == [("userId", "u-1")]

    def test_trades_default_to_today(self, api, books, strategy_service):
        rows = api.get_strategy_trades("1")
        today = datetime.date.today().strftime("%Y%m%d")
        assert strategy_service.last_request().target == f"/production/1/trades?size=300000&page=1&trade_date={today}"
        assert [list(r) for r in rows] == [TRADE_KEYS] * 3
        assert rows == [{k: t.get(k) for k in TRADE_KEYS} for t in trade_rows()]
        api.get_strategy_orders("1", "2024-01-05")
        assert strategy_service.last_request().target == "/production/1/orders?size=300000&page=1&trade_date=2024-01-05"

    def test_capital(self, api, books, strategy_service):
        assert api.get_strategy_capital("1")["balance"] == 1000000.0
        assert strategy_service.last_request().target == "/production/capital/1"
        api.get_strategy_capital("1", trade_date="20240105")
        assert strategy_service.last_request().target == "/production/capital/1?trade_date=20240105"

    @pytest.mark.parametrize("data, expected", [({}, None), (None, None), ({"task": {"k": [1]}}, {"k": [1]})])
    def test_capital_payload(self, api, strategy_service, data, expected):
        strategy_service.route("GET", "/production/capital/1", reply(data=data))
        assert api.get_strategy_capital("1") == expected

    def test_orders_pass_through(self, api, strategy_service):
        orders = [{"z": 1, "a": {"n": None}}, {"other": "keys"}, 5]
        strategy_service.route("GET", "/production/1/orders", reply(total=3, orders=orders))
        assert api.get_strategy_orders("1") == orders

    def test_missing_keys_and_repeated_keys(self, api, strategy_service):
        body = b'{"code": 200, "total": 2, "trades": [{"code": "1", "code": "2", "quantity": 5}, {}]}'
        strategy_service.route("GET", "/production/1/trades", Reply(body=body))
        rows = api.get_strategy_trades("1")
        assert rows[0] == {**dict.fromkeys(TRADE_KEYS), "code": "2", "quantity": 5}
        assert rows[1] == dict.fromkeys(TRADE_KEYS)

    @pytest.mark.parametrize("body", [
        # Replies only the general JSON reader takes: a byte-order mark, NaN, a huge number.
        b'\xef\xbb\xbf{"code": 200, "total": 1, "trades": [{"code": "600000", "fill_price": 1.5, "x": 1}]}',
        b'{"code": 200, "total": 1, "trades": [{"code": "600000", "fill_price": 1.5, "x": NaN}]}',
        b'{"code": 200, "total": 1, "trades": [{"code": "600000", "fill_price": 1.5, "x": 1e400}]}',
        b'{"code": 200.0, "total": "1", "trades": [{"code": "600000", "fill_price": 1.5}]}',
    ])
    def test_every_decoding_path_gives_the_same_rows(self, api, strategy_service, body):
        strategy_service.route("GET", "/production/1/trades", Reply(body=body))
        assert api.get_strategy_trades("1") == [{**dict.fromkeys(TRADE_KEYS), "code": "600000", "fill_price": 1.5}]

    @pytest.mark.parametrize("read, payload", [
        ("get_strategy_positions", "position"), ("get_strategy_trades", "trades"), ("get_strategy_orders", "orders")])
    def test_completeness(self, api, strategy_service, read, payload):
        path = {"position": "/production/1/position"}.get(payload, f"/production/1/{payload}")
        three = [{"code": str(i)} for i in range(3)]
        strategy_service.route("GET", path, reply(total="3", **{payload: three}))
        assert len(getattr(api, read)("1")) == 3
        strategy_service.route("GET", path, reply(total=2, **{payload: three}))
        with pytest.raises(AssertionError, match="^查询数据不完整：total:2, record count: 3$"):
            getattr(api, read)("1")
        strategy_service.route("GET", path, reply(total=0, **{payload: []}))
        assert getattr(api, read)("1") == []
        strategy_service.route("GET", path, reply(**{payload: None}))
        assert getattr(api, read)("1") is None
        strategy_service.route("GET", path, reply(**{payload: three}))
        with pytest.raises(TypeError):
            getattr(api, read)("1")  # int(None)

    @pytest.mark.parametrize("read, path, level, text", [
        ("get_strategy_positions", "/production/1/position", logging.INFO, "get_strategy_positions with error:1, 无"),
        ("get_strategy_trades", "/production/1/trades", logging.WARNING, "get_strategy_trades with error:1, 无"),
        ("get_strategy_orders", "/production/1/orders", logging.WARNING, "get_strategy_orders with error:1, 无"),
        ("get_strategy_capital", "/production/capital/1", logging.WARNING, "get_strategy_capitals with error: 无"),
    ])
    def test_refusal_is_logged(self, api, strategy_service, caplog, read, path, level, text):
        strategy_service.route("GET", path, Reply(status=500, body={"code": "200", "message": "无"}))
        assert getattr(api, read)(1) is None
        assert lines(caplog) == [(level, text)]
        strategy_service.route("GET", path, Reply(body={"code": 404}))
        caplog.clear()
        assert getattr(api, read)(1) is None
        assert lines(caplog)[0][1].endswith("None")

    @pytest.mark.parametrize("read", ["get_strategy_positions", "get_strategy_trades", "get_strategy_orders",
                                      "get_strategy_capital"])
    def test_errors_reach_the_caller(self, api, strategy_service, read):
        strategy_service.route("GET", "/production/*", Reply(body=b"<html>"))
        with pytest.raises(json.JSONDecodeError):
            getattr(api, read)("1")
        strategy_service.route("GET", "/production/*", Reply(body=[1]))
        with pytest.raises(AttributeError):
            getattr(api, read)("1")

    def test_element_that_is_not_an_object(self, api, strategy_service):
        strategy_service.route("GET", "/production/1/trades", reply(total=2, trades=[{}, 3]))
        with pytest.raises(AttributeError, match="'int' object has no attribute 'get'"):
            api.get_strategy_trades("1")

    def test_reads_without_strategy_url_fail_in_the_http_client(self, api, strategy_service):
        api.strategy_url = None
        for read in ("get_strategy_positions", "get_strategy_trades", "get_strategy_orders"):
            with pytest.raises(ConnectionError, match="None/production/1/"):
                getattr(api, read)("1")
        assert strategy_service.requests == []

    def test_unset_user_id_sends_no_header(self, api, books, strategy_service):
        api.user_id = None
        api.get_strategy_positions("1")
        assert sent_headers(strategy_service.last_request()) == []

    def test_no_cache(self, api, books, strategy_service):
        first = api.get_strategy_orders("1")
        assert api.get_strategy_orders("1") == first
        assert len(strategy_service.requests) == 2


class TestUpdates:
    def test_position_update_wire_format(self, api, books, strategy_service, caplog):
        target = {"600000": 100, "中国": [1.5, None]}
        assert api.update_strategy_position("1", target) is None
        req = strategy_service.last_request()
        assert (req.method, req.target) == ("POST", "/position/update/1")
        assert sent_headers(req) == [(k, v) for k, v in api._headers.items() if k != "Host"]
        assert req.body == b'{"mode": "production", "init_position": {"600000": 100, "\\u4e2d\\u56fd": [1.5, null]}}'
        assert books.positions_updated["1"] == target
        assert lines(caplog) == [(logging.INFO, "更新成功，更新目标持仓：{'600000': 100, '中国': [1.5, None]}")]

    @pytest.mark.parametrize("balance, sent", [(0, 0), (1000.7, 1000), (" 250 ", 250), (-0.5, 0), (True, 1)])
    def test_capital_balance_conversion(self, api, books, strategy_service, caplog, balance, sent):
        api.update_strategy_capital(task_id=1, init_balance=balance, mode="simulation")
        req = strategy_service.last_request()
        assert req.target == "/capital/update/1"
        assert req.body == b'{"mode": "simulation", "init_balance": %d}' % sent
        assert lines(caplog) == [(logging.INFO, f"更新成功，目标可用：{sent}")]

    @pytest.mark.parametrize("balance", ["2.5", "1e3", "", [], float("inf")])
    def test_capital_balance_not_a_number(self, api, strategy_service, caplog, balance):
        assert api.update_strategy_capital("1", balance) is None
        assert lines(caplog) == [(logging.ERROR, "init_balance必须为数字")]
        assert strategy_service.requests == []

    @pytest.mark.parametrize("call", [
        lambda api: api.update_strategy_capital("1", -1),
        lambda api: api.update_strategy_capital("1", None),
    ])
    def test_capital_assertions(self, api, strategy_service, call):
        with pytest.raises(AssertionError) as caught:
            call(api)
        assert caught.value.args == ()
        assert strategy_service.requests == []

    def test_updates_need_strategy_url(self, api, strategy_service):
        api.strategy_url = None
        for call in (lambda: api.update_strategy_position("1", {}), lambda: api.update_strategy_capital("1", 5)):
            with pytest.raises(AssertionError) as caught:
                call()
            assert caught.value.args == ()
        assert strategy_service.requests == []

    def test_trailing_slash_stays(self, api, books, strategy_service):
        api.strategy_url += "/"
        api.update_strategy_position(1, {})
        assert strategy_service.last_request().path == "//position/update/1"

    def test_http_refusal_logs_the_raw_body(self, api, strategy_service, caplog):
        strategy_service.route("POST", "/position/update/1", Reply(status=500, body="错误\n'x'".encode()))
        api.update_strategy_position("1", {"a": 1})
        url = api.strategy_url + "/position/update/1"
        assert lines(caplog) == [
            (logging.ERROR, "请求服务接口失败,服务地址：" + url + "，" + repr("错误\n'x'".encode()))]

    @pytest.mark.parametrize("body, text", [
        ({"code": 500, "message": "任务不存在"}, "更新失败: 任务不存在"),
        ({"code": "200", "message": None}, "更新失败: None"),
    ])
    def test_service_refusal(self, api, strategy_service, caplog, body, text):
        strategy_service.route("POST", "/capital/update/1", Reply(body=body))
        api.update_strategy_capital("1", 5)
        assert lines(caplog) == [(logging.ERROR, text)]

    def test_success_line_only_at_info(self, api, books, caplog):
        api.log.setLevel(logging.WARNING)
        api.update_strategy_capital("1", 5)
        assert lines(caplog) == []

    @pytest.mark.parametrize("body, error", [(b"oops", json.JSONDecodeError), ({"message": "x"}, KeyError),
                                             ({"code": 1}, KeyError), ([], TypeError)])
    def test_unreadable_success_reply_raises(self, api, strategy_service, body, error):
        strategy_service.route("POST", "/position/update/1", Reply(body=body))
        with pytest.raises(error):
            api.update_strategy_position("1", {})

    def test_unserialisable_body_sends_nothing(self, api, strategy_service):
        with pytest.raises(TypeError, match="not JSON serializable"):
            api.update_strategy_position("1", {"a": object()})
        assert strategy_service.requests == []
