"""Fixtures for the backtrader host tests: price slices, a recording indicator, cerebro runs."""

import os
import sys

import pytest

# The record snapshots and bar streams of the batch tests (batch_helpers).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "batch"))

bt = pytest.importorskip("backtrader")

from datafiles import data_path  # noqa: E402
from lumaret.reference_host import load_csv  # noqa: E402


@pytest.fixture(scope="session")
def load_bars():
    """load_bars(name, start, stop): a slice of one of the shared price files."""
    cache = {}

    def get(name, start=None, stop=None):
        if name not in cache:
            cache[name] = load_csv(data_path(name))
        return cache[name].slice(start, stop)
    return get


@pytest.fixture(scope="session")
def native():
    """The native indicator class; skips while the extension modules are not built."""
    from lumaret.bt.indicator import native_indicator_class
    try:
        return native_indicator_class()
    except ImportError as e:
        pytest.skip("native modules not built: %s" % e)


@pytest.fixture
def run_cerebro():
    """run_cerebro(bars, runonce=True, replay=None, **indicator params) -> the LumaretIndicator."""
    from lumaret.bt import LumaretIndicator, bars_feed

    def run(bars, runonce=True, replay=None, indicator=LumaretIndicator, **params):
        class Strategy(bt.Strategy):
            def __init__(self):
                self.lum = indicator(self.data, **params)

        cerebro = bt.Cerebro(stdstats=False, runonce=runonce)
        feed = bars_feed(bars)
        if replay is None:
            cerebro.adddata(feed)
        else:
            cerebro.replaydata(feed, timeframe=replay)
        cerebro.addstrategy(Strategy)
        return cerebro.run()[0].lum
    return run
