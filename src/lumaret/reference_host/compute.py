"""Per-bar figures the host computes from plain price lists.

All functions take sequences of numbers (lists, tuples, numpy arrays) and
return new lists of the same length, one entry per bar.

Pivots
    A pivot high of windows ``n``, ``m`` at bar ``j`` is a high strictly above
    each of the ``n`` highs before it and not below any of the ``m`` highs
    after it (``high[j] > high[j-k]`` for k = 1..n and ``high[j] >= high[j+k]``
    for k = 1..m). On a flat top of equal highs only the first bar is a pivot.
    The pivot is reported on bar ``j + m`` (the bar on which its right window
    is complete) with the pivot price as value; every other bar holds NaN.
    Bars without ``n`` bars before them or ``m`` bars after them are never
    pivots. A NaN high, or a NaN inside its windows, gives no pivot. Pivot lows
    mirror this: strictly below the ``n`` lows before, not above the ``m``
    after.

Trend
    ``ma_trending`` is true on a bar when the simple moving average of the
    last ``fast`` closes is above that of the last ``slow`` closes and the slow
    average is higher than it was ``slope`` bars earlier (an up-trend test).
    Each average is ``math.fsum`` of its window divided by the window length.
    Bars before both averages and the slope are available are false.

close_avg_percent
    The mean absolute close-to-close change in percent over the last
    ``window`` bars: ``abs(close[k] / close[k-1] - 1) * 100`` averaged (with
    ``math.fsum``) over k = i-window+1..i. While fewer than ``window`` changes
    exist the mean is over the changes there are; bar 0 has none and gets
    0.0. A change from a previous close of 0 is NaN, and so is every mean
    that includes it. On daily stock data this is typically 1 to 3 (percent).
"""

import math

try:  # the same loops, natively (the loops below stay the reference and the fallback)
    from lumaret.reference_host._native import (_close_avg_percent, _float_list, _pivots, _trend_flags,
                                                _window_means)
except ImportError:  # pragma: no cover - a build without the host's native module
    _close_avg_percent = _float_list = _pivots = _trend_flags = _window_means = None

__all__ = ["pivot_highs", "pivot_lows", "ma_trending", "close_avg_percent"]

_NAN = float("nan")


def _floats(values):
    """The values as a list of floats: a list of floats itself (the loops only read it), else
    a new one."""
    if _float_list is not None and _float_list(values):
        return values
    return list(map(float, values))


def _window(name, value, minimum):
    if value.__class__ is not int:
        if isinstance(value, bool) or not hasattr(type(value), "__index__"):
            raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__))
        value = value.__index__()
    if value < minimum:
        raise ValueError("%s must be at least %d, got %d" % (name, minimum, value))
    return value


def pivot_highs(high, n, m):
    """Pivot-high series of windows ``n`` (bars before) and ``m`` (bars after).

    Returns a list as long as ``high``: the pivot price on the bar ``m`` bars
    after each pivot, NaN elsewhere. ``n`` and ``m`` are integers >= 0.
    """
    n = _window("n", n, 0)
    m = _window("m", m, 0)
    h = _floats(high)
    size = len(h)
    if _pivots is not None:
        return _pivots(h, min(n, size), min(m, size), True, _NAN)
    out = [_NAN] * size
    for j in range(n, size - m):
        v = h[j]
        for k in range(j - n, j):
            if not v > h[k]:
                break
        else:
            for k in range(j + 1, j + m + 1):
                if not v >= h[k]:
                    break
            else:
                out[j + m] = v
    return out


def pivot_lows(low, n, m):
    """Pivot-low series of windows ``n`` (bars before) and ``m`` (bars after).

    Returns a list as long as ``low``: the pivot price on the bar ``m`` bars
    after each pivot, NaN elsewhere. ``n`` and ``m`` are integers >= 0.
    """
    n = _window("n", n, 0)
    m = _window("m", m, 0)
    lo = _floats(low)
    size = len(lo)
    if _pivots is not None:
        return _pivots(lo, min(n, size), min(m, size), False, _NAN)
    out = [_NAN] * size
    for j in range(n, size - m):
        v = lo[j]
        for k in range(j - n, j):
            if not v < lo[k]:
                break
        else:
            for k in range(j + 1, j + m + 1):
                if not v <= lo[k]:
                    break
            else:
                out[j + m] = v
    return out


def _exact_ints(values):
    """``(ints, scale)`` with ``values[k] == ints[k] / scale`` exactly, or None when a value is
    not finite. A sum of the ints divided by ``scale`` is then ``math.fsum`` of the values (both
    round the exact sum correctly), except that an exact zero comes out as 0.0."""
    if not all(map(math.isfinite, values)):
        return None
    # A float m * 2**e (0.5 <= |m| < 1) times 2**(53 - e) is a whole number.
    frexp = math.frexp
    shift = max(max(map(lambda v: 53 - frexp(v)[1], values), default=0), 0)
    return [n << (shift - d.bit_length() + 1) for n, d in map(float.as_integer_ratio, values)], 1 << shift


def _sma(values, window):
    if _window_means is not None:
        out = _window_means(values, min(window, len(values) + 1), False, _NAN)
        if out is not None:
            return out
    out = [_NAN] * len(values)
    exact = _exact_ints(values)
    if exact is None:
        fsum = math.fsum
        for i in range(window - 1, len(values)):
            out[i] = fsum(values[i - window + 1:i + 1]) / window
        return out
    # A running exact sum of the window: the same averages (a zero sum's sign aside, which no
    # comparison sees) without summing every window again.
    ints, scale = exact
    acc = sum(ints[:window - 1])
    for i in range(window - 1, len(values)):
        acc += ints[i]
        out[i] = acc / scale / window
        acc -= ints[i - window + 1]
    return out


def ma_trending(close, fast=20, slow=50, slope=5):
    """Up-trend flags: fast SMA above slow SMA and slow SMA rising over ``slope`` bars.

    Returns a list of bools as long as ``close``. ``fast``, ``slow`` and
    ``slope`` are integers >= 1. The first bar that can be true is
    ``max(fast - 1, slow - 1 + slope)``.
    """
    fast = _window("fast", fast, 1)
    slow = _window("slow", slow, 1)
    slope = _window("slope", slope, 1)
    c = _floats(close)
    start = max(fast - 1, slow - 1 + slope)
    if _trend_flags is not None:
        size = len(c)  # longer windows and later starts give what these give
        out = _trend_flags(c, min(fast, size + 1), min(slow, size + 1), min(slope, size), min(start, size))
        if out is not None:
            return out
    f = _sma(c, fast)
    s = _sma(c, slow)
    out = [False] * len(c)
    for i in range(start, len(c)):
        si = s[i]
        out[i] = f[i] > si and si > s[i - slope]
    return out


def close_avg_percent(close, window=20):
    """Mean absolute close-to-close change, in percent, over ``window`` bars.

    Returns a list of floats as long as ``close`` (see the module docstring
    for the start of the data and zero closes). ``window`` is an integer >= 1.
    """
    window = _window("window", window, 1)
    c = _floats(close)
    size = len(c)
    if _close_avg_percent is not None and size > 1:
        out = _close_avg_percent(c, min(window, size))
        if out is not None:
            return out
    changes = [_NAN] * size
    for k in range(1, size):
        prev = c[k - 1]
        changes[k] = abs(c[k] / prev - 1.0) * 100.0 if prev != 0.0 else _NAN
    if _window_means is not None and size > 1:
        means = _window_means(changes[1:], min(window, size), True, _NAN)
        if means is not None:
            means.insert(0, 0.0)
            return means
    out = [0.0] * size
    exact = _exact_ints(changes[1:])
    if exact is None:
        fsum = math.fsum
        for i in range(1, size):
            lo = i - window + 1
            if lo < 1:
                lo = 1
            out[i] = fsum(changes[lo:i + 1]) / (i + 1 - lo)
        return out
    # A running exact sum (_exact_ints) of the changes lo..i; the changes are never negative,
    # so a zero sum is 0.0 as fsum gives it.
    ints, scale = exact  # ints[k - 1] is change k
    acc = 0
    for i in range(1, size):
        acc += ints[i - 1]
        lo = i - window + 1
        if lo > 1:
            acc -= ints[lo - 2]
        else:
            lo = 1
        out[i] = acc / scale / (i + 1 - lo)
    return out
