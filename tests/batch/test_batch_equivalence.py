"""lumaret.run gives exactly what the reference host driven bar by bar gives."""

import gc
import subprocess
import sys
from types import SimpleNamespace

import pytest

import lumaret
from lumaret import batch
from lumaret.reference_host import DEFAULTS, Settings
from lumaret.reference_host.series import PyClock, PySeries

from batch_helpers import (SMALL, bar_by_bar, canon, host_snapshot, random_bars, real_bars,
                      result_snapshot)

MODES = ["walk-forward", "chart"]


def assert_same(result, host, signals, dropped):
    expected = host_snapshot(host, signals, dropped)
    got = result_snapshot(result)
    for key in expected:  # one container at a time, for a readable failure
        assert got[key] == expected[key], key


def check_signal_rows(result, signals):
    from lumaret.dto.rebound import from_rebound_result_v2
    assert len(result.signals) == len(signals)
    for row, r in zip(result.signals, signals):
        flat = from_rebound_result_v2(r.result)
        assert (row.bar, row.time, row.break_price.hex(), row.is_vvip) == (
            r.bar_index, r.time, r.break_price.hex(), r.is_vvip)
        assert tuple(row[4:]) == tuple(getattr(flat, f) for f in batch.FLAG_FIELDS)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name, start, stop", [
    ("orcl-1995-2014.txt", 0, 1300),
    ("nvda-1999-2014.txt", 2000, 2900),
    ("2006-min-005.txt", 0, 900),
])
def test_real_data(lumaret_class, name, start, stop, mode):
    bars = real_bars(name, start, stop)
    settings = Settings()
    host, signals, dropped = bar_by_bar(bars, settings, lumaret_class, mode)
    result = lumaret.run(bars, settings, mode)
    assert_same(result, host, signals, dropped)
    check_signal_rows(result, signals)
    assert [line.ledge_value.hex() for line in result.lines] == \
        [line.ledge_value.hex() for line in host.ledges]
    if mode == "walk-forward":
        assert len(signals) >= 10 and result.dropped_pivots > 0


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_streams(lumaret_class, seed, mode):
    bars = random_bars(seed, 700)
    settings = Settings(**SMALL)
    host, signals, dropped = bar_by_bar(bars, settings, lumaret_class, mode)
    result = lumaret.run(bars, settings, mode)
    assert_same(result, host, signals, dropped)
    check_signal_rows(result, signals)
    if mode == "walk-forward":
        assert signals and dropped


@pytest.fixture(scope="module")
def stream():
    return random_bars(7, 600)


@pytest.fixture(scope="module")
def plain(stream, lumaret_class):
    """The plain batch result on the stream, for variants that must not change it."""
    return result_snapshot(lumaret.run(stream, Settings(**SMALL)))


def test_pure_python_settings_object(stream, lumaret_class, plain):
    settings = SimpleNamespace(**dict(DEFAULTS, **SMALL))
    host, signals, dropped = bar_by_bar(stream, settings, lumaret_class)
    result = lumaret.run(stream, settings)
    assert result.settings is settings
    assert_same(result, host, signals, dropped)
    assert result_snapshot(result) == plain


def test_python_series(stream, lumaret_class, plain):
    settings = Settings(**SMALL)
    host, signals, dropped = bar_by_bar(stream, settings, lumaret_class, series_class=PySeries,
                                        clock_class=PyClock)
    result = lumaret.run(stream, settings, series="python")
    assert type(result.host.close) is PySeries and type(result.host.clock) is PyClock
    assert_same(result, host, signals, dropped)
    assert result_snapshot(result) == plain


def test_python_loop(stream, lumaret_class, plain, monkeypatch):
    monkeypatch.setattr(batch, "_run_sealed", batch._decline)
    monkeypatch.setattr(batch, "_run_bars", batch._run_bars_python)
    assert result_snapshot(lumaret.run(stream, Settings(**SMALL))) == plain


def test_without_dropping_pivots(stream, lumaret_class, plain):
    settings = Settings(**SMALL)
    host, signals, dropped = bar_by_bar(stream, settings, lumaret_class, drop=False)
    result = lumaret.run(stream, settings, drop_stale_pivots=False)
    assert dropped == [] and result.stale_pivots == [] and result.dropped_pivots == 0
    assert_same(result, host, signals, dropped)
    # Dropping changes nothing but the pivots held.
    for key in ("signals", "ledges", "rebounds", "latest_rebounds"):
        assert result_snapshot(result)[key] == plain[key], key


def test_subclass_overrides_take_effect(stream, lumaret_class, plain):
    class Tweaked(lumaret_class):
        def update_rebound(self, trap, search_range, low_above, cap):
            self.rebound_calls = getattr(self, "rebound_calls", 0) + 1
            return super().update_rebound(trap, search_range, low_above * 3, cap)

        def sort_and_filter_ledges(self):  # called by update through the instance
            self.sorts = getattr(self, "sorts", 0) + 1
            return super().sort_and_filter_ledges()

    settings = Settings(**SMALL)
    host, signals, dropped = bar_by_bar(stream, settings, Tweaked)
    result = lumaret.run(stream, settings, indicator_class=Tweaked)
    assert type(result.indicator) is Tweaked
    assert_same(result, host, signals, dropped)
    assert result.indicator.rebound_calls == host.indicator.rebound_calls == len(stream)
    assert result.indicator.sorts == host.indicator.sorts > 0
    assert result_snapshot(result)["signals"] != plain["signals"]


def test_an_error_propagates_from_its_bar(stream, lumaret_class):
    class Failing(lumaret_class):
        def check_rebound_v3(self, *args):
            if self.bar_index == 40:
                raise RuntimeError("bar 40")
            return super().check_rebound_v3(*args)

    with pytest.raises(RuntimeError, match="bar 40"):
        lumaret.run(stream, indicator_class=Failing)


def test_modes_differ_as_documented(stream, lumaret_class):
    settings = Settings(**SMALL)
    live = lumaret.run(stream, settings, "walk-forward")
    chart = lumaret.run(stream, settings, "chart")
    n = len(stream)
    near_end = n - 2 * settings.bar_count_to_by_point
    assert any(s.bar < near_end for s in live.signals)
    assert chart.signals and all(s.bar >= near_end for s in chart.signals)
    assert all(p.bar_index_at_pivot >= n - 1 - settings.bar_count_to_by_point - settings.high_by_point_m
               for p in chart.pivots)
    assert chart.dropped_pivots == 0


def test_result_tables(stream, lumaret_class):
    result = lumaret.run(stream, Settings(**SMALL))
    assert [canon(list(line.by_point_values)) for line in result.ledges] == \
        [canon(list(row.by_point_values)) for row in result.lines]
    assert [p.state for p in result.pivots] == (
        ["dropped"] * len(result.stale_pivots) + ["kept"] * len(result.vip_by_points)
        + ["pending"] * len(result.new_vip_by_points))
    assert [p.price for p in result.pivots] == [
        p.price for p in result.stale_pivots + result.vip_by_points + result.new_vip_by_points]
    pd = pytest.importorskip("pandas")
    df = result.to_dataframe()
    assert list(df.columns) == list(batch.Signal._fields) + ["datetime"]
    assert df["bar"].tolist() == [s.bar for s in result.signals]
    assert df["datetime"].iloc[0] == pd.Timestamp(result.signals[0].time, unit="s")
    assert len(result.lines_dataframe()) == len(result.lines)
    assert result.pivots_dataframe()["state"].tolist() == [p.state for p in result.pivots]


@pytest.mark.parametrize("sealed", [True, False])
def test_no_python_call_per_bar_when_everything_is_native(stream, lumaret_class, monkeypatch, sealed):
    pytest.importorskip("lumaret.reference_host._native")
    real = batch._run_host
    assert batch._run_bars is not batch._run_bars_python
    if not sealed:
        monkeypatch.setattr(batch, "_run_sealed", batch._decline)
    events = []

    def profiled(*args):
        def profile(frame, event, arg):
            if event == "call" and frame.f_code.co_filename != batch.__file__:
                events.append(frame.f_code.co_name)
        # A collection may happen anywhere in the run; callbacks that other libraries hang on
        # the collector (hypothesis times it) are theirs, not calls the run makes.
        callbacks = gc.callbacks[:]
        gc.callbacks.clear()
        sys.setprofile(profile)
        try:
            return real(*args)
        finally:
            sys.setprofile(None)
            gc.callbacks[:] = callbacks

    monkeypatch.setattr(batch, "_run_host", profiled)
    result = lumaret.run(stream, Settings(**SMALL))
    assert result.signals and result.dropped_pivots
    assert events == []
    # A Python override is a Python call on every bar, as it must be.
    class Counted(lumaret_class):
        def update(self, *args):
            return super().update(*args)

    lumaret.run(stream, Settings(**SMALL), indicator_class=Counted)
    assert events.count("update") == len(stream)


@pytest.mark.parametrize("loop", ["native", "python"])
def test_a_run_loads_not_the_backtrader_host(loop):
    # A batch run needs nothing of the package's backtrader host: a fresh interpreter runs one,
    # with the native loop and with the Python loop, and has not imported it.
    code = (
        "import sys\n"
        "import lumaret\n"
        "from lumaret import batch\n"
        "if LOOP == 'python':\n"
        "    batch._run_bars = batch._run_bars_python\n"
        "    batch._run_sealed = batch._decline\n"
        "base = [1.0 + i % 7 + 0.3 * (i % 11) for i in range(300)]\n"
        "bars = {'open': base, 'high': [b + 1.0 for b in base], 'low': [b - 0.5 for b in base],\n"
        "        'close': [b + 0.5 for b in base], 'time': list(range(300))}\n"
        "result = lumaret.run(bars)\n"
        "print(len(result.pivots) > 0, [m for m in sys.modules if m.startswith('lumaret.bt')])\n"
    ).replace("LOOP", repr(loop))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "[]"]
