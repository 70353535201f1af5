"""Listener fan-out of StrategyQuoteSpi and the StrategySpi interface."""

import logging

import pytest

import velkor.strategy as vs
from velkor.quote import QuoteSpi

KEYS = ["on_tick", "on_tick_stock", "on_tick_future", "on_minute_bar"]
DATA_CALLBACKS = [("on_tick", "tick"), ("on_tick_stock", "stock"), ("on_tick_future", "future"),
                  ("on_minute_bar", "bar")]


class Calls:
    """Listener functions that record (name, ctx, data) into one shared list."""

    def __init__(self):
        self.seen = []

    def listener(self, name, result=None, raises=None):
        def listen(ctx, data):
            self.seen.append((name, ctx, data))
            if raises is not None:
                raise raises
            return result
        return listen


@pytest.fixture
def spi():
    return vs.StrategyQuoteSpi(logging.getLogger("strategy"))


@pytest.fixture
def calls():
    return Calls()


def test_fields_and_class():
    log = logging.getLogger("strategy")
    spi = vs.StrategyQuoteSpi(log)
    assert list(vars(spi)) == ["_log", "_listener", "listener_keys"]
    assert spi._log is log and spi._listener == {} and spi.listener_keys == KEYS
    assert isinstance(spi, QuoteSpi) and vs.StrategyQuoteSpi.__bases__ == (QuoteSpi,)
    # Inherited unchanged and doing nothing.
    for name in ("on_init", "on_error", "on_signal"):
        assert name not in vars(vs.StrategyQuoteSpi)
    assert spi.on_init(object()) is None and spi.on_error(object(), "e") is None
    assert spi.on_signal(object(), {"a": 1}) is None and spi.init(object()) is None
    assert spi._listener == {}


@pytest.mark.parametrize("name, data", DATA_CALLBACKS)
def test_each_callback_reaches_its_listeners_in_registration_order(spi, calls, name, data):
    ctx, value = object(), object()
    first, second = calls.listener("first"), calls.listener("second")
    spi.register_listener(name, first)
    spi.register_listener(name, second)
    spi.register_listener(name, first)  # registered twice, called twice
    others = [n for n in KEYS if n != name]
    for other in others:
        spi.register_listener(other, calls.listener(other))
    assert getattr(spi, name)(ctx, value) is None
    assert calls.seen == [("first", ctx, value), ("second", ctx, value), ("first", ctx, value)]
    # By keyword too, with the interface's argument names.
    calls.seen.clear()
    getattr(spi, name)(ctx=ctx, **{data: value})
    assert [c[0] for c in calls.seen] == ["first", "second", "first"]


def test_event_without_listeners_does_nothing_and_creates_no_entry(spi, calls):
    spi.register_listener("on_tick", calls.listener("tick"))
    spi.on_tick_stock(object(), object())
    spi.on_minute_bar(object(), object())
    spi._get_listener_and_trigger("no_such_name", [1, 2])
    assert calls.seen == [] and list(spi._listener) == ["on_tick"]


def test_a_raising_listener_ends_the_pass_for_that_event_only(spi, calls):
    spi.register_listener("on_tick", calls.listener("a"))
    spi.register_listener("on_tick", calls.listener("b", raises=ValueError("b failed")))
    spi.register_listener("on_tick", calls.listener("c"))
    with pytest.raises(ValueError, match="b failed"):
        spi.on_tick("ctx", 1)
    assert [c[0] for c in calls.seen] == ["a", "b"]
    calls.seen.clear()
    with pytest.raises(ValueError):
        spi.on_tick("ctx", 2)
    assert [(c[0], c[2]) for c in calls.seen] == [("a", 2), ("b", 2)]


def test_uncallable_listener_fails_at_its_first_event(spi):
    spi.register_listener("on_tick", 42)  # nothing checks at registration
    assert spi._listener == {"on_tick": [42]}
    with pytest.raises(TypeError):
        spi.on_tick("ctx", 1)


def test_results_are_ignored_and_any_name_is_stored(spi, calls):
    spi.register_listener("on_tick", calls.listener("t", result="ignored"))
    spi.register_listener("on_market_open", calls.listener("open"))
    assert spi.on_tick("ctx", 1) is None
    assert [c[0] for c in calls.seen] == ["t"]
    # Stored, but only a direct trigger reaches it.
    spi._get_listener_and_trigger("on_market_open", ("ctx", 3))
    assert calls.seen[-1] == ("open", "ctx", 3)


def test_trigger_spreads_any_sequence_as_positional_arguments(spi):
    got = []
    spi.register_listener("x", lambda *args: got.append(args))
    spi._get_listener_and_trigger("x", [])
    spi._get_listener_and_trigger("x", (1, 2, 3))
    assert got == [(), (1, 2, 3)]


def test_fan_out_goes_through_the_overridable_trigger(calls):
    class Traced(vs.StrategyQuoteSpi):
        def _get_listener_and_trigger(self, name, args):
            calls.seen.append((name, list(args)))

    Traced(None).on_tick_future("ctx", "f")
    assert calls.seen == [("on_tick_future", ["ctx", "f"])]


def test_an_instance_level_trigger_is_used_too(spi, calls):
    spi._get_listener_and_trigger = lambda name, args: calls.seen.append((name, args))
    spi.on_minute_bar("ctx", "bar")
    assert calls.seen == [("on_minute_bar", ["ctx", "bar"])]


@pytest.mark.parametrize("call", [
    lambda spi: spi.on_tick("ctx"),
    lambda spi: spi.on_tick("ctx", 1, 2),
    lambda spi: spi.on_tick("ctx", stock=1),
    lambda spi: spi.on_tick("ctx", 1, tick=2),
    lambda spi: vs.StrategyQuoteSpi.on_tick_stock(ctx=1, stock=2),
])
def test_callbacks_check_their_arguments_like_functions(spi, calls, call):
    spi.register_listener("on_tick", calls.listener("t"))
    with pytest.raises(TypeError):
        call(spi)
    assert calls.seen == []


def test_callbacks_are_named_and_bound_like_functions(spi, calls):
    for name, _ in DATA_CALLBACKS:
        assert getattr(vs.StrategyQuoteSpi, name).__name__ == name
        assert getattr(vs.StrategyQuoteSpi, name).__qualname__ == f"StrategyQuoteSpi.{name}"
    spi.register_listener("on_tick_stock", calls.listener("s"))
    vs.StrategyQuoteSpi.on_tick_stock(self=spi, ctx=1, stock=2)
    assert calls.seen == [("s", 1, 2)]


@pytest.mark.parametrize("name, line", [("on_connected", "行情服务已连接"), ("on_disconnected", "行情服务已断开")])
def test_connection_events_only_log(spi, calls, caplog, name, line):
    for key in KEYS + [name]:
        spi.register_listener(key, calls.listener(key))
    with caplog.at_level(logging.INFO, logger="strategy"):
        assert getattr(spi, name)(object()) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [("strategy", logging.INFO, line)]
    assert calls.seen == []


def test_strategy_spi_does_nothing():
    assert vs.StrategySpi.__bases__ == (object,) and "__init__" not in vars(vs.StrategySpi)
    assert [n for n in vars(vs.StrategySpi) if n.startswith("on_")] == ["on_tick", "on_market_open", "on_market_close"]
    spi = vs.StrategySpi()
    assert spi.on_tick(object(), 1) is None and spi.on_market_open(ctx=1) is None and spi.on_market_close(1) is None
    assert vars(spi) == {}
