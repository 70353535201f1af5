"""The order book: client order ids, exchanges and the status moves of reports."""

import datetime
import threading
import time
from types import SimpleNamespace as Event

import pytest

import velkor.trade as vt

RECORDS = {"600000": {"symbol": "600000", "exchange": "sh"}, "000001": {"symbol": "000001", "exchange": "SZ"},
           "430001": {"symbol": "430001", "exchange": "BJ"}, "510300": {"symbol": "510300"}}


@pytest.fixture
def book():
    manager = vt.OrderManager()
    manager.init("ctx", get_security_info=lambda code: RECORDS.get(str(code)[:6]))
    return manager


def test_ids_are_consecutive_and_start_above_the_seed():
    before = int(time.time() * 100000)
    gen = vt.OrderIdGenerator()
    assert before <= gen._seed <= int(time.time() * 100000)
    first, second = gen.gen_order_id(), gen.gen_order_id()
    assert first == str(gen._seed - 1) and int(second) == int(first) + 1
    assert len(first) == 15 and first.isdigit()


def test_ids_are_unique_across_threads():
    gen = vt.OrderIdGenerator()
    ids = []

    def draw():
        for _ in range(2000):
            ids.append(gen.gen_order_id())

    threads = [threading.Thread(target=draw) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(ids)) == 8000


@pytest.mark.parametrize("code, exchange", [("600000", 1), ("000001.SZ", 2), ("430001", 0), ("510300", 0),
                                            ("999999", 0), (600000, 1)])
def test_create_order(book, code, exchange):
    order = book.__create_order__(code, 300, 10.5, 2, strategy="ignored")
    assert (order.code, order.quantity, order.price, order.order_side, order.exchange) == (code, 300, 10.5, 2, exchange)
    assert order.status == "未知" and order.fill_quantity == 0 and not hasattr(order, "strategy")
    assert book.get_orders() is book.get_orders() is book._orders
    assert book.get_orders(any="x")[order.order_original_id] is order


def test_create_before_init_stores_nothing():
    manager = vt.OrderManager()
    with pytest.raises(TypeError):
        manager.__create_order__("600000", 100, 1.0, 1)
    assert manager.get_orders() == {}


def placed(order, exchange_id="E1"):
    return Event(order_id=order.order_original_id, exchange_id=exchange_id)


def filled(order, quantity, code=None):
    return Event(original_id=order.order_original_id, report=Event(code=code or order.code, quantity=quantity))


def cancelled(order, quantity, cancelled_quantity):
    return Event(order_id=order.order_original_id, report=Event(quantity=quantity, cancelled_quantity=cancelled_quantity))


@pytest.mark.parametrize("start, expected", [("未知", "已报"), ("正报", "已报"), ("部分成交", "部分成交"), ("废单", "废单")])
def test_placement(book, start, expected):
    order = book.__create_order__("600000", 1000, 10.0, 1)
    order.status = start
    before = datetime.datetime.now()
    book.order_placed(placed(order, "SH-77"))
    assert (order.status, order.order_exchange_id) == (expected, "SH-77")
    assert before <= order.placed_time <= datetime.datetime.now() and order.placed_time.tzinfo is None


@pytest.mark.parametrize(
    "start, fills, status, total",
    [
        ("已报", [400, 600], ["部分成交", "全部成交"], 1000),
        ("已报", [600, 600], ["部分成交", "部分成交"], 1200),
        ("已撤", [1000], ["全部成交"], 1000),
        ("废单", [100], ["废单"], 100),
        ("部分成交其余已撤", [100], ["部分成交其余已撤"], 100),
    ],
)
def test_fills(book, start, fills, status, total):
    order = book.__create_order__("600000", 1000, 10.0, 1)
    order.status = start
    seen = []
    for quantity in fills:
        book.order_fill(filled(order, quantity))
        seen.append(order.status)
    assert seen == status and order.fill_quantity == total


def test_fill_with_another_code_form_is_ignored(book):
    order = book.__create_order__("600000.SH", 1000, 10.0, 1)
    assert order.exchange == 1
    book.order_fill(filled(order, 100, code="600000"))
    assert (order.fill_quantity, order.status) == (0, "未知")


@pytest.mark.parametrize("quantity, cancelled_quantity, status", [(1000, 1000, "已撤"), (1000, 600, "部分成交其余已撤")])
def test_cancellation_overwrites_any_status(book, quantity, cancelled_quantity, status):
    order = book.__create_order__("600000", 1000, 10.0, 1)
    order.status = "全部成交"
    book.order_cancelled(cancelled(order, quantity, cancelled_quantity))
    assert order.status == status


def test_failure_and_unknown_ids(book):
    order = book.__create_order__("600000", 1000, 10.0, 1)
    order.status = "全部成交"
    book.order_failed(Event(order_id=order.order_original_id))
    assert order.status == "废单"
    ghost = Event(order_original_id="1", code="600000")
    book.order_placed(placed(ghost))
    book.order_fill(filled(ghost, 10))
    book.order_failed(Event(order_id="1"))
    book.order_cancelled(cancelled(ghost, 1, 1))
    assert list(book.get_orders()) == [order.order_original_id]


def test_unaddable_fill_quantity_raises(book):
    order = book.__create_order__("600000", 1000, 10.0, 1)
    order.fill_quantity = None
    with pytest.raises(TypeError):
        book.order_fill(filled(order, 10))
