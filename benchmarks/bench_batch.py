"""Batch runs (``lumaret.run``) against the bar-by-bar paths, over the whole orcl history.

    python benchmarks/bench_batch.py [--quick]

Walk-forward mode with the default settings (``draw_from_recent`` true, stale
pivots dropped before every bar, as the demo and the backtrader wrapper do).
In every ``BENCH batch...`` line, ``native`` is the batch run (every bar in one
native call) and ``model`` the bar-by-bar path the name gives: the reference
host driven from Python (``ReferenceHost.run_bar`` per bar), with

* ``batch_vs_bar_native_series``: the native ``Lumaret`` and the host's native series;
* ``batch_vs_bar_py_series``: the native ``Lumaret`` and the host's pure-Python series;
* ``batch_vs_bar_model``: the plain-Python model of the indicator (``tests/model``), when present;
* ``batch_host_loop``: an indicator whose four operations do nothing, so that only
  the host's own per-bar work is timed (what the batch takes out of Python).

``batch_per_bar`` is the cost of the rows per bar: ``native`` a run that records
none (``per_bar=False``), ``model`` a run that records them and makes the
``per_bar()`` DataFrame (without pandas, ``bar_rows()``); its ratio is the
factor the rows add (printed again with three decimals), from interleaved
repeats.

Then the peak memory (``tracemalloc``) of a batch run over the first half and
over the whole history.
"""

import os
import statistics
import sys
import time
import tracemalloc

from _bench import NullIndicator, bench_line, median_once

import lumaret
from lumaret.reference_host import drop_stale_pivots, native_indicator_class
from lumaret.reference_host import ReferenceHost, Settings, load_csv
from lumaret.reference_host.series import PyClock, PySeries

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SHARED = os.path.join(ROOT, "..", "shared", "data", "orcl-1995-2014.txt")
SHIPPED = os.path.join(ROOT, "src", "lumaret", "data", "orcl-1995-2014.txt")


def load_bars():
    return load_csv(SHARED if os.path.isfile(SHARED) else SHIPPED)


def bar_by_bar(bars, cls, py_series=False):
    """The bar-by-bar path, as the demo ran it; returns the number of signals."""
    settings = Settings()
    extra = dict(series_class=PySeries, clock_class=PyClock) if py_series else {}
    host = ReferenceHost(bars, settings, cls, walk_forward=True, **extra)
    vips = host.vip_by_points
    run_bar = host.run_bar
    count = 0
    for i in range(len(bars)):
        drop_stale_pivots(vips, i, settings)
        if run_bar().has_signal:
            count += 1
    return count


def host_loops(bars, repeat):
    """Seconds of the batch loop and of the bar-by-bar loop alone, over a do-nothing indicator."""
    from lumaret.batch import _run_bars

    settings = Settings()

    def fresh():
        return ReferenceHost(bars, settings, NullIndicator, walk_forward=True)

    def batch_loop():
        host = fresh()
        start = time.perf_counter()
        _run_bars(host.indicator, host.clock, host.size, settings, host.is_ma_trending,
                  host.close_avg_percent, host.vip_by_points, None, True, [], None)
        return time.perf_counter() - start

    def bar_loop():
        host = fresh()
        vips = host.vip_by_points
        run_bar = host.run_bar
        start = time.perf_counter()
        for i in range(len(bars)):
            drop_stale_pivots(vips, i, settings)
            run_bar()
        return time.perf_counter() - start

    return (statistics.median(batch_loop() for _ in range(repeat + 2)),
            statistics.median(bar_loop() for _ in range(repeat + 2)))


def per_bar_cost(bars, repeat):
    """Median seconds of run alone and of run with its rows per bar, repeats interleaved."""
    try:
        import pandas  # noqa: F401
        rows = "per_bar"
    except ImportError:
        rows = "bar_rows"
    alone, with_rows = [], []
    for _ in range(5 * repeat):
        start = time.perf_counter()
        lumaret.run(bars, per_bar=False)
        alone.append(time.perf_counter() - start)
        start = time.perf_counter()
        getattr(lumaret.run(bars), rows)()
        with_rows.append(time.perf_counter() - start)
    a, w = statistics.median(alone), statistics.median(with_rows)
    print("rows per bar: run %.4f s, run + %s() %.4f s: x%.3f" % (a, rows, w, w / a))
    return bench_line("batch_per_bar", a, w)


def model_class():
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    try:
        from model.impls import load_impl
        return load_impl("model").Lumaret
    except ImportError:
        return None


def peak_memory(bars):
    tracemalloc.start()
    try:
        result = lumaret.run(bars)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak, result


def run(repeat=3):
    bars = load_bars()
    cls = native_indicator_class()
    n = len(bars)
    print("# %s: %d bars, walk-forward, default settings" % (os.path.basename(bars.source), n))
    print("# BENCH batch lines: native = lumaret.run (all bars in one native call), "
          "model = the bar-by-bar path named in the line", flush=True)
    lines = []
    batch_time, result = median_once(lambda: lumaret.run(bars), repeat)
    signals = len(result.signals)
    print("batch: %.3f s (%.0f bars/s), %d signals, %d lines at the end, %d pivots dropped"
          % (batch_time, n / batch_time, signals, len(result.lines), result.dropped_pivots))

    def compare(name, fn):
        t, count = median_once(fn, repeat)
        assert count == signals, (name, count, signals)
        lines.append(bench_line(name, batch_time, t))

    compare("batch_vs_bar_native_series", lambda: bar_by_bar(bars, cls))
    compare("batch_vs_bar_py_series", lambda: bar_by_bar(bars, cls, py_series=True))
    model = model_class()
    if model is not None:
        t, count = median_once(lambda: bar_by_bar(bars, model), 1)
        assert count == signals, ("model", count, signals)
        lines.append(bench_line("batch_vs_bar_model", batch_time, t))
    else:
        print("# batch_vs_bar_model skipped: the plain-Python model (tests/model) is not there")

    lines.append(per_bar_cost(bars, repeat))

    null_batch, null_bar = host_loops(bars, repeat)
    lines.append(bench_line("batch_host_loop", null_batch, null_bar))
    print("host loop per bar (operations that do nothing): batch %.3f us, bar by bar %.2f us; "
          "the indicator's share of the batch: %.1f%%" % (
              null_batch / n * 1e6, null_bar / n * 1e6, 100 * (1 - null_batch / batch_time)))

    for count in (n // 2, n):
        peak, res = peak_memory(bars.slice(0, count))
        print("batch peak memory: %d bars: %.2f MiB (%.0f bytes per bar), %d lines at the end, "
              "%d pivots held" % (count, peak / 2 ** 20, peak / count, len(res.lines),
                                  len(res.vip_by_points)))
    return lines


if __name__ == "__main__":
    run(1 if "--quick" in sys.argv[1:] else 3)
