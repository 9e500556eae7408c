"""Full per-bar pipeline over the sample data, native against the plain-Python model.

    python benchmarks/bench_pipeline.py

Every bar runs ``update``, ``update_rebound``, ``check_rebound_v3`` and, on a
signal, ``commit_latest_rebound``, as both hosts do.

Reference host (``lumaret.reference_host.ReferenceHost``), walking forward:

* ``ref_recent_off_{native,py}_series``: all 5,036 bars with ``draw_from_recent``
  false, with the host's native series and with its pure-Python series;
* ``ref_whole_history``: ``draw_from_recent`` true over the whole history
  (chart mode, ``bar_count_to_by_point`` 10**6, so every pivot is kept and
  refolded on every pivot bar), on the first WHOLE_BARS bars: the refold is
  quadratic in the pivots and each merge test scans the bars between two lines,
  so the run grows with the cube of the length (all 5,036 bars take minutes);
* ``host_floor``: the same host driving an indicator whose operations do
  nothing; the time of the host's own loop, included in every figure above.

backtrader host (``lumaret.bt.LumaretIndicator`` in a ``Cerebro`` run):

* ``bt_recent_off``: 5,036 bars with ``draw_from_recent`` false;
* ``bt_walk_forward``: 5,036 bars with the defaults (``draw_from_recent``
  true, walking forward, stale pivots dropped);
  each also prints the indicator's share of the backtest's time (the time
  spent inside its four per-bar calls, timed around each call, over the whole
  backtest) and the time of the same backtest with the do-nothing indicator.
"""

import sys

from _bench import NullIndicator, bench_line, median_once
from _setup import ReferenceHost, Settings, implementations, load_bars

from lumaret.reference_host import series as host_series

WHOLE_BARS = 1000


def timed_class(cls):
    """A class that builds ``cls(*args)`` and adds up the time spent in its four per-bar calls."""
    import time

    class Timed:
        spent = 0.0

        def __init__(self, *args):
            object.__setattr__(self, "inner", cls(*args))

        def __setattr__(self, name, value):  # bar_index, last_bar_index: the host's writes
            setattr(self.inner, name, value)

        def __getattr__(self, name):
            return getattr(self.inner, name)

    def timed(name):
        def call(self, *args):
            start = time.perf_counter()
            try:
                return getattr(self.inner, name)(*args)
            finally:
                Timed.spent += time.perf_counter() - start
        return call

    for name in ("update", "update_rebound", "check_rebound_v3", "commit_latest_rebound"):
        setattr(Timed, name, timed(name))
    return Timed


def reference_run(bars, settings, cls, walk_forward=True, py_series=False):
    kw = dict(series_class=host_series.PySeries, clock_class=host_series.PyClock) if py_series else {}
    host = ReferenceHost(bars, settings, cls, walk_forward=walk_forward, **kw)

    def run():
        results = host.run()
        # What the lockstep comparison checks: every signal (bar, vvip, price) and the final lines.
        return ([(r.bar_index, r.is_vvip, r.break_price) for r in results if r.has_signal],
                [(x.ledge_value, x.start_bar_index, x.end_bar_index) for x in host.ledges])
    return run


def reference_time(bars, settings, cls, repeat, **kw):
    samples = []
    result = None
    for _ in range(repeat):
        run = reference_run(bars, settings, cls, **kw)  # a fresh host each time, built untimed
        t, result = median_once(run, 1)
        samples.append(t)
    samples.sort()
    return samples[len(samples) // 2], result


def bt_run(bars, cls, **params):
    import backtrader as bt

    from lumaret.bt import LumaretIndicator, bars_feed

    class Strategy(bt.Strategy):
        def __init__(self):
            self.ind = LumaretIndicator(self.data, indicator_class=cls, **params)

    def run():
        cerebro = bt.Cerebro(stdstats=False)
        cerebro.adddata(bars_feed(bars))
        cerebro.addstrategy(Strategy)
        ind = cerebro.run()[0].ind
        return ([(r.bar_index, r.is_vvip, r.break_price) for r in ind.signal_results],
                [(x.ledge_value, x.start_bar_index, x.end_bar_index) for x in ind.ledges])
    return run


def run(repeat=3):
    impls = implementations()
    bars = load_bars()
    lines = []

    def compare(name, make_native, make_model, rep=repeat):
        tn, rn = make_native(rep)
        tm, rm = make_model(rep)
        print("%s: %d signals, %d lines at the end; native and model %s"
              % (name, len(rn[0]), len(rn[1]), "identical" if rn == rm else "DIFFER"))
        lines.append(bench_line(name, tn, tm))
        return tn, tm

    off = Settings(draw_from_recent=False)
    floor_n, _ = reference_time(bars, off, NullIndicator, repeat)
    floor_p, _ = reference_time(bars, off, NullIndicator, repeat, py_series=True)
    for series_name, py in (("native", False), ("py", True)):
        tn, tm = compare("ref_recent_off_%s_series" % series_name,
                         lambda r: reference_time(bars, off, impls["native"].Lumaret, r, py_series=py),
                         lambda r: reference_time(bars, off, impls["model"].Lumaret, r, py_series=py))
        floor = floor_p if py else floor_n
        print("ref_recent_off_%s_series: host floor %.3gs; indicator alone native=%.3gs model=%.3gs ratio=%.1f"
              % (series_name, floor, tn - floor, tm - floor, (tm - floor) / max(tn - floor, 1e-9)))
    lines.append(bench_line("host_floor_native_series", floor_n, floor_n))

    whole = Settings(bar_count_to_by_point=10 ** 6)
    short = bars.slice(0, WHOLE_BARS)
    compare("ref_whole_history_%d_bars" % WHOLE_BARS,
            lambda r: reference_time(short, whole, impls["native"].Lumaret, r, walk_forward=False),
            lambda r: reference_time(short, whole, impls["model"].Lumaret, r, walk_forward=False), rep=1)

    for name, params in (("bt_recent_off", dict(draw_from_recent=False)), ("bt_walk_forward", {})):
        null_t, _ = median_once(bt_run(bars, NullIndicator, **params), repeat)
        tn, tm = compare(name, lambda r: median_once(bt_run(bars, impls["native"].Lumaret, **params), r),
                         lambda r: median_once(bt_run(bars, impls["model"].Lumaret, **params), r))
        shares = []
        for impl in ("native", "model"):
            cls = timed_class(impls[impl].Lumaret)
            total, _ = median_once(bt_run(bars, cls, **params), 1)
            shares.append(100 * cls.spent / total)
        print("%s: backtest with do-nothing indicator %.3gs; time inside the indicator's calls "
              "native=%.1f%% model=%.1f%% of the backtest" % (name, null_t, shares[0], shares[1]))
    return lines


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
