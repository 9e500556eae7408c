"""Settings at the edges of their domain give the same results on every path.

Each case runs ``lumaret.run`` (sealed where the host allows it, else the native bar loop), the
reference host bar by bar on its native series (the indicator's C-value paths) and bar by bar on
the pure-Python series (the statements), and compares them field by field, exceptions included.
The settings are a host's own plain object: the indicator takes any values there (the package's
``Settings`` refuses those out of its ranges).
"""

import sys
from types import SimpleNamespace

import numpy as np
import pytest

import lumaret
from lumaret import batch
from lumaret.reference_host import DEFAULTS
from lumaret.reference_host.series import PyClock, PySeries

from batch_helpers import SMALL, bar_by_bar, host_snapshot, random_bars, result_snapshot

BARS = 160
EDGES = [0, -1, 1, 2 ** 31, 2 ** 60, sys.maxsize, -2 ** 70, 2 ** 70]

# The counts and windows the indicator's steps read, with the edges each one gets.
CASES = ([("search_range", v) for v in EDGES + [3, BARS + 7]]
         + [(name, v) for name in ("trap_recover_window_threshold", "signal_window",
                                   "bar_count_close_above_ledge_threshold",
                                   "vvip_ledge_min_by_point_count",
                                   "ledge_extend_bar_cross_threshold", "bar_count_to_by_point",
                                   "bar_cross_threshold", "ledge_length_threshold")
            for v in (0, -1, 2 ** 31, sys.maxsize, -2 ** 70, 2 ** 70)]
         + [(name, v) for name in ("high_by_point_m", "low_by_point_n") for v in (0, 2 ** 31, 2 ** 70)])


def outcome(run):
    try:
        return run()
    except Exception as e:  # the same exception on every path is part of the agreement
        return ("raised", type(e).__name__, str(e))


def statements_value(name, value):
    """The value the pure-Python series run with: a search range past the bars counts the bars
    there are (every read further back is the series' NaN fill), so one just past them stands
    for a larger one, whose statements would take as many reads as it says."""
    if name == "search_range" and value > BARS + 7:
        return BARS + 7
    return value


@pytest.fixture(scope="module")
def bars():
    return random_bars(21, BARS)


def Settings(**overrides):
    return SimpleNamespace(**dict(DEFAULTS, **overrides))


def three_paths(bars, lumaret_class, mode, overrides, statements_overrides=None):
    def run():
        return result_snapshot(lumaret.run(bars, Settings(**overrides), mode))

    def native():
        host, signals, dropped = bar_by_bar(bars, Settings(**overrides), lumaret_class, mode)
        return host_snapshot(host, signals, dropped)

    def python():
        settings = Settings(**(statements_overrides or overrides))
        host, signals, dropped = bar_by_bar(bars, settings, lumaret_class, mode,
                                            series_class=PySeries, clock_class=PyClock)
        return host_snapshot(host, signals, dropped)

    return outcome(run), outcome(native), outcome(python)


@pytest.mark.parametrize("mode", ["walk-forward", "chart"])
@pytest.mark.parametrize("name, value", CASES)
def test_edges_agree_on_every_path(bars, lumaret_class, monkeypatch, mode, name, value):
    sealed = []
    real = batch._run_sealed

    def spy(*args):
        out = real(*args)
        sealed.append(out is not None)
        return out

    batch._find_sealed()
    real = batch._run_sealed
    monkeypatch.setattr(batch, "_run_sealed", spy)
    overrides = dict(SMALL, **{name: value})
    run, native, python = three_paths(bars, lumaret_class, mode, overrides,
                                      dict(overrides, **{name: statements_value(name, value)}))
    assert run == native
    assert native == python
    if name == "search_range" and type(run) is dict:
        # Any int search range keeps the run sealed.
        assert sealed == [True]


def test_search_ranges_past_the_bars_count_the_bars_there_are(bars, lumaret_class):
    base = dict(SMALL, search_range=BARS + 1)
    wanted = three_paths(bars, lumaret_class, "walk-forward", base)
    assert wanted[0] == wanted[1] == wanted[2] and wanted[0]["rebounds"]
    for huge in (2 ** 31, sys.maxsize, 2 ** 70):
        got = three_paths(bars, lumaret_class, "walk-forward", dict(base, search_range=huge), base)
        assert got == wanted


NUMPY_SETTINGS = dict(search_range=np.int64(4), signal_window=np.int32(3),
                      trap_recover_window_threshold=np.int64(5), low_above_ledge_threshold=np.float64(0.5),
                      last_by_point_weight=np.float64(3.0), second_last_by_point_weight=np.float64(2.0),
                      close_above_ledge_threshold=np.float64(0.25), only_body_cross=np.bool_(True),
                      bar_count_to_by_point=np.int64(60), debug_start_time=np.int64(0))


@pytest.mark.parametrize("mode", ["walk-forward", "chart"])
def test_numpy_numbers_as_settings(bars, lumaret_class, mode):
    run, native, python = three_paths(bars, lumaret_class, mode, dict(SMALL, **NUMPY_SETTINGS))
    plain = three_paths(bars, lumaret_class, mode,
                        dict(SMALL, **{k: v.item() for k, v in NUMPY_SETTINGS.items()}))
    assert type(run) is dict and run["rebounds"]
    assert run == native == python
    # The same lines and signals as with the plain numbers (the stale pivots are dropped only
    # with plain int and float windows: the pivot lists may keep more).
    for key in ("signals", "ledges", "rebounds", "latest_rebounds"):
        assert run[key] == plain[0][key], key
