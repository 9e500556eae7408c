"""Plain-Python records with the same fields, conversions and copy as the native ones.

They are what the records would cost written in Python: the baseline the record benchmarks
compare the native types against.
"""

_INT_MIN, _INT_MAX = -2 ** 31, 2 ** 31 - 1


def _int32(v):
    v = int(v)
    if not _INT_MIN <= v <= _INT_MAX:
        raise OverflowError("value too large to convert to int")
    return v


class PyApex:
    __slots__ = ("n", "m", "price", "close_at_pivot", "bar_index_at_pivot", "bar_time_at_pivot",
                 "is_high", "is_trending", "used", "close_avg_percent")

    def __init__(self, n, m, price, close_at_pivot, bar_index_at_pivot, bar_time_at_pivot,
                 is_high, is_trending, close_avg_percent, used=False):
        self.n = _int32(n)
        self.m = _int32(m)
        self.price = float(price)
        self.close_at_pivot = float(close_at_pivot)
        self.bar_index_at_pivot = _int32(bar_index_at_pivot)
        self.bar_time_at_pivot = _int32(bar_time_at_pivot)
        self.is_high = bool(is_high)
        self.is_trending = bool(is_trending)
        self.close_avg_percent = float(close_avg_percent)
        self.used = bool(used)

    def copy(self):
        return PyApex(self.n, self.m, self.price, self.close_at_pivot, self.bar_index_at_pivot,
                      self.bar_time_at_pivot, self.is_high, self.is_trending, self.close_avg_percent,
                      self.used)

    def __reduce__(self):
        return (PyApex, (self.n, self.m, self.price, self.close_at_pivot, self.bar_index_at_pivot,
                         self.bar_time_at_pivot, self.is_high, self.is_trending, self.close_avg_percent,
                         self.used))


class PyRebound:
    __slots__ = ("break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                 "break_ledge_extend_bar_cross", "bar_count_close_above_ledge", "vip_by_point_count",
                 "recovered")

    def __init__(self, break_ledge_at_price, break_ledge_at_bar_index, recover_at_bar_index=None,
                 break_ledge_extend_bar_cross=0, bar_count_close_above_ledge=0, vip_by_point_count=0):
        self.break_ledge_at_price = float(break_ledge_at_price)
        self.break_ledge_at_bar_index = _int32(break_ledge_at_bar_index)
        self.recover_at_bar_index = -1 if recover_at_bar_index is None else _int32(recover_at_bar_index)
        self.break_ledge_extend_bar_cross = _int32(break_ledge_extend_bar_cross)
        self.bar_count_close_above_ledge = _int32(bar_count_close_above_ledge)
        self.vip_by_point_count = _int32(vip_by_point_count)
        self.recovered = False

    def copy(self):
        r = PyRebound(self.break_ledge_at_price, self.break_ledge_at_bar_index,
                      None if self.recover_at_bar_index == -1 else self.recover_at_bar_index,
                      self.break_ledge_extend_bar_cross, self.bar_count_close_above_ledge,
                      self.vip_by_point_count)
        r.recovered = self.recovered
        return r

    def __reduce__(self):
        return (_rebuild_rebound, (self.break_ledge_at_price, self.break_ledge_at_bar_index,
                                   self.recover_at_bar_index, self.break_ledge_extend_bar_cross,
                                   self.bar_count_close_above_ledge, self.vip_by_point_count,
                                   self.recovered))


def _rebuild_rebound(price, bar, recover, cross, count, vip, recovered):
    r = PyRebound(price, bar, recover, cross, count, vip)
    r.recovered = recovered
    return r
