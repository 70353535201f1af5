"""Plain data objects shared between the package and strategies."""

_ORDER_FIELDS = (
    "order_original_id",
    "order_exchange_id",
    "code",
    "exchange",
    "price",
    "quantity",
    "order_side",
    "order_type",
    "status",
    "fill_quantity",
    "placed_time",
)
_ORDER_INITIAL = {"status": "未知", "fill_quantity": 0}


class RunContext:
    """What a strategy run was started with."""

    def __init__(self, config):
        self.config = config

    def __repr__(self):
        return f"RunContext(config={self.config!r})"


class Order:
    """One order; report threads update status, fill_quantity, order_exchange_id and placed_time.

    order_original_id is the client order id as decimal text; exchange is 1 for
    SH, 2 for SZ, 0 otherwise; order_side is 1 buy, 2 sell.
    """

    def __init__(self, **fields):
        unknown = set(fields).difference(_ORDER_FIELDS)
        if unknown:
            raise TypeError(f"Order got unexpected fields: {', '.join(sorted(unknown))}")
        for name in _ORDER_FIELDS:
            setattr(self, name, fields.get(name, _ORDER_INITIAL.get(name)))

    def __repr__(self):
        items = ", ".join(f"{name}={getattr(self, name)!r}" for name in _ORDER_FIELDS)
        return f"Order({items})"

    __str__ = __repr__


class BarData:
    """One minute bar; the kline's items are attributes, the kline itself is ``kline``."""

    def __init__(self, kline):
        self.__dict__.update(kline)
        # Last, so the original mapping stays reachable even if it has a "kline" key.
        self.kline = kline

    def __repr__(self):
        items = ", ".join(f"{key}={value!r}" for key, value in self.kline.items())
        return f"BarData({items})"
