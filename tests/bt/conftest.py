"""Fixtures for the backtrader host tests: price slices, a recording indicator, cerebro runs."""

import importlib.util
import os
import sys

import pytest

bt = pytest.importorskip("backtrader")

from lumaret.reference_host import load_csv  # noqa: E402



def _bind_sibling_names():
    """Bind the bare names ``apex``, ``ledge``, ``rebound`` to the extension modules.

    The rootdir conftest puts ``tests/`` on ``sys.path``, where ``tests/apex``,
    ``tests/ledge`` and ``tests/rebound`` are namespace packages of those names, found
    before the package's sibling finder at the end of ``sys.meta_path``.
    """
    from lumaret._toplevel import SIBLINGS, SiblingFinder
    for name in SIBLINGS:
        module = sys.modules.get(name)
        if module is not None and getattr(module, "__file__", None):
            continue
        spec = SiblingFinder.find_spec(name)
        if spec is None:  # not built
            continue
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)


_bind_sibling_names()

DATA_DIR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared",
                                         "data"))
FILES = {"orcl": "orcl-1995-2014.txt", "nvda": "nvda-1999-2014.txt",
         "intraday": "2006-min-005.txt"}


@pytest.fixture(scope="session")
def load_bars():
    """load_bars(name, start, stop): a slice of one of the shared price files."""
    cache = {}

    def get(name, start=None, stop=None):
        if name not in cache:
            path = os.path.join(DATA_DIR, FILES[name])
            if not os.path.isfile(path):
                pytest.skip("price data not found at %s" % path)
            cache[name] = load_csv(path)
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
