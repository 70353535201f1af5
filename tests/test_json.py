"""The JSON reader and writer against the standard json module as oracle.

Inputs are generated from fixed seeds: JSON texts written with every
construct the grammar allows (and Python's extensions), the same texts
mutated into mostly invalid ones, and Python values of every kind json.dumps
takes. Each is run through both implementations and must give the same
value, the same text or the same error.
"""

import collections
import enum
import gc
import json
import math
import os
import random
import sys
import struct
import traceback

import pytest

import velkor._testhooks as th

# ---------------------------------------------------------------------------
# Comparing outcomes


def same(a, b):
    """Equal values of equal types, NaN equal to NaN, -0.0 apart from 0.0, key order kept."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a):
            return math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def outcome(fn, arg):
    try:
        return ("value", fn(arg))
    except Exception as e:  # the kind and text of any failure are compared
        detail = (type(e), str(e))
        if isinstance(e, json.JSONDecodeError):
            detail += (e.msg, e.doc, e.pos, e.lineno, e.colno)
        return ("error", detail)


def assert_loads_like_python(data):
    ours, theirs = outcome(th.json_loads, data), outcome(json.loads, data)
    if ours[0] == theirs[0] == "value":
        assert same(ours[1], theirs[1]), data
    else:
        assert ours == theirs, data


# ---------------------------------------------------------------------------
# Generated JSON texts

WS = " \t\n\r"
SHORT_ESCAPES = ['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"]
CHINESE = "中文证券交易所浦发银行宁德时代平安"
NON_BMP = "😀🚀𠀀𝄞\U0010ffff"
OTHER = "é\x7f\x80\x9f\u2028\ufeff\uffff"


def ws(rnd):
    return "".join(rnd.choice(WS) for _ in range(rnd.choice((0, 0, 0, 1, 3))))


def hex4(rnd, code):
    text = "%04x" % code
    return text.upper() if rnd.random() < 0.3 else text


def gen_string_body(rnd, plain):
    chunks = []
    for _ in range(rnd.randrange(0, 10)):
        kind = rnd.randrange(10 if plain else 11)
        if kind <= 2:
            chunks.append(rnd.choice("abcXYZ 09_-.:/'!~"))
        elif kind == 3:
            chunks.append(rnd.choice(SHORT_ESCAPES))
        elif kind == 4:  # an escaped BMP character, controls included
            code = rnd.choice((rnd.randrange(0x20), rnd.randrange(0xD800), rnd.randrange(0xE000, 0x10000)))
            chunks.append("\\u" + hex4(rnd, code))
        elif kind == 5:  # an escaped surrogate pair
            code = rnd.randrange(0x10000, 0x110000) - 0x10000
            chunks.append("\\u" + hex4(rnd, 0xD800 + (code >> 10)) + "\\u" + hex4(rnd, 0xDC00 + (code & 0x3FF)))
        elif kind == 6:
            chunks.append(rnd.choice(CHINESE))
        elif kind == 7:
            chunks.append(rnd.choice(NON_BMP))
        elif kind == 8:
            chunks.append(rnd.choice(OTHER))
        elif kind == 9:
            chunks.append("a" * rnd.choice((20, 30, 70)))
        else:  # a lone surrogate, or a high one before a non-low escape
            chunks.append("\\u" + hex4(rnd, rnd.randrange(0xD800, 0xE000)) + rnd.choice(("", "\\u0041", "x")))
    return "".join(chunks)


def digits(rnd, n):
    return "".join(rnd.choice("0123456789") for _ in range(n))


def gen_number(rnd, plain):
    kind = rnd.randrange(9 if plain else 12)
    sign = rnd.choice(("", "", "-"))
    if kind == 0:
        return sign + rnd.choice(("0", "1", "9223372036854775807", "9223372036854775808", "18446744073709551615"))
    if kind == 1:
        return "-" + rnd.choice(("0", "9223372036854775808", "0.0", "0e0"))
    if kind <= 3:
        return sign + str(rnd.randrange(1, 10)) + digits(rnd, rnd.randrange(0, 16))
    if kind <= 5:  # shortest reprs of random doubles, subnormals included
        value = struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
        if math.isfinite(value):
            return repr(value)
        return "5e-324"
    if kind <= 7:  # long mantissas and exponents near the ends of the range
        mantissa = str(rnd.randrange(1, 10)) + digits(rnd, rnd.randrange(0, 3))
        if rnd.random() < 0.6:
            mantissa += "." + digits(rnd, rnd.randrange(1, 25))
        exponent = rnd.choice(("e", "E")) + rnd.choice(("", "+", "-")) + str(rnd.randrange(0, 300))
        return sign + mantissa + exponent
    if kind == 8:
        return sign + rnd.choice(("1.7976931348623157e308", "2.2250738585072014e-308", "4.9e-324", "1e308", "0.1"))
    if kind == 9:  # integers beyond 64 bits
        return sign + str(rnd.randrange(1, 10)) + digits(rnd, rnd.randrange(19, 60))
    if kind == 10:  # out of range: inf and 0
        return sign + rnd.choice(("1e400", "1e-400", "123.456e999", "2e-99999"))
    return rnd.choice(("NaN", "Infinity", "-Infinity"))


KEYS = ["a", "b", "price", "名称", "😀", "", "a\\u0000", "\\u0061"]


def gen_text(rnd, depth, plain):
    r = rnd.random()
    if depth > 0 and r < 0.3:
        items = [ws(rnd) + gen_text(rnd, depth - 1, plain) + ws(rnd) for _ in range(rnd.randrange(0, 5))]
        return "[" + (",".join(items) if items else ws(rnd)) + "]"
    if depth > 0 and r < 0.6:
        fields = []
        for _ in range(rnd.randrange(0, 6)):
            # Few distinct keys, so objects repeat them.
            key = rnd.choice(KEYS) if rnd.random() < 0.7 else gen_string_body(rnd, plain)
            fields.append(ws(rnd) + '"' + key + '"' + ws(rnd) + ":" + ws(rnd) + gen_text(rnd, depth - 1, plain) + ws(rnd))
        return "{" + (",".join(fields) if fields else ws(rnd)) + "}"
    if r < 0.75:
        return gen_number(rnd, plain)
    if r < 0.9:
        return '"' + gen_string_body(rnd, plain) + '"'
    return rnd.choice(("true", "false", "null"))


def gen_document(rnd, plain):
    return ws(rnd) + gen_text(rnd, rnd.randrange(0, 5), plain) + ws(rnd)


@pytest.mark.parametrize("plain", [True, False], ids=["standard-json", "python-extensions"])
@pytest.mark.parametrize("seed", range(4))
def test_generated_documents_read_as_python_reads_them(seed, plain):
    rnd = random.Random(seed * 2 + plain)
    for _ in range(300):
        text = gen_document(rnd, plain)
        assert_loads_like_python(text.encode("utf-8", "surrogatepass"))


@pytest.mark.parametrize("seed", range(3))
def test_written_documents_read_back(seed):
    rnd = random.Random(100 + seed)
    for _ in range(200):
        value = json.loads(gen_text(rnd, 4, plain=False))
        for text in (json.dumps(value), json.dumps(value, ensure_ascii=False)):
            data = text.encode("utf-8", "surrogatepass")
            assert same(th.json_loads(data), json.loads(data)), text


def mutate(rnd, data):
    data = bytearray(data)
    for _ in range(rnd.randrange(1, 4)):
        pos = rnd.randrange(len(data) + 1)
        op = rnd.randrange(5)
        if op == 0 and pos < len(data):
            del data[pos]
        elif op == 1:
            data[pos:pos] = rnd.choice([b"{", b"}", b"[", b"]", b",", b":", b'"', b"\\", b"0", b"-", b".", b"e",
                                        b"+", b"n", b" ", b"\x00", b"\x01", b"\x1f", b"\\u", b"\\ud800"])
        elif op == 2:  # bytes that are not UTF-8, or an encoded surrogate
            data[pos:pos] = rnd.choice([b"\xff", b"\xc0\x80", b"\xe4\xb8", b"\xed\xa0\x80", b"\xf4\x90\x80\x80"])
        elif op == 3:
            del data[pos:]
        elif pos < len(data):
            data[pos] = rnd.randrange(0x20, 0x7F)
    return bytes(data)


@pytest.mark.parametrize("seed", range(4))
def test_mutated_documents_fail_as_python_fails(seed):
    rnd = random.Random(200 + seed)
    for _ in range(800):
        data = gen_document(rnd, plain=rnd.random() < 0.5).encode("utf-8", "surrogatepass")
        assert_loads_like_python(mutate(rnd, data))


INVALID = [
    b"",
    b" \t\r\n",
    b"x",
    b"nul",
    b"truex",
    b"[1,]",
    b'{"a":1,}',
    b"[1 2]",
    b'{"a" 1}',
    b'{"a":}',
    b"{1:2}",
    b"{",
    b"[",
    b"[1",
    b"[1]]",
    b"[] []",
    b"01",
    b"-",
    b"-x",
    b"1.",
    b".5",
    b"+1",
    b"1e",
    b"1e+",
    b"-Inf",
    b"nan",
    b'"abc',
    b'"abc\\',
    b'"a\x01b"',
    b'"a\nb"',
    b'"\\x"',
    b'"\\u12"',
    b'"\\u12',
    b'"\\u1234',
    b'"\\uzzzz"',
    b'"\\ud800\\uzz00"',
    b'"\\ud800\\udc00',
    b"\xef\xbb\xbf",
    b"\xef\xbb\xbf\xef\xbb\xbf[1]",
    b"[\xff]",
    b'"\xc0\x80"',
    b'"\xe4\xb8"',
    b"\xef\xbb\xbf\xff",
    b"[1]\x00",
    b"\x00\x00\x00[",
    b'{"a":1}\n\n  x',
    b'["\xe4\xb8\xad" x]',
    b"\xfe\xff\x00[",
]


@pytest.mark.parametrize("data", INVALID, ids=repr)
def test_invalid_documents_raise_pythons_error(data):
    with pytest.raises(ValueError):
        th.json_loads(data)
    assert_loads_like_python(data)


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"123456789012345678901234567890", 123456789012345678901234567890),
        (b"-123456789012345678901234567890", -123456789012345678901234567890),
        (b"-0", 0),
        (b"-0.0", -0.0),
        (b"1e400", math.inf),
        (b"-1e400", -math.inf),
        (b"1e-400", 0.0),
        (b"5e-324", 5e-324),
        (b"[NaN, Infinity, -Infinity]", [math.nan, math.inf, -math.inf]),
        (b'"\\ud800"', "\ud800"),
        (b'"\\udc00\\ud800"', "\udc00\ud800"),
        (b'"\\ud83d\\ude00"', "😀"),
        (b'"\xed\xa0\x80"', "\ud800"),
        (b'{"a": 1, "b": 2, "a": 3}', {"a": 3, "b": 2}),
        (b"\xef\xbb\xbf [1]", [1]),
        (b"1\x00", 1),
        ('"中文"'.encode("utf-16-le"), "中文"),
        (b'\n\r\t {"k": [true, false, null]} \n', {"k": [True, False, None]}),
    ],
    ids=repr,
)
def test_values_python_gives(data, expected):
    assert same(th.json_loads(data), expected)
    assert same(json.loads(data), expected)


def test_integers_past_the_digit_limit_raise_like_python():
    assert_loads_like_python(b"[" + b"7" * 5000 + b"]")


def test_many_distinct_keys_and_short_values():
    rnd = random.Random(7)
    records = [{"k%d" % rnd.randrange(3000): "v%d" % rnd.randrange(10**6), "k": "%x" % i} for i in range(20000)]
    records.append({"long key " * 20: "long value " * 10})
    data = json.dumps(records, ensure_ascii=False).encode()
    assert same(th.json_loads(data), json.loads(data))


@pytest.mark.parametrize("fn", [json.loads, th.json_loads], ids=["json", "velkor"])
@pytest.mark.parametrize("opening", [b"[", b'{"a":'])
def test_deep_nesting_raises_recursion_error(fn, opening):
    closing = b"]" if opening == b"[" else b"}"
    depth = 100_000
    with pytest.raises(RecursionError):
        fn(opening * depth + b"1" + closing * depth)
    assert same(fn(opening * 50 + b"1" + closing * 50), json.loads(opening * 50 + b"1" + closing * 50))


@pytest.mark.parametrize("head", [b"", b'{"a": [1, 2, {"b": "[[[", "c": "\\"["}], "d":'])
def test_deep_nesting_is_bounded_whatever_the_recursion_limit(head):
    # A caller may raise the recursion limit past what the native stack holds.
    text = head + b"[" * 200_000 + b"1" + b"]" * 200_000 + (b"}" if head else b"")
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            th.json_loads(text)
        # A syntax error before the deep part is reported as Python reports it.
        broken = head + b"[1,,]" + b"[" * 200_000
        assert outcome(th.json_loads, broken) == outcome(json.loads, broken)
    finally:
        sys.setrecursionlimit(saved)


def test_reading_again_from_a_finalizer_mid_read():
    # A collection during the build runs finalizers, which may read another
    # reply of the same size on the same thread.
    def reply(tag):
        return json.dumps([{"id": i, "tags": [tag, str(i)], "name": tag * 3} for i in range(5000)]).encode()

    outer, inner = reply("outer"), reply("inner")
    seen = []

    class Reader:
        def __del__(self):
            seen.append(th.json_loads(inner))

    gc.collect()
    for _ in range(5):
        a, b = Reader(), Reader()
        a.other, b.other = b, a
    del a, b
    assert not seen
    assert same(th.json_loads(outer), json.loads(outer))
    assert seen and all(same(v, json.loads(inner)) for v in seen)


# ---------------------------------------------------------------------------
# Writing


class Str(str):
    def __str__(self):
        return "not used"


class Int(int):
    def __repr__(self):
        return "not used"

    __str__ = __repr__


class Float(float):
    def __repr__(self):
        return "not used"


class Color(enum.IntEnum):
    RED = 1


class Dict(dict):
    pass


class List(list):
    pass


class Tuple(tuple):
    pass


Point = collections.namedtuple("Point", "x y")


def random_float(rnd):
    kind = rnd.randrange(4)
    if kind == 0:
        return struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
    if kind == 1:
        return rnd.choice([0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, 2.2250738585072014e-308, 1e308, 1e16,
                           1e-5, 1e-4, 123456789012345680.0, 0.1, 1 / 3])
    if kind == 2:
        return rnd.uniform(-1e6, 1e6)
    return Float(rnd.uniform(-10, 10))


def random_int(rnd):
    return rnd.choice([0, -1, 2**63 - 1, -(2**63), 2**63, 2**64, -(2**64) - 1, 3**200, rnd.randrange(-10**6, 10**6),
                       Int(rnd.randrange(-100, 100)), Color.RED])


def random_str(rnd):
    chars = []
    for _ in range(rnd.randrange(0, 12)):
        kind = rnd.randrange(6)
        if kind == 0:
            chars.append(chr(rnd.randrange(0x20)))
        elif kind == 1:
            chars.append(rnd.choice('"\\/\x7f abc~'))
        elif kind == 2:
            chars.append(rnd.choice(CHINESE))
        elif kind == 3:
            chars.append(rnd.choice(NON_BMP))
        elif kind == 4:
            chars.append(chr(rnd.randrange(0xD800, 0xE000)))
        else:
            chars.append(chr(rnd.randrange(0x80, 0x110000)))
    text = "".join(chars)
    return Str(text) if rnd.random() < 0.1 else text


def random_key(rnd):
    kind = rnd.randrange(6)
    if kind <= 1:
        return random_str(rnd)
    if kind == 2:
        return random_int(rnd)
    if kind == 3:
        return random_float(rnd)
    return rnd.choice([True, False, None])


def random_value(rnd, depth):
    r = rnd.random()
    if depth > 0 and r < 0.3:
        items = [random_value(rnd, depth - 1) for _ in range(rnd.randrange(0, 5))]
        return rnd.choice([list, tuple, List, Tuple])(items)
    if depth > 0 and r < 0.6:
        pairs = [(random_key(rnd), random_value(rnd, depth - 1)) for _ in range(rnd.randrange(0, 5))]
        return rnd.choice([dict, Dict, collections.OrderedDict])(pairs)
    kind = rnd.randrange(5)
    if kind == 0:
        return random_int(rnd)
    if kind == 1:
        return random_float(rnd)
    if kind == 2:
        return random_str(rnd)
    if kind == 3:
        return Point(random_int(rnd), random_str(rnd))
    return rnd.choice([True, False, None])


@pytest.mark.parametrize("seed", range(4))
def test_generated_values_write_as_python_writes_them(seed):
    rnd = random.Random(300 + seed)
    for _ in range(400):
        value = random_value(rnd, rnd.randrange(0, 5))
        assert th.json_dumps(value) == json.dumps(value)


class ItemsDict(dict):
    def items(self):
        return [("from items", 1)]


class BadItemsDict(dict):
    def items(self):
        return [("only one",)]


class IterList(list):
    def __iter__(self):
        return iter(["from iter"])


class Masked:
    __class__ = property(lambda self: Decimalish)


class Decimalish:
    pass


def circular_list():
    x = []
    x.append([x])
    return x


def circular_dict():
    x = {}
    x["a"] = {"b": x}
    return x


@pytest.mark.parametrize(
    "value",
    [
        ItemsDict(a=2),
        IterList([1, 2]),
        [[], {}, (), ""],
        {"shared": [1], "again": [1]},
    ],
    ids=["dict-items", "list-iter", "empties", "shared-not-circular"],
)
def test_subclass_hooks_and_edge_values_write_as_python(value):
    assert th.json_dumps(value) == json.dumps(value)


@pytest.mark.parametrize(
    "value",
    [
        {(1, 2): 3},
        {frozenset(): 1},
        {b"k": 1},
        [object()],
        {"a": {1, 2}},
        b"bytes",
        1j,
        Masked(),
        circular_list(),
        circular_dict(),
        BadItemsDict(a=1),
        [10**5000],
    ],
    ids=["tuple-key", "frozenset-key", "bytes-key", "object", "set", "bytes", "complex", "faked-class",
         "circular-list", "circular-dict", "bad-items", "huge-int"],
)
def test_unwritable_values_raise_pythons_error(value):
    ours, theirs = outcome(th.json_dumps, value), outcome(json.dumps, value)
    assert theirs[0] == "error"
    assert ours == theirs


def test_deep_values_raise_recursion_error():
    value = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        json.dumps(value)
    with pytest.raises(RecursionError):
        th.json_dumps(value)


def test_deep_values_are_bounded_whatever_the_recursion_limit():
    # json.dumps itself would overflow the native stack here.
    deep_list, deep_dict = [], {}
    for _ in range(200_000):
        deep_list, deep_dict = [deep_list], {"a": deep_dict}
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        for value in (deep_list, deep_dict):
            with pytest.raises(RecursionError):
                th.json_dumps(value)
        fine = [[[]]]
        for _ in range(5000):
            fine = [fine, {"k": 1}]
        assert outcome(th.json_dumps, fine) == outcome(json.dumps, fine)
    finally:
        sys.setrecursionlimit(saved)


# ---------------------------------------------------------------------------
# Errors


class RaisingItems(dict):
    def items(self):
        raise ZeroDivisionError("from items")


JSON_PACKAGE = os.path.dirname(json.__file__)


@pytest.mark.parametrize(
    "fn, arg, oracle",
    [
        (th.json_loads, b"not json", json.loads),
        (th.json_loads, b'{"a": 1', json.loads),
        (th.json_loads, b"[1] 2", json.loads),
        (th.json_loads_value, "\ufeff[1]", json.loads),
        (th.json_loads_value, "\x00[1]", json.loads),
        (th.json_loads_value, bytearray(b"[1,]"), json.loads),
        (th.json_loads_value, {}, json.loads),
        (th.json_dumps, [object()], json.dumps),
        (th.json_dumps, circular_dict(), json.dumps),
    ],
    ids=["not-json", "truncated", "extra-data", "bom-text", "nul-text", "bytearray", "not-text", "unwritable",
         "circular"],
)
def test_errors_carry_no_frames_of_the_json_package(fn, arg, oracle):
    # Python's own error, raised as if by the json module's C code: logging a
    # rejected frame formats the traceback, and library frames cost most of it.
    with pytest.raises(Exception) as ours:
        fn(arg)
    assert outcome(fn, arg) == outcome(oracle, arg)
    assert [entry.filename for entry in traceback.extract_tb(ours.value.__traceback__)] == [__file__]


def test_errors_keep_the_frames_of_callers_code():
    with pytest.raises(ZeroDivisionError) as ours:
        th.json_dumps({"a": RaisingItems(b=1)})
    frames = traceback.extract_tb(ours.value.__traceback__)
    assert [entry.name for entry in frames] == ["test_errors_keep_the_frames_of_callers_code", "items"]
    assert not any(entry.filename.startswith(JSON_PACKAGE) for entry in frames)
