"""Random input for every record constructor, setter, `__setstate__` and reconstructor, for the
line operations and for the indicator over random bar streams: only the documented exceptions
(and those raised by the objects passed in) may come out."""

import math
import pickle

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lumaret.dto.apex as apex_module
import lumaret.dto.lumaret as lm
import lumaret.dto.rebound as rebound_module
from lumaret.dto.apex import Apex
from lumaret.dto.ledge import Ledge, calculate_weighted_ledge_value, swap
from lumaret.dto.rebound import (FlatternReboundResultV2, Rebound, ReboundFailure, ReboundResult, ReboundResultV2,
                                 ReboundSuccess, from_rebound_result_v2)
from lumaret.reference_host import Clock, Series

from host_settings import HostSettings

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

FUZZ = settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))


class OwnError(Exception):
    """Raised by the hostile objects below; must come out unchanged."""


class Hostile:
    def __init__(self, mode):
        self.mode = mode

    def __int__(self):
        if self.mode == 0:
            raise OwnError("int")
        return "not an int" if self.mode == 1 else 2 ** 70

    def __float__(self):
        if self.mode == 0:
            raise OwnError("float")
        return 1.5 if self.mode == 1 else "not a float"

    def __index__(self):
        if self.mode == 0:
            raise OwnError("index")
        return 3

    def __bool__(self):
        if self.mode == 2:
            raise OwnError("bool")
        return self.mode == 1

    def __lt__(self, other):
        raise OwnError("lt")

    __gt__ = __le__ = __ge__ = __lt__

    def __add__(self, other):
        raise OwnError("add")

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = __add__

    def __repr__(self):
        return "Hostile(%d)" % self.mode


RECORDS = [Apex, Rebound, ReboundResult, ReboundFailure, ReboundSuccess, ReboundResultV2, FlatternReboundResultV2]
MODULE = {t: apex_module if t is Apex else rebound_module for t in RECORDS}
FIELDS = {t: sorted(k for k, v in vars(t).items() if type(v).__name__ == "getset_descriptor"
                    and k not in ("__dict__", "__weakref__")) for t in RECORDS}
ALLOWED = (TypeError, OverflowError, ValueError, IndexError, pickle.PickleError, NotImplementedError,
           AttributeError, OwnError)

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-2 ** 31 - 2, 2 ** 31 + 1),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=3), st.binary(max_size=2),
    st.builds(Hostile, st.integers(0, 2)), st.just(object()), st.builds(lambda: {}),
    st.lists(st.floats(-1e3, 1e3), max_size=3).map(tuple))
records = st.sampled_from([Rebound(1.5, 2), Rebound(2.5, 7, 8, 1, 2, 3), ReboundFailure(True), ReboundSuccess(True),
                           ReboundResultV2(), Apex(1, 2, 3.0, 4.0, 5, 6, True, False, 0.5),
                           FlatternReboundResultV2()])
values = st.one_of(scalars, records, st.lists(scalars, max_size=3))


def expect_documented(f, *a, **kw):
    try:
        return f(*a, **kw)
    except ALLOWED:
        return None


@FUZZ
@given(st.sampled_from(RECORDS), st.lists(values, max_size=11), st.dictionaries(
    st.sampled_from(sorted({f for fs in FIELDS.values() for f in fs} | {"nope", "state"})), values, max_size=3))
def test_constructors(t, args, kwargs):
    rec = expect_documented(t, *args, **kwargs)
    if rec is not None:
        assert type(rec) is t
        for f in FIELDS[t]:
            getattr(rec, f)
        expect_documented(pickle.loads, pickle.dumps(rec))


@FUZZ
@given(st.sampled_from(RECORDS), st.data())
def test_setters_and_deleters(t, data):
    rec = t.__new__(t)
    for _ in range(data.draw(st.integers(1, 5))):
        f = data.draw(st.sampled_from(FIELDS[t]))
        v = data.draw(values)
        before = getattr(rec, f)
        try:
            if data.draw(st.booleans()):
                setattr(rec, f, v)
            else:
                delattr(rec, f)
        except ALLOWED:
            after = getattr(rec, f)
            assert after is before or after == before or (after != after and before != before)
    for f in FIELDS[t]:
        getattr(rec, f)


def state_tuples(t):
    n = len(FIELDS[t])
    return st.one_of(
        st.lists(values, min_size=max(0, n - 2), max_size=n + 2).map(tuple),
        st.lists(values, min_size=n, max_size=n).map(lambda x: tuple(x) + ({"extra": 1},)),
        values)


@FUZZ
@given(st.sampled_from(RECORDS), st.data())
def test_setstate(t, data):
    rec = t.__new__(t)
    state = data.draw(state_tuples(t))
    expect_documented(rec.__setstate__, state)
    expect_documented(rec.__setstate__, state=state)
    for f in FIELDS[t]:
        getattr(rec, f)
    expect_documented(rec.__reduce__)


class SubOf:
    cache = {}

    @classmethod
    def of(cls, t):
        if t not in cls.cache:
            sub = type("Sub" + t.__name__, (t,), {"__module__": __name__})
            globals()[sub.__name__] = sub  # picklable by name
            cls.cache[t] = sub
        return cls.cache[t]


@FUZZ
@given(st.sampled_from(RECORDS), st.data())
def test_reconstructors(t, data):
    unpickle = getattr(MODULE[t], "__unpickle_" + t.__name__)
    good = t.__new__(t).__reduce__()[1][1]
    kind = data.draw(st.sampled_from([t, SubOf.of(t), int, Rebound, object, None]))
    checksum = data.draw(st.one_of(st.just(good), st.integers(), scalars))
    state = data.draw(st.one_of(st.none(), state_tuples(t)))
    rec = expect_documented(unpickle, kind, checksum, state)
    if rec is not None:
        assert isinstance(rec, t)
        for f in FIELDS[t]:
            getattr(rec, f)
        pickle.loads(pickle.dumps(rec))
    expect_documented(unpickle, *data.draw(st.lists(values, max_size=4)))


@FUZZ
@given(st.data())
def test_record_methods_and_flattening(data):
    for t in (ReboundResultV2, Rebound):
        rec = expect_documented(t, *data.draw(st.lists(values, max_size=3)))
        if rec is None:
            continue
        for name in [k for k in vars(t) if not k.startswith("_")]:
            attr = getattr(rec, name)
            if callable(attr):
                expect_documented(attr)
        if t is ReboundResultV2:
            flat = from_rebound_result_v2(rec)
            assert type(flat) is FlatternReboundResultV2
    expect_documented(from_rebound_result_v2, data.draw(values))


# ---- lines ---------------------------------------------------------------------------------------
# A weighted price over a str with a huge int weight repeats the str, which the interpreter
# refuses with MemoryError, as the native line does.
LINE_ALLOWED = ALLOWED + (ZeroDivisionError, MemoryError)
ATTRS = ["bar_index", "mintick", "start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
         "ledge_accum_value", "by_point_values"]
numbers = st.one_of(st.integers(-30, 30), st.floats(-1e6, 1e6), st.floats(allow_nan=True), values)
# A line's bar numbers bound the walks of its bar-cross test: a line a billion bars ahead of its
# series walks a billion bars back before it reads a bar that is missing, as the plain statements
# would. Other values of every kind still reach them.
INDEX_FIELDS = ("bar_index", "start_bar_index", "end_bar_index")
index_numbers = numbers.filter(lambda v: type(v) is not int or abs(v) <= 10 ** 4)


def random_line(data, market):
    clock, o, c = market
    line = Ledge(c, o, "high", "low", len(o.values) - 1, "time", 99, 0.01, 2, 5, 1002, 1005, 10.0, 10.0,
                 [10.0], 0.5)
    for name in data.draw(st.lists(st.sampled_from(ATTRS), max_size=4, unique=True)):
        if name == "by_point_values":
            value = data.draw(st.one_of(st.lists(numbers, max_size=4), values))
        else:
            value = data.draw(index_numbers if name in INDEX_FIELDS else numbers)
        setattr(line, name, value)
    return line


@FUZZ
@given(st.data())
def test_line_operations(data):
    bars = data.draw(st.lists(st.tuples(st.floats(5, 15), st.floats(5, 15)), min_size=1, max_size=12))
    clock = Clock(len(bars) - 1)
    market = (clock, Series([b[0] for b in bars], clock), Series([b[1] for b in bars], clock))
    a, b = random_line(data, market), random_line(data, market)
    n = lambda: data.draw(numbers)  # noqa: E731
    calls = [lambda: a.round_to_mintick(n()), lambda: a.not_equal(b), lambda: a.update_ledge_value(n(), n(), n()),
             lambda: a.overlap(b, n()), lambda: a.is_ledge_length_passed_if_merged(b, n()),
             lambda: a.is_ledge_bar_crosses_violated_if_merged(b, n(), n(), n(), n(), n()),
             lambda: a.merge(b, n(), n(), n(), data.draw(values)),
             lambda: calculate_weighted_ledge_value(data.draw(st.one_of(st.lists(numbers, max_size=5), values)),
                                                    n(), n(), n()),
             lambda: swap([a, b], n(), n())]
    for i in data.draw(st.lists(st.integers(0, len(calls) - 1), min_size=1, max_size=6)):
        try:
            calls[i]()
        except LINE_ALLOWED:
            pass


# ---- the indicator over random bar streams -------------------------------------------------------
bar = st.tuples(st.floats(95, 105), st.floats(95, 105), st.floats(0, 2), st.floats(0, 2))
pivot = st.one_of(st.just(math.nan), st.floats(95, 105))


@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.lists(st.tuples(bar, pivot, pivot, pivot, pivot, st.booleans()), min_size=3, max_size=40),
       st.fixed_dictionaries({
           "bar_count_to_by_point": st.integers(1, 60), "high_by_point_m": st.integers(0, 4),
           "low_by_point_m": st.integers(0, 4), "high_by_point_m_on_trend": st.integers(0, 4),
           "low_by_point_m_on_trend": st.integers(0, 4), "allow_reuse_by_point": st.booleans(),
           "only_body_cross": st.booleans(), "bar_cross_threshold": st.integers(0, 6),
           "ledge_extend_bar_cross_threshold": st.integers(0, 4), "ledge_length_threshold": st.integers(0, 50),
           "ledge_overlap_ca_percent_multiplier": st.floats(0, 3), "draw_from_recent": st.booleans(),
           "last_by_point_weight": st.integers(-1, 3), "second_last_by_point_weight": st.integers(-1, 3),
           "by_point_weight": st.integers(0, 3)}),
       st.floats(0.1, 3), st.integers(0, 4), st.integers(-1, 5), st.floats(0, 2), st.integers(0, 3))
def test_indicator_over_random_bars(rows, overrides, cap, trap, search, band, vvip):
    n = len(rows)
    clock = Clock(-1)
    o = [r[0][0] for r in rows]
    c = [r[0][1] for r in rows]
    h = [max(x, y) + r[0][2] for x, y, r in zip(o, c, rows)]
    lo = [min(x, y) - r[0][3] for x, y, r in zip(o, c, rows)]
    series = [Series(v, clock) for v in (c, o, h, lo)]
    time = Series([1000 + 10 * i for i in range(n)], clock)
    pivots = [Series([r[k] for r in rows], clock) for k in (1, 2, 3, 4)]
    trend = Series([r[5] for r in rows], clock, False)
    ledges, vip, new_vip, rebounds, latest = [], [], [], [], {}
    ind = lm.Lumaret(HostSettings(**overrides), ledges, vip, new_vip, rebounds, *pivots, latest, *series, -1, time,
                     n - 1, 0.01)
    for i in range(n):
        clock.pos = i
        ind.bar_index = i
        ind.update(trend, cap)
        ind.update_rebound(trap, search, band, cap)
        result = ind.check_rebound_v3(cap, 0.25, trap, 3, 0.5, 0.5, 2, vvip)
        assert type(result) is rebound_module.ReboundResultV2
        if result.is_ledge_satisfied():
            ind.commit_latest_rebound(result.success.rebound.break_ledge_at_price)
        ind.extend_ledge_to_first_cross()
        assert type(ind.check_rebound(cap, 0.25, trap, 3, 0.5, 2)) is rebound_module.ReboundResult
        from_rebound_result_v2(result)
    for line in ledges:
        assert isinstance(line, Ledge)
        assert list(line.by_point_values)
    for r in rebounds:
        assert type(r) is Rebound
