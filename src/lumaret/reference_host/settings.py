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
"""

import difflib
from types import MappingProxyType

__all__ = ["Settings", "DEFAULTS"]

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


class Settings:
    """Settings(**overrides)

    Every name of :data:`DEFAULTS` becomes an instance attribute holding its
    default or the override given for it. An unknown keyword raises
    ``TypeError`` naming it. Values are stored as given, without checks.
    """

    def __init__(self, **overrides):
        unknown = [k for k in overrides if k not in DEFAULTS]
        if unknown:
            raise TypeError(_unknown_message(unknown))
        d = self.__dict__
        d.update(DEFAULTS)
        d.update(overrides)

    @classmethod
    def from_mapping(cls, mapping):
        """Settings from a mapping of names to values (e.g. parsed JSON or TOML)."""
        return cls(**dict(mapping))

    def as_dict(self):
        """A new dict of every setting name to its current value, in default order."""
        d = self.__dict__
        return {k: d[k] if k in d else getattr(self, k) for k in DEFAULTS}

    def __repr__(self):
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
