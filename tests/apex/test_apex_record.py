import copy
import math
import pickle
import struct

import pytest

import lumaret.dto.apex as apex_module
from lumaret.dto.apex import Apex

ARGS = (1, 2, 10.5, 10.25, 100, 5000, True, False, 0.5)
PARAM_ORDER = ("n", "m", "price", "close_at_pivot", "bar_index_at_pivot", "bar_time_at_pivot",
               "is_high", "is_trending", "close_avg_percent", "used")
STATE_ORDER = sorted(PARAM_ORDER)


class PickledSub(Apex):
    pass


def fields(record):
    return {name: getattr(record, name) for name in PARAM_ORDER}


def bits(x):
    return struct.pack("<d", x)


class Raises:
    """An object whose conversions raise."""

    def __int__(self):
        raise ArithmeticError("int")

    def __float__(self):
        raise ArithmeticError("float")

    def __bool__(self):
        raise ArithmeticError("bool")


class BadInt:
    def __int__(self):
        return "seven"


class IndexOnly:
    def __index__(self):
        return 3


class FloatLike:
    def __float__(self):
        return 2.5


def test_construct_and_read_back():
    a = Apex(*ARGS)
    assert fields(a) == dict(zip(PARAM_ORDER, ARGS + (False,)))
    for name in ("is_high", "is_trending", "used"):
        assert type(getattr(a, name)) is bool
    assert type(a.n) is int and type(a.price) is float


def test_keyword_and_positional_mix():
    a = Apex(*ARGS[:8], 0.25, used=True)
    assert a.close_avg_percent == 0.25 and a.used is True
    b = Apex(*ARGS, 1)  # the tenth positional argument is `used`
    assert b.used is True
    c = Apex(**dict(zip(PARAM_ORDER, ARGS)))
    assert fields(c) == fields(Apex(*ARGS))


@pytest.mark.parametrize("name, value, expected", [
    ("n", 3.9, 3),
    ("n", -3.9, -3),
    ("n", True, 1),
    ("bar_time_at_pivot", -2147483648, -2147483648),
    ("bar_index_at_pivot", 2147483647, 2147483647),
    ("price", 7, 7.0),
    ("price", FloatLike(), 2.5),
    ("price", IndexOnly(), 3.0),
    ("is_high", None, False),
    ("is_high", "", False),
    ("is_high", "no", True),
    ("used", [0], True),
])
def test_conversions(name, value, expected):
    args = dict(zip(PARAM_ORDER, ARGS))
    args[name] = value
    a = Apex(**args)
    assert getattr(a, name) == expected and type(getattr(a, name)) is type(expected)
    b = Apex(*ARGS)
    setattr(b, name, value)
    assert getattr(b, name) == expected


@pytest.mark.parametrize("name, value, exc, message", [
    ("bar_time_at_pivot", 2147483648, OverflowError, "value too large to convert to int"),
    ("n", -2147483649, OverflowError, "value too large to convert to int"),
    ("m", 10 ** 30, OverflowError, "value too large to convert to int"),
    ("n", "3", TypeError, "an integer is required"),
    ("n", IndexOnly(), TypeError, "an integer is required"),
    ("n", None, TypeError, "an integer is required"),
    ("n", BadInt(), TypeError, "__int__ returned non-int (type str)"),
    ("n", Raises(), ArithmeticError, "int"),
    ("n", float("nan"), ValueError, "cannot convert float NaN to integer"),
    ("n", float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ("price", "10.5", TypeError, None),
    ("price", None, TypeError, None),
    ("price", Raises(), ArithmeticError, "float"),
    ("close_avg_percent", 10 ** 400, OverflowError, None),
    ("is_high", Raises(), ArithmeticError, "bool"),
])
def test_conversion_errors_leave_fields_unchanged(name, value, exc, message):
    args = dict(zip(PARAM_ORDER, ARGS))
    args[name] = value
    with pytest.raises(exc) as info:
        Apex(**args)
    if message is not None:
        assert str(info.value) == message

    existing = Apex(*ARGS)
    before = fields(existing)
    with pytest.raises(exc):
        existing.__init__(**args)
    assert fields(existing) == before
    with pytest.raises(exc):
        setattr(existing, name, value)
    assert fields(existing) == before


def test_failed_init_of_fresh_record_keeps_zeros():
    a = Apex.__new__(Apex)
    with pytest.raises(TypeError):
        a.__init__(1, 2, "x", 4, 5, 6, 7, 8, 9)
    assert fields(a) == dict(zip(PARAM_ORDER, (0, 0, 0.0, 0.0, 0, 0, False, False, 0.0, False)))


def test_reinit_reassigns_everything():
    a = Apex(*ARGS, True)
    a.__init__(9, 8, 7.0, 6.0, 5, 4, False, True, 3.0)
    assert fields(a) == dict(zip(PARAM_ORDER, (9, 8, 7.0, 6.0, 5, 4, False, True, 3.0, False)))


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "__init__() takes at least 9 positional arguments (0 given)"),
    (ARGS[:8], {}, "__init__() takes at least 9 positional arguments (8 given)"),
    (ARGS + (False, 1), {}, "__init__() takes at most 10 positional arguments (11 given)"),
    (ARGS[:2], {"close_at_pivot": 1.0}, "__init__() takes at least 9 positional arguments (2 given)"),
    (ARGS, {"colour": 1}, "__init__() got an unexpected keyword argument 'colour'"),
    (ARGS, {"n": 1}, "__init__() got multiple values for keyword argument 'n'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Apex(*args, **kwargs)
    assert str(info.value) == message


def test_properties_delete_unknown_and_docs():
    a = Apex(*ARGS)
    with pytest.raises(NotImplementedError) as info:
        del a.price
    assert str(info.value) == "__del__"
    assert a.price == 10.5
    with pytest.raises(AttributeError):
        a.colour = 1
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):
        __import__("weakref").ref(a)
    docs = {name: getattr(Apex, name).__doc__ for name in PARAM_ORDER}
    kinds = {"n": "int", "m": "int", "price": "double", "close_at_pivot": "double",
             "bar_index_at_pivot": "int", "bar_time_at_pivot": "int", "is_high": "bool",
             "is_trending": "bool", "used": "bool", "close_avg_percent": "double"}
    assert docs == {name: "%s: '%s'" % (name, kind) for name, kind in kinds.items()}
    assert Apex.__doc__ == (
        "Apex(int n, int m, double price, double close_at_pivot, int bar_index_at_pivot, "
        "int bar_time_at_pivot, bool is_high, bool is_trending, double close_avg_percent, bool used=False)")
    assert Apex.copy.__doc__ == "Apex.copy(self)"
    assert Apex.__module__ == "lumaret.dto.apex" and Apex.__qualname__ == "Apex"
    assert repr(a).startswith("<lumaret.dto.apex.Apex object at ")
    assert a != Apex(*ARGS) and a == a


def test_copy_is_plain_and_independent():
    class Sub(Apex):
        pass

    s = Sub(*ARGS, True)
    s.extra = 1
    c = s.copy()
    assert type(c) is Apex and fields(c) == fields(s)
    c.price = 99.0
    assert s.price == 10.5
    with pytest.raises(TypeError) as info:
        c.copy(1)
    assert str(info.value) == "copy() takes exactly 0 positional arguments (1 given)"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_bit_for_bit(protocol):
    for price in (-0.0, 0.1 + 0.2, float("inf"), 5e-324, float("nan")):
        a = Apex(-5, 7, price, -0.0, -1, 2147483647, True, False, -1e308, True)
        b = pickle.loads(pickle.dumps(a, protocol))
        assert type(b) is Apex
        assert bits(b.price) == bits(price) and bits(b.close_at_pivot) == bits(-0.0)
        assert fields(b)["n"] == -5 and b.used is True and b.close_avg_percent == -1e308
        assert bits(b.close_avg_percent) == bits(a.close_avg_percent)


def test_reduce_forms_and_subclass_dict():
    a = Apex(*ARGS)
    reconstructor, (cls, checksum, state) = a.__reduce__()
    assert reconstructor is apex_module.__unpickle_Apex and cls is Apex and checksum == 0xB1885EC
    assert state == tuple(fields(a)[n] for n in STATE_ORDER)

    s = PickledSub(*ARGS)
    s.note = "kept"
    reduced = s.__reduce__()
    assert len(reduced) == 3 and reduced[1] == (PickledSub, 0xB1885EC, None) and reduced[2][-1] == {"note": "kept"}
    t = pickle.loads(pickle.dumps(s))
    assert type(t) is PickledSub and t.note == "kept" and fields(t) == fields(s)


def test_copy_module():
    a = Apex(*ARGS)
    for made in (copy.copy(a), copy.deepcopy(a)):
        assert made is not a and type(made) is Apex and fields(made) == fields(a)


@pytest.mark.parametrize("checksum", [0xB1885EC, 0x7E5DF58, 0x1F49317])
def test_unpickle_accepts_each_checksum(checksum):
    state = tuple(fields(Apex(*ARGS))[n] for n in STATE_ORDER)
    b = apex_module.__unpickle_Apex(Apex, checksum, state)
    assert fields(b) == fields(Apex(*ARGS))
    zero = apex_module.__unpickle_Apex(type=Apex, checksum=checksum, state=None)
    assert fields(zero) == dict(zip(PARAM_ORDER, (0, 0, 0.0, 0.0, 0, 0, False, False, 0.0, False)))


@pytest.mark.parametrize("checksum, shown", [(5, "0x5"), (0xABCDEF0, "0xabcdef0"), (-1, "0x-1"), (True, "0x1")])
def test_unpickle_rejects_other_checksums(checksum, shown):
    with pytest.raises(pickle.PickleError) as info:
        apex_module.__unpickle_Apex(Apex, checksum, None)
    assert str(info.value) == (
        "Incompatible checksums (%s vs (0xb1885ec, 0x7e5df58, 0x1f49317) = (bar_index_at_pivot, "
        "bar_time_at_pivot, close_at_pivot, close_avg_percent, is_high, is_trending, m, n, price, used))" % shown)


@pytest.mark.parametrize("call, exc, message", [
    (lambda u: u(Apex, "x", None), TypeError, "an integer is required"),
    (lambda u: u(Apex, 2 ** 70, None), OverflowError, None),
    (lambda u: u(Apex, 0xB1885EC, [1] * 10), TypeError, "Expected tuple, got list"),
    (lambda u: u(int, 0xB1885EC, None), TypeError, None),
    (lambda u: u(5, 0xB1885EC, None), TypeError, None),
    (lambda u: u(Apex, 0xB1885EC), TypeError, "__unpickle_Apex() takes exactly 3 positional arguments (2 given)"),
    (lambda u: u(Apex, 0xB1885EC, None, kind=1), TypeError,
     "__unpickle_Apex() got an unexpected keyword argument 'kind'"),
])
def test_unpickle_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(apex_module.__unpickle_Apex)
    if message is not None:
        assert str(info.value) == message


def test_setstate_rules():
    a = Apex(*ARGS)
    short = (7, 8, 9.0, 10.0, False, True, 11, 12, 13.0)  # `used` is missing
    with pytest.raises(IndexError):
        a.__setstate__(short)
    assert (a.bar_index_at_pivot, a.n, a.price, a.used) == (7, 12, 13.0, False)

    with pytest.raises(TypeError) as info:
        a.__setstate__([0] * 10)
    assert str(info.value) == "Expected tuple, got list"
    with pytest.raises(TypeError) as info:
        a.__setstate__(None)
    assert str(info.value) == "'NoneType' object is not subscriptable"
    with pytest.raises(TypeError) as info:
        a.__setstate__(state=(1, 2, "x", 4, 5, 6, 7, 8, 9, 10))
    assert (a.bar_index_at_pivot, a.bar_time_at_pivot) == (1, 2)  # assigned before the failing element

    full = (1, 2, 3.0, 4.0, True, False, 5, 6, 7.0, True, {"extra": 1})
    a.__setstate__(full)  # a plain record ignores the dictionary
    assert a.used is True and not hasattr(a, "extra")

    class Sub(Apex):
        pass

    s = Sub(*ARGS)
    s.__setstate__(full)
    assert s.extra == 1 and s.price == 7.0
    assert a.__setstate__(full[:10]) is None


def test_nan_and_negative_zero_survive_state():
    a = Apex(*ARGS)
    a.price = -0.0
    a.close_at_pivot = float("nan")
    b = pickle.loads(pickle.dumps(a))
    assert math.copysign(1.0, b.price) == -1.0 and math.isnan(b.close_at_pivot)
