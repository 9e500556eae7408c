"""Bar clock and read-only series for the reference host.

A :class:`Clock` is the host's position in the data: ``pos`` is the index of
the current bar, -1 before the first bar. Every :class:`Series` of a host
shares one clock, so advancing the clock moves all of them at once.

The indicator indexes a series with 0 or a negative offset and also uses it
unindexed (``min(close, open, high, low)``, ``low[-1] < low``,
``low * factor``, ``close > price``); the semantics are in the docstring of
:class:`Series`.
"""

__all__ = ["Clock", "Series"]

_NAN = float("nan")


class Clock:
    """Current bar position shared by a host's series.

    ``pos`` is the index of the current bar (-1 before the first bar).
    ``advance()`` moves one bar forward and returns the new position;
    ``reset()`` goes back to before the first bar. The clock does not know how
    many bars there are: the host checks that.
    """

    __slots__ = ("pos",)

    def __init__(self, pos=-1):
        self.pos = pos

    def advance(self):
        self.pos += 1
        return self.pos

    def reset(self):
        self.pos = -1

    def __repr__(self):
        return "Clock(pos=%d)" % self.pos


class Series:
    """Read-only view of ``values`` at the position of ``clock``.

    Indexing (``k`` an ``int``, including ``bool``; anything else with an
    ``__index__`` is accepted too, e.g. numpy integers):

    * ``s[0]`` is ``values[clock.pos]``, ``s[-k]`` is ``values[clock.pos - k]``;
    * a read before the first bar (``clock.pos - k < 0``) returns ``fill``;
    * a positive index raises ``IndexError``, and so does a read past the end
      of ``values`` (the sequence's own ``IndexError``);
    * an index without integer conversion (a float, a string, ``None``, a
      slice) raises ``TypeError``.

    Unindexed, the series stands for its current value ``v`` (``s[0]``, or
    ``fill`` before the first bar):

    * ``<``, ``<=``, ``>``, ``>=``, ``==``, ``!=`` compare ``v`` with the other
      operand, which may be a number or another series; reflected forms
      (``3.0 < s``, ``s[-1] < s``) come through the same methods;
    * ``s * x`` is ``v * x``, ``x * s`` is ``x * v``;
    * ``float(s)``, ``int(s)`` and ``bool(s)`` convert ``v``.

    ``len(s)`` is the number of bars seen so far, ``clock.pos + 1``. A series is
    unhashable (it defines ``==``) and not iterable. ``values`` is kept by
    reference, not copied; it must not shrink while a host runs.
    """

    __slots__ = ("_values", "_clock", "_fill")

    __hash__ = None
    __iter__ = None
    # Not an array to numpy either: a numpy number compared with (or times) a series leaves the
    # operation to the series, as with the native series (``np.float64(2.0) < s``).
    __array_ufunc__ = None

    def __init__(self, values, clock, fill=_NAN):
        self._values = values
        self._clock = clock
        self._fill = fill

    @property
    def values(self):
        return self._values

    @property
    def clock(self):
        return self._clock

    @property
    def fill(self):
        return self._fill

    def __getitem__(self, k):
        # Hot path: the indicator only ever passes exact ints <= 0.
        if k.__class__ is int and k <= 0:
            j = self._clock.pos + k
            if j >= 0:
                return self._values[j]
            return self._fill
        return self._getitem_other(k)

    def _getitem_other(self, k):
        if isinstance(k, slice) or not hasattr(type(k), "__index__"):
            raise TypeError(
                "series indices must be integers, not %s" % type(k).__name__)
        k = k.__index__()
        if k > 0:
            raise IndexError(
                "series index %d is in the future (use 0 or a negative offset)" % k)
        j = self._clock.pos + k
        if j >= 0:
            return self._values[j]
        return self._fill

    def _now(self):
        p = self._clock.pos
        return self._values[p] if p >= 0 else self._fill

    # The comparisons and products inline the current-value read: they are
    # called several times per line and bar by the extension scans.
    def __lt__(self, other):
        p = self._clock.pos
        return (self._values[p] if p >= 0 else self._fill) < other

    def __le__(self, other):
        p = self._clock.pos
        return (self._values[p] if p >= 0 else self._fill) <= other

    def __gt__(self, other):
        p = self._clock.pos
        return (self._values[p] if p >= 0 else self._fill) > other

    def __ge__(self, other):
        p = self._clock.pos
        return (self._values[p] if p >= 0 else self._fill) >= other

    def __eq__(self, other):
        p = self._clock.pos
        return (self._values[p] if p >= 0 else self._fill) == other

    def __ne__(self, other):
        p = self._clock.pos
        return (self._values[p] if p >= 0 else self._fill) != other

    def __mul__(self, other):
        p = self._clock.pos
        return (self._values[p] if p >= 0 else self._fill) * other

    def __rmul__(self, other):
        p = self._clock.pos
        return other * (self._values[p] if p >= 0 else self._fill)

    def __float__(self):
        return float(self._now())

    def __int__(self):
        return int(self._now())

    def __bool__(self):
        return bool(self._now())

    def __len__(self):
        return self._clock.pos + 1

    def __repr__(self):
        p = self._clock.pos
        if p < 0:
            return "Series(pos=%d, before the first bar)" % p
        try:
            v = self._values[p]
        except IndexError:
            return "Series(pos=%d, past the end)" % p
        return "Series(pos=%d, value=%r)" % (p, v)


# The pure-Python classes stay available (and are the fallback without the native build).
PyClock = Clock
PySeries = Series

try:
    from ._native import Clock, Series  # noqa: F811  (same behaviour, native speed)
except ImportError:  # pragma: no cover - a build without the native host module
    pass
