"""The differential driver: lockstep runs, and proof that it catches a deliberate fault."""

import math
import sys
import types

import pytest

from . import differential, ledge_model, lumaret_model
from .impls import _namespace, load_impl
from .support import Market

# CI-sized run: bounded so that the whole file stays well within a minute.
CI_SEEDS = range(12)
CI_BARS = 120


@pytest.fixture(scope="module")
def model():
    return load_impl("model")


@pytest.mark.parametrize("seed", CI_SEEDS)
def test_lockstep_against_the_model(model, impl, seed):
    result = differential.run_lockstep(seed, model, impl, bars=CI_BARS)
    assert result.mismatch is None, str(result.mismatch)
    assert result.bars == CI_BARS and result.calls >= 3 * CI_BARS


@pytest.fixture(scope="module")
def native():
    try:
        return load_impl("native")
    except ImportError as exc:  # pragma: no cover - only before the build
        pytest.skip("native implementation not importable: %s" % exc)


@pytest.mark.parametrize("seed", CI_SEEDS)
def test_native_series_lockstep_against_the_model(model, native, seed):
    result = differential.run_lockstep(seed, model, native, bars=CI_BARS, path="native")
    assert result.mismatch is None, str(result.mismatch)
    assert result.bars == CI_BARS and result.calls >= 3 * CI_BARS


def test_sealed_runs_against_the_model(model, native):
    sealed = 0
    for seed in CI_SEEDS:
        result = differential.run_sealed_lockstep(seed, model, native, bars=CI_BARS)
        assert result.mismatch is None, str(result.mismatch)
        sealed += result.sealed
    assert sealed >= len(CI_SEEDS) // 2  # most hosts of the streams can be sealed


def test_streams_reach_the_edges_of_the_settings():
    seen = {}
    for seed in range(1500):
        s = differential.make_stream(seed, 20)
        for name, value in list(s.settings.items()) + list(s.thresholds.items()):
            seen.setdefault(name, set()).add(value)
    for name in ("search_range", "trap_recover_window_threshold", "signal_window",
                 "bar_count_close_above_ledge_threshold", "vvip_ledge_min_by_point_count",
                 "ledge_extend_bar_cross_threshold", "bar_cross_threshold", "ledge_length_threshold",
                 "bar_count_to_by_point"):
        assert {0, -1, -2 ** 70, 2 ** 70, sys.maxsize} <= seen[name], name
    for flag in ("only_body_cross", "draw_from_recent", "allow_reuse_by_point"):
        assert seen[flag] == {True, False}


def _source(module):
    with open(module.__file__) as f:
        return f.read()


def _module(name, source):
    mod = types.ModuleType(name)
    mod.__package__ = lumaret_model.__package__
    exec(compile(source, "<%s>" % name, "exec"), mod.__dict__)
    return mod


def _mutant(module, old, new):
    source = _source(module)
    assert source.count(old) == 1, "mutation site not unique: %r" % old
    mutated = _module("mutant_" + module.__name__.rsplit(".", 1)[-1], source.replace(old, new))
    if module is ledge_model:
        # A fresh indicator module whose Ledge global is the broken line class.
        indicator = _module("mutant_lumaret_model", _source(lumaret_model))
        indicator.Ledge = mutated.Ledge
        return _namespace("mutant", mutated, indicator)
    return _namespace("mutant", ledge_model, mutated)


MUTANTS = [
    # One comparison of the history scan: the watch opens on the extension bar.
    ("history scan >=", lumaret_model, "and b > line.extend_end_bar_index",
     "and b >= line.extend_end_bar_index", "results or states"),
    ("overlap lower bound strict", ledge_model,
     "return lower_bound_y <= target.ledge_value <= higher_bound_y",
     "return lower_bound_y < target.ledge_value <= higher_bound_y", "results or states"),
    ("previous close test", lumaret_model, "if self.close[-1] < v:", "if self.close[-1] <= v:",
     "results or states"),
    ("first failure reported", lumaret_model, "return ReboundResultV2(failure=failures[-1])",
     "return ReboundResultV2(failure=failures[0])", "results or states"),
    ("equal-price merge allowed", ledge_model,
     "        if not (self.ledge_value != target.ledge_value):\n            return False\n", "",
     "results or states"),
    ("swap message", ledge_model, '"Index out of range for the list of Ledge objects."',
     '"Index out of range."', "results"),
    # Same values, different host reads: only the access trace sees these.
    ("min() for the two-bar low", lumaret_model,
     "(self.low[-1] if self.low[-1] < self.low[0] else self.low[0])\n"
     "                * (1 + close_avg_percent * 0.01 * close_above_low_threshold))\n"
     "            if cur_window.recovered:",
     "min(self.low[-1], self.low[0])\n"
     "                * (1 + close_avg_percent * 0.01 * close_above_low_threshold))\n"
     "            if cur_window.recovered:", "host accesses"),
    ("setting read once", lumaret_model,
     "            bar_min = body_min if self.settings.only_body_cross else ohlc_min\n"
     "            bar_max = body_max if self.settings.only_body_cross else ohlc_max\n\n"
     "            if line.historical_extend_bar_crosses_checked:",
     "            only_body = self.settings.only_body_cross\n"
     "            bar_min = body_min if only_body else ohlc_min\n"
     "            bar_max = body_max if only_body else ohlc_max\n\n"
     "            if line.historical_extend_bar_crosses_checked:", "host accesses"),
]


@pytest.mark.parametrize("path", ["native", "sealed"])
def test_the_other_paths_catch_a_broken_copy(model, path):
    broken = _mutant(lumaret_model, "if self.close[-1] < v:", "if self.close[-1] <= v:")
    for seed in range(40):
        result = differential.run_lockstep(seed, model, broken, bars=CI_BARS, path=path)
        if result.mismatch is not None:
            break
    else:
        pytest.fail("the broken copy survived 40 streams on the %s path" % path)
    assert result.mismatch.what in ("results", "states") and "seed %d" % seed in str(result.mismatch)


@pytest.mark.parametrize("label, module, old, new, kind", MUTANTS, ids=[m[0] for m in MUTANTS])
def test_lockstep_catches_a_broken_copy(model, label, module, old, new, kind):
    broken = _mutant(module, old, new)
    # Faults that change values must be caught without the access trace.
    trace = kind == "host accesses"
    for seed in range(40):
        result = differential.run_lockstep(seed, model, broken, bars=CI_BARS, trace=trace)
        if result.mismatch is not None:
            break
    else:
        pytest.fail("mutant %r survived 40 streams" % label)
    m = result.mismatch
    assert m.seed == seed and 0 <= m.bar < CI_BARS
    assert m.what in kind.split(" or ")
    assert m.path and m.call.split("(")[0]
    text = str(m)
    assert ("seed %d, bar %d, call " % (m.seed, m.bar)) in text and m.path in text
    # The stream was re-run with the host's pipeline calls only.
    assert m.note.startswith(("reproduces with the pipeline calls alone", "needs the extra"))


def test_model_against_an_unbroken_copy_has_no_mismatch(model):
    # The copy machinery itself introduces no difference.
    copy = _mutant(lumaret_model, "return found\n\n    def get_success_by_vvip",
                   "return found\n\n    def get_success_by_vvip")
    for seed in range(4):
        assert differential.run_lockstep(seed, model, copy, bars=CI_BARS).mismatch is None


def test_streams_are_reproducible():
    a, b = differential.make_stream(11, 80), differential.make_stream(11, 80)
    assert a.describe() == b.describe()
    for name in ("open", "high", "low", "close", "time", "trend", "close_avg_percent"):
        assert [repr(x) for x in getattr(a, name)] == [repr(x) for x in getattr(b, name)]
    assert differential.make_stream(12, 80).describe() != a.describe()


def _indicator_with_line(impl, value, prices):
    mk = Market(closes=[10.0] * 4)
    line = mk.line(impl, 1, 2, value, prices=prices)
    return mk.indicator(impl, ledges=[line]), mk


@pytest.mark.parametrize("change, path", [
    (lambda ind: setattr(ind.ledges[0], "ledge_value", -0.0), "$.ledges[0].ledge_value"),
    (lambda ind: setattr(ind.ledges[0], "ledge_value", 0), "$.ledges[0].ledge_value"),
    (lambda ind: setattr(ind.ledges[0], "extended", 1), "$.ledges[0].extended"),
    (lambda ind: setattr(ind.ledges[0], "marker", True), "$.ledges[0] (23 vs 24 attributes)"),
    (lambda ind: ind.latest_rebounds.__setitem__(1.0, 3), "$.latest_rebounds"),
])
def test_snapshot_sees_sign_type_and_extra_attributes(model, change, path):
    a, _ = _indicator_with_line(model, 0.0, [0.0])
    b, _ = _indicator_with_line(model, 0.0, [0.0])
    assert differential.first_difference(differential.snapshot(a),
                                         differential.snapshot(b)) is None
    change(b)
    found = differential.first_difference(differential.snapshot(a), differential.snapshot(b))
    assert found is not None and found.startswith(path)


def test_snapshot_sees_shared_price_lists(model):
    a, mk = _indicator_with_line(model, 5.0, [5.0])
    b, _ = _indicator_with_line(model, 5.0, [5.0])
    twin_a = mk.line(model, 1, 2, 5.0, prices=a.ledges[0].by_point_values)   # shares the list
    twin_b = mk.line(model, 1, 2, 5.0, prices=[5.0])                        # an equal copy
    a.ledges.append(twin_a)
    b.ledges.append(twin_b)
    assert differential.first_difference(
        differential.snapshot(a), differential.snapshot(b)) == (
        "$.ledges[1].by_point_values (list sharing)")


def test_soak_prints_the_totals_last(capsys):
    totals = differential.soak(2, 30, first_seed=5)
    lines = capsys.readouterr().out.strip().splitlines()
    assert lines[-1] == "python: 2 streams, 60 bars, %d calls, 0 mismatches" % totals[2]
    assert totals[:2] == (2, 60) and totals[3] == 0


def test_nan_pivots_and_tick_grid_in_streams():
    # Hard cases must be frequent: NaN pivots, pivots equal to bar prices, trend flips.
    hits = dict(nan=0, grid=0, flips=0)
    for seed in range(10):
        s = differential.make_stream(seed, 200)
        pivots = s.pivots["normal_low"] + s.pivots["normal_high"]
        hits["nan"] += sum(1 for p in pivots if math.isnan(p))
        prices = set(s.low) | set(s.high)
        hits["grid"] += sum(1 for p in pivots if p in prices)
        hits["flips"] += sum(1 for x, y in zip(s.trend, s.trend[1:]) if x != y)
    assert hits["nan"] > 2000 and hits["grid"] > 50 and hits["flips"] > 20
