"""``BaseIndicator``: the host base class of the indicator and of its lines.

The indicator module imports it as ``indicators.common.base_indicator``
(see :func:`lumaret.reference_host.ensure_host_modules`). It keeps the eight
bar values it is given as plain instance attributes and offers the tick
rounding that the indicator uses for its ``latest_rebounds`` keys. Instances
have an ordinary ``__dict__``: the indicator and its lines add attributes of
their own.

When the native host module is built, ``BaseIndicator`` is its native class of
the same behaviour (attributes in the instance ``__dict__``, a native
``round_to_mintick``); this pure-Python class stays available as
``PyBaseIndicator``.
"""

__all__ = ["BaseIndicator", "PyBaseIndicator"]


class BaseIndicator:
    """BaseIndicator(close, open, high, low, bar_index, time, last_bar_index, mintick)

    Stores the eight arguments, unchanged, as attributes of the same names and
    does nothing else. ``close``, ``open``, ``high``, ``low`` and ``time`` are
    series, ``bar_index`` the current bar index, ``last_bar_index`` the index
    of the last bar the host treats as the end of the data, ``mintick`` the
    price tick. Any of them may be ``None``; the host updates ``bar_index``
    and ``last_bar_index`` as it steps.
    """

    def __init__(self, close, open, high, low, bar_index, time, last_bar_index,
                 mintick):
        self.close = close
        self.open = open
        self.high = high
        self.low = low
        self.bar_index = bar_index
        self.time = time
        self.last_bar_index = last_bar_index
        self.mintick = mintick

    def round_to_mintick(self, price):
        """Return ``round(price / self.mintick) * self.mintick``.

        One-argument ``round`` (ties to even, an int for a float quotient), then
        the product with the tick: a float tick gives a float. A zero tick, or a
        NaN or infinite quotient, raises what the interpreter raises.
        """
        return round(price / self.mintick) * self.mintick


# The pure-Python class stays available (and is the fallback without the native build).
PyBaseIndicator = BaseIndicator

try:
    from ._native import BaseIndicator  # type: ignore[no-redef]  # noqa: F811  (native speed)
except ImportError:  # pragma: no cover - a build without the native host module
    pass
else:
    # Under its own name, so that instances of the pure-Python class still pickle by reference.
    PyBaseIndicator.__name__ = PyBaseIndicator.__qualname__ = "PyBaseIndicator"
