"""``ReferenceHost``: runs an indicator bar by bar over :class:`Bars`.

At construction the host computes, from the bars and the settings, every
series the indicator reads, all sharing one :class:`Clock`:

* ``close``, ``open``, ``high``, ``low``, ``time``: the bar columns (fill NaN);
* ``normal_high_by_point``, ``normal_low_by_point``: pivots of windows
  ``high_by_point_n/m`` and ``low_by_point_n/m``;
  ``trending_high_by_point``, ``trending_low_by_point``: pivots of the
  ``..._on_trend`` windows (fill NaN, see :mod:`.compute`);
* ``is_ma_trending``: the trend flags of windows ``trend_fast_window``,
  ``trend_slow_window``, ``trend_slope_window`` (fill False);
* ``close_avg_percent``: the figure of window ``close_avg_percent_window``
  (fill NaN); its current value is what each bar passes to the indicator.

Window settings are read only here; changing them later has no effect on the
series. It also creates the containers (``ledges``, ``vip_by_points``,
``new_vip_by_points``, ``rebounds`` lists and the ``latest_rebounds`` dict)
and constructs the indicator with eighteen positional arguments::

    indicator_class(settings, ledges, vip_by_points, new_vip_by_points, rebounds,
                    normal_high_by_point, normal_low_by_point,
                    trending_high_by_point, trending_low_by_point, latest_rebounds,
                    close, open, high, low, bar_index, time, last_bar_index, mintick)

Bar indices are the positions of the bars in the data, 0 for the first bar.
The indicator is constructed before any bar, with ``bar_index`` -1 and
``last_bar_index`` -1 (walk-forward) or ``len(bars) - 1``; ``mintick`` is the
setting of that name.

Walk-forward (the default) passes the current bar as ``last_bar_index`` on
every bar, as a live strategy sees its data: every bar is the newest, and lines
and signals appear over the whole history. ``walk_forward=False`` passes the
real last bar, as a chart drawn once over finished data does: lines are built
only near the end (see ``draw_from_recent``).

One bar (:meth:`ReferenceHost.run_bar`: :meth:`~ReferenceHost.step`, then
:func:`bar_calls`, the one sequence every host runs), in this order::

    step()                       # clock, indicator.bar_index, .last_bar_index
    found = update(is_ma_trending, cap)
    update_rebound(trap_recover_window_threshold, search_range,
                   low_above_ledge_threshold, cap)
    result = check_rebound_v3(cap, close_above_ledge_threshold,
                              trap_recover_window_threshold, signal_window,
                              close_above_low_threshold,
                              close_above_recover_low_threshold,
                              bar_count_close_above_ledge_threshold,
                              vvip_ledge_min_by_point_count)
    commit_latest_rebound(result.success.rebound.break_ledge_at_price)   # on a signal

with ``cap`` the bar's ``close_avg_percent`` value and the thresholds read
from the settings on every bar. A signal is a result whose ``success`` holds
``has_signal`` true and a rebound copy. ``pipeline=False`` runs ``update``
alone.
"""

from typing import NamedTuple

from .compute import close_avg_percent, ma_trending, pivot_highs, pivot_lows
from .series import Clock
from .series import Series as _Series
from .settings import Settings

__all__ = ["BarResult", "ReferenceHost", "bar_calls", "bar_row", "drop_stale_pivots", "signals"]

_NAN = float("nan")


class BarResult(NamedTuple):
    """What one bar produced.

    ``bar_index`` and ``time`` of the bar; ``found``: what ``update`` returned
    (pivots recorded on this bar); ``result``: the ``check_rebound_v3`` result,
    ``None`` when only ``update`` ran; ``has_signal``: a signal was taken and
    committed; ``is_vvip``: that signal is vvip; ``break_price``: the broken
    line's price of the signal, NaN without one.
    """

    bar_index: int
    time: int
    found: bool
    result: object
    has_signal: bool
    is_vvip: bool
    break_price: float


def signals(results):
    """The bar results that carry a signal, in bar order."""
    return [r for r in results if r.has_signal]


def bar_calls(indicator, settings, is_ma_trending, close_avg_percent, bar_index, time):
    """The indicator's calls of one bar, in the order of the module docstring.

    Every host runs a bar through this one sequence (this module's
    :class:`ReferenceHost`, the backtrader host and the Python loop of
    :func:`lumaret.run`), once the bar's ``bar_index`` and
    ``last_bar_index`` are set. ``close_avg_percent`` is the series: its
    current value is read once and passed to every call. Returns the
    :class:`BarResult` of the bar (``bar_index`` and ``time`` as given).
    """
    s = settings
    cap = close_avg_percent[0]
    found = indicator.update(is_ma_trending, cap)
    trap = s.trap_recover_window_threshold
    indicator.update_rebound(trap, s.search_range, s.low_above_ledge_threshold, cap)
    result = indicator.check_rebound_v3(
        cap, s.close_above_ledge_threshold, trap, s.signal_window,
        s.close_above_low_threshold, s.close_above_recover_low_threshold,
        s.bar_count_close_above_ledge_threshold, s.vvip_ledge_min_by_point_count)
    success = result.success
    if success is not None and success.has_signal:
        rebound = success.rebound
        if rebound is not None:
            price = rebound.break_ledge_at_price
            indicator.commit_latest_rebound(price)
            return BarResult(bar_index, time, found, result, True, bool(success.is_vvip_signal),
                             price)
    return BarResult(bar_index, time, found, result, False, False, _NAN)


def bar_row(close, ledges, vip_by_points, new_vip_by_points, recorded):
    """What a run records of one bar after its calls (``lumaret.run``'s rows per bar, the
    backtrader host's level lines): ``(support, resistance, support_pivots,
    resistance_pivots, lines, pivot_high, pivot_low)``.

    ``support`` and ``resistance`` are the prices of the nearest line of ``ledges`` at or
    below, and above, ``close`` (NaN when none; of lines at the same price the one with
    more pivots, then the earlier), with their pivot counts (0 when none); ``lines`` is
    ``len(ledges)``; ``pivot_high`` and ``pivot_low`` the prices of the first high and
    low among the ``recorded`` pivots of the bar, the last ones of ``vip_by_points``
    followed by ``new_vip_by_points`` (NaN when none). The native bar loops keep the same
    rule (``bar_record.hpp``).
    """
    support = resistance = _NAN
    support_pivots = resistance_pivots = 0
    for line in ledges:
        value = float(line.ledge_value)
        count = len(line.by_point_values)
        if value <= close:
            if support != support or value > support or (value == support and count > support_pivots):
                support, support_pivots = value, count
        elif value > close:
            if resistance != resistance or value < resistance or \
                    (value == resistance and count > resistance_pivots):
                resistance, resistance_pivots = value, count
    high = low = _NAN
    if recorded > 0:
        pivots = list(vip_by_points) + list(new_vip_by_points)
        for pivot in pivots[max(0, len(pivots) - recorded):]:
            if pivot.is_high:
                high = float(pivot.price) if high != high else high
            else:
                low = float(pivot.price) if low != low else low
    return support, resistance, support_pivots, resistance_pivots, len(ledges), high, low


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def drop_stale_pivots(vip_by_points, bar_index, settings):
    """Drop from the front of ``vip_by_points`` the pivots no current line can use.

    For a host that walks forward (``last_bar_index`` = ``bar_index`` on every
    bar) with ``draw_from_recent`` set. There the indicator keeps every pivot
    of the history and refolds all of them into lines whenever a new pivot
    comes in, but drops, on every bar, each line whose last pivot is more than
    ``bar_count_to_by_point`` bars old; and a pivot joins a line only if the
    merged line is at most ``ledge_length_threshold`` bars long. A pivot more
    than ``bar_count_to_by_point + ledge_length_threshold`` bars old can
    therefore only end up in lines that are dropped on the same bar, and
    removing it leaves every kept line, rebound and signal unchanged, while
    the refold stops growing with the length of the history.

    Pivots are dropped from the front only, up to the first one still young
    enough (the list is in the order pivots were recorded, which is bar order
    within a few bars). Does nothing when ``draw_from_recent`` is false or
    either setting is not a number. Returns the number of pivots dropped.
    """
    if not settings.draw_from_recent:
        return 0
    keep = settings.bar_count_to_by_point
    length = settings.ledge_length_threshold
    if not (_number(keep) and _number(length)):
        return 0
    cut = bar_index - keep - length - 1
    k = 0
    n = len(vip_by_points)
    while k < n and vip_by_points[k].bar_index_at_pivot < cut:
        k += 1
    if k:
        del vip_by_points[:k]
    return k


class ReferenceHost:
    """ReferenceHost(bars, settings, indicator_class, walk_forward=True, series_class=None, clock_class=None)

    See the module docstring. ``settings`` may be ``None`` for
    ``Settings()``. ``series_class`` and ``clock_class`` default to
    :class:`Series` and :class:`Clock` (the native ones when built; pass
    ``PySeries`` and ``PyClock`` of :mod:`.series` for the pure-Python
    ones). Attributes: ``bars``, ``settings``, ``walk_forward``, ``clock``,
    the series named in the module docstring, the containers, and
    ``indicator``.
    """

    def __init__(self, bars, settings, indicator_class, walk_forward=True, series_class=None,
                 clock_class=None):
        if settings is None:
            settings = Settings()
        Series = series_class if series_class is not None else _Series
        self.bars = bars
        self.settings = settings
        self.walk_forward = bool(walk_forward)
        self.size = size = len(bars.close)
        s = settings
        clock = self.clock = (clock_class if clock_class is not None else Clock)()

        self.close = Series(bars.close, clock)
        self.open = Series(bars.open, clock)
        self.high = Series(bars.high, clock)
        self.low = Series(bars.low, clock)
        self.time = Series(bars.time, clock)
        self.normal_high_by_point = Series(
            pivot_highs(bars.high, s.high_by_point_n, s.high_by_point_m), clock)
        self.normal_low_by_point = Series(
            pivot_lows(bars.low, s.low_by_point_n, s.low_by_point_m), clock)
        self.trending_high_by_point = Series(
            pivot_highs(bars.high, s.high_by_point_n_on_trend, s.high_by_point_m_on_trend), clock)
        self.trending_low_by_point = Series(
            pivot_lows(bars.low, s.low_by_point_n_on_trend, s.low_by_point_m_on_trend), clock)
        self.is_ma_trending = Series(
            ma_trending(bars.close, s.trend_fast_window, s.trend_slow_window,
                        s.trend_slope_window), clock, False)
        self.close_avg_percent = Series(
            close_avg_percent(bars.close, s.close_avg_percent_window), clock)

        self.ledges = []
        self.vip_by_points = []
        self.new_vip_by_points = []
        self.rebounds = []
        self.latest_rebounds = {}

        self.indicator = indicator_class(
            settings, self.ledges, self.vip_by_points, self.new_vip_by_points, self.rebounds,
            self.normal_high_by_point, self.normal_low_by_point,
            self.trending_high_by_point, self.trending_low_by_point, self.latest_rebounds,
            self.close, self.open, self.high, self.low,
            -1, self.time, -1 if self.walk_forward else size - 1, s.mintick)

    @property
    def bar_index(self):
        """Index of the current bar, -1 before the first."""
        return self.clock.pos

    def remaining(self):
        """Number of bars not yet stepped."""
        return self.size - 1 - self.clock.pos

    def step(self):
        """Move to the next bar and return its index.

        Sets ``indicator.bar_index`` to it and ``indicator.last_bar_index`` to it
        (walk-forward) or to the last bar. Raises ``IndexError`` after the last
        bar, leaving everything as it was.
        """
        pos = self.clock.pos + 1
        if pos >= self.size:
            raise IndexError("no bar after bar %d: the data has %d bars" % (pos - 1, self.size))
        self.clock.pos = pos
        ind = self.indicator
        ind.bar_index = pos
        ind.last_bar_index = pos if self.walk_forward else self.size - 1
        return pos

    def run_bar(self, pipeline=True):
        """Step one bar and run the indicator on it; returns a :class:`BarResult`.

        ``pipeline=False`` calls ``update`` only.
        """
        pos = self.step()
        if not pipeline:
            found = self.indicator.update(self.is_ma_trending, self.close_avg_percent[0])
            return BarResult(pos, self.bars.time[pos], found, None, False, False, _NAN)
        return bar_calls(self.indicator, self.settings, self.is_ma_trending,
                         self.close_avg_percent, pos, self.bars.time[pos])

    def run(self, pipeline=True):
        """Run every remaining bar; returns the list of their :class:`BarResult`."""
        run_bar = self.run_bar
        return [run_bar(pipeline) for _ in range(self.remaining())]
