"""The host-side series of the indicator as backtrader indicators.

Each one computes, bar by bar, the very figure that the reference host
computes over a whole price list (:mod:`lumaret.reference_host.compute`), by
calling the same function: on the shortest window of recent bars that
decides the current value when run bar by bar, and over the whole buffer in
backtrader's vectorised ``runonce`` mode. Both hosts therefore feed the
indicator identical values.

* :class:`PivotHigh`, :class:`PivotLow`: line ``pivot``, the pivot price on the
  bar ``m`` bars after a pivot of windows ``n`` (before) and ``m`` (after),
  NaN on every other bar;
* :class:`MaTrending`: line ``trending``, 1.0 on up-trend bars, else 0.0;
* :class:`CloseAvgPercent`: line ``close_avg_percent``, the mean absolute
  close-to-close change in percent over ``window`` bars;
* :class:`BarTime`: line ``time``, the bar's time in epoch seconds (the
  feed's date and clock time read as UTC; for daily and longer bars the date
  alone, since backtrader stamps those with the session end).

None of them adds to the minimum period: every bar gets a value (NaN, or
false, while the windows are not filled), as in the reference host.
"""

import datetime as _dt

import backtrader as bt

from lumaret.reference_host import compute

__all__ = ["PivotHigh", "PivotLow", "MaTrending", "CloseAvgPercent", "BarTime",
           "epoch_seconds"]

_EPOCH = _dt.datetime(1970, 1, 1)


def _tail(line, size):
    """The last ``size`` values of ``line`` up to its current bar (fewer at the start)."""
    array = line.array
    end = line._idx + 1
    start = end - size
    if start < 0:
        start = 0
    return [array[j] for j in range(start, end)]


class _WindowIndicator(bt.Indicator):
    """Computes its one line with ``self.compute(values)`` on a window or on the whole buffer."""

    _source = "close"
    plotinfo = dict(plot=False)

    def _input(self):
        return getattr(self.data, self._source)

    def _window_size(self):
        raise NotImplementedError

    def compute(self, values):
        raise NotImplementedError

    def next(self):
        self.lines[0][0] = self.compute(_tail(self._input(), self._window_size()))[-1]

    def once(self, start, end):
        if end <= start:
            return
        src = self._input().array
        out = self.compute([src[j] for j in range(end)])
        dst = self.lines[0].array
        for j in range(start, end):
            dst[j] = out[j]


class PivotHigh(_WindowIndicator):
    """Pivot highs of windows ``n`` and ``m`` on the data's ``high`` line."""

    lines = ("pivot",)
    params = (("n", 5), ("m", 5))
    _source = "high"

    def _window_size(self):
        return self.p.n + self.p.m + 1

    def compute(self, values):
        return compute.pivot_highs(values, self.p.n, self.p.m)


class PivotLow(_WindowIndicator):
    """Pivot lows of windows ``n`` and ``m`` on the data's ``low`` line."""

    lines = ("pivot",)
    params = (("n", 5), ("m", 5))
    _source = "low"

    def _window_size(self):
        return self.p.n + self.p.m + 1

    def compute(self, values):
        return compute.pivot_lows(values, self.p.n, self.p.m)


class MaTrending(_WindowIndicator):
    """Up-trend flags of the close (fast average above slow, slow rising over ``slope``)."""

    lines = ("trending",)
    params = (("fast", 20), ("slow", 50), ("slope", 5))

    def _window_size(self):
        return max(self.p.fast, self.p.slow + self.p.slope)

    def compute(self, values):
        return [1.0 if v else 0.0 for v in
                compute.ma_trending(values, self.p.fast, self.p.slow, self.p.slope)]


class CloseAvgPercent(_WindowIndicator):
    """Mean absolute close-to-close change, in percent, over ``window`` bars."""

    lines = ("close_avg_percent",)
    params = (("window", 20),)

    def _window_size(self):
        return self.p.window + 1

    def compute(self, values):
        return compute.close_avg_percent(values, self.p.window)


def epoch_seconds(num, date_only=False):
    """Epoch seconds (UTC, microseconds dropped) of a backtrader date number."""
    dt = bt.num2date(num)
    if date_only:
        return (dt.date() - _EPOCH.date()).days * 86400
    delta = dt - _EPOCH
    return delta.days * 86400 + delta.seconds


class BarTime(bt.Indicator):
    """The data's bar times in epoch seconds (whole numbers stored as floats)."""

    lines = ("time",)
    plotinfo = dict(plot=False)

    def _date_only(self):
        return getattr(self.data, "_timeframe", bt.TimeFrame.Days) >= bt.TimeFrame.Days

    def next(self):
        self.lines.time[0] = epoch_seconds(self.data.datetime[0], self._date_only())

    def once(self, start, end):
        date_only = self._date_only()
        src = self.data.datetime.array
        dst = self.lines.time.array
        for j in range(start, end):
            dst[j] = epoch_seconds(src[j], date_only)
