"""Fixtures for the ledge tests: lines on a small reference-host market."""

import pytest

from lumaret.reference_host import Clock, Series


class Market:
    """Open and close series over `bars` (a list of (open, close)), positioned on the last bar."""

    def __init__(self, bars):
        self.clock = Clock(len(bars) - 1)
        self.open = Series([o for o, _ in bars], self.clock)
        self.close = Series([c for _, c in bars], self.clock)

    @property
    def bar_index(self):
        return self.clock.pos


def line(cls=None, prices=(10.0,), start=0, end=0, value=None, accum=None, market=None, mintick=0.01,
         start_time=None, end_time=None, **optional):
    """A line the way the indicator builds one, with the given pivot prices and span."""
    if cls is None:
        from lumaret.dto.ledge import Ledge as cls
    prices = list(prices)
    if value is None:
        value = prices[-1]
    if accum is None:
        accum = value
    o = c = None
    bar_index = end
    if market is not None:
        o, c, bar_index = market.open, market.close, market.bar_index
    return cls(c, o, "high", "low", bar_index, "time", 999, mintick, start, end,
               1000 + start if start_time is None else start_time,
               1000 + end if end_time is None else end_time,
               value, accum, prices, 0.25, **optional)


@pytest.fixture
def make_line():
    return line


@pytest.fixture
def market():
    return Market
