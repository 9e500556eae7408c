"""Backtests with ``LumaretIndicator`` against the same backtests without it.

    python benchmarks/bench_backtrader.py [--quick]

Walking forward with the default settings, in a default ``Cerebro`` (preloaded
data, ``runonce``) over a :func:`lumaret.bt.bars_feed` of the bars:

* ``bt_walk``: the ORCL history (5,036 daily bars); ``native`` the backtest
  with the indicator on its native series, ``model`` the same backtest with the
  Python-level views (``series="python"``);
* ``bt_walk_vs_bare``: ``native`` the backtest without the indicator, ``model``
  the backtest with it (the ratio is the indicator's cost as a multiple of the
  bare backtest);
* ``bt_walk_next_vs_bare``: the same in ``next`` mode (``runonce=False``: the
  bars are still preloaded, the indicator runs bar by bar);
* ``bt_walk_live_vs_bare``: the same with ``preload=False``, the bars copied one
  at a time as from a live feed;
* ``bt_minute``, ``bt_minute_vs_bare``: the same as the first two over the
  intraday file of the shared data (five-minute bars).

Each run checks that both hosts give the same signals.
"""

import os
import sys

from _bench import bench_line, median_once

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SHARED = os.path.join(ROOT, "..", "shared", "data")
SHIPPED_ORCL = os.path.join(ROOT, "src", "lumaret", "data", "orcl-1995-2014.txt")


def data_file(name):
    path = os.path.join(SHARED, name)
    if os.path.isfile(path):
        return path
    return SHIPPED_ORCL if name == "orcl-1995-2014.txt" else None


def backtest(bars, series, **cerebro_params):
    """A function that runs one backtest (``series`` None: without the indicator) and returns
    the signals (bar, vvip, break price)."""
    import backtrader as bt

    from lumaret.bt import LumaretIndicator, bars_feed

    class Strategy(bt.Strategy):
        def __init__(self):
            self.lum = LumaretIndicator(self.data, series=series) if series else None

    def run():
        cerebro = bt.Cerebro(stdstats=False, **cerebro_params)
        cerebro.adddata(bars_feed(bars))
        cerebro.addstrategy(Strategy)
        lum = cerebro.run()[0].lum
        if lum is None:
            return None
        return [(r.bar_index, r.is_vvip, r.break_price) for r in lum.signal_results]
    return run


def compare(name, bars, repeat, **cerebro_params):
    """The two BENCH lines of one history: views against native, native against bare."""
    bare, _ = median_once(backtest(bars, None, **cerebro_params), repeat)
    native, signals = median_once(backtest(bars, "native", **cerebro_params), repeat)
    views, view_signals = median_once(backtest(bars, "python", **cerebro_params), 1)
    print("%s: %d bars, %d signals; native series and Python-level views %s"
          % (name, len(bars), len(signals), "identical" if signals == view_signals else "DIFFER"))
    return [bench_line(name, native, views), bench_line(name + "_vs_bare", bare, native)]


def against_bare(name, bars, repeat, **cerebro_params):
    bare, _ = median_once(backtest(bars, None, **cerebro_params), repeat)
    native, _ = median_once(backtest(bars, "native", **cerebro_params), repeat)
    return [bench_line(name, bare, native)]


def run(repeat=3):
    from lumaret.reference_host import load_csv

    orcl = load_csv(data_file("orcl-1995-2014.txt"))
    lines = compare("bt_walk", orcl, repeat)
    lines += against_bare("bt_walk_next_vs_bare", orcl, repeat, runonce=False)
    lines += against_bare("bt_walk_live_vs_bare", orcl, repeat, preload=False)
    minute = data_file("2006-min-005.txt")
    if minute is None:
        print("bt_minute: the intraday file is not here; skipped")
    else:
        lines += compare("bt_minute", load_csv(minute), repeat)
    return lines


if __name__ == "__main__":
    run(1 if "--quick" in sys.argv[1:] else 3)
