"""The native clock and series behave as the pure-Python classes they replace."""

import math
import operator

import pytest

from lumaret.reference_host import series as series_module

native = pytest.importorskip("lumaret.reference_host._native")

NAN = float("nan")
VALUES = [1.5, 2.0, -3.25, 2.0, NAN, 7]

OPERATIONS = [
    ("s[0]", lambda s, o: s[0]),
    ("s[-1]", lambda s, o: s[-1]),
    ("s[-9]", lambda s, o: s[-9]),
    ("s[True]", lambda s, o: s[True]),
    ("s[False]", lambda s, o: s[False]),
    ("s[1]", lambda s, o: s[1]),
    ("s[1.0]", lambda s, o: s[1.0]),
    ("s[None]", lambda s, o: s[None]),
    ("s[:1]", lambda s, o: s[:1]),
    ("s[-2**70]", lambda s, o: s[-2 ** 70]),
    ("s[-2**63]", lambda s, o: s[-2 ** 63]),
    ("len", lambda s, o: len(s)),
    ("float", lambda s, o: float(s)),
    ("int", lambda s, o: int(s)),
    ("bool", lambda s, o: bool(s)),
    ("s*3", lambda s, o: s * 3),
    ("3*s", lambda s, o: 3 * s),
    ("s*s", lambda s, o: s * s),
    ("s*'x'", lambda s, o: s * "x"),
    ("min", lambda s, o: min(s, o) is s),
    ("max", lambda s, o: max(o, s) is s),
] + [
    ("%s number" % name, (lambda op: lambda s, o: op(s, 2.0))(op)) for name, op in (
        ("lt", operator.lt), ("le", operator.le), ("gt", operator.gt), ("ge", operator.ge),
        ("eq", operator.eq), ("ne", operator.ne))
] + [
    ("%s reflected" % name, (lambda op: lambda s, o: op(2.0, s))(op)) for name, op in (
        ("lt", operator.lt), ("le", operator.le), ("gt", operator.gt), ("ge", operator.ge))
] + [
    ("%s series" % name, (lambda op: lambda s, o: op(s, o))(op)) for name, op in (
        ("lt", operator.lt), ("gt", operator.gt), ("eq", operator.eq))
] + [
    ("element < series", lambda s, o: s[-1] < s),
]


def outcome(fn, series, other):
    try:
        value = fn(series, other)
    except Exception as e:  # the type and message are what must agree
        return ("raises", type(e), str(e).replace("lumaret.reference_host.", ""))
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    return ("value", type(value), value)


@pytest.mark.parametrize("pos", [-1, 0, 1, 3, 4, 5, 6])
@pytest.mark.parametrize("name, fn", OPERATIONS, ids=[name for name, _ in OPERATIONS])
def test_native_series_matches_python(pos, name, fn):
    results = []
    for clock_cls, series_cls in ((series_module.PyClock, series_module.PySeries), (native.Clock, native.Series)):
        clock = clock_cls()
        for _ in range(pos + 1):
            clock.advance()
        s = series_cls(VALUES, clock)
        other = series_cls([2.0] * len(VALUES), clock, fill=0.0)
        results.append(outcome(fn, s, other))
    assert results[0] == results[1]


def test_native_series_follows_a_python_clock_and_any_sequence():
    clock = series_module.PyClock()
    s = native.Series(tuple(VALUES), clock, fill="none yet")
    assert s[0] == "none yet" and len(s) == 0
    clock.advance()
    clock.advance()
    assert s[0] == 2.0 and s[-1] == 1.5 and s.values == tuple(VALUES) and s.clock is clock
    assert repr(s) == "Series(pos=1, value=2.0)"


def test_values_are_kept_by_reference():
    values = [1.0]
    clock = native.Clock()
    s = native.Series(values, clock)
    clock.advance()
    clock.advance()
    with pytest.raises(IndexError):
        s[0]
    values.append(5.0)
    assert s[0] == 5.0 and s.values is values


class FloatSub(float):
    pass


@pytest.mark.parametrize("call, error", [
    (lambda: native._pivots((1.0, 2.0), 1, 1, True, NAN), TypeError),          # not a list
    (lambda: native._pivots([1.0, 2], 1, 1, True, NAN), TypeError),            # not all floats
    (lambda: native._pivots([1.0, FloatSub(2.0)], 1, 1, True, NAN), TypeError),
    (lambda: native._pivots([1.0, 2.0], -1, 1, True, NAN), ValueError),
    (lambda: native._pivots([1.0, 2.0], 1, 3, True, NAN), ValueError),        # longer than the list
    (lambda: native._pivots([1.0, 2.0], 2 ** 80, 1, True, NAN), OverflowError),
    (lambda: native._pivots([1.0], 0, 0, True), TypeError),                    # fill missing
    (lambda: native._window_means([1.0, 2.0], 0, False, NAN), ValueError),
    (lambda: native._window_means([1.0, 2.0], 1.5, False, NAN), TypeError),
    (lambda: native._window_means("ab", 1, False, NAN), TypeError),
])
def test_figure_loops_refuse_what_compute_never_passes(call, error):
    with pytest.raises(error):
        call()


def test_figure_loops_hand_non_finite_data_back():
    assert native._window_means([1.0, math.inf], 1, True, NAN) is None
    assert native._window_means([1.7e308, 1.7e308], 2, True, NAN) is None    # the sum overflows
    assert native._window_means([], 3, False, NAN) == []
