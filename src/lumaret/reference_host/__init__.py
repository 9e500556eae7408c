"""Reference host: runs the indicator on plain OHLC data without a backtest engine.

Pure Python. It supplies what a strategy host supplies to the indicator: the
base class (:class:`BaseIndicator`), the settings object (:class:`Settings`),
series positioned by a shared bar clock (:class:`Series`, :class:`Clock`),
the pivot, trend and ``close_avg_percent`` figures (:mod:`.compute`), bar data
read from CSV (:class:`Bars`, :func:`load_csv`) and the per-bar driver
(:class:`ReferenceHost`) with the per-bar calls every host makes
(:func:`bar_calls`) and the dropping of pivots no line can use any more
(:func:`drop_stale_pivots`). The indicator class is a parameter of the driver.

:func:`ensure_host_modules` makes the top-level modules the indicator imports
(``indicators.common.base_indicator`` and ``settings``) resolve to this
package when the user has none of their own; :func:`native_indicator_class`
does that and returns the native ``Lumaret``.
"""

from .base import BaseIndicator
from .compute import close_avg_percent, ma_trending, pivot_highs, pivot_lows
from .data import Bars, load_csv
from .driver import BarResult, ReferenceHost, bar_calls, drop_stale_pivots, signals
from .series import Clock, Series
from .settings import DEFAULTS, Settings
from .shims import TOPLEVEL_DIR, ensure_host_modules, native_indicator_class

__all__ = [
    "BarResult", "Bars", "BaseIndicator", "Clock", "DEFAULTS", "ReferenceHost",
    "Series", "Settings", "TOPLEVEL_DIR", "bar_calls", "close_avg_percent",
    "drop_stale_pivots", "ensure_host_modules", "load_csv", "ma_trending",
    "native_indicator_class", "pivot_highs", "pivot_lows", "signals",
]
