"""Host objects for the model tests and the differential driver.

The indicator imports ``BaseIndicator`` from ``indicators.common.base_indicator``
(and the native module also ``Settings`` from ``settings``). The reference host
of this package provides both through
``lumaret.reference_host.ensure_host_modules()``; :func:`ensure_host_modules`
here calls it when it exists and, only if those modules still cannot be
imported, installs the minimal doubles below into ``sys.modules``.

``Clock`` and ``Series`` are the reference host's when importable, else the
doubles: the same constructor signatures (``Series(values, clock, fill)``) and
the same reading rules (``s[0]`` current bar, ``s[-k]`` k bars back, unindexed
comparisons and products act on the current value).
"""

import sys
import types

__all__ = ["Clock", "Series", "TracingSeries", "ensure_host_modules", "USING_REFERENCE_HOST"]

_NAN = float("nan")


class BaseIndicatorDouble:
    """Stores the eight bar values as attributes; tick rounding as the host does it."""

    def __init__(self, close, open, high, low, bar_index, time, last_bar_index, mintick):
        self.close = close
        self.open = open
        self.high = high
        self.low = low
        self.bar_index = bar_index
        self.time = time
        self.last_bar_index = last_bar_index
        self.mintick = mintick

    def round_to_mintick(self, price):
        return round(price / self.mintick) * self.mintick


class SettingsDouble:
    def __init__(self, **values):
        self.__dict__.update(values)


class ClockDouble:
    __slots__ = ("pos",)

    def __init__(self, pos=-1):
        self.pos = pos

    def advance(self):
        self.pos += 1
        return self.pos


class SeriesDouble:
    """Read-only view of ``values`` at ``clock.pos``; unindexed it is the current value."""

    __slots__ = ("_values", "_clock", "_fill")
    __hash__ = None

    def __init__(self, values, clock, fill=_NAN):
        self._values = values
        self._clock = clock
        self._fill = fill

    def __getitem__(self, k):
        if not isinstance(k, int):
            raise TypeError("series indices must be integers, not %s" % type(k).__name__)
        if k > 0:
            raise IndexError("series index %d is in the future" % k)
        j = self._clock.pos + k
        return self._values[j] if j >= 0 else self._fill

    def _now(self):
        p = self._clock.pos
        return self._values[p] if p >= 0 else self._fill

    def __lt__(self, other):
        return self._now() < other

    def __le__(self, other):
        return self._now() <= other

    def __gt__(self, other):
        return self._now() > other

    def __ge__(self, other):
        return self._now() >= other

    def __eq__(self, other):
        return self._now() == other

    def __ne__(self, other):
        return self._now() != other

    def __mul__(self, other):
        return self._now() * other

    def __rmul__(self, other):
        return other * self._now()

    def __float__(self):
        return float(self._now())

    def __int__(self):
        return int(self._now())

    def __len__(self):
        return self._clock.pos + 1


class TracingSeries:
    """Wraps a series and logs each use: ("name", "getitem", k), ("name", "lt", other)..."""

    __hash__ = None

    def __init__(self, inner, name, log):
        self.inner = inner
        self.name = name
        self.log = log

    def _other(self, other):
        return other.name if isinstance(other, TracingSeries) else other

    def __getitem__(self, k):
        self.log.append((self.name, "getitem", k))
        return self.inner[k]

    def __lt__(self, other):
        self.log.append((self.name, "lt", self._other(other)))
        return self.inner < other

    def __le__(self, other):
        self.log.append((self.name, "le", self._other(other)))
        return self.inner <= other

    def __gt__(self, other):
        self.log.append((self.name, "gt", self._other(other)))
        return self.inner > other

    def __ge__(self, other):
        self.log.append((self.name, "ge", self._other(other)))
        return self.inner >= other

    def __eq__(self, other):
        self.log.append((self.name, "eq", self._other(other)))
        return self.inner == other

    def __ne__(self, other):
        self.log.append((self.name, "ne", self._other(other)))
        return self.inner != other

    def __mul__(self, other):
        self.log.append((self.name, "mul", other))
        return self.inner * other

    def __rmul__(self, other):
        self.log.append((self.name, "rmul", other))
        return other * self.inner


def _importable(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False


def ensure_host_modules():
    """Make ``indicators.common.base_indicator`` and ``settings`` importable.

    Returns the names of the modules that had to be replaced by doubles.
    """
    try:
        from lumaret.reference_host import ensure_host_modules as _reference_ensure
    except ImportError:
        _reference_ensure = None
    if _reference_ensure is not None:
        _reference_ensure()
    installed = []
    if not _importable("indicators.common.base_indicator"):
        for name in ("indicators", "indicators.common", "indicators.common.base_indicator"):
            if name not in sys.modules:
                mod = types.ModuleType(name)
                mod.__path__ = []
                sys.modules[name] = mod
        sys.modules["indicators"].common = sys.modules["indicators.common"]
        sys.modules["indicators.common"].base_indicator = \
            sys.modules["indicators.common.base_indicator"]
        sys.modules["indicators.common.base_indicator"].BaseIndicator = BaseIndicatorDouble
        installed.append("indicators.common.base_indicator")
    if not _importable("settings"):
        mod = types.ModuleType("settings")
        mod.Settings = SettingsDouble
        sys.modules["settings"] = mod
        installed.append("settings")
    return installed


try:
    from lumaret.reference_host.series import Clock, Series
    USING_REFERENCE_HOST = True
except ImportError:
    Clock, Series = ClockDouble, SeriesDouble
    USING_REFERENCE_HOST = False
