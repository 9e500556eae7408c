"""``BarSeries``: the series :class:`~lumaret.bt.LumaretIndicator` hands the native indicator.

The feed's bars are copied into plain lists, which the reference host's native
:class:`~lumaret.reference_host.Series` read at the position of one native
:class:`~lumaret.reference_host.Clock` (the indicator's C-value paths read such
series in place, without a call through the interpreter):

* ``close``, ``open``, ``high``, ``low``: the feed's price lines (fill NaN);
* ``time``: the bar time in epoch seconds as an int (:func:`~lumaret.bt.epoch_seconds`
  of the feed's datetime; for daily and longer bars the date alone; fill NaN);
* ``normal_high_by_point`` ... ``trending_low_by_point``: the four pivot series,
  ``is_ma_trending`` (1.0 or 0.0, fill 0.0) and ``close_avg_percent`` (fill NaN), made
  by the functions of :mod:`lumaret.reference_host.compute` from the copied prices.

These are the values, types and fills of the backtrader lines and indicators of
:mod:`lumaret.bt.series` and :mod:`lumaret.bt.indicators` (``series="python"``), so
both give the indicator the same reads.

:meth:`BarSeries.load` brings the copy up to the feed before each bar the indicator
runs. It copies every bar the feed's buffer holds from the first one that may still
change: with preloaded data that is the whole history at the first bar (the figures
come from one pass of the native loops); with bars that arrive one at a time, the new
bar. The feed's current bar may still change while it is being built (``replaydata``)
or delivered again (a live feed), so it is copied again, with the figures it enters,
when the next bar comes; the indicator has then read it as first delivered, as it
reads backtrader's own lines. Everything new is read and checked before any list
changes, so a bad bar leaves the copy as it was.

Each figure's value on a bar depends only on the bars up to it (its lookback), so
the figures of new bars are computed over the new bars and the lookback before
them: the very values a run of the same function over the whole history gives.
"""

import operator
import warnings

import backtrader as bt

from lumaret.reference_host.compute import close_avg_percent, ma_trending, pivot_highs, pivot_lows
from lumaret.reference_host.data import (TIME_MAX, TIME_MIN, bar_fault, format_time,
                                         increasing_times, prices_fit)
from lumaret.reference_host.series import Clock, Series

from .indicators import epoch_seconds

__all__ = ["BarCheck", "BarSeries", "PRICE_LINES", "check_time", "check_unbounded", "price_lines"]

_NAN = float("nan")

#: The feed lines the indicator reads, in the order they are checked.
PRICE_LINES = ("open", "high", "low", "close", "datetime")


def price_lines(data):
    """``{name: line buffer}`` of :data:`PRICE_LINES` of ``data``; ``TypeError`` naming the
    first line the data does not have."""
    lines = getattr(data, "lines", None)
    out = {}
    for name in PRICE_LINES:
        line = getattr(lines, name, None) if lines is not None else None
        if not isinstance(line, bt.linebuffer.LineBuffer):
            raise TypeError("LumaretIndicator needs a price feed: %s has no %r line (it reads %s)"
                            % (type(data).__name__, name, ", ".join(PRICE_LINES)))
        out[name] = line
    return out


def check_unbounded(lines):
    """``ValueError`` naming the first line of ``{name: line}`` kept in a bounded buffer."""
    for name, line in lines.items():
        if line.mode == bt.linebuffer.LineBuffer.QBuffer:
            raise ValueError("LumaretIndicator: the feed's %r line keeps only its last bars "
                             "(cerebro exactbars); the indicator needs the whole history: "
                             "run with exactbars=False" % name)


def check_time(bar, t):
    """``ValueError`` naming bar ``bar`` when its time ``t`` does not fit the indicator's
    32-bit time fields."""
    if not TIME_MIN <= t <= TIME_MAX:
        raise ValueError("bar %d: time %d (epoch seconds) does not fit a signed 32-bit "
                         "integer; the indicator needs dates from 1901-12-14 to 2038-01-18"
                         % (bar, t))


def date_only(data):
    """Whether the bars of ``data`` carry their date alone (daily and longer timeframes)."""
    return getattr(data, "_timeframe", bt.TimeFrame.Days) >= bt.TimeFrame.Days


class BarCheck:
    """BarCheck(data)

    The bars of ``data`` checked as the indicator first takes them, each bar once: prices
    that cannot be a bar (not finite numbers above 0, high below low, open or close outside
    [low, high]) and a time not after the bar before's. :meth:`take` refuses the first bad
    bar of bars known all at once (preloaded data, whole at the first bar) with a
    ``ValueError`` naming it, before any bar runs, as ``lumaret.run`` refuses it. Bars that
    come one at a time (a live feed, ``preload=False``, ``replaydata``) are taken as they
    come, since a refusal would stop a strategy in mid-session: the first bad one gets a
    ``RuntimeWarning`` naming it, and nothing more is checked after it.
    """

    def __init__(self, data):
        self.date_only = date_only(data)
        self.next = 0  # the first bar not checked yet
        self._last_time = None  # the time of bar next - 1
        self._done = False

    def take(self, opens, highs, lows, closes, times, whole):
        """Checks bars ``next`` onwards, whose columns are the sequences given (each starting
        at bar ``next``; ``times`` in epoch seconds); ``whole``: they are known all at once."""
        if self._done or not times:
            return
        start = self.next
        found = None
        if not prices_fit(opens, highs, lows, closes):
            for i, bar in enumerate(zip(opens, highs, lows, closes)):
                fault = bar_fault(*bar)
                if fault is not None:
                    found = (i, fault)
                    break
        last = self._last_time
        ordered = [last] + times if last is not None else times
        k = None
        if increasing_times(ordered) is False:  # (or a time out of range, refused elsewhere)
            k = next((k for k in range(1, len(ordered)) if not ordered[k - 1] < ordered[k]), None)
        if k is not None:
            i = k - 1 if last is not None else k
            if found is None or i < found[0]:
                found = (i, "time %s is not after the bar before's (%s): times must increase%s"
                         % (format_time(ordered[k]), format_time(ordered[k - 1]),
                            "; the feed's timeframe is days or longer, so a bar's time is its "
                            "date alone (give the feed the timeframe of its bars)"
                            if self.date_only else ""))
        if found is None:
            self.next = start + len(times)
            self._last_time = times[-1]
            return
        i, fault = found
        message = "LumaretIndicator: bar %d (%s): %s" % (start + i, format_time(times[i]), fault)
        if whole:
            raise ValueError(message)
        self._done = True
        warnings.warn(message + "; taken as it comes (lumaret.run refuses such a bar), and later "
                      "bars are not checked", RuntimeWarning, stacklevel=2)


def _flags(values):
    return [1.0 if v else 0.0 for v in values]


def _figures(s):
    """``{series name: (source column, lookback in bars, function of the source values)}`` of
    the figures, with the windows of settings ``s`` read now; each window is checked first by
    the function that takes it (a ``TypeError`` or ``ValueError`` naming it)."""
    nh = (s.high_by_point_n, s.high_by_point_m)
    nl = (s.low_by_point_n, s.low_by_point_m)
    th = (s.high_by_point_n_on_trend, s.high_by_point_m_on_trend)
    tl = (s.low_by_point_n_on_trend, s.low_by_point_m_on_trend)
    fast, slow, slope = s.trend_fast_window, s.trend_slow_window, s.trend_slope_window
    window = s.close_avg_percent_window
    functions = {
        "normal_high_by_point": ("high", lambda v: pivot_highs(v, *nh)),
        "normal_low_by_point": ("low", lambda v: pivot_lows(v, *nl)),
        "trending_high_by_point": ("high", lambda v: pivot_highs(v, *th)),
        "trending_low_by_point": ("low", lambda v: pivot_lows(v, *tl)),
        "is_ma_trending": ("close", lambda v: _flags(ma_trending(v, fast, slow, slope))),
        "close_avg_percent": ("close", lambda v: close_avg_percent(v, window)),
    }
    for _, function in functions.values():
        function([])
    index = operator.index
    lookbacks = {
        "normal_high_by_point": index(nh[0]) + index(nh[1]),
        "normal_low_by_point": index(nl[0]) + index(nl[1]),
        "trending_high_by_point": index(th[0]) + index(th[1]),
        "trending_low_by_point": index(tl[0]) + index(tl[1]),
        "is_ma_trending": max(index(fast) - 1, index(slow) - 1 + index(slope)),
        "close_avg_percent": index(window),
    }
    return {name: (source, lookbacks[name], function)
            for name, (source, function) in functions.items()}


class BarSeries:
    """BarSeries(data, settings)

    The native series of the module docstring over the price feed ``data``; the
    pivot, trend and ``close_avg_percent`` windows are read from ``settings`` here,
    once. Attributes: ``clock`` and the eleven series named in the module docstring.
    """

    def __init__(self, data, settings):
        self._lines = price_lines(data)
        self._date_only = date_only(data)
        self.clock = clock = Clock()
        self._columns = {name: [] for name in ("open", "high", "low", "close", "time")}
        self._figures = _figures(settings)
        self._values = dict(self._columns)
        for name in self._figures:
            self._values[name] = []
        for name, values in self._values.items():
            setattr(self, name, Series(values, clock, 0.0 if name == "is_ma_trending" else _NAN))
        self._final = 0  # bars before this one are copied and will not change
        self._provisional = None  # the feed's values of bar _final when it was copied
        self._checked = False
        self.check = BarCheck(data)

    def __len__(self):
        return len(self._columns["close"])

    def _raw(self, bar):
        """The feed's values of bar ``bar``, as its buffer holds them now."""
        return tuple(line.array[bar] for line in self._lines.values())

    def load(self, bar, preloaded=False):
        """Bring the copy up to the feed's buffer, whose current bar is ``bar`` (the clock is
        the caller's to move); ``preloaded``: the buffer holds the whole data (else: when it
        holds bars beyond the current one). Raises, leaving the copy unchanged, for a line in a
        bounded buffer or a time that does not fit the indicator (naming the bar), and for a
        bad bar of preloaded data (see :class:`BarCheck`, :attr:`check`)."""
        lines = self._lines
        if not self._checked:
            check_unbounded(lines)
            self._checked = True
        start = self._final
        stop = lines["close"].buflen()
        if self._provisional is not None and start < stop and self._raw(start) == self._provisional:
            start += 1  # the bar that could still change did not
        if stop > start:
            new = {name: lines[name].array[start:stop] for name in ("open", "high", "low", "close")}
            date_only = self._date_only
            times = [epoch_seconds(v, date_only) for v in lines["datetime"].array[start:stop]]
            for i, t in enumerate(times):
                check_time(start + i, t)
            first = max(0, self.check.next - start)  # (a provisional bar is checked once)
            if first < len(times):
                prices = [list(new[name][first:]) for name in ("open", "high", "low", "close")]
                self.check.take(*prices, times[first:], whole=preloaded or stop > bar + 1)
            figures = {}
            for name, (source, lookback, function) in self._figures.items():
                column = self._columns[source]
                first = max(0, start - lookback)
                values = column[first:start]
                values.extend(new[source])
                figures[name] = function(values)[start - first:]
            # Everything is read and computed: now the lists change, all of them or none.
            for name, values in new.items():
                column = self._columns[name]
                del column[start:]
                column.extend(values)
            del self._columns["time"][start:]
            self._columns["time"].extend(times)
            for name, values in figures.items():
                column = self._values[name]
                del column[start:]
                column.extend(values)
        # Bars the buffer holds beyond the current one are preloaded: final as well.
        if stop > bar + 1:
            self._final, self._provisional = stop, None
        elif self._final <= bar:
            self._final, self._provisional = bar, self._raw(bar)
