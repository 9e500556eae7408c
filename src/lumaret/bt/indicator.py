"""``LumaretIndicator``: the lumaret indicator as a backtrader indicator.

It owns everything the native indicator works on: the settings object (built
from its params), the series views of the data feed's lines, the four pivot
series, the trend and ``close_avg_percent`` series (sub-indicators) and the
containers (``ledges``, ``vip_by_points``, ``new_vip_by_points``,
``rebounds``, ``latest_rebounds``). Once per bar it runs, in this order::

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

the same sequence as :meth:`lumaret.reference_host.ReferenceHost.run_bar`,
with the thresholds read from the settings on every bar. A signal is a result
whose ``success`` has ``has_signal`` true and a rebound copy.

Each bar is processed once: backtrader delivers a bar again while it is being
built (``cerebro.replaydata``) or when a live feed repeats it, and the
indicator's operations change the containers in place, so a bar delivered
again changes nothing and keeps the lines of its first delivery.
"""

import backtrader as bt

from lumaret.reference_host.driver import BarResult
from lumaret.reference_host.settings import DEFAULTS, Settings
from lumaret.reference_host.shims import ensure_host_modules

from .indicators import BarTime, CloseAvgPercent, MaTrending, PivotHigh, PivotLow
from .series import FeedSeries, IntFeedSeries

__all__ = ["LumaretIndicator", "SETTING_NAMES", "drop_stale_pivots", "native_indicator_class"]

_NAN = float("nan")
TIME_MIN = -2 ** 31
TIME_MAX = 2 ** 31 - 1

#: Params of :class:`LumaretIndicator` that map one to one to ``Settings`` attributes.
SETTING_NAMES = tuple(DEFAULTS)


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


def native_indicator_class():
    """The native ``Lumaret`` class, with the host modules it imports made available first."""
    ensure_host_modules()
    from lumaret.dto.lumaret import Lumaret
    return Lumaret


class LumaretIndicator(bt.Indicator):
    """Pivot lines and rebound signals of the data feed, bar by bar.

    Lines (one value per bar):

    * ``vvip_signal``: 1.0 on a bar with a vvip signal (the broken line is
      backed by at least ``vvip_ledge_min_by_point_count`` pivots), else 0.0;
    * ``signal``: 1.0 on a bar with a non-vvip signal, else 0.0;
    * ``break_price``: the broken line's price on a signal bar, else NaN;
    * ``vvip_mark``, ``signal_mark``: the break price on the bars of each
      kind of signal, else NaN; these draw the markers of ``cerebro.plot()``.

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

    Attributes: ``settings``, ``lumaret`` (the native indicator), the
    containers ``ledges``, ``vip_by_points``, ``new_vip_by_points``,
    ``rebounds``, ``latest_rebounds``, the series handed to it
    (``close_series`` ... ``time_series``, ``normal_high_by_point`` ...,
    ``is_ma_trending``, ``close_avg_percent``), ``last_result`` (the
    :class:`~lumaret.reference_host.BarResult` of the latest bar) and
    ``signal_results`` (those of every signal bar, in bar order).
    """

    lines = ("vvip_signal", "signal", "break_price", "vvip_mark", "signal_mark")
    params = tuple(DEFAULTS.items()) + (
        ("walk_forward", True), ("drop_stale_pivots", True), ("indicator_class", None))

    plotinfo = dict(subplot=False, plotlinelabels=True)
    plotlines = dict(
        vvip_signal=dict(_plotskip=True),
        signal=dict(_plotskip=True),
        break_price=dict(_plotskip=True),
        vvip_mark=dict(marker="^", markersize=11.0, color="darkgreen", fillstyle="full",
                       ls="", _name="vvip signal"),
        signal_mark=dict(marker="^", markersize=8.0, color="darkorange", fillstyle="full",
                         ls="", _name="signal"),
    )

    def __init__(self):
        p = self.p
        self.settings = settings = Settings(**{name: getattr(p, name) for name in SETTING_NAMES})
        data = self.data
        s = settings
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
        self.lumaret = cls(
            settings, self.ledges, self.vip_by_points, self.new_vip_by_points, self.rebounds,
            self.normal_high_by_point, self.normal_low_by_point,
            self.trending_high_by_point, self.trending_low_by_point, self.latest_rebounds,
            self.close_series, self.open_series, self.high_series, self.low_series,
            -1, self.time_series, -1, s.mintick)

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

    def next(self):
        bar = len(self) - 1
        if bar == self._bar:
            return  # the same bar again: its work is done
        self._bar = bar
        ind = self.lumaret
        s = self.settings
        t = self.time_series[0]
        if not TIME_MIN <= t <= TIME_MAX:
            raise ValueError("bar %d: time %d (epoch seconds) does not fit a signed 32-bit "
                             "integer; the indicator needs dates from 1901-12-14 to 2038-01-18"
                             % (bar, t))
        ind.bar_index = bar
        if self.p.walk_forward:
            ind.last_bar_index = bar
            if self.p.drop_stale_pivots:
                self.dropped_pivots += drop_stale_pivots(self.vip_by_points, bar, s)
        else:
            ind.last_bar_index = self._data_last_bar_index()

        cap = self.close_avg_percent[0]
        found = ind.update(self.is_ma_trending, cap)
        trap = s.trap_recover_window_threshold
        ind.update_rebound(trap, s.search_range, s.low_above_ledge_threshold, cap)
        result = ind.check_rebound_v3(
            cap, s.close_above_ledge_threshold, trap, s.signal_window,
            s.close_above_low_threshold, s.close_above_recover_low_threshold,
            s.bar_count_close_above_ledge_threshold, s.vvip_ledge_min_by_point_count)

        has_signal = is_vvip = False
        price = _NAN
        success = result.success
        if success is not None and success.has_signal:
            rebound = success.rebound
            if rebound is not None:
                price = rebound.break_ledge_at_price
                ind.commit_latest_rebound(price)
                has_signal = True
                is_vvip = bool(success.is_vvip_signal)
        bar_result = BarResult(bar, t, found, result, has_signal, is_vvip, price)
        self.last_result = bar_result
        lines = self.lines
        lines.vvip_signal[0] = 1.0 if is_vvip else 0.0
        lines.signal[0] = 1.0 if has_signal and not is_vvip else 0.0
        lines.break_price[0] = price
        lines.vvip_mark[0] = price if is_vvip else _NAN
        lines.signal_mark[0] = price if has_signal and not is_vvip else _NAN
        if has_signal:
            self.signal_results.append(bar_result)

