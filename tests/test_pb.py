"""Protobuf messages shared by C++ and Python, and the stand-in velkor.api and velkor.model."""

import pytest

from velkor import _testhooks as hooks
from velkor.pb import Quotation_pb2, api_pb2, type_pb2


def _stock(**extra):
    return Quotation_pb2.StockSnapshot(
        szWindCode="600000.SH",
        szCode="600000",
        nActionDay=20240102,
        nTradingDay=20240102,
        nTime=93000120,
        nStatus=79,
        nPreClose=101000,
        nOpen=102000,
        nHigh=103500,
        nLow=101000,
        nMatch=102500,
        nAskPrice=[102600 + 100 * i for i in range(10)],
        nAskVol=[1000 * (i + 1) for i in range(10)],
        nBidPrice=[102500 - 100 * i for i in range(10)],
        nBidVol=[900 * (i + 1) for i in range(10)],
        nNumTrades=4321,
        iVolume=5_000_000_000,
        iTurnover=51_250_000_000,
        nTotalBidVol=120000,
        nTotalAskVol=130000,
        nWeightedAvgBidPrice=101800,
        nWeightedAvgAskPrice=103300,
        nIOPV=-1,
        nHighLimited=112200,
        nLowLimited=91800,
        **extra,
    )


def _future():
    return Quotation_pb2.FutureSnapshot(
        szWindCode="IF2401.CFE",
        code="IF2401",
        nActionDay=20240102,
        nTradingDay=20240102,
        nTime=93000500,
        nStatus=2,
        nPreClose=34560000,
        nPreSettlePrice=34550000,
        iPreOpenInterest=150000,
        nOpen=34600000,
        nHigh=34800000,
        nLow=34400000,
        nMatch=34700000,
        nAskPrice=[34702000 + 2000 * i for i in range(5)],
        nAskVol=[3 + i for i in range(5)],
        nBidPrice=[34700000 - 2000 * i for i in range(5)],
        nBidVol=[5 + i for i in range(5)],
        iVolume=12000,
        iTurnover=12_480_000_000,
        iOpenInterest=151000,
        nClose=34710000,
        nSettlePrice=34690000,
        nHighLimited=38010000,
        nLowLimited=31100000,
    )


_PLACED = dict(
    order_original_id="1234567890123",
    order_exchange_id="SH-0000123",
    status=type_pb2.ORDER_STATUS_PLACED,
    placed_time=1704159000123,
    code="600000",
    price=10.25,
    quantity=300,
)
_FILL = dict(
    order_original_id="1234567890123",
    order_exchange_id="SH-0000123",
    code="600000",
    quantity=200,
    price=10.24,
    fill_time=1704159001456,
    fill_id="F-77",
)
_CANCELLATION = dict(
    order_original_id="1234567890123",
    order_exchange_id="SH-0000123",
    status=type_pb2.ORDER_STATUS_PARTIALLY_CANCELLED,
    quantity=300,
    cancelled_quantity=100,
    code="600000",
)

# The same values the C++ side writes in pb_make_sample; every field is set.
SAMPLES = {
    "ReportHeader": api_pb2.ReportHeader(
        api_id=type_pb2.APP_ID_REPORT_MARGIN_FILL, code=type_pb2.RESPONSE_CODE_REJECTED, message="资金不足"
    ),
    "PlacedReport": api_pb2.PlacedReport(**_PLACED),
    "MarginPlacedReport": api_pb2.MarginPlacedReport(**_PLACED),
    "FillReport": api_pb2.FillReport(**_FILL),
    "MarginFillReport": api_pb2.MarginFillReport(**_FILL),
    "CancellationReport": api_pb2.CancellationReport(**_CANCELLATION),
    "MarginCancellationReport": api_pb2.MarginCancellationReport(**_CANCELLATION),
    "MarketData": Quotation_pb2.MarketData(type=Quotation_pb2.MarketData.FUTURE, stock=_stock(), future=_future()),
}


def _unset_fields(message):
    """Names of fields left at their default, searched through nested messages."""
    unset = []
    present = {field.name: value for field, value in message.ListFields()}
    for field in message.DESCRIPTOR.fields:
        if field.name not in present:
            unset.append(f"{message.DESCRIPTOR.name}.{field.name}")
        elif field.message_type is not None:
            unset.extend(_unset_fields(present[field.name]))
    return unset


class TestCrossLanguage:
    @pytest.mark.parametrize("name", SAMPLES)
    def test_samples_set_every_field(self, name):
        # A default-valued field is not on the wire, so it would go untested.
        assert _unset_fields(SAMPLES[name]) == []

    @pytest.mark.parametrize("name", SAMPLES)
    def test_cpp_reads_python_bytes(self, name):
        sent = SAMPLES[name]
        back = type(sent).FromString(hooks.pb_roundtrip(name, sent.SerializeToString()))
        assert back == sent

    @pytest.mark.parametrize("name", SAMPLES)
    def test_python_reads_cpp_bytes(self, name):
        expected = SAMPLES[name]
        assert type(expected).FromString(hooks.pb_make_sample(name)) == expected

    def test_cpp_drops_fields_it_does_not_know(self):
        # Field 99 is in no schema: a C++ side built from other protos would drop real fields the same way.
        unknown = b"\x98\x06\x01"
        sent = SAMPLES["FillReport"].SerializeToString() + unknown
        assert hooks.pb_roundtrip("FillReport", sent) == SAMPLES["FillReport"].SerializeToString()

    @pytest.mark.parametrize(
        "name, data, error",
        [
            ("FillReport", b"\x0a\x05ab", ValueError),  # length prefix runs past the end
            ("ReportHeader", b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", ValueError),  # overlong varint
            ("NoSuchMessage", b"", KeyError),
        ],
    )
    def test_roundtrip_rejects(self, name, data, error):
        with pytest.raises(error):
            hooks.pb_roundtrip(name, data)

    def test_make_sample_rejects_unknown_name(self):
        with pytest.raises(KeyError):
            hooks.pb_make_sample("NoSuchMessage")


class TestGeneratedModules:
    REQUIRED = [
        "APP_ID_REPORT_PLACED",
        "APP_ID_REPORT_MARGIN_CANCELLATION",
        "APP_ID_REPORT_CANCELLATION",
        "APP_ID_REPORT_MARGIN_FILL",
        "APP_ID_REPORT_FILL",
        "APP_ID_REPORT_MARGIN_PLACED",
        "RESPONSE_CODE_OK",
        "ORDER_STATUS_PLACING",
        "ORDER_STATUS_PLACED",
        "ORDER_STATUS_FAILED",
    ]

    def test_required_enum_values_exported(self):
        missing = [name for name in self.REQUIRED if not hasattr(type_pb2, name)]
        assert missing == []

    def test_report_ids_distinct_and_not_default(self):
        ids = [getattr(type_pb2, name) for name in self.REQUIRED if name.startswith("APP_ID_")]
        assert len(set(ids)) == len(ids) and 0 not in ids

    def test_unset_code_is_not_ok(self):
        assert api_pb2.ReportHeader().code != type_pb2.RESPONSE_CODE_OK

    def test_header_uses_type_module_enums(self):
        field = api_pb2.ReportHeader.DESCRIPTOR.fields_by_name["api_id"]
        assert field.enum_type is type_pb2.DESCRIPTOR.enum_types_by_name["AppId"]

    def test_market_data_types(self):
        assert {Quotation_pb2.MarketData.STOCK, Quotation_pb2.MarketData.FUTURE} == {0, 1}

    def test_modules_import_without_warnings(self, python):
        # A fresh interpreter: import-time warnings fire only once per process.
        code = "import velkor.pb.api_pb2, velkor.pb.type_pb2, velkor.pb.Quotation_pb2"
        result = python(code, options=("-W", "error"))
        assert result.returncode == 0, result.stderr


class TestApi:
    def test_star_import_offers_registered_functions(self):
        import velkor.api

        def probe_order_book(code):
            return f"book of {code}"

        velkor.api.register_api("probe_order_book", probe_order_book)
        velkor.api.register_api("probe_order_book", probe_order_book)
        namespace = {}
        exec("from velkor.api import *", namespace)
        assert namespace["probe_order_book"]("600000") == "book of 600000"
        assert velkor.api.__all__.count("probe_order_book") == 1

    @pytest.mark.parametrize(
        "name, function, error",
        [("not a name", print, ValueError), (3, print, ValueError), ("probe_value", 42, TypeError)],
    )
    def test_register_rejects(self, name, function, error):
        import velkor.api

        with pytest.raises(error):
            velkor.api.register_api(name, function)
        assert name not in velkor.api.__all__


class TestModel:
    def test_order_defaults(self):
        from velkor.model import Order

        order = Order()
        assert (order.status, order.fill_quantity) == ("未知", 0)
        assert order.order_original_id is None and order.placed_time is None

    def test_order_fields_and_repr(self):
        from velkor.model import Order

        order = Order(order_original_id="17", code="600000", exchange=1, price=10.5, quantity=200, order_side=1)
        order.status = "已报"
        order.fill_quantity = 100
        text = repr(order)
        for part in ["order_original_id='17'", "code='600000'", "exchange=1", "price=10.5", "status='已报'",
                     "fill_quantity=100", "placed_time=None"]:
            assert part in text
        assert str(order) == text

    def test_order_rejects_unknown_field(self):
        from velkor.model import Order

        with pytest.raises(TypeError, match="qty"):
            Order(qty=100)

    def test_bar_data_from_kline(self):
        from velkor.model import BarData

        kline = {"code": "600000", "time": 202401020931, "open": 10.2, "close": 10.3, "volume": 12000}
        bar = BarData(kline)
        assert (bar.code, bar.time, bar.open, bar.close, bar.volume) == ("600000", 202401020931, 10.2, 10.3, 12000)
        assert bar.kline is kline
        assert "code='600000'" in repr(bar) and "close=10.3" in repr(bar)

    def test_run_context_keeps_config(self):
        from velkor.model import RunContext

        config = {"account": "A1"}
        assert RunContext(config).config is config
