"""Temporary pure-Python stand-ins for the native record types.

Used by the model only while ``apex`` and ``rebound`` cannot be imported.
They give the constructors (parameters, defaults, ``recover_at_bar_index``
``None`` -> -1) and ``Rebound.copy()``; they do not convert or check field
values. Remove this module once the native records are built everywhere.
"""

__all__ = ["Apex", "Rebound", "ReboundResult", "ReboundFailure", "ReboundSuccess",
           "ReboundResultV2"]


class Apex:
    __slots__ = ("n", "m", "price", "close_at_pivot", "bar_index_at_pivot",
                 "bar_time_at_pivot", "is_high", "is_trending", "used", "close_avg_percent")

    def __init__(self, n, m, price, close_at_pivot, bar_index_at_pivot, bar_time_at_pivot,
                 is_high, is_trending, close_avg_percent, used=False):
        self.n = n
        self.m = m
        self.price = price
        self.close_at_pivot = close_at_pivot
        self.bar_index_at_pivot = bar_index_at_pivot
        self.bar_time_at_pivot = bar_time_at_pivot
        self.is_high = is_high
        self.is_trending = is_trending
        self.used = used
        self.close_avg_percent = close_avg_percent

    def copy(self):
        return Apex(self.n, self.m, self.price, self.close_at_pivot, self.bar_index_at_pivot,
                    self.bar_time_at_pivot, self.is_high, self.is_trending,
                    self.close_avg_percent, self.used)


class Rebound:
    __slots__ = ("break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                 "break_ledge_extend_bar_cross", "bar_count_close_above_ledge",
                 "vip_by_point_count", "recovered")

    def __init__(self, break_ledge_at_price, break_ledge_at_bar_index,
                 recover_at_bar_index=None, break_ledge_extend_bar_cross=0,
                 bar_count_close_above_ledge=0, vip_by_point_count=0):
        self.break_ledge_at_price = break_ledge_at_price
        self.break_ledge_at_bar_index = break_ledge_at_bar_index
        self.recover_at_bar_index = -1 if recover_at_bar_index is None else recover_at_bar_index
        self.break_ledge_extend_bar_cross = break_ledge_extend_bar_cross
        self.bar_count_close_above_ledge = bar_count_close_above_ledge
        self.vip_by_point_count = vip_by_point_count
        self.recovered = False

    def copy(self):
        r = Rebound(self.break_ledge_at_price, self.break_ledge_at_bar_index,
                    None if self.recover_at_bar_index == -1 else self.recover_at_bar_index,
                    self.break_ledge_extend_bar_cross, self.bar_count_close_above_ledge,
                    self.vip_by_point_count)
        r.recovered = self.recovered
        return r


class ReboundResult:
    __slots__ = ("has_signal", "close_above_low_and_ledge", "violate_extend_bar_cross",
                 "violate_recover_window", "violate_signal_window",
                 "violate_search_range_close_above_bar_count", "rebound")

    def __init__(self, has_signal=False, close_above_low_and_ledge=False,
                 violate_extend_bar_cross=False, violate_recover_window=False,
                 violate_signal_window=False, violate_search_range_close_above_bar_count=False,
                 rebound=None):
        self.has_signal = has_signal
        self.close_above_low_and_ledge = close_above_low_and_ledge
        self.violate_extend_bar_cross = violate_extend_bar_cross
        self.violate_recover_window = violate_recover_window
        self.violate_signal_window = violate_signal_window
        self.violate_search_range_close_above_bar_count = violate_search_range_close_above_bar_count
        self.rebound = rebound


class ReboundFailure:
    __slots__ = ("close_above_low_and_ledge", "violate_extend_bar_cross",
                 "violate_recover_window", "violate_signal_window",
                 "violate_search_range_close_above_bar_count", "rebound")

    def __init__(self, close_above_low_and_ledge=False, violate_extend_bar_cross=False,
                 violate_recover_window=False, violate_signal_window=False,
                 violate_search_range_close_above_bar_count=False, rebound=None):
        self.close_above_low_and_ledge = close_above_low_and_ledge
        self.violate_extend_bar_cross = violate_extend_bar_cross
        self.violate_recover_window = violate_recover_window
        self.violate_signal_window = violate_signal_window
        self.violate_search_range_close_above_bar_count = violate_search_range_close_above_bar_count
        self.rebound = rebound


class ReboundSuccess:
    __slots__ = ("has_signal", "is_vvip_signal", "signal_debug_line", "rebound")

    def __init__(self, has_signal=False, is_vvip_signal=False, signal_debug_line=None,
                 rebound=None):
        self.has_signal = has_signal
        self.is_vvip_signal = is_vvip_signal
        self.signal_debug_line = signal_debug_line
        self.rebound = rebound


class ReboundResultV2:
    __slots__ = ("failure", "success")

    def __init__(self, failure=None, success=None):
        self.failure = failure
        self.success = success
