"""``Settings``: every setting the indicator and the reference host read.

The indicator module imports the class as top-level ``settings.Settings``
(see :func:`lumaret.reference_host.ensure_host_modules`). An instance holds
each setting as a plain instance attribute; the indicator reads them afresh at
every use, so assigning one on a live instance takes effect at its next read.
The host-side windows (pivot windows, trend and ``close_avg_percent``
windows) are read once, when :class:`~lumaret.reference_host.ReferenceHost`
computes its series.

Defaults are chosen for daily stock data.

Indicator settings:

=====================================  ===========  ==========================================
attribute                              default      meaning
=====================================  ===========  ==========================================
allow_reuse_by_point                   False        a pivot joins only the first accepting line
bar_count_to_by_point                  250          recency window and line expiry, in bars
bar_cross_threshold                    5            body crosses allowed between merged pivots
last_by_point_weight                   3            weight of a line's latest pivot price
second_last_by_point_weight            2            weight of the one before it
by_point_weight                        1            weight of every older pivot price
debug                                  False        enables the debug time/price window
debug_start_time, debug_end_time       -2**31,      inclusive time window (epoch seconds);
                                       2**31 - 1    the full signed 32-bit range
debug_start_price, debug_end_price     0.0, inf     exclusive price window
draw_from_recent                       True         build lines only near the last bar
high_by_point_n, high_by_point_m       5, 5         pivot-high windows (bars before, after)
low_by_point_n, low_by_point_m         5, 5         pivot-low windows
high_by_point_n_on_trend, ..._m_...    5, 3         pivot-high windows while trending
low_by_point_n_on_trend, ..._m_...     5, 3         pivot-low windows while trending
ledge_extend_bar_cross_threshold       3            crosses a line may take after extension
ledge_length_threshold                 250          longest merged line, in bars
ledge_overlap_ca_percent_multiplier    0.5          overlap band = this x close_avg_percent
                                                    percent (about 0.5 % to 2 % on daily
                                                    stock data)
only_body_cross                        False        count crosses on the whole bar range
=====================================  ===========  ==========================================

Per-bar rebound thresholds (arguments of ``update_rebound`` and
``check_rebound_v3``, passed by the host):

=====================================  ========  ==============================================
trap_recover_window_threshold          5         bars from break to recovery, both counted
search_range                           10        closes before the bar counted against a line
low_above_ledge_threshold              0.5       dip band above a line, x close_avg_percent %
close_above_ledge_threshold            0.25      close margin above the line, x close_avg_percent %
signal_window                          10        bars between signals at the same price
close_above_low_threshold              0.5       margin above the two-bar low, x close_avg_percent %
close_above_recover_low_threshold      0.5       margin above the recovery bar's low
bar_count_close_above_ledge_threshold  5         closes at or above the line before the break
vvip_ledge_min_by_point_count          3         pivots behind a line for a vvip signal
=====================================  ========  ==============================================

Host-side windows:

=====================================  ========  ==============================================
trend_fast_window                      20        fast simple moving average of the close
trend_slow_window                      50        slow simple moving average of the close
trend_slope_window                     5         bars over which the slow average must rise
close_avg_percent_window               20        bars averaged by ``close_avg_percent``
mintick                                0.01      price tick passed to the indicator
=====================================  ========  ==============================================

See :mod:`lumaret.reference_host.compute` for the trend test and the
``close_avg_percent`` formula.

Every value is checked when an instance is built and whenever a setting is
assigned (:data:`RULES`): booleans are ``True`` or ``False``; windows and
counts are integers (a bool is none) from their minimum up to 2**31 - 1, the
most bars any data can have; numbers are ints or floats, not NaN. A wrong
kind raises ``TypeError``, a value out of range ``ValueError``, each naming
the setting, the value and what it accepts. numpy scalars are taken as the
numbers they are and stored as exact ``int``, ``float`` or ``bool``.

=====================================  ==========================================
allow_reuse_by_point, debug,           True or False
draw_from_recent, only_body_cross
bar_count_to_by_point                  an integer >= 1
high/low_by_point_n/m (and _on_trend)  an integer >= 0
trap_recover_window_threshold          an integer >= 1
search_range, signal_window,           an integer >= 0
bar_count_close_above_ledge_threshold,
vvip_ledge_min_by_point_count
trend_fast/slow/slope_window,          an integer >= 1
close_avg_percent_window
debug_start_time, debug_end_time       an integer (epoch seconds)
bar_cross_threshold,                   a number >= 0 (inf: no limit)
ledge_extend_bar_cross_threshold,
ledge_length_threshold
last_by_point_weight                   a finite number > 0
second_last_by_point_weight,           a finite number >= 0
by_point_weight,
ledge_overlap_ca_percent_multiplier
debug_start_price, debug_end_price     a number (inf allowed)
low_above_ledge_threshold,             a finite number
close_above_ledge_threshold,
close_above_low_threshold,
close_above_recover_low_threshold
mintick                                a finite number > 0
=====================================  ==========================================

The indicator itself takes any settings object with these attributes (a
host's own class is not checked); these checks are this class's.
"""

import difflib
import math
from types import MappingProxyType
from typing import Any, Dict, Mapping, NamedTuple, Optional

__all__ = ["Settings", "DEFAULTS", "RULES", "check_setting"]

DEFAULTS = MappingProxyType({
    # Line building.
    "allow_reuse_by_point": False,
    "bar_count_to_by_point": 250,
    "bar_cross_threshold": 5,
    "by_point_weight": 1,
    "last_by_point_weight": 3,
    "second_last_by_point_weight": 2,
    "debug": False,
    "debug_start_time": -2 ** 31,
    "debug_end_time": 2 ** 31 - 1,
    "debug_start_price": 0.0,
    "debug_end_price": float("inf"),
    "draw_from_recent": True,
    "high_by_point_n": 5,
    "low_by_point_n": 5,
    "high_by_point_n_on_trend": 5,
    "low_by_point_n_on_trend": 5,
    "high_by_point_m": 5,
    "low_by_point_m": 5,
    "high_by_point_m_on_trend": 3,
    "low_by_point_m_on_trend": 3,
    "ledge_extend_bar_cross_threshold": 3,
    "ledge_length_threshold": 250,
    "ledge_overlap_ca_percent_multiplier": 0.5,
    "only_body_cross": False,
    # Rebound thresholds passed per call by the host.
    "trap_recover_window_threshold": 5,
    "search_range": 10,
    "low_above_ledge_threshold": 0.5,
    "close_above_ledge_threshold": 0.25,
    "signal_window": 10,
    "close_above_low_threshold": 0.5,
    "close_above_recover_low_threshold": 0.5,
    "bar_count_close_above_ledge_threshold": 5,
    "vvip_ledge_min_by_point_count": 3,
    # Host-side series.
    "trend_fast_window": 20,
    "trend_slow_window": 50,
    "trend_slope_window": 5,
    "close_avg_percent_window": 20,
    "mintick": 0.01,
})


#: The most bars any data can have: bar indices are 32-bit record fields.
MOST_BARS = 2 ** 31 - 1


class Rule(NamedTuple):
    """What one setting accepts: ``kind`` "bool", "int" or "number"; for numbers and
    integers the lowest value (``low``, excluded when ``above``) and the highest, and
    whether infinities are allowed."""

    kind: str
    low: Optional[float] = None
    high: Optional[float] = None
    above: bool = False
    infinite: bool = True

    def accepts(self) -> str:
        if self.kind == "bool":
            return "True or False"
        what = "an integer" if self.kind == "int" else (
            "a number" if self.infinite else "a finite number")
        if self.low is not None:
            what += " %s %s" % (">" if self.above else ">=", _number(self.low))
        if self.high is not None:
            what += " and <= %s" % _number(self.high)
        if self.kind == "number" and self.infinite and self.low is not None:
            what += " (inf: no limit)"
        return what


def _number(v):
    return "%d" % v if float(v).is_integer() else "%r" % v


_FLAG = Rule("bool")
_TIME = Rule("int")


def _count(low):
    return Rule("int", low, MOST_BARS)


#: What each setting accepts (see the module docstring).
RULES = MappingProxyType({
    "allow_reuse_by_point": _FLAG,
    "bar_count_to_by_point": _count(1),
    "bar_cross_threshold": Rule("number", 0),
    "by_point_weight": Rule("number", 0, infinite=False),
    "last_by_point_weight": Rule("number", 0, above=True, infinite=False),
    "second_last_by_point_weight": Rule("number", 0, infinite=False),
    "debug": _FLAG,
    "debug_start_time": _TIME,
    "debug_end_time": _TIME,
    "debug_start_price": Rule("number"),
    "debug_end_price": Rule("number"),
    "draw_from_recent": _FLAG,
    "high_by_point_n": _count(0),
    "low_by_point_n": _count(0),
    "high_by_point_n_on_trend": _count(0),
    "low_by_point_n_on_trend": _count(0),
    "high_by_point_m": _count(0),
    "low_by_point_m": _count(0),
    "high_by_point_m_on_trend": _count(0),
    "low_by_point_m_on_trend": _count(0),
    "ledge_extend_bar_cross_threshold": Rule("number", 0),
    "ledge_length_threshold": Rule("number", 0),
    "ledge_overlap_ca_percent_multiplier": Rule("number", 0, infinite=False),
    "only_body_cross": _FLAG,
    "trap_recover_window_threshold": _count(1),
    "search_range": _count(0),
    "low_above_ledge_threshold": Rule("number", infinite=False),
    "close_above_ledge_threshold": Rule("number", infinite=False),
    "signal_window": _count(0),
    "close_above_low_threshold": Rule("number", infinite=False),
    "close_above_recover_low_threshold": Rule("number", infinite=False),
    "bar_count_close_above_ledge_threshold": _count(0),
    "vvip_ledge_min_by_point_count": _count(0),
    "trend_fast_window": _count(1),
    "trend_slow_window": _count(1),
    "trend_slope_window": _count(1),
    "close_avg_percent_window": _count(1),
    "mintick": Rule("number", 0, above=True, infinite=False),
})


def _is_numpy_bool(value):
    t = type(value)
    return t.__module__ == "numpy" and t.__name__ in ("bool_", "bool")


def check_setting(name: str, value: Any) -> Any:
    """``value`` as setting ``name`` stores it (an exact ``bool``, ``int`` or ``float``),
    or ``TypeError``/``ValueError`` naming the setting, the value and what it accepts."""
    rule = RULES[name]
    cls = value.__class__
    if rule.kind == "bool":
        if cls is bool:
            return value
        if _is_numpy_bool(value):
            return bool(value)
        raise TypeError("setting %s=%r: expected %s" % (name, value, rule.accepts()))
    if cls is bool or _is_numpy_bool(value) or isinstance(value, (str, bytes)):
        raise TypeError("setting %s=%r: expected %s" % (name, value, rule.accepts()))
    if cls is not int and hasattr(cls, "__index__"):
        value = value.__index__()  # numpy integers and other integer types
    elif cls is not int:
        if rule.kind == "int":
            raise TypeError("setting %s=%r: expected %s, not %s"
                            % (name, value, rule.accepts(), cls.__name__))
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise TypeError("setting %s=%r: expected %s, not %s"
                            % (name, value, rule.accepts(), cls.__name__)) from None
        if math.isnan(value) or (math.isinf(value) and not rule.infinite):
            raise ValueError("setting %s=%r: expected %s" % (name, value, rule.accepts()))
    low, high = rule.low, rule.high
    if (low is not None and (value <= low if rule.above else value < low)) or \
            (high is not None and value > high):
        raise ValueError("setting %s=%r is out of range: expected %s" % (name, value, rule.accepts()))
    return value


class Settings:
    """Settings(**overrides)

    Every name of :data:`DEFAULTS` becomes an instance attribute holding its
    default or the override given for it, checked (see the module docstring)
    now and whenever it is assigned. An unknown keyword raises ``TypeError``
    naming it.
    """

    # Every setting, for type checkers (ints are accepted where a float is named).
    allow_reuse_by_point: bool
    bar_count_to_by_point: int
    bar_cross_threshold: float
    by_point_weight: float
    last_by_point_weight: float
    second_last_by_point_weight: float
    debug: bool
    debug_start_time: int
    debug_end_time: int
    debug_start_price: float
    debug_end_price: float
    draw_from_recent: bool
    high_by_point_n: int
    low_by_point_n: int
    high_by_point_n_on_trend: int
    low_by_point_n_on_trend: int
    high_by_point_m: int
    low_by_point_m: int
    high_by_point_m_on_trend: int
    low_by_point_m_on_trend: int
    ledge_extend_bar_cross_threshold: float
    ledge_length_threshold: float
    ledge_overlap_ca_percent_multiplier: float
    only_body_cross: bool
    trap_recover_window_threshold: int
    search_range: int
    low_above_ledge_threshold: float
    close_above_ledge_threshold: float
    signal_window: int
    close_above_low_threshold: float
    close_above_recover_low_threshold: float
    bar_count_close_above_ledge_threshold: int
    vvip_ledge_min_by_point_count: int
    trend_fast_window: int
    trend_slow_window: int
    trend_slope_window: int
    close_avg_percent_window: int
    mintick: float

    def __init__(self, **overrides: Any) -> None:
        unknown = [k for k in overrides if k not in DEFAULTS]
        if unknown:
            raise TypeError(_unknown_message(unknown))
        d = self.__dict__
        d.update(DEFAULTS)
        for name, value in overrides.items():
            d[name] = check_setting(name, value)

    def __setattr__(self, name: str, value: Any) -> None:
        if name in RULES:
            value = check_setting(name, value)
        object.__setattr__(self, name, value)

    @classmethod
    def from_mapping(cls, mapping: Mapping[str, Any]) -> "Settings":
        """Settings from a mapping of names to values (e.g. parsed JSON or TOML)."""
        return cls(**dict(mapping))

    def as_dict(self) -> Dict[str, Any]:
        """A new dict of every setting name to its current value, in default order."""
        d = self.__dict__
        return {k: d[k] if k in d else getattr(self, k) for k in DEFAULTS}

    def __repr__(self) -> str:
        changed = ["%s=%r" % (k, v) for k, v in self.as_dict().items()
                   if not _same(v, DEFAULTS[k])]
        return "Settings(%s)" % ", ".join(changed)


def _same(a, b):
    return type(a) is type(b) and a == b


def _unknown_message(names):
    parts = []
    for name in sorted(names):
        hint = difflib.get_close_matches(name, list(DEFAULTS), n=1)
        parts.append("%r (did you mean %r?)" % (name, hint[0]) if hint else repr(name))
    return "Settings() got unexpected keyword argument%s %s" % (
        "s" if len(parts) > 1 else "", ", ".join(parts))
