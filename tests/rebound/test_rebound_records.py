"""Rebound and the three result records: construction, conversion, properties, copy() and GC."""

import ctypes
import gc
import sys
import weakref

import pytest

from lumaret.dto.rebound import (Rebound, ReboundFailure, ReboundResult, ReboundResultV2, ReboundSuccess,
                                 FlatternReboundResultV2)

REBOUND_FIELDS = ("break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                  "break_ledge_extend_bar_cross", "bar_count_close_above_ledge", "vip_by_point_count", "recovered")
RESULT_FLAGS = {
    ReboundResult: ("has_signal", "close_above_low_and_ledge", "violate_extend_bar_cross", "violate_recover_window",
                    "violate_signal_window", "violate_search_range_close_above_bar_count"),
    ReboundFailure: ("close_above_low_and_ledge", "violate_extend_bar_cross", "violate_recover_window",
                     "violate_signal_window", "violate_search_range_close_above_bar_count"),
    ReboundSuccess: ("has_signal", "is_vvip_signal"),
}
RESULT_TYPES = tuple(RESULT_FLAGS)


def fields(record, names=REBOUND_FIELDS):
    return {name: getattr(record, name) for name in names}


class Raises:
    def __init__(self, tag):
        self.tag = tag

    def __int__(self):
        raise ArithmeticError(self.tag)

    def __float__(self):
        raise ArithmeticError(self.tag)

    def __bool__(self):
        raise ArithmeticError(self.tag)


class Logged:
    """Converts like `value` and logs which conversion ran."""

    def __init__(self, log, tag, value):
        self.log, self.tag, self.value = log, tag, value

    def __int__(self):
        self.log.append(self.tag)
        return int(self.value)

    def __float__(self):
        self.log.append(self.tag)
        return float(self.value)

    def __bool__(self):
        self.log.append(self.tag)
        return bool(self.value)


class BadInt:
    def __int__(self):
        return 4.5


class SubRebound(Rebound):
    pass


# ---- Rebound ---------------------------------------------------------------------------------

def test_rebound_defaults_and_full_construction():
    r = Rebound(101.5, 40)
    assert fields(r) == dict(zip(REBOUND_FIELDS, (101.5, 40, -1, 0, 0, 0, False)))
    assert type(r.recovered) is bool and type(r.break_ledge_at_bar_index) is int
    full = Rebound(1.25, 7, 42, 3, 4, 5)
    assert fields(full) == dict(zip(REBOUND_FIELDS, (1.25, 7, 42, 3, 4, 5, False)))
    by_keyword = Rebound(vip_by_point_count=5, bar_count_close_above_ledge=4, break_ledge_extend_bar_cross=3,
                         recover_at_bar_index=42, break_ledge_at_bar_index=7, break_ledge_at_price=1.25)
    assert fields(by_keyword) == fields(full)
    assert Rebound(1.0, 2, -1).recover_at_bar_index == -1 == Rebound(1.0, 2, None).recover_at_bar_index


@pytest.mark.parametrize("name, value, expected", [
    ("break_ledge_at_bar_index", 40.9, 40),
    ("break_ledge_at_bar_index", -40.9, -40),
    ("break_ledge_at_bar_index", True, 1),
    ("recover_at_bar_index", 3.7, 3),
    ("recover_at_bar_index", -2147483648, -2147483648),
    ("vip_by_point_count", 2147483647, 2147483647),
    ("break_ledge_at_price", 7, 7.0),
])
def test_rebound_conversions(name, value, expected):
    args = dict(break_ledge_at_price=1.0, break_ledge_at_bar_index=2)
    args[name] = value
    r = Rebound(**args)
    assert getattr(r, name) == expected and type(getattr(r, name)) is type(expected)
    s = Rebound(1.0, 2)
    setattr(s, name, value)
    assert getattr(s, name) == expected


@pytest.mark.parametrize("name, value, exc, message", [
    ("break_ledge_at_bar_index", "40", TypeError, "an integer is required"),
    ("break_ledge_at_bar_index", None, TypeError, "an integer is required"),
    ("vip_by_point_count", 2147483648, OverflowError, "value too large to convert to int"),
    ("bar_count_close_above_ledge", -2147483649, OverflowError, "value too large to convert to int"),
    ("break_ledge_extend_bar_cross", BadInt(), TypeError, "__int__ returned non-int (type float)"),
    ("recover_at_bar_index", "3", TypeError, "an integer is required"),
    ("recover_at_bar_index", 2 ** 31, OverflowError, "value too large to convert to int"),
    ("break_ledge_at_price", "101.5", TypeError, None),
    ("break_ledge_at_price", Raises("price"), ArithmeticError, "price"),
])
def test_rebound_conversion_errors(name, value, exc, message):
    args = dict(break_ledge_at_price=1.0, break_ledge_at_bar_index=2)
    args[name] = value
    with pytest.raises(exc) as info:
        Rebound(**args)
    if message is not None:
        assert str(info.value) == message

    existing = Rebound(9.5, 8, 7, 6, 5, 4)
    existing.recovered = True
    before = fields(existing)
    with pytest.raises(exc):
        existing.__init__(**args)
    if name == "recover_at_bar_index":
        # The price and the bar index are stored before recover_at_bar_index is converted.
        before.update(break_ledge_at_price=1.0, break_ledge_at_bar_index=2)
    assert fields(existing) == before
    with pytest.raises(exc):
        setattr(existing, name, value)
    assert fields(existing) == before


def test_none_means_minus_one_only_in_the_initializer():
    r = Rebound(1.0, 2, 3)
    with pytest.raises(TypeError) as info:
        r.recover_at_bar_index = None
    assert str(info.value) == "an integer is required" and r.recover_at_bar_index == 3


def test_rebound_converts_recover_index_last():
    log = []
    Rebound(*(Logged(log, tag, v) for tag, v in (("price", 1.5), ("bar", 2), ("recover", 3), ("cross", 4),
                                                  ("above", 5), ("vip", 6))))
    assert log == ["price", "bar", "cross", "above", "vip", "recover"]
    # The first failure in that order wins; a failed count stores nothing.
    r = Rebound(1.0, 2)
    with pytest.raises(ArithmeticError) as info:
        r.__init__(5.0, 6, Raises("recover"), 0, 0, Raises("vip"))
    assert str(info.value) == "vip"
    assert fields(r) == dict(zip(REBOUND_FIELDS, (1.0, 2, -1, 0, 0, 0, False)))
    # A failed recover_at_bar_index leaves the price and the bar index stored, the rest as it was.
    r = Rebound(1.0, 2, 3, 4, 5, 6)
    r.recovered = True
    with pytest.raises(TypeError, match="an integer is required"):
        r.__init__(7.25, 99, "x", 10, 11, 12)
    assert fields(r) == dict(zip(REBOUND_FIELDS, (7.25, 99, 3, 4, 5, 6, True)))


def test_rebound_reinit_resets_recovered():
    r = Rebound(1.0, 2, 3, 4, 5, 6)
    r.recovered = True
    r.__init__(7.0, 8)
    assert fields(r) == dict(zip(REBOUND_FIELDS, (7.0, 8, -1, 0, 0, 0, False)))


@pytest.mark.parametrize("call, message", [
    (lambda: Rebound(), "__init__() takes at least 2 positional arguments (0 given)"),
    (lambda: Rebound(1.0), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda: Rebound(1.0, 2, 3, 4, 5, 6, 7), "__init__() takes at most 6 positional arguments (7 given)"),
    (lambda: Rebound(1.0, vip_by_point_count=2), "__init__() takes at least 2 positional arguments (1 given)"),
    (lambda: Rebound(1.0, 2, colour=1), "__init__() got an unexpected keyword argument 'colour'"),
    (lambda: Rebound(1.0, 2, break_ledge_at_price=1), "__init__() got multiple values for keyword argument "
                                                      "'break_ledge_at_price'"),
    (lambda: Rebound(1.0, 2, recovered=True), "__init__() got an unexpected keyword argument 'recovered'"),
    (lambda: ReboundResult(*[False] * 8), "__init__() takes at most 7 positional arguments (8 given)"),
    (lambda: ReboundFailure(*[False] * 7), "__init__() takes at most 6 positional arguments (7 given)"),
    (lambda: ReboundSuccess(1, 2, 3, 4, 5), "__init__() takes at most 4 positional arguments (5 given)"),
    (lambda: ReboundSuccess(has_signal=1, signal=2), "__init__() got an unexpected keyword argument 'signal'"),
    (lambda: Rebound(1.0, 2).copy(1), "copy() takes exactly 0 positional arguments (1 given)"),
    (lambda: Rebound(1.0, 2).copy(deep=True), "copy() got an unexpected keyword argument 'deep'"),
    (lambda: Rebound(1.0, 2).__reduce__(2), "__reduce__() takes exactly 0 positional arguments (1 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_rebound_copy():
    r = SubRebound(101.5, 40, None, 3, 4, 5)
    r.recovered = True
    r.note = "subclass state is not copied"
    c = r.copy()
    assert type(c) is Rebound and c is not r
    assert fields(c) == dict(zip(REBOUND_FIELDS, (101.5, 40, -1, 3, 4, 5, True)))
    c.recover_at_bar_index = 41
    c.vip_by_point_count = 9
    assert r.recover_at_bar_index == -1 and r.vip_by_point_count == 5
    # A recovery index other than -1 is kept, and the copy of a fresh record has the allocator's values.
    assert Rebound(1.0, 2, 42).copy().recover_at_bar_index == 42
    assert fields(Rebound.__new__(Rebound).copy()) == dict(zip(REBOUND_FIELDS, (0.0, 0, 0, 0, 0, 0, False)))
    assert Rebound.copy.__doc__ == "Rebound.copy(self)"
    assert not hasattr(ReboundSuccess(), "copy")


# ---- the result records -------------------------------------------------------------------------

@pytest.mark.parametrize("cls", RESULT_TYPES)
def test_result_defaults_and_truth_conversion(cls):
    flags = RESULT_FLAGS[cls]
    empty = cls()
    assert fields(empty, flags) == dict.fromkeys(flags, False) and empty.rebound is None
    made = cls(*[("x", 1, [0], object(), 0.5, 2)[i] for i in range(len(flags))])
    assert fields(made, flags) == dict.fromkeys(flags, True)
    assert all(type(getattr(made, f)) is bool for f in flags)
    falsy = cls(**dict.fromkeys(flags, None))
    assert fields(falsy, flags) == dict.fromkeys(flags, False)
    sub = SubRebound(1.0, 2)
    assert cls(rebound=sub).rebound is sub


@pytest.mark.parametrize("cls", RESULT_TYPES)
@pytest.mark.parametrize("value, got", [(3.0, "float"), (ReboundFailure(), "lumaret.dto.rebound.ReboundFailure"),
                                        (Rebound, "type")])
def test_result_rebound_argument_and_setter_messages(cls, value, got):
    rebound = Rebound(1.0, 2)
    existing = cls(True, rebound=rebound)
    with pytest.raises(TypeError) as info:
        existing.__init__(rebound=value)
    assert str(info.value) == (
        "Argument 'rebound' has incorrect type (expected lumaret.dto.rebound.Rebound, got %s)" % got)
    # Nothing was stored: the flags converted before the check keep their old values too.
    assert existing.rebound is rebound and getattr(existing, RESULT_FLAGS[cls][0]) is True
    with pytest.raises(TypeError) as info:
        existing.rebound = value
    assert str(info.value) == "Cannot convert %s to lumaret.dto.rebound.Rebound" % got
    assert existing.rebound is rebound


@pytest.mark.parametrize("cls", RESULT_TYPES)
def test_result_flags_convert_before_the_rebound_check(cls):
    flags = RESULT_FLAGS[cls]
    log = []
    args = {f: Logged(log, f, True) for f in flags}
    with pytest.raises(ArithmeticError) as info:
        cls(**dict(args, **{flags[-1]: Raises("last flag")}), rebound=3.0)
    assert str(info.value) == "last flag"
    assert log == list(flags[:-1])


def test_signal_debug_line_holds_any_object():
    line = [1, 2]
    s = ReboundSuccess(True, False, line)
    assert s.signal_debug_line is line
    marker = object()
    s.signal_debug_line = marker
    assert s.signal_debug_line is marker
    del s.signal_debug_line
    assert s.signal_debug_line is None


def test_properties_delete_unknown_attributes():
    s = ReboundSuccess(True, rebound=Rebound(1.0, 2))
    del s.rebound
    assert s.rebound is None
    for record, name in ((s, "has_signal"), (Rebound(1.0, 2), "break_ledge_at_price"),
                         (Rebound(1.0, 2), "recovered"), (ReboundFailure(True), "violate_signal_window")):
        before = getattr(record, name)
        with pytest.raises(NotImplementedError) as info:
            delattr(record, name)
        assert str(info.value) == "__del__"
        assert getattr(record, name) == before
    for record in (Rebound(1.0, 2), ReboundResult(), ReboundFailure(), ReboundSuccess()):
        with pytest.raises(AttributeError):
            record.colour = 1
        assert not hasattr(record, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(record)
        assert record != type(record).__new__(type(record)) and record == record


def test_docstrings():
    assert Rebound.__doc__ == (
        "Rebound(double break_ledge_at_price, int break_ledge_at_bar_index, recover_at_bar_index=None, "
        "int break_ledge_extend_bar_cross=0, int bar_count_close_above_ledge=0, int vip_by_point_count=0)")
    assert ReboundResult.__doc__ == (
        "ReboundResult(bool has_signal=False, bool close_above_low_and_ledge=False, "
        "bool violate_extend_bar_cross=False, bool violate_recover_window=False, bool violate_signal_window=False, "
        "bool violate_search_range_close_above_bar_count=False, Rebound rebound=None)")
    assert ReboundFailure.__doc__ == (
        "ReboundFailure(bool close_above_low_and_ledge=False, bool violate_extend_bar_cross=False, "
        "bool violate_recover_window=False, bool violate_signal_window=False, "
        "bool violate_search_range_close_above_bar_count=False, Rebound rebound=None)")
    assert ReboundSuccess.__doc__ == (
        "ReboundSuccess(bool has_signal=False, bool is_vvip_signal=False, signal_debug_line=None, "
        "Rebound rebound=None)")
    kinds = {"break_ledge_at_price": "double", "recovered": "bool"}
    assert {f: getattr(Rebound, f).__doc__ for f in REBOUND_FIELDS} == {
        f: "%s: '%s'" % (f, kinds.get(f, "int")) for f in REBOUND_FIELDS}
    for cls, flags in RESULT_FLAGS.items():
        assert {f: getattr(cls, f).__doc__ for f in flags} == {f: "%s: 'bool'" % f for f in flags}
        assert cls.rebound.__doc__ == "rebound: lumaret.dto.rebound.Rebound"
    assert ReboundSuccess.signal_debug_line.__doc__ == "signal_debug_line: object"
    for cls in RESULT_TYPES + (Rebound,):
        assert cls.__module__ == "lumaret.dto.rebound" and cls.__bases__ == (object,)
        assert repr(cls.__new__(cls)).startswith("<lumaret.dto.rebound.%s object at " % cls.__name__)


def test_allocator_alone_gives_zero_fields():
    assert fields(Rebound.__new__(Rebound)) == dict(zip(REBOUND_FIELDS, (0.0, 0, 0, 0, 0, 0, False)))
    for cls, flags in RESULT_FLAGS.items():
        bare = cls.__new__(cls)
        assert fields(bare, flags) == dict.fromkeys(flags, False) and bare.rebound is None
    assert ReboundSuccess.__new__(ReboundSuccess).signal_debug_line is None


# ---- cyclic garbage collection ------------------------------------------------------------------

def test_gc_tracking():
    assert not gc.is_tracked(Rebound(1.0, 2))
    assert not gc.is_tracked(FlatternReboundResultV2())
    for cls in RESULT_TYPES + (ReboundResultV2,):
        assert gc.is_tracked(cls())


class SubResult(ReboundResult):
    pass


class SubFailure(ReboundFailure):
    pass


class SubSuccess(ReboundSuccess):
    pass


class SubV2(ReboundResultV2):
    pass


def cycle_through_rebound(cls):
    # result -> rebound (a subclass instance) -> its __dict__ -> result
    rebound = SubRebound(1.0, 2)
    rebound.back = cls(rebound=rebound)
    return rebound


def cycle_through_debug_line():
    success = SubSuccess(True)
    success.signal_debug_line = [success]
    return success


def cycle_through_v2_success():
    v2 = SubV2()
    v2.success = ReboundSuccess(signal_debug_line={"owner": v2})
    return v2


def cycle_through_v2_failure():
    v2 = SubV2()
    rebound = SubRebound(1.0, 2)
    rebound.owner = v2
    v2.failure = SubFailure(rebound=rebound)
    return v2


@pytest.mark.parametrize("make", [
    lambda: cycle_through_rebound(SubResult),
    lambda: cycle_through_rebound(ReboundResult),
    lambda: cycle_through_rebound(ReboundFailure),
    lambda: cycle_through_rebound(ReboundSuccess),
    cycle_through_debug_line,
    cycle_through_v2_success,
    cycle_through_v2_failure,
], ids=["result-sub", "result", "failure", "success", "debug-line", "v2-success", "v2-failure"])
def test_cycles_are_collected(make):
    gc.collect()
    ref = weakref.ref(make())
    gc.collect()
    assert ref() is None


@pytest.mark.skipif(sys.version_info < (3, 10), reason="PyType_GetSlot of a static type needs 3.10")
@pytest.mark.parametrize("cls", RESULT_TYPES + (ReboundResultV2,))
def test_clearing_stores_none(cls):
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    tp_clear = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(cls, 51))  # Py_tp_clear
    names = [n for n in ("rebound", "signal_debug_line", "failure", "success") if hasattr(cls, n)]
    values = {"rebound": Rebound(1.0, 2), "signal_debug_line": [1], "failure": ReboundFailure(),
              "success": ReboundSuccess()}
    record = cls(**{n: values[n] for n in names})
    assert tp_clear(record) == 0
    assert [getattr(record, n) for n in names] == [None] * len(names)
    assert [sys.getrefcount(values[n]) for n in names] == [2] * len(names)  # released: only `values` holds them


def test_object_fields_hold_one_reference_each():
    rebound, line = Rebound(1.0, 2), object()
    before = sys.getrefcount(rebound), sys.getrefcount(line)
    success = ReboundSuccess(True, True, line, rebound)
    assert (sys.getrefcount(rebound), sys.getrefcount(line)) == (before[0] + 1, before[1] + 1)
    for _ in range(100):
        success.__init__(signal_debug_line=line, rebound=rebound)
        success.rebound = rebound
        success.__setstate__((True, True, rebound, line))
        with pytest.raises(TypeError):
            success.__setstate__((True, True, 3.0, line))
        with pytest.raises(TypeError):
            ReboundSuccess(True, False, line, 3.0)
    assert (sys.getrefcount(rebound), sys.getrefcount(line)) == (before[0] + 1, before[1] + 1)
    del success
    assert (sys.getrefcount(rebound), sys.getrefcount(line)) == before
