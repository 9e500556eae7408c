"""backtrader host of the lumaret indicator.

* :class:`LumaretIndicator`: the indicator as a ``bt.Indicator`` (lines
  ``vvip_signal``, ``signal``, ``break_price``), one param per setting;
* :class:`BarSeries`: the series it hands the native indicator: the reference
  host's native series, filled from the feed's lines as the bars come;
* :class:`PivotHigh`, :class:`PivotLow`, :class:`MaTrending`,
  :class:`CloseAvgPercent`, :class:`BarTime`, :class:`FeedSeries`,
  :class:`IntFeedSeries`: the same series as backtrader indicators and views of
  backtrader lines, read through the interpreter (``series="python"``);
* :func:`bars_feed`: a data feed over :class:`lumaret.reference_host.Bars`.

The native indicator imports ``BaseIndicator`` from
``indicators.common.base_indicator`` and ``Settings`` from ``settings``;
when the user has no such modules, the reference host's are used
(:func:`lumaret.reference_host.ensure_host_modules`).
"""

from .feed import BarsFeed, bars_feed, bars_timeframe
from .bar_series import BarSeries
from .indicator import SERIES, SETTING_NAMES, LumaretIndicator, drop_stale_pivots, native_indicator_class
from .indicators import BarTime, CloseAvgPercent, MaTrending, PivotHigh, PivotLow, epoch_seconds
from .series import FeedSeries, IntFeedSeries

__all__ = [
    "BarSeries", "BarTime", "BarsFeed", "CloseAvgPercent", "FeedSeries", "IntFeedSeries",
    "LumaretIndicator", "MaTrending", "PivotHigh", "PivotLow", "SERIES", "SETTING_NAMES",
    "bars_feed", "bars_timeframe", "drop_stale_pivots", "epoch_seconds",
    "native_indicator_class",
]
