"""Reference-leak loops: every operation and record method, on its successful path and on every
error path, run many times; afterwards the interpreter holds no more memory blocks than after the
warm-up and every object passed in has its former reference count.

`pytest -m leaks tests/robustness` runs 10,000 iterations per case; the default run 200. A leak
of one block or one reference per iteration shows either way (the allowance below is a constant
for the interpreter's own caches, far below the iteration count).
"""

import copy
import gc
import pickle
import sys

import pytest

import lumaret.dto.apex as apex_module
import lumaret.dto.lumaret as lm
import lumaret.dto.rebound as rebound_module
from lumaret.dto.apex import Apex
from lumaret.dto.ledge import Ledge, calculate_weighted_ledge_value, swap
from lumaret.dto.rebound import (FlatternReboundResultV2, Rebound, ReboundFailure, ReboundResult, ReboundResultV2,
                                 ReboundSuccess, from_rebound_result_v2)
from test_robust_lumaret_hostile import Scene as IndicatorScene
from test_robust_ledge_hostile import Scene as LineScene

pytestmark = [pytest.mark.leaks,
              pytest.mark.filterwarnings("ignore:__index__ returned non-int:DeprecationWarning")]

BLOCK_ALLOWANCE = 64


class Bad:
    """Fails every conversion and truth test."""

    def __int__(self):
        return "not an int"

    def __float__(self):
        raise ValueError("no float")

    def __bool__(self):
        raise ZeroDivisionError("no truth")

    def __index__(self):
        raise OverflowError("no index")


def _shared(a):
    # None, the bools and the small ints are shared by the whole interpreter.
    return a is None or type(a) is bool or (type(a) is int and -5 <= a <= 256)


def _measure(fn, args, iterations):
    gc.collect()
    refs = [sys.getrefcount(a) for a in args]
    blocks = sys.getallocatedblocks()
    for _ in range(iterations):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - blocks, [sys.getrefcount(a) for a in args] == refs


def check_no_leak(fn, args, iterations):
    args = [a for a in args if not _shared(a)]
    for _ in range(50):
        fn()
    # Everything alive now is out of the collector's way, so each collection below is quick.
    gc.collect()
    gc.freeze()
    try:
        allowance = BLOCK_ALLOWANCE + iterations // 100
        grown, same_refs = _measure(fn, args, iterations)
        if grown > allowance or not same_refs:  # once more, past the caches that fill late
            grown, same_refs = _measure(fn, args, iterations)
    finally:
        gc.unfreeze()
    assert same_refs, "reference counts of the arguments changed"
    assert grown <= allowance, "%d blocks gained over %d iterations" % (grown, iterations)


def raises(exc, f, *a, **kw):
    def call():
        try:
            f(*a, **kw)
        except exc:
            return
        raise AssertionError("%s did not raise %s" % (f, exc))
    return call


# ---- records ---------------------------------------------------------------------------------
PRICE = float("10.5")
BIG = 2 ** 40
TEXT = "x"
BAD = Bad()
RB = Rebound(101.5, 40, 42, 1, 2, 3)
SUCCESS = ReboundSuccess(True, True, [1, 2], RB)
FAILURE = ReboundFailure(True, False, True, False, True, RB)
V2 = ReboundResultV2(FAILURE, SUCCESS)

VALID = {
    Apex: (1, 2, PRICE, PRICE, 100, 5000, True, False, 0.5, True),
    Rebound: (PRICE, 40, 42, 1, 2, 3),
    ReboundResult: (True, False, True, False, True, False, RB),
    ReboundFailure: (True, False, True, False, True, RB),
    ReboundSuccess: (True, True, TEXT, RB),
    ReboundResultV2: (FAILURE, SUCCESS),
    FlatternReboundResultV2: (PRICE, True, False, True, False, True, False, True, False),
}
MODULE = {Apex: apex_module}
for t in VALID:
    MODULE.setdefault(t, rebound_module)


class Sub(object):
    pass


def record_cases():
    cases = []
    for t, args in VALID.items():
        name = t.__name__
        rec = t(*args)
        fields = [k for k in dir(t) if isinstance(getattr(t, k), type(Rebound.break_ledge_at_price))]
        unpickle = getattr(MODULE[t], "__unpickle_" + name)
        reduced = rec.__reduce__()
        state = reduced[1][2] if len(reduced) == 2 else reduced[2]
        checksum = reduced[1][1]
        cases += [
            (name + " construct", lambda t=t, args=args: t(*args), list(args)),
            (name + " too many arguments", raises(TypeError, t, *(args + (1,))), list(args)),
            (name + " unexpected keyword", raises(TypeError, t, nope=PRICE), [PRICE]),
            (name + " reduce", rec.__reduce__, [rec]),
            (name + " setstate", lambda rec=rec, state=state: rec.__setstate__(state), [rec, state]),
            (name + " setstate list", raises(TypeError, rec.__setstate__, list(state)), [rec]),
            (name + " setstate None", raises(TypeError, rec.__setstate__, None), [rec]),
            (name + " setstate short", raises(IndexError, rec.__setstate__, state[:-1]), [rec, state]),
            (name + " setstate bad element", raises((TypeError, ValueError, ZeroDivisionError), rec.__setstate__,
                                                    (BAD,) * len(state)), [rec, BAD]),
            (name + " unpickle", lambda t=t, c=checksum, s=state, u=unpickle: u(t, c, s), [t, state]),
            (name + " unpickle no state", lambda t=t, c=checksum, u=unpickle: u(t, c, None), [t]),
            (name + " unpickle bad checksum", raises(pickle.PickleError, unpickle, t, 0x1234567, state), [t, state]),
            (name + " unpickle text checksum", raises(TypeError, unpickle, t, TEXT, state), [t, TEXT]),
            (name + " unpickle huge checksum", raises(OverflowError, unpickle, t, 2 ** 80, state), [t]),
            (name + " unpickle wrong type", raises(TypeError, unpickle, Sub, checksum, state), [Sub, state]),
            (name + " unpickle list state", raises(TypeError, unpickle, t, checksum, list(state)), [t]),
            (name + " unpickle arguments", raises(TypeError, unpickle, t, checksum), [t]),
            (name + " pickle round trip", lambda rec=rec: pickle.loads(pickle.dumps(rec)), [rec]),
            (name + " deepcopy", lambda rec=rec: copy.deepcopy(rec), [rec]),
        ]
        for i in range(len(args)):
            bad = args[:i] + (BAD,) + args[i + 1:]
            cases.append((name + " construct bad argument %d" % i,
                          lambda t=t, bad=bad: _ordinary(t, *bad), [BAD] + list(args)))
        for f in fields:
            value = getattr(rec, f)
            cases += [
                (name + "." + f + " get", lambda rec=rec, f=f: getattr(rec, f), [rec]),
                (name + "." + f + " set", lambda rec=rec, f=f, v=value: setattr(rec, f, v), [rec, value]),
                (name + "." + f + " set bad", lambda rec=rec, f=f: _ordinary(setattr, rec, f, BAD), [rec, BAD]),
                (name + "." + f + " set huge", lambda rec=rec, f=f: _ordinary(setattr, rec, f, BIG), [rec, BIG]),
                (name + "." + f + " del", lambda rec=rec, f=f, v=value: (_ordinary(delattr, rec, f),
                                                                         setattr(rec, f, v)), [rec, value]),
            ]
        for m in [k for k in vars(t) if not k.startswith("_") and callable(getattr(t, k))]:
            cases += [(name + "." + m + "()", getattr(rec, m), [rec]),
                      (name + "." + m + " argument", raises(TypeError, getattr(rec, m), PRICE), [rec, PRICE])]
    cases += [("from_rebound_result_v2", lambda: from_rebound_result_v2(V2), [V2]),
              ("from_rebound_result_v2 None", raises(TypeError, from_rebound_result_v2, None), [V2])]
    return cases


def _ordinary(f, *a):
    try:
        f(*a)
    except (TypeError, ValueError, OverflowError, ZeroDivisionError, NotImplementedError, AttributeError):
        pass


RECORD_CASES = record_cases()


@pytest.mark.parametrize("name, fn, args", RECORD_CASES, ids=[c[0] for c in RECORD_CASES])
def test_record_methods_do_not_leak(name, fn, args, leak_iterations):
    check_no_leak(fn, args, leak_iterations)


# ---- lines -----------------------------------------------------------------------------------
LINE_OPS = ["round_to_mintick", "not_equal", "overlap", "is_ledge_length_passed_if_merged",
            "is_ledge_bar_crosses_violated_if_merged", "calculate_weighted_ledge_value", "swap", "init"]


def line_cases():
    cases = []
    for hostile in (False, True):
        tag = " hostile" if hostile else ""
        for op in LINE_OPS:
            s = LineScene(op, hostile=hostile)
            cases.append((op + tag, s.op, [s.a, s.b]))
        s = LineScene("merge_forward", hostile=hostile)
        saved = list(s.a.by_point_values)

        def merge(s=s, saved=saved):
            s.a.by_point_values[:] = saved
            s.a.merge(s.b, 3, 2, 1, False)
        cases.append(("merge forward" + tag, merge, [s.a, s.b]))
        s = LineScene("merge_backward", hostile=hostile)
        cases.append(("merge backward" + tag, lambda s=s: s.b.merge(s.a, 3, 2, 1, True), [s.a, s.b]))
        s = LineScene("update_ledge_value", hostile=hostile)
        cases.append(("update_ledge_value" + tag, lambda s=s: s.a.update_ledge_value(3, 2, 1), [s.a]))
    s = LineScene("init", hostile=False)
    a, b = s.a, s.b
    zero_tick = LineScene("init", hostile=False).a
    zero_tick.mintick = 0
    cases += [
        ("round_to_mintick zero tick", raises(ZeroDivisionError, zero_tick.round_to_mintick, PRICE), [zero_tick]),
        ("round_to_mintick nan", raises(ValueError, a.round_to_mintick, float("nan")), [a]),
        ("round_to_mintick text", raises(TypeError, a.round_to_mintick, TEXT), [a, TEXT]),
        ("round_to_mintick arguments", raises(TypeError, a.round_to_mintick), [a]),
        ("round_to_mintick keyword", raises(TypeError, a.round_to_mintick, PRICE, price=PRICE), [a, PRICE]),
        ("not_equal no attributes", raises(AttributeError, a.not_equal, TEXT), [a, TEXT]),
        ("overlap text threshold", raises(TypeError, a.overlap, b, TEXT), [a, b, TEXT]),
        ("bar crosses float span", raises(TypeError, a.is_ledge_bar_crosses_violated_if_merged, _with(b, 10.5),
                                          1, 3, 2, 1, 0), [a, b]),
        ("bar crosses bad count", raises(TypeError, a.is_ledge_bar_crosses_violated_if_merged, b, 1, 3, 2, 1,
                                         TEXT), [a, b, TEXT]),
        ("weighted non-sequence", raises(TypeError, calculate_weighted_ledge_value, PRICE, 3, 2, 1), [PRICE]),
        ("weighted bad weight", raises(TypeError, calculate_weighted_ledge_value, [PRICE, PRICE], TEXT, 2, 1),
         [PRICE, TEXT]),
        ("merge bad flag", raises(ZeroDivisionError, a.merge, b, 3, 2, 1, BAD), [a, b, BAD]),
        ("swap out of range", raises(IndexError, swap, [a, b], 0, 2), [a, b]),
        ("swap text index", raises(TypeError, swap, [a, b], TEXT, 0), [a, b, TEXT]),
        ("init arguments", raises(TypeError, Ledge, PRICE), [PRICE]),
        ("init keyword", raises(TypeError, Ledge, nope=PRICE), [PRICE]),
    ]
    return cases


def _with(line, end):
    other = LineScene("init", hostile=False).b
    other.end_bar_index = end
    return other


LINE_CASES = line_cases()


@pytest.mark.parametrize("name, fn, args", LINE_CASES, ids=[c[0] for c in LINE_CASES])
def test_line_operations_do_not_leak(name, fn, args, leak_iterations):
    check_no_leak(fn, args, leak_iterations)


# ---- the indicator ---------------------------------------------------------------------------
def indicator_case(op, hostile):
    s = IndicatorScene(op, hostile=hostile)
    lines, vip, new_vip = list(s.ledges), list(s.vip), list(s.new_vip)
    rebounds = [r.copy() for r in s.rebounds]

    def run():
        s.ledges[:] = lines
        s.vip[:] = vip
        s.new_vip[:] = new_vip
        for live, saved in zip(s.rebounds, rebounds):
            if isinstance(live, Rebound):
                live.__setstate__(saved.__reduce__()[1][2])
        s.rebounds[:] = s.rebounds[:len(rebounds)]
        return s.op()
    return run, [s.ind, s.settings, s.ledges[0], s.rebounds[0], s.vip[0]]


INDICATOR_OPS = ["init", "add_new_by_points_to_pending", "add_new_by_points_to_processed_array",
                 "sort_ledges_by_end_bar_index", "remove_ledge_by_end_bar_index", "extend_ledge_to_first_cross",
                 "sort_and_filter_ledges", "clear_all_ledge", "rebuild_ledge_from_most_recent_by_point",
                 "extend_ledge_to_first_cross_from_history", "update_rebound", "check_rebound",
                 "check_rebound_v3", "commit_latest_rebound", "update", "get_success_by_vvip"]


def error_cases():
    s = IndicatorScene("update", hostile=False)
    ind = s.ind
    no_settings = IndicatorScene("update", hostile=False)
    no_settings.ind.settings = object()
    bad_pivot = IndicatorScene("update", hostile=False)
    bad_pivot.ind.normal_high_by_point = [None]
    zero_tick = IndicatorScene("commit_latest_rebound", hostile=False)
    zero_tick.ind.mintick = 0
    return [
        ("update arguments", raises(TypeError, ind.update, s.trend), [ind, s.trend]),
        ("update keyword", raises(TypeError, ind.update, s.trend, 1.0, nope=1), [ind, s.trend]),
        ("update no settings", raises(AttributeError, no_settings.op), [no_settings.ind]),
        ("intake bad pivot", raises(TypeError, bad_pivot.op), [bad_pivot.ind]),
        ("intake bad trend", raises(TypeError, ind.add_new_by_points_to_pending, PRICE, 1.0), [ind, PRICE]),
        ("update_rebound float range", raises(TypeError, ind.update_rebound, 2, 2.5, 0.5, 1.0), [ind]),
        ("check_rebound_v3 text", raises(TypeError, ind.check_rebound_v3, TEXT, 0.25, 5, 10, 0.5, 0.5, 5, 3),
         [ind, TEXT]),
        ("check_rebound text", raises(TypeError, ind.check_rebound, TEXT, 0.25, 5, 10, 0.5, 5), [ind, TEXT]),
        ("commit zero tick", raises(ZeroDivisionError, zero_tick.op), [zero_tick.ind]),
        ("get_success_by_vvip non-sequence", raises(TypeError, ind.get_success_by_vvip, PRICE), [ind, PRICE]),
        ("init arguments", raises(TypeError, lm.Lumaret, PRICE), [PRICE]),
    ]


INDICATOR_CASES = [(op + (" hostile" if h else ""),) + indicator_case(op, h)
                   for h in (False, True) for op in INDICATOR_OPS] + error_cases()


@pytest.mark.parametrize("name, fn, args", INDICATOR_CASES, ids=[c[0] for c in INDICATOR_CASES])
def test_indicator_operations_do_not_leak(name, fn, args, leak_iterations):
    saved = lm.Ledge
    if name.endswith("hostile"):
        from test_robust_lumaret_hostile import HLedge
        lm.Ledge = HLedge
    try:
        check_no_leak(fn, args, leak_iterations)
    finally:
        lm.Ledge = saved


def _sealed_cases():
    from lumaret.reference_host import ReferenceHost, Settings
    from lumaret.reference_host.series import PyClock, PySeries

    from batch_helpers import SMALL, random_bars

    bars = random_bars(3, 150)
    settings = Settings(**SMALL)

    def run(**host_kwargs):
        def fn():
            h = ReferenceHost(bars, settings, lm.Lumaret, walk_forward=True, **host_kwargs)
            return lm.__run_sealed__(h.indicator, h.clock, h.size, h.settings, h.is_ma_trending,
                                     h.close_avg_percent, h.vip_by_points, None, True, [], None)
        return fn

    return [("sealed run", run(), [bars, settings]),
            ("sealed run declined", run(series_class=PySeries, clock_class=PyClock), [bars, settings])]


@pytest.mark.parametrize("name", ["sealed run", "sealed run declined"])
def test_sealed_runs_do_not_leak(name, leak_iterations):
    sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/batch")
    try:
        fn, args = {n: (f, a) for n, f, a in _sealed_cases()}[name]
    finally:
        sys.path.pop(0)
    assert (fn() is None) == name.endswith("declined")
    check_no_leak(fn, args, leak_iterations)
