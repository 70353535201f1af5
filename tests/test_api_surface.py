"""The public API explains itself: signatures and docstrings for inspect and
help(), and the typed stubs installed beside the modules."""

import ast
import importlib
import inspect
import os
import pydoc

import pytest

import velkor.model
import velkor.strategy  # loads velkor.quote and velkor.trade too

MODULE_NAMES = ["velkor.data", "velkor.trade", "velkor.quote", "velkor.strategy"]
MODULES = [importlib.import_module(name) for name in MODULE_NAMES]

# Public methods whose documentation text is, by design, none at all.
UNDOCUMENTED = {
    "velkor.data.DataApi.get_ticks",
    "velkor.data.DataApi.get_prev_trade_date",
    "velkor.trade.TradeApi.sell",
    "velkor.quote.QuoteApi.subscribe_signal",
    "velkor.quote.QuoteApi.subscribe_transaction",
}


def is_public(name):
    # Dunders that object itself lacks belong to the class's own interface
    # (the order book's __create_order__).
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__") and name not in vars(object))


def public_classes(module):
    return [value for name, value in vars(module).items()
            if isinstance(value, type) and not name.startswith("_") and value.__module__ == module.__name__]


def public_methods(cls):
    return [name for name, value in vars(cls).items()
            if is_public(name) and (callable(value) or isinstance(value, staticmethod))]


def public_callables():
    """(name, callable, its class, its name in the class) for every public
    callable: classes, their methods, the instances' bound methods and
    module functions (class and name None where they do not apply)."""
    found = []
    for module in MODULES:
        classes = public_classes(module)
        for cls in classes:
            found.append((f"{module.__name__}.{cls.__name__}", cls, None, None))
            for name in public_methods(cls):
                found.append((f"{module.__name__}.{cls.__name__}.{name}", getattr(cls, name), cls, name))
        for name, value in vars(module).items():
            if name.startswith("_") or isinstance(value, type):
                continue
            if type(value) in classes:
                for method in public_methods(type(value)):
                    found.append((f"{module.__name__}.{name}.{method}", getattr(value, method), type(value), method))
            elif callable(value):
                found.append((f"{module.__name__}.{name}", value, None, None))
    return found


CALLABLES = public_callables()


def test_the_walk_finds_the_whole_surface():
    names = {name for name, _, _, _ in CALLABLES}
    # A few of each kind, so that a walk that silently finds nothing fails.
    assert {"velkor.data.DataApi", "velkor.data.data_api.get_security_info", "velkor.trade.OrderManager.__create_order__",
            "velkor.quote.QuoteSpi.on_signal", "velkor.strategy.StrategyQuoteSpi.on_tick",
            "velkor.data.DataApi.get_min_buy_share", "velkor.trade.Placed"} <= names


@pytest.mark.parametrize("name, obj, cls, member", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_signature_and_docstring(name, obj, cls, member):
    signature = inspect.signature(obj)
    # help() shows the parameters, not "(...)" (for a class, pydoc leaves out
    # an empty parameter list).
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    if str(signature) != "()" or not isinstance(obj, type):
        assert f"{member or obj.__name__}{signature}" in text
    function = obj.__func__ if inspect.ismethod(obj) else obj
    if member is not None:
        # Named like a function of the class body: pydoc and the stub
        # generator place it by these.
        assert function.__module__ == cls.__module__
        assert function.__qualname__ == f"{cls.__qualname__}.{member}"
    if f"{function.__module__}.{function.__qualname__}" in UNDOCUMENTED:
        assert obj.__doc__ is None
    else:
        doc = inspect.getdoc(obj)
        assert doc and doc.strip(), f"{name} has no docstring"


def rendered(signature):
    """Names, kinds and defaults of a signature, without annotations."""
    parts = []
    for p in signature.parameters.values():
        prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
        parts.append(f"{prefix}{p.name}" + ("" if p.default is p.empty else f"={p.default!r}"))
    return "(" + ", ".join(parts) + ")"


@pytest.mark.parametrize("path, expected", [
    ("data.DataApi", "()"),
    ("data.DataApi.init", "(self, config, log_level=None)"),
    ("data.DataApi.get_accounts", "(self, account_no=None)"),
    ("data.DataApi.get_price", "(self, security_codes, start_date=None, end_date=None, frequency='day')"),
    ("data.DataApi.post_signal", "(self, signal_name, signal_data, algo_header=None)"),
    ("data.DataApi.get_trading_dates", "(self, start_date=None, end_date=None, market='CN')"),
    ("data.DataApi.get_next_trade_date", "(self, trade_date=None, market='CN')"),
    ("data.DataApi.get_factor", "(self, security_codes, factor, start_date=None, end_date=None)"),
    ("data.DataApi.get_min_buy_share", "(code)"),
    ("data.DataApi.calculate_target_position", "(self, target_percent, target_total_value)"),
    ("data.DataApi.calculate_order_plan",
     "(self, target_percent, account_no, total_value=None, total_percent=None, fmt='qmt')"),
    ("data.DataApi.get_position_limit_low_codes", "(self, account_nos)"),
    ("data.DataApi.get_strategy_tasks",
     "(self, state=None, name=None, account_no=None, task_id=None, mode='production')"),
    ("data.DataApi.get_strategy_capital", "(self, task_id, trade_date=None)"),
    ("data.DataApi.update_strategy_capital", "(self, task_id, init_balance, mode='production')"),
    ("data.DataApi.archive_strategy_task",
     "(self, archive_path, task_id=None, trade_date=None, arch_order=False, arch_trade=True, arch_position=True, "
     "arch_capital=False, state=0, name=None, account_no=None)"),
    ("data.DataApi.compare_strategy_position_with_account", "(self, task_id, trade_date=None, df=True)"),
    ("data.Instrument", "(securityId='', code='', exchange='', type='', name='', pinyin='')"),
    ("data.data_api.get_security_symbol", "(code)"),
    ("trade.TradeApi.init", "(self, config, ctx=None, log_level=None)"),
    ("trade.TradeApi._login", "(gateway_url, username, password, headers={'Content-Type': 'application/json'})"),
    ("trade.TradeApi.buy", "(self, code, volume, price, **kwargs)"),
    ("trade.TradeApi.cancel_order", "(self, order_exchange_id, **kwargs)"),
    ("trade.TradeApi.register_spi", "(self, spi)"),
    ("trade.TradeApi._on_ws_data", "(self, ws, data, data_type, flag)"),
    ("trade.OrderManager.init", "(self, ctx, get_security_info=None)"),
    ("trade.OrderManager.__create_order__", "(self, code, volume, price, order_side, **kwargs)"),
    ("trade.OrderManager.get_orders", "(self, **kwargs)"),
    ("trade.Placed", "(original_id, exchange_id, report)"),
    ("trade.Filled", "(original_id, report)"),
    ("trade.Failed", "(order_id, report, reason='')"),
    ("trade.TradeSpi.on_disconnected", "(self, ctx, message)"),
    ("trade.trade_api.sell", "(code, volume, price, **kwargs)"),
    ("quote.QuoteApi",
     "(on_tick=None, on_minute_bar=None, on_tick_future=None, on_tick_etf=None, on_tick_stock=None, "
     "on_quote_connected=None, on_quote_disconnected=None, on_signal=None, on_init=None, on_error=None, debug=False)"),
    ("quote.QuoteApi.init", "(self, config, log_level=None, ctx=None)"),
    ("quote.QuoteApi._login", "(gateway_url, username, password)"),
    ("quote.QuoteApi.subscribe_future", "(self, security_code)"),
    ("quote.QuoteApi.subscribe_transaction", "(self, topic)"),
    ("quote.QuoteApi.get_minute_bar", "(self, codes)"),
    ("quote.QuoteSpi.on_init", "(self, ctx)"),
    ("quote.QuoteSpi.on_minute_bar", "(self, ctx, bar)"),
    ("strategy.StrategyApi.init", "(self, config, strategy_context=None, log_level=None)"),
    ("strategy.StrategyQuoteSpi", "(log)"),
    ("strategy.StrategyQuoteSpi.on_tick_stock", "(self, ctx, stock)"),
    ("strategy.StrategyQuoteSpi.on_minute_bar", "(self, ctx, bar)"),
    ("strategy.StrategyQuoteSpi.register_listener", "(self, name, listener)"),
    ("strategy.StrategySpi.on_market_close", "(self, ctx)"),
    ("strategy.strategy_api.run_forever", "()"),
])
def test_parameters_of_key_callables(path, expected):
    obj = importlib.import_module("velkor." + path.split(".")[0])
    for part in path.split(".")[1:]:
        obj = getattr(obj, part)
    assert rendered(inspect.signature(obj)) == expected


@pytest.mark.parametrize("obj, parameter, annotation", [
    (lambda: velkor.trade.TradeApi.register_spi, "spi", lambda: velkor.trade.TradeSpi),
    (lambda: velkor.strategy.StrategyApi.init, "strategy_context", lambda: velkor.model.RunContext),
])
def test_annotated_parameters(obj, parameter, annotation):
    assert inspect.signature(obj()).parameters[parameter].annotation is annotation()


def test_signature_is_made_once_and_calls_follow_it():
    method = vars(velkor.data.DataApi)["get_price"]
    assert method.__signature__ is method.__signature__
    # The keyword names the signature shows are the ones a call takes.
    assert velkor.data.DataApi.get_min_buy_share(code="688001") == 200
    placed = velkor.trade.Placed(report=type("Report", (), {"placed_time": 1})(), exchange_id="E1", original_id="7")
    assert (placed.order_id, placed.exchange_id) == ("7", "E1")


# The stubs installed beside the modules.

PACKAGE_DIR = os.path.dirname(velkor.data.__file__)


def stub_tree(module):
    path = os.path.join(PACKAGE_DIR, module.__name__.rsplit(".", 1)[1] + ".pyi")
    with open(path, encoding="utf-8") as stub:
        return ast.parse(stub.read())


def test_package_is_marked_typed():
    assert os.path.isfile(os.path.join(PACKAGE_DIR, "py.typed"))


def stub_parameters(function):
    args = function.args
    names = [a.arg for a in args.posonlyargs + args.args]
    if args.vararg:
        names.append("*" + args.vararg.arg)
    names += [a.arg for a in args.kwonlyargs]
    if args.kwarg:
        names.append("**" + args.kwarg.arg)
    return names


def live_parameters(obj):
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefix.get(p.kind, "") + p.name for p in inspect.signature(obj).parameters.values()]


@pytest.mark.parametrize("module", MODULES, ids=MODULE_NAMES)
def test_stub_declares_every_public_member(module):
    tree = stub_tree(module)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    annotated = {node.target.id: ast.unparse(node.annotation) for node in tree.body if isinstance(node, ast.AnnAssign)}
    for cls in public_classes(module):
        assert cls.__name__ in classes, f"{module.__name__}.{cls.__name__} missing from the stub"
        declared = {node.name: node for node in classes[cls.__name__].body if isinstance(node, ast.FunctionDef)}
        for name in public_methods(cls):
            assert name in declared, f"{module.__name__}.{cls.__name__}.{name} missing from the stub"
            # The stub follows the built module, not an older copy.
            assert stub_parameters(declared[name]) == live_parameters(vars(cls)[name].__func__
                                                                      if isinstance(vars(cls)[name], staticmethod)
                                                                      else getattr(cls, name))
            doc = getattr(cls, name).__doc__
            assert ast.get_docstring(declared[name]) == (inspect.cleandoc(doc) if doc else None)
    for name, value in vars(module).items():
        if name.startswith("_") or isinstance(value, (type, type(module))):
            continue
        if callable(value):
            assert name in functions, f"{module.__name__}.{name} missing from the stub"
        else:
            assert annotated.get(name) == type(value).__name__
