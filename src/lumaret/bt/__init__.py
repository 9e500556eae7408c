"""backtrader host of the lumaret indicator.

* :class:`LumaretIndicator`: the indicator as a ``bt.Indicator`` (lines
  ``vvip_signal``, ``signal``, ``break_price``), one param per setting;
* :class:`PivotHigh`, :class:`PivotLow`, :class:`MaTrending`,
  :class:`CloseAvgPercent`, :class:`BarTime`: the series it feeds the native
  indicator, as backtrader indicators;
* :class:`FeedSeries`, :class:`IntFeedSeries`: the views of backtrader lines
  that the native indicator reads;
* :func:`bars_feed`: a data feed over :class:`lumaret.reference_host.Bars`.

The native indicator imports ``BaseIndicator`` from
``indicators.common.base_indicator`` and ``Settings`` from ``settings``;
when the user has no such modules, the reference host's are used
(:func:`lumaret.reference_host.ensure_host_modules`).
"""

from .feed import BarsFeed, bars_feed, bars_timeframe
from .indicator import SETTING_NAMES, LumaretIndicator, drop_stale_pivots, native_indicator_class
from .indicators import BarTime, CloseAvgPercent, MaTrending, PivotHigh, PivotLow, epoch_seconds
from .series import FeedSeries, IntFeedSeries

__all__ = [
    "BarTime", "BarsFeed", "CloseAvgPercent", "FeedSeries", "IntFeedSeries",
    "LumaretIndicator", "MaTrending", "PivotHigh", "PivotLow", "SETTING_NAMES",
    "bars_feed", "bars_timeframe", "drop_stale_pivots", "epoch_seconds",
    "native_indicator_class",
]
