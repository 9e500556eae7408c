"""Fixtures for the indicator tests: a hand-made host with explicit bars and pivot series."""

import math

import pytest

from datafiles import data_path
from lumaret.reference_host import Bars, Clock, Series, Settings

NAN = float("nan")
PIVOT_KINDS = ("normal_high_by_point", "normal_low_by_point", "trending_high_by_point",
               "trending_low_by_point")


@pytest.fixture(scope="session")
def lm():
    """The indicator module."""
    import lumaret.dto.lumaret as module
    return module


@pytest.fixture(scope="session")
def orcl_bars():
    return Bars.load_csv(data_path("orcl"))


class Host:
    """Bars given column by column, pivot series given bar by bar, all on one clock.

    ``close`` is required; ``open`` defaults to ``close``, ``high``/``low`` to the body's
    extremes, ``time`` to 1000, 1010, ... ``pivots`` maps a pivot series name to its per-bar
    values (NaN where omitted); ``trend`` is the ``is_ma_trending`` series (False by default).
    ``goto(i)`` makes bar ``i`` current, also for the indicator's ``bar_index`` and
    ``last_bar_index`` (the current bar, unless ``last`` is given).
    """

    def __init__(self, cls, close, open=None, high=None, low=None, time=None, pivots=None,
                 trend=None, settings=None, mintick=0.01, **overrides):
        n = len(close)
        open = list(open) if open is not None else list(close)
        high = list(high) if high is not None else [max(o, c) for o, c in zip(open, close)]
        low = list(low) if low is not None else [min(o, c) for o, c in zip(open, close)]
        time = list(time) if time is not None else [1000 + 10 * i for i in range(n)]
        self.clock = clock = Clock()
        self.close = Series(list(close), clock)
        self.open = Series(open, clock)
        self.high = Series(high, clock)
        self.low = Series(low, clock)
        self.time = Series(time, clock)
        pivots = pivots or {}
        self.pivots = {k: Series(list(pivots.get(k, [NAN] * n)), clock) for k in PIVOT_KINDS}
        self.trend = Series(list(trend) if trend is not None else [False] * n, clock, False)
        self.settings = settings if settings is not None else Settings(**overrides)
        self.ledges, self.vip_by_points, self.new_vip_by_points = [], [], []
        self.rebounds, self.latest_rebounds = [], {}
        self.ind = cls(self.settings, self.ledges, self.vip_by_points, self.new_vip_by_points,
                       self.rebounds, *[self.pivots[k] for k in PIVOT_KINDS], self.latest_rebounds,
                       self.close, self.open, self.high, self.low, -1, self.time, -1, mintick)

    def goto(self, i, last=None):
        self.clock.pos = i
        self.ind.bar_index = i
        self.ind.last_bar_index = i if last is None else last
        return self.ind

    def ledge(self, price, start, end=None, start_time=None, end_time=None, values=None, cap=1.0, cls=None,
              **kw):
        """A line as the rebuild makes it (timed like the bars of ``start`` and ``end``)."""
        from lumaret.dto.ledge import Ledge
        Ledge = cls or Ledge
        end = start if end is None else end
        t = self.time.values
        start_time = t[start] if start_time is None else start_time
        end_time = t[end] if end_time is None else end_time
        i = self.ind
        return Ledge(i.close, i.open, i.high, i.low, i.bar_index, i.time, i.last_bar_index, i.mintick,
                     start, end, start_time, end_time, price, price,
                     list(values) if values is not None else [price], cap, **kw)


@pytest.fixture
def make_host(lm):
    """``make_host(close, ..., cls=Lumaret, **settings)`` -> Host."""
    def make(close, cls=None, **kw):
        return Host(cls or lm.Lumaret, close, **kw)
    return make


def is_nan(x):
    return isinstance(x, float) and math.isnan(x)
