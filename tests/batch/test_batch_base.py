"""The native BaseIndicator behaves as the pure-Python class it replaces."""

import copy
import math
import pickle
import weakref
from fractions import Fraction

import pytest

import lumaret.reference_host as rh
from lumaret.reference_host.base import PyBaseIndicator

native = pytest.importorskip("lumaret.reference_host._native")
NativeBase = native.BaseIndicator

BOTH = pytest.mark.parametrize("base", [PyBaseIndicator, NativeBase], ids=["python", "native"])
ATTRS = ("close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick")


def test_the_host_exports_the_native_class():
    assert rh.BaseIndicator is NativeBase
    from indicators.common.base_indicator import BaseIndicator
    assert BaseIndicator is NativeBase
    assert type(NativeBase) is type and NativeBase.__bases__ == (object,)


def test_indicator_classes_derive_from_it():
    from lumaret.reference_host import native_indicator_class
    try:
        lumaret_class = native_indicator_class()
    except ImportError as e:
        pytest.skip("native indicator not built: %s" % e)
    from lumaret.dto.ledge import Ledge
    for cls in (lumaret_class, Ledge):
        assert cls.__bases__ == (NativeBase,) and type(cls) is type(NativeBase)
    line = Ledge(*range(8), 1, 2, 3, 4, 5.0, 5.0, [5.0], 1.0)
    assert [line.__dict__[a] for a in ATTRS] == list(range(8))


@BOTH
def test_attributes_are_plain_instance_attributes(base):
    values = [object() for _ in ATTRS]
    b = base(*values)
    assert list(b.__dict__) == list(ATTRS)
    assert all(b.__dict__[a] is v for a, v in zip(ATTRS, values))
    k = base(**dict(zip(ATTRS, range(8))))
    assert [getattr(k, a) for a in ATTRS] == list(range(8))
    b.extra = 1
    b.bar_index = 5
    assert b.__dict__["extra"] == 1 and b.bar_index == 5
    assert weakref.ref(b)() is b


@BOTH
def test_assignments_go_through_the_subclass(base):
    seen = []

    class Sub(base):
        def __setattr__(self, name, value):
            seen.append(name)
            object.__setattr__(self, name, value * 2)

    s = Sub(*range(8))
    assert seen == list(ATTRS)
    assert [s.__dict__[a] for a in ATTRS] == [2 * v for v in range(8)]


@BOTH
def test_subclass_pickles_and_copies(base):
    global Picklable

    class Picklable(base):
        pass

    Picklable.__qualname__ = "Picklable"
    p = Picklable(1.5, 2, None, "x", 4, 5, 6, 0.01)
    p.extra = [1]
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        q = pickle.loads(pickle.dumps(p, proto))
        assert type(q) is Picklable and q.__dict__ == p.__dict__
    assert copy.deepcopy(p).__dict__ == p.__dict__
    b = base(*range(8))
    assert pickle.loads(pickle.dumps(b)).__dict__ == b.__dict__


@BOTH
@pytest.mark.parametrize("args, kwargs", [((1,) * 7, {}), ((1,) * 9, {}), ((1,) * 8, {"close": 1}),
                                          ((1,) * 7, {"mintik": 1})])
def test_argument_errors(base, args, kwargs):
    with pytest.raises(TypeError):
        base(*args, **kwargs)


def outcome(base, price, tick):
    """What round_to_mintick gives (or raises), and how often it read ``mintick``."""
    reads = []

    class Counting(base):
        @property
        def mintick(self):
            reads.append(1)
            return tick

        @mintick.setter
        def mintick(self, value):
            pass

    ind = Counting(*[None] * 8)
    try:
        value = ind.round_to_mintick(price)
    except Exception as e:
        return ("raises", type(e), str(e)), len(reads)
    if isinstance(value, float):
        return ("float", value.hex()), len(reads)
    return (type(value), value), len(reads)


CASES = [
    (0.5, 1.0), (1.5, 1.0), (2.5, 1.0), (-2.5, 1.0), (0.125, 0.25), (0.375, 0.25),  # ties to even
    (1.005, 0.01), (12.34, 0.01), (36.490002, 0.01), (-7.777, 0.05),
    (7, 2), (5, 2), (9, 2), (10, 4),               # int / int: an int result, ties to even
    (7, 2.0), (7.0, 2),                            # a float anywhere gives a float
    (Fraction(5, 2), 1), (Fraction(7, 3), Fraction(1, 3)),
    (1.0, 0.0), (1, 0), (1.0, 0),                  # zero tick
    (float("nan"), 0.01), (float("inf"), 0.01), (-float("inf"), 0.01), (1e308, 1e-10),
    (None, 0.01), ("1", 0.01), (1.0, None),
]


@pytest.mark.parametrize("price, tick", CASES, ids=repr)
def test_round_to_mintick_agrees(price, tick):
    py, py_reads = outcome(PyBaseIndicator, price, tick)
    nat, nat_reads = outcome(NativeBase, price, tick)
    assert nat == py
    assert nat_reads == py_reads


def test_round_to_mintick_values():
    assert NativeBase(*[None] * 7, 0.01).round_to_mintick(36.490002) == 3649 * 0.01
    assert NativeBase(*[None] * 7, 1.0).round_to_mintick(2.5) == 2.0
    assert type(NativeBase(*[None] * 7, 2).round_to_mintick(7)) is int
    assert NativeBase(*[None] * 7, 2).round_to_mintick(7) == 8
    with pytest.raises(ZeroDivisionError):
        NativeBase(*[None] * 7, 0.0).round_to_mintick(1.0)
    with pytest.raises(ValueError):
        NativeBase(*[None] * 7, 0.01).round_to_mintick(math.nan)
    with pytest.raises(OverflowError):
        NativeBase(*[None] * 7, 0.01).round_to_mintick(math.inf)
    assert NativeBase.round_to_mintick(NativeBase(*[None] * 7, 0.5), price=1.3) == 1.5
