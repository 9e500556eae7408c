"""``BarsFeed``: a backtrader data feed over :class:`lumaret.reference_host.Bars`.

It lets the backtrader host run on exactly the bars the reference host reads
(same parsing, same checks, same times). Bar times are epoch seconds read as
UTC; the feed's timeframe is days when every bar starts at midnight, else
minutes with the smallest step between bars as compression.
"""

import datetime as _dt

import backtrader as bt

__all__ = ["BarsFeed", "bars_feed", "bars_timeframe"]

_EPOCH = _dt.datetime(1970, 1, 1)


def bars_timeframe(bars):
    """``(timeframe, compression)`` that describe ``bars``."""
    t = bars.time
    if all(v % 86400 == 0 for v in t):
        return bt.TimeFrame.Days, 1
    steps = [b - a for a, b in zip(t, t[1:])]
    step = min(steps) if steps else 60
    return bt.TimeFrame.Minutes, max(1, step // 60)


class BarsFeed(bt.feed.DataBase):
    """BarsFeed(bars=Bars, **feed params); see :func:`bars_feed`."""

    params = (("bars", None),)

    def __init__(self):
        if self.p.bars is None:
            raise TypeError("BarsFeed needs bars=Bars(...)")

    def start(self):
        super().start()
        self._pos = 0

    def _load(self):
        bars = self.p.bars
        i = self._pos
        if i >= len(bars):
            return False
        self._pos = i + 1
        lines = self.lines
        lines.datetime[0] = bt.date2num(_EPOCH + _dt.timedelta(seconds=bars.time[i]))
        lines.open[0] = bars.open[i]
        lines.high[0] = bars.high[i]
        lines.low[0] = bars.low[i]
        lines.close[0] = bars.close[i]
        lines.volume[0] = bars.volume[i]
        lines.openinterest[0] = 0.0
        return True


def bars_feed(bars, **params):
    """A :class:`BarsFeed` of ``bars``; ``timeframe`` and ``compression`` default to
    :func:`bars_timeframe` of the bars."""
    if "timeframe" not in params:
        params["timeframe"], compression = bars_timeframe(bars)
        params.setdefault("compression", compression)
    return BarsFeed(bars=bars, **params)
