"""Reference host: runs the indicator on plain OHLC data without a backtest engine.

Pure Python. It supplies what a strategy host supplies to the indicator: the
base class (:class:`BaseIndicator`), the settings object (:class:`Settings`),
series positioned by a shared bar clock (:class:`Series`, :class:`Clock`),
the pivot, trend and ``close_avg_percent`` figures (:mod:`.compute`), bar data
read from CSV (:class:`Bars`, :func:`load_csv`) and the per-bar driver
(:class:`ReferenceHost`). The indicator class is a parameter of the driver.

:func:`ensure_host_modules` makes the top-level modules the indicator imports
(``indicators.common.base_indicator`` and ``settings``) resolve to this
package when the user has none of their own.
"""

from .base import BaseIndicator
from .compute import close_avg_percent, ma_trending, pivot_highs, pivot_lows
from .data import Bars, load_csv
from .driver import BarResult, ReferenceHost, signals
from .series import Clock, Series
from .settings import DEFAULTS, Settings
from .shims import TOPLEVEL_DIR, ensure_host_modules

__all__ = [
    "BarResult", "Bars", "BaseIndicator", "Clock", "DEFAULTS", "ReferenceHost",
    "Series", "Settings", "TOPLEVEL_DIR", "close_avg_percent", "ensure_host_modules",
    "load_csv", "ma_trending", "pivot_highs", "pivot_lows", "signals",
]
