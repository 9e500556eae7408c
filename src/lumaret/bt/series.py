"""Series views over backtrader lines, as the indicator reads them.

The indicator indexes its series with 0 or a negative offset (``s[0]`` the
current bar, ``s[-k]`` the bar ``k`` bars back) and compares and multiplies
``close``, ``open``, ``high``, ``low`` and ``time`` unindexed as their current
value. backtrader's own lines do the latter while a strategy runs, but an
offset that reaches before the first bar wraps around to the end of the
line's buffer: on preloaded data that is a bar from the future. These views
read the line's buffer at its current position and return ``fill`` for reads
before the first bar, exactly like :class:`lumaret.reference_host.Series`, so
that both hosts give the indicator the same values.

The views follow the line's position as backtrader moves it (bar by bar, or
in vectorised ``runonce`` mode); they copy nothing.
"""

import backtrader as bt

__all__ = ["FeedSeries", "IntFeedSeries", "check_line"]

_NAN = float("nan")


def check_line(line, name):
    """Return the single line buffer of ``line`` (a line or a one-line object).

    Raises ``ValueError`` for a line kept in a bounded buffer (cerebro
    ``exactbars``): the indicator looks back over whole line spans.
    """
    if not isinstance(line, bt.linebuffer.LineBuffer):
        lines = getattr(line, "lines", None)
        if lines is None or len(lines) < 1:
            raise TypeError("%s: expected a backtrader line, got %s" % (name, type(line).__name__))
        line = lines[0]
    if line.mode == bt.linebuffer.LineBuffer.QBuffer:
        raise ValueError("%s: the line keeps only its last bars (cerebro exactbars); "
                         "the lumaret indicator needs the whole history: run with exactbars=False"
                         % name)
    return line


class FeedSeries:
    """FeedSeries(line, fill=nan)

    Read-only view of a backtrader line at its current position.

    * ``s[0]`` is the current value, ``s[-k]`` the value ``k`` bars back, and
      ``fill`` when that is before the first bar; a positive index raises
      ``IndexError``, a non-integer index ``TypeError``;
    * unindexed, ``<``, ``<=``, ``>``, ``>=``, ``==``, ``!=``, ``*`` and
      ``float``/``int``/``bool`` act on the current value (reflected forms
      included, so ``s[-1] < s`` works);
    * ``len(s)`` is the number of bars seen so far.
    """

    __slots__ = ("_line", "_fill")

    __hash__ = None  # type: ignore[assignment]
    __iter__ = None

    def __init__(self, line, fill=_NAN):
        self._line = check_line(line, type(self).__name__)
        self._fill = fill

    @property
    def line(self):
        return self._line

    @property
    def fill(self):
        return self._fill

    def _value(self, j):
        return self._line.array[j]

    def __getitem__(self, k):
        # Hot path: the indicator passes exact ints <= 0.
        if k.__class__ is int and k <= 0:
            line = self._line
            j = line._idx + k
            if j >= 0:
                return line.array[j]
            return self._fill
        if isinstance(k, slice) or not hasattr(type(k), "__index__"):
            raise TypeError("series indices must be integers, not %s" % type(k).__name__)
        k = k.__index__()
        if k > 0:
            raise IndexError("series index %d is in the future (use 0 or a negative offset)" % k)
        return self[k]

    def _now(self):
        line = self._line
        j = line._idx
        return line.array[j] if j >= 0 else self._fill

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

    def __bool__(self):
        return bool(self._now())

    def __len__(self):
        return self._line._idx + 1

    def __repr__(self):
        j = self._line._idx
        if j < 0:
            return "%s(before the first bar)" % type(self).__name__
        return "%s(pos=%d, value=%r)" % (type(self).__name__, j, self._value(j))


class IntFeedSeries(FeedSeries):
    """A :class:`FeedSeries` whose values are ints (the stored floats are whole numbers).

    Used for bar times in epoch seconds, which the indicator stores in 32-bit
    integer record fields. ``fill`` is returned unchanged.
    """

    __slots__ = ()

    def _value(self, j):
        return int(self._line.array[j])

    def __getitem__(self, k):
        if k.__class__ is int and k <= 0:
            line = self._line
            j = line._idx + k
            if j >= 0:
                return int(line.array[j])
            return self._fill
        return FeedSeries.__getitem__(self, k)

    def _now(self):
        line = self._line
        j = line._idx
        return int(line.array[j]) if j >= 0 else self._fill
