"""``LumaretIndicator``: the lumaret indicator as a backtrader indicator.

It owns everything the native indicator works on: the settings object (built
from its params), the series it reads (the feed's prices and times, the four
pivot series, the trend and ``close_avg_percent`` series) and the containers
(``ledges``, ``vip_by_points``, ``new_vip_by_points``, ``rebounds``,
``latest_rebounds``). The series are the reference host's native ones, filled
from the feed's lines as the bars come (:class:`~lumaret.bt.BarSeries`); with
``series="python"`` they are views of backtrader lines and indicators instead
(:mod:`lumaret.bt.series`, :mod:`lumaret.bt.indicators`), read through the
interpreter, with the same values. Once per bar it runs, in this order::

    update(is_ma_trending, close_avg_percent)
    update_rebound(trap_recover_window_threshold, search_range,
                   low_above_ledge_threshold, close_avg_percent)
    result = check_rebound_v3(close_avg_percent, close_above_ledge_threshold,
                              trap_recover_window_threshold, signal_window,
                              close_above_low_threshold,
                              close_above_recover_low_threshold,
                              bar_count_close_above_ledge_threshold,
                              vvip_ledge_min_by_point_count)
    commit_latest_rebound(break price)        # when the result is a signal

the one sequence of :func:`lumaret.reference_host.bar_calls`, which
:meth:`lumaret.reference_host.ReferenceHost.run_bar` runs too, with the
thresholds read from the settings on every bar. A signal is a result whose
``success`` has ``has_signal`` true and a rebound copy. In backtrader's
vectorised ``runonce`` mode the bars before the last one go through the
reference host's bar loop in one native call (``lumaret.run``'s), which makes
exactly these calls; the last bar runs as in ``next`` mode.

Each bar is processed once: backtrader delivers a bar again while it is being
built (``cerebro.replaydata``) or when a live feed repeats it, and the
indicator's operations change the containers in place, so a bar delivered
again changes nothing and keeps the lines of its first delivery.
"""

import array
from typing import TYPE_CHECKING, Any, Callable, Optional

import backtrader as bt

from lumaret.reference_host.driver import BarResult, bar_calls, bar_row, drop_stale_pivots
from lumaret.reference_host.settings import DEFAULTS, Settings
from lumaret.reference_host.shims import native_indicator_class

from .bar_series import BarCheck, BarSeries, check_time, check_unbounded, price_lines
from .indicators import BarTime, CloseAvgPercent, MaTrending, PivotHigh, PivotLow, epoch_seconds
from .series import FeedSeries, IntFeedSeries, check_line

__all__ = ["LumaretIndicator", "SERIES", "SETTING_NAMES", "drop_stale_pivots",
           "native_indicator_class"]

_NAN = float("nan")

#: The result of a bar without a signal, as far as the lines see it.
_QUIET = BarResult(-1, 0, False, None, False, False, _NAN)

#: The lines of a bar's row (:func:`lumaret.reference_host.driver.bar_row`), in its order.
_LEVEL_LINES = ("support", "resistance", "support_pivots", "resistance_pivots", "line_count",
                "pivot_high", "pivot_low")

#: The attributes holding the series handed to the indicator, and the :class:`BarSeries`
#: attribute each one is with ``series="native"``.
_VIEWS = {"close_series": "close", "open_series": "open", "high_series": "high",
          "low_series": "low", "time_series": "time",
          **{name: name for name in ("normal_high_by_point", "normal_low_by_point",
                                     "trending_high_by_point", "trending_low_by_point",
                                     "is_ma_trending", "close_avg_percent")}}

#: The values of the ``series`` param.
SERIES = ("native", "python")

#: Params of :class:`LumaretIndicator` that map one to one to ``Settings`` attributes.
SETTING_NAMES = tuple(DEFAULTS)


class LumaretIndicator(bt.Indicator):
    """Pivot lines and rebound signals of the data feed, bar by bar.

    Lines (one value per bar):

    * ``vvip_signal``: 1.0 on a bar with a vvip signal (the broken line is
      backed by at least ``vvip_ledge_min_by_point_count`` pivots), else 0.0;
    * ``signal``: 1.0 on a bar with a non-vvip signal, else 0.0;
    * ``break_price``: the broken line's price on a signal bar, else NaN;
    * ``vvip_mark``, ``signal_mark``: the break price on the bars of each
      kind of signal, else NaN; these draw the markers of ``cerebro.plot()``;
    * ``support``, ``resistance``: the price of the nearest line at or below,
      and above, the bar's close among the lines held after the bar (NaN when
      there is none), drawn as steps on the price chart; ``support_pivots``,
      ``resistance_pivots``: the pivots behind them (their strength, 0 when
      none); ``line_count``: how many lines are held; ``pivot_high``,
      ``pivot_low``: the price of a pivot recorded on the bar, else NaN. The
      same values as the columns of ``lumaret.run(...).per_bar()``.

    Params: every setting of :class:`lumaret.reference_host.Settings`, under
    the same name and with the same default (see :data:`SETTING_NAMES`); the
    pivot, trend and ``close_avg_percent`` windows are read once, when the
    indicator is created; the others become attributes of ``self.settings``,
    which the native indicator reads afresh at every use. Besides them:

    * ``walk_forward`` (True): the native indicator sees the current bar as the
      last bar of the data, as a live strategy does, so lines and signals
      appear over the whole history. False passes the real last bar (chart
      mode, as when drawing finished data once): lines and signals are then
      built only near the end. It needs preloaded, non-live data.
    * ``drop_stale_pivots`` (True): while walking forward, drop the pivots that
      no current line can use any more (:func:`drop_stale_pivots`) before each
      bar; the signals are the same, and the time per bar stays bounded
      instead of growing with the history. ``dropped_pivots`` counts them.
    * ``indicator_class`` (None): the class to drive, called with the
      eighteen constructor arguments of the native ``Lumaret``; None for the
      native class.
    * ``series`` (``"native"``): the series handed to the indicator: the
      reference host's native series filled from the feed
      (:class:`~lumaret.bt.BarSeries`), or ``"python"`` for views of the
      feed's lines and of backtrader indicators computing the same figures
      (:class:`~lumaret.bt.FeedSeries`), read through the interpreter on
      every access. Both give the same values, lines and signals.

    The data must be a price feed (``open``, ``high``, ``low``, ``close`` and
    ``datetime`` lines) kept whole (cerebro ``exactbars=1`` bounds them); bar times must
    fit the indicator's 32-bit time fields. Each of these is checked before the
    first bar, with an error naming the line or the bar (the times of bars
    that are not preloaded when each one comes).

    Attributes: ``settings``, ``lumaret`` (the native indicator), the
    containers ``ledges``, ``vip_by_points``, ``new_vip_by_points``,
    ``rebounds``, ``latest_rebounds``, the series handed to it
    (``close_series`` ... ``time_series``, ``normal_high_by_point`` ...,
    ``is_ma_trending``, ``close_avg_percent``), ``last_result`` (the
    :class:`~lumaret.reference_host.BarResult` of the latest bar) and
    ``signal_results`` (those of every signal bar, in bar order).
    """

    lines = ("vvip_signal", "signal", "break_price", "vvip_mark", "signal_mark") + _LEVEL_LINES
    params = tuple(DEFAULTS.items()) + (
        ("walk_forward", True), ("drop_stale_pivots", True), ("indicator_class", None),
        ("series", "native"))

    plotinfo = dict(subplot=False, plotlinelabels=True)
    plotlines = dict(
        vvip_signal=dict(_plotskip=True),
        signal=dict(_plotskip=True),
        break_price=dict(_plotskip=True),
        vvip_mark=dict(marker="^", markersize=11.0, color="darkgreen", fillstyle="full",
                       ls="", _name="vvip signal"),
        signal_mark=dict(marker="^", markersize=8.0, color="darkorange", fillstyle="full",
                         ls="", _name="signal"),
        support=dict(drawstyle="steps-post", color="seagreen", lw=0.9, alpha=0.8),
        resistance=dict(drawstyle="steps-post", color="firebrick", lw=0.9, alpha=0.8),
        **{name: dict(_plotskip=True) for name in _LEVEL_LINES[2:]},
    )

    if TYPE_CHECKING:  # the call as type checkers see it: the data, then params by name
        def __init__(
            self, data: Any = ..., *,
            allow_reuse_by_point: bool = ...,
            bar_count_to_by_point: int = ...,
            bar_cross_threshold: int = ...,
            by_point_weight: int = ...,
            last_by_point_weight: int = ...,
            second_last_by_point_weight: int = ...,
            debug: bool = ...,
            debug_start_time: int = ...,
            debug_end_time: int = ...,
            debug_start_price: float = ...,
            debug_end_price: float = ...,
            draw_from_recent: bool = ...,
            high_by_point_n: int = ...,
            low_by_point_n: int = ...,
            high_by_point_n_on_trend: int = ...,
            low_by_point_n_on_trend: int = ...,
            high_by_point_m: int = ...,
            low_by_point_m: int = ...,
            high_by_point_m_on_trend: int = ...,
            low_by_point_m_on_trend: int = ...,
            ledge_extend_bar_cross_threshold: int = ...,
            ledge_length_threshold: int = ...,
            ledge_overlap_ca_percent_multiplier: float = ...,
            only_body_cross: bool = ...,
            trap_recover_window_threshold: int = ...,
            search_range: int = ...,
            low_above_ledge_threshold: float = ...,
            close_above_ledge_threshold: float = ...,
            signal_window: int = ...,
            close_above_low_threshold: float = ...,
            close_above_recover_low_threshold: float = ...,
            bar_count_close_above_ledge_threshold: int = ...,
            vvip_ledge_min_by_point_count: int = ...,
            trend_fast_window: int = ...,
            trend_slow_window: int = ...,
            trend_slope_window: int = ...,
            close_avg_percent_window: int = ...,
            mintick: float = ...,
            walk_forward: bool = ..., drop_stale_pivots: bool = ...,
            indicator_class: Optional[Callable[..., Any]] = ..., series: str = ...,
        ) -> None: ...
    else:
        def __init__(self):  # backtrader has taken the data and the params out of the call
            p = self.p
            if p.series not in SERIES:
                raise ValueError("LumaretIndicator: unknown series %r (choose 'native' or 'python')"
                                 % (p.series,))
            from lumaret.batch import INDICATOR_CLASS_FORM, check_callable, check_flag
            check_callable("indicator_class", p.indicator_class, INDICATOR_CLASS_FORM,
                           "LumaretIndicator: ")
            for name in ("walk_forward", "drop_stale_pivots"):
                check_flag(name, getattr(p, name), "LumaretIndicator: ")
            self.settings = settings = Settings(**{name: getattr(p, name) for name in SETTING_NAMES})
            data = self.data
            self._price_lines = price_lines(data)
            if p.series == "native":
                self._bars = bars = BarSeries(data, settings)
                for name, source in _VIEWS.items():
                    setattr(self, name, getattr(bars, source))
            else:
                self._bars = None
                self._check = BarCheck(data)
                self._python_series(data, settings)

            self.ledges = []
            self.vip_by_points = []
            self.new_vip_by_points = []
            self.rebounds = []
            self.latest_rebounds = {}
            self.last_result = None
            self.signal_results = []
            self._bar = -1
            self.dropped_pivots = 0
            self._last_bar_index = None

            cls = p.indicator_class if p.indicator_class is not None else native_indicator_class()
            s = settings
            self.lumaret = cls(
                settings, self.ledges, self.vip_by_points, self.new_vip_by_points, self.rebounds,
                self.normal_high_by_point, self.normal_low_by_point,
                self.trending_high_by_point, self.trending_low_by_point, self.latest_rebounds,
                self.close_series, self.open_series, self.high_series, self.low_series,
                -1, self.time_series, -1, s.mintick)

    def _python_series(self, data, s):
        """Views of the feed's lines and of backtrader indicators of the figures."""
        nh = PivotHigh(data, n=s.high_by_point_n, m=s.high_by_point_m)
        nl = PivotLow(data, n=s.low_by_point_n, m=s.low_by_point_m)
        th = PivotHigh(data, n=s.high_by_point_n_on_trend, m=s.high_by_point_m_on_trend)
        tl = PivotLow(data, n=s.low_by_point_n_on_trend, m=s.low_by_point_m_on_trend)
        trend = MaTrending(data, fast=s.trend_fast_window, slow=s.trend_slow_window,
                           slope=s.trend_slope_window)
        cap = CloseAvgPercent(data, window=s.close_avg_percent_window)
        bar_time = BarTime(data)
        self.close_series = FeedSeries(data.close)
        self.open_series = FeedSeries(data.open)
        self.high_series = FeedSeries(data.high)
        self.low_series = FeedSeries(data.low)
        self.time_series = IntFeedSeries(bar_time.lines.time)
        self.normal_high_by_point = FeedSeries(nh.lines.pivot)
        self.normal_low_by_point = FeedSeries(nl.lines.pivot)
        self.trending_high_by_point = FeedSeries(th.lines.pivot)
        self.trending_low_by_point = FeedSeries(tl.lines.pivot)
        self.is_ma_trending = FeedSeries(trend.lines.trending, 0.0)
        self.close_avg_percent = FeedSeries(cap.lines.close_avg_percent)

    def _plotlabel(self):
        """The params that differ from their defaults, as ``name=value``."""
        out = []
        for name, default in self.params._getitems():
            value = getattr(self.params, name)
            same = value == default or (value != value and default != default)
            if not same:
                out.append("%s=%s" % (name, getattr(value, "__name__", value)))
        return out

    def _data_last_bar_index(self):
        if self._last_bar_index is None:
            data = self.data
            if data.islive():
                raise ValueError("LumaretIndicator(walk_forward=False) needs the whole data "
                                 "in advance; a live feed has no last bar")
            owner = self._owner
            while owner is not None and getattr(owner, "env", None) is None:
                owner = getattr(owner, "_owner", None)
            env = getattr(owner, "env", None)
            if env is not None and not getattr(env, "_dopreload", True):
                raise ValueError("LumaretIndicator(walk_forward=False) needs preloaded data "
                                 "(cerebro preload=True, exactbars off)")
            self._last_bar_index = data.buflen() - 1
        return self._last_bar_index

    def _load(self, bar, preloaded=False):
        """Make the series hold bar ``bar`` (the feed and its times are checked first), and
        check the bars not checked yet (:class:`~lumaret.bt.bar_series.BarCheck`);
        ``preloaded``: the feed's buffer holds the whole data (else: when it holds bars
        beyond the current one)."""
        if self._bar < 0 and not self.p.walk_forward:
            self._data_last_bar_index()
        bars = self._bars
        if bars is not None:
            bars.load(bar, preloaded)
            return
        if self._bar < 0:
            check_unbounded(self._price_lines)
            for name in _VIEWS:  # the figures' lines too, which exactbars=-1 bounds
                check_line(getattr(self, name).line, name)
        check = self._check
        start = check.next
        lines = self._price_lines
        stop = lines["close"].buflen()
        if start < stop:
            columns = [list(lines[name].array[start:stop])
                       for name in ("open", "high", "low", "close")]
            date_only = check.date_only
            columns.append([epoch_seconds(v, date_only)
                            for v in lines["datetime"].array[start:stop]])
            check.take(*columns, whole=preloaded or stop > bar + 1)

    def next(self):
        bar = len(self) - 1
        if bar == self._bar:
            return  # the same bar again: its work is done
        self._load(bar)
        self._set_lines(None, *self._run_bar(bar))

    def oncestart(self, start, end):
        if self._bars is None:
            self.once_via_next(start, end)
        # else: every bar from the first runs in once()

    def once(self, start, end):
        if self._bars is None:
            self.once_via_next(start, end)
            return
        first = self._bar + 1
        if end <= first:
            return
        self._load(end - 1, True)  # once mode runs on preloaded data only
        if first == 0 and end > 1:
            self._run_bars(end - 1)
        for bar in range(self._bar + 1, end):
            self._set_lines(bar, *self._run_bar(bar))

    def _run_bars(self, stop):
        """Bars 0 .. ``stop - 1`` in the host's bar loop (``lumaret.run``'s), in one call."""
        from lumaret.batch import _find_sealed, _run_host

        bars = self._bars
        width = len(_LEVEL_LINES)
        rows = array.array("d", bytes(8 * width * stop))
        _find_sealed()
        raw, dropped = _run_host(
            self.lumaret, bars.clock, stop, self.settings, bars.is_ma_trending,
            bars.close_avg_percent, self.vip_by_points,
            None if self.p.walk_forward else self._data_last_bar_index(),
            bool(self.p.drop_stale_pivots), None, None,
            (rows, bars.close.values, self.ledges, self.new_vip_by_points))
        self.dropped_pivots += dropped
        self._bar = stop - 1
        # Every bar gets the lines of a bar without a signal, then the signal bars their own
        # (the lines are functions of a bar's result; a line that needed more of a bar's state
        # would have to run the bars one by one instead).
        times = bars.time.values
        for name, value in self._line_values(_QUIET):
            line = getattr(self.lines, name).array
            line[:stop] = type(line)(line.typecode, [value]) * stop
        for k, name in enumerate(_LEVEL_LINES):
            line = getattr(self.lines, name).array
            line[:stop] = type(line)(line.typecode, rows[k::width])
        for bar, found, result, is_vvip, price in raw:
            bar_result = BarResult(bar, times[bar], found, result, True, is_vvip, price)
            self.signal_results.append(bar_result)
            for name, value in self._line_values(bar_result):
                getattr(self.lines, name).array[bar] = value

    def _run_bar(self, bar):
        """The calls of one bar; returns its :class:`BarResult` and its row
        (:func:`~lumaret.reference_host.driver.bar_row`)."""
        self._bar = bar
        if self._bars is not None:
            self._bars.clock.pos = bar
        ind = self.lumaret
        s = self.settings
        t = self.time_series[0]
        check_time(bar, t)
        ind.bar_index = bar
        if self.p.walk_forward:
            ind.last_bar_index = bar
            if self.p.drop_stale_pivots:
                self.dropped_pivots += drop_stale_pivots(self.vip_by_points, bar, s)
        else:
            ind.last_bar_index = self._data_last_bar_index()

        vips, pending = self.vip_by_points, self.new_vip_by_points
        before = len(vips) + len(pending)
        self.last_result = bar_result = bar_calls(
            ind, s, self.is_ma_trending, self.close_avg_percent, bar, t)
        if bar_result.has_signal:
            self.signal_results.append(bar_result)
        row = bar_row(float(self.close_series[0]), self.ledges, vips, pending,
                      len(vips) + len(pending) - before)
        return bar_result, row

    @staticmethod
    def _line_values(r):
        """``(line name, value)`` of every line on the bar of bar result ``r``."""
        vvip = r.is_vvip
        plain = r.has_signal and not vvip
        price = r.break_price
        return (("vvip_signal", 1.0 if vvip else 0.0), ("signal", 1.0 if plain else 0.0),
                ("break_price", price), ("vvip_mark", price if vvip else _NAN),
                ("signal_mark", price if plain else _NAN))

    def _set_lines(self, index, r, row):
        """Writes the lines of bar result ``r`` and bar row ``row``: at the current bar when
        ``index`` is None (next mode), else at buffer position ``index`` (once mode)."""
        lines = self.lines
        values = list(self._line_values(r)) + list(zip(_LEVEL_LINES, row))
        if index is not None:
            for name, value in values:
                getattr(lines, name).array[index] = value
        else:
            for name, value in values:
                getattr(lines, name)[0] = value
