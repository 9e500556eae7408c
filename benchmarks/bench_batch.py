"""Batch runs (``lumaret.run``) against the bar-by-bar paths, over the whole orcl history.

    python benchmarks/bench_batch.py [--quick] [--phases]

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
over the whole history, and where the time of one ``lumaret.run`` goes (``--phases``
prints only that): each step of the run timed by wrapping the functions it calls
(reading and checking the bars, the host's series figures, the rest of the host,
the native run of every bar with its rows, the ``RunResult``), medians over
interleaved runs. The script runs on any checkout's interpreter, so the same table
can be printed for an older build beside the current one.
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


#: The steps of lumaret.run that the phase table times: (label, module, function name). The
#: host's figures are called within the host's construction, whose own time is the rest.
PHASES = (
    ("settings checked", "lumaret.batch", "_settings"),
    ("bars read and checked", "lumaret.batch", "read_bars"),
    ("host: pivot series", "lumaret.reference_host.driver", "pivot_highs"),
    ("host: pivot series", "lumaret.reference_host.driver", "pivot_lows"),
    ("host: trend flags", "lumaret.reference_host.driver", "ma_trending"),
    ("host: close_avg_percent", "lumaret.reference_host.driver", "close_avg_percent"),
    ("host: the rest", "lumaret.batch", "ReferenceHost"),
    ("native run of the bars", "lumaret.batch", "_run_host"),
    ("RunResult made", "lumaret.batch", "RunResult"),
)


def phase_times(bars, runs=30):
    """Median seconds of each step of ``lumaret.run(bars)`` and of the whole call."""
    import importlib

    spent = {}
    inner = {}  # time of the wrapped calls made within a wrapped call, by the outer label
    stack = []

    def timed(label, fn):
        def call(*args, **kwargs):
            stack.append(label)
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                took = time.perf_counter() - start
                stack.pop()
                spent[label] = spent.get(label, 0.0) + took
                if stack:
                    inner[stack[-1]] = inner.get(stack[-1], 0.0) + took
        return call

    saved = []
    for label, module_name, name in PHASES:
        module = importlib.import_module(module_name)
        fn = getattr(module, name, None)
        if fn is not None:
            saved.append((module, name, fn))
            setattr(module, name, timed(label, fn))
    samples = {label: [] for label, _, _ in PHASES}
    totals, releases = [], []
    try:
        lumaret.run(bars)
        for _ in range(runs):
            spent.clear()
            inner.clear()
            start = time.perf_counter()
            result = lumaret.run(bars)
            totals.append(time.perf_counter() - start)
            start = time.perf_counter()
            del result
            releases.append(time.perf_counter() - start)
            for label in samples:
                samples[label].append(spent.get(label, 0.0) - inner.get(label, 0.0))
    finally:
        for module, name, fn in saved:
            setattr(module, name, fn)
    total = statistics.median(totals)
    table = [(label, statistics.median(v)) for label, v in samples.items()]
    table.append(("the rest (run's own statements, calls)", max(total - sum(t for _, t in table), 0.0)))
    table.append(("(after the call) the result released", statistics.median(releases)))
    return table, total


def print_phases(bars, runs=30):
    table, total = phase_times(bars, runs)
    print("# lumaret.run over %d bars, %s: where the time goes (medians of %d runs)"
          % (len(bars), os.path.dirname(os.path.dirname(lumaret.__file__)), runs))
    for label, t in table:
        print("phase %-40s %8.2f ms %5.1f%%" % (label, t * 1e3, 100 * t / total))
    print("phase %-40s %8.2f ms" % ("lumaret.run (whole call)", total * 1e3), flush=True)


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
    print_phases(bars, 10 * repeat)
    return lines


if __name__ == "__main__":
    if "--phases" in sys.argv[1:]:
        print_phases(load_bars(), 10 if "--quick" in sys.argv[1:] else 40)
    else:
        run(1 if "--quick" in sys.argv[1:] else 3)
