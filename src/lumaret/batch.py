"""Batch runs: the indicator over a whole table of bars in one call.

:func:`run` takes bars as a pandas ``DataFrame``, a mapping of equal-length
arrays or a :class:`~lumaret.reference_host.Bars`, builds the package's own
host over them (:class:`~lumaret.reference_host.ReferenceHost`: the native
clock, series and base class, the pivot, trend and ``close_avg_percent``
series and the containers) and runs every bar in one native call
(``lumaret.reference_host._native.run_bars``). Each bar makes exactly the
calls the bar-by-bar host makes, through attribute lookup on the indicator,
so a Python subclass that overrides an operation, or a settings object of
the user's own, takes part as it would bar by bar; when everything is the
package's own there is no Python-level call per bar.

The result is a :class:`RunResult`: the signal table, the lines alive at the
end, the pivots and the final containers.
"""

import calendar
import copy
import datetime as _dt
import difflib
import importlib
import itertools
import math
import operator
import sys
from collections.abc import Mapping
from typing import Any, List, NamedTuple

from lumaret.reference_host.data import TIME_MAX, TIME_MIN, Bars, _parse_stamp, format_time
from lumaret.reference_host.driver import BarResult, ReferenceHost, bar_calls
from lumaret.reference_host.driver import drop_stale_pivots as _drop_stale_pivots
from lumaret.reference_host.settings import DEFAULTS, Settings
from lumaret.reference_host.shims import native_indicator_class

__all__ = ["MODES", "Line", "Pivot", "RunResult", "Signal", "as_bars", "run"]

#: The two values of ``mode``.
MODES = ("walk-forward", "chart")

_PRICE_COLUMNS = ("open", "high", "low", "close")
_TIME_COLUMNS = ("time", "date", "datetime")

#: The flags of ``from_rebound_result_v2`` that each signal row carries.
FLAG_FIELDS = (
    "is_ledge_satisfied", "is_vvip_signal", "is_non_vvip_signal", "no_signal_but_close_above",
    "violate_extended_bar_cross", "violate_search_range_close_above_bar_count",
    "violate_recover_window", "violate_signal_window")


class Signal(NamedTuple):
    """One signal bar: its index and time, the broken line's price, whether it is
    vvip, and the flattened flags of the bar's ``check_rebound_v3`` result."""

    bar: int
    time: int
    break_price: float
    is_vvip: bool
    is_ledge_satisfied: bool
    is_vvip_signal: bool
    is_non_vvip_signal: bool
    no_signal_but_close_above: bool
    violate_extended_bar_cross: bool
    violate_search_range_close_above_bar_count: bool
    violate_recover_window: bool
    violate_signal_window: bool


LINE_FIELDS = (
    "ledge_value", "ledge_accum_value", "start_bar_index", "end_bar_index", "start_time",
    "end_time", "by_point_values", "close_avg_percent", "bar_crosses", "violated", "extended",
    "extend_end_bar_index", "bar_crosses_post_extend", "historical_extend_bar_crosses_checked",
    "post_extend_end_bar_index")


class Line(NamedTuple):
    """The fields of one line (``Ledge``) alive at the end; ``by_point_values`` as a tuple."""

    ledge_value: float
    ledge_accum_value: float
    start_bar_index: int
    end_bar_index: int
    start_time: Any
    end_time: Any
    by_point_values: tuple
    close_avg_percent: float
    bar_crosses: int
    violated: bool
    extended: bool
    extend_end_bar_index: int
    bar_crosses_post_extend: int
    historical_extend_bar_crosses_checked: bool
    post_extend_end_bar_index: int


PIVOT_FIELDS = ("n", "m", "price", "close_at_pivot", "bar_index_at_pivot", "bar_time_at_pivot",
                "is_high", "is_trending", "used", "close_avg_percent")


class Pivot(NamedTuple):
    """The fields of one pivot (``Apex``), and where it ended up: ``state`` is
    ``"dropped"`` (dropped on the way as no longer usable, walk-forward only),
    ``"kept"`` (in ``vip_by_points`` at the end) or ``"pending"`` (in
    ``new_vip_by_points`` at the end)."""

    n: int
    m: int
    price: float
    close_at_pivot: float
    bar_index_at_pivot: int
    bar_time_at_pivot: int
    is_high: bool
    is_trending: bool
    used: bool
    close_avg_percent: float
    state: str


class RunResult:
    """What :func:`run` produced.

    * ``signals``: the :class:`Signal` of every signal bar, in bar order;
      ``signal_results`` the ``ReboundResultV2`` records of those bars (same
      order); :meth:`bar_results` the same as
      :class:`~lumaret.reference_host.BarResult`;
    * ``lines``: a :class:`Line` for every line in ``ledges`` at the end;
    * ``pivots``: a :class:`Pivot` for every pivot recorded: the dropped ones,
      then ``vip_by_points``, then ``new_vip_by_points``;
    * the final containers themselves: ``ledges``, ``vip_by_points``,
      ``new_vip_by_points``, ``rebounds``, ``latest_rebounds``, and
      ``stale_pivots`` (the ``Apex`` records dropped on the way;
      ``dropped_pivots`` is their number);
    * ``mode``, ``bars``, ``settings``, ``indicator``, ``host``.

    :meth:`to_dataframe`, :meth:`lines_dataframe` and
    :meth:`pivots_dataframe` give the tables as pandas DataFrames.
    """

    def __init__(self, host, mode, raw_signals, stale_pivots):
        self.host = host
        self.mode = mode
        self.bars = host.bars
        self.settings = host.settings
        self.indicator = host.indicator
        self.ledges = host.ledges
        self.vip_by_points = host.vip_by_points
        self.new_vip_by_points = host.new_vip_by_points
        self.rebounds = host.rebounds
        self.latest_rebounds = host.latest_rebounds
        self.stale_pivots = stale_pivots
        self.dropped_pivots = len(stale_pivots)
        self._raw = raw_signals
        self.signal_results = [row[2] for row in raw_signals]
        self.signals = _signal_rows(raw_signals, host.bars.time)
        self.lines = [_line_row(line) for line in host.ledges]
        self.pivots = ([_pivot_row(p, "dropped") for p in stale_pivots]
                       + [_pivot_row(p, "kept") for p in host.vip_by_points]
                       + [_pivot_row(p, "pending") for p in host.new_vip_by_points])

    def bar_results(self) -> List[BarResult]:
        """The signal bars as :class:`~lumaret.reference_host.BarResult` (as the bar-by-bar host returns them)."""
        times = self.bars.time
        return [BarResult(bar, times[bar], found, result, True, is_vvip, price)
                for bar, found, result, is_vvip, price in self._raw]

    def to_dataframe(self):
        """The signals as a pandas DataFrame (one row per :class:`Signal`, plus ``datetime``)."""
        return _frame(self.signals, Signal._fields, "time")

    def lines_dataframe(self):
        """The lines as a pandas DataFrame (one row per :class:`Line`)."""
        return _frame(self.lines, Line._fields, None)

    def pivots_dataframe(self):
        """The pivots as a pandas DataFrame (one row per :class:`Pivot`, plus ``datetime``)."""
        return _frame(self.pivots, Pivot._fields, "bar_time_at_pivot")

    def __repr__(self):
        return "<RunResult %s: %d bars, %d signals, %d lines, %d pivots>" % (
            self.mode, len(self.bars), len(self.signals), len(self.lines), len(self.pivots))


def _frame(rows, columns, time_column):
    try:
        pd = importlib.import_module("pandas")
    except ImportError:
        raise ImportError("the tables as DataFrames need pandas (pip install pandas); "
                          "the rows themselves are plain named tuples") from None
    df = pd.DataFrame.from_records(rows, columns=list(columns))
    if time_column is not None:
        df["datetime"] = pd.to_datetime(df[time_column], unit="s")
    return df


def _signal_rows(raw, times):
    from lumaret.dto.rebound import from_rebound_result_v2

    rows = []
    for bar, _found, result, is_vvip, price in raw:
        flat = from_rebound_result_v2(result)
        rows.append(Signal(bar, times[bar], price, is_vvip,
                           *(getattr(flat, name) for name in FLAG_FIELDS)))
    return rows


def _line_row(line):
    values = [getattr(line, name) for name in LINE_FIELDS]
    values[LINE_FIELDS.index("by_point_values")] = tuple(line.by_point_values)
    return Line(*values)


def _pivot_row(pivot, state):
    return Pivot(*(getattr(pivot, name) for name in PIVOT_FIELDS), state)


# ---- input ----------------------------------------------------------------------------------

def _columns_of(table, names):
    """Map canonical lower-case names to the table's own keys (case and blanks ignored)."""
    found = {}
    for key in names:
        canon = str(key).strip().lower()
        if canon in found:
            raise ValueError("column %r appears twice (as %r and %r)" % (canon, found[canon], key))
        found[canon] = key
    return found


def _prices(name, values, labels):
    try:
        n = len(values)
    except TypeError:
        raise ValueError("column %s: expected a sequence of prices, got %s"
                         % (name, type(values).__name__)) from None
    out = []
    isfinite = math.isfinite
    tolist = getattr(values, "tolist", None)
    seq = tolist() if callable(tolist) and getattr(values, "ndim", 1) == 1 else values
    try:  # the common case at C speed; anything wrong is found again below, with its row
        fast = list(map(float, seq))
    except (TypeError, ValueError):
        fast = None
    if fast is not None and len(fast) == n and all(map(isfinite, fast)):
        return fast
    for i in range(n):
        v = seq[i]
        try:
            f = float(v)
        except (TypeError, ValueError):
            raise ValueError("column %s: %s: %r is not a number" % (name, _row(i, labels), v)) from None
        if not isfinite(f):
            raise ValueError("column %s: %s: %r is not a finite price" % (name, _row(i, labels), f))
        out.append(f)
    return out


def _row(i, labels):
    if labels is None:
        return "row %d" % i
    return "row %d (%s)" % (i, labels[i])


_EPOCH_AWARE = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def _seconds(v):
    """Epoch seconds (UTC) of one bar time, or raise ValueError with the reason."""
    if isinstance(v, bool):
        raise ValueError("%r is not a time" % (v,))
    if isinstance(v, float):
        if not math.isfinite(v) or not v.is_integer():
            raise ValueError("%r is not a whole number of epoch seconds" % (v,))
        return int(v)
    index = getattr(type(v), "__index__", None)
    if index is not None:  # int, numpy integers
        return index(v)
    if isinstance(v, _dt.datetime):
        if v.microsecond or getattr(v, "nanosecond", 0):
            raise ValueError("%s has a fraction of a second" % (v,))
        if v.tzinfo is not None and v.utcoffset() is not None:
            return (v - _EPOCH_AWARE) // _dt.timedelta(seconds=1)
        return calendar.timegm(v.timetuple())
    if isinstance(v, _dt.date):
        return calendar.timegm(v.timetuple())
    if isinstance(v, str):
        return _parse_stamp(v, None)
    raise ValueError("%r is not a time (expected epoch seconds, a date or datetime, or a "
                     "YYYY-MM-DD[ HH:MM[:SS]] string)" % (v,))


_NAT = -2 ** 63
_SUBSECOND = {"ms": 10 ** 3, "us": 10 ** 6, "ns": 10 ** 9}


def _datetime64_seconds(name, values, labels):
    """Epoch seconds of a numpy datetime64 array (naive, read as UTC), checked bar by bar."""
    import numpy as np

    unit, count = np.datetime_data(values.dtype)
    if unit in _SUBSECOND and _SUBSECOND[unit] % count == 0:
        per = _SUBSECOND[unit] // count
        ticks = values.view("int64").tolist()
    elif unit in ("Y", "M", "W", "D", "h", "m", "s"):
        per = 1
        ticks = values.astype("datetime64[s]").view("int64").tolist()
    else:
        per = 10 ** 9
        ticks = values.astype("datetime64[ns]").view("int64").tolist()
    out = []
    for i, v in enumerate(ticks):
        if v == _NAT:
            raise ValueError("column %s: %s: the time is missing (NaT)" % (name, _row(i, labels)))
        if v % per:
            raise ValueError("column %s: %s: the time has a fraction of a second"
                             % (name, _row(i, labels)))
        out.append(v // per)
    return out


def _times(name, values, labels):
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(values, (pd.Index, pd.Series)) and \
            pd.api.types.is_datetime64_any_dtype(values.dtype):
        idx = pd.DatetimeIndex(values)
        if idx.tz is not None:
            idx = idx.tz_convert("UTC").tz_localize(None)
        seq = _datetime64_seconds(name, idx.to_numpy(), labels)
    elif getattr(getattr(values, "dtype", None), "kind", None) == "M":  # numpy datetime64
        seq = _datetime64_seconds(name, values, labels)
    elif hasattr(values, "tolist") and getattr(values, "ndim", 1) == 1:
        seq = values.tolist()
    else:
        seq = values
    if isinstance(seq, list) and seq and set(map(type, seq)) == {int} and TIME_MIN <= min(seq) and \
            max(seq) <= TIME_MAX and all(map(operator.lt, seq, itertools.islice(seq, 1, None))):
        return list(seq)  # whole seconds in range and increasing: what the checks below accept
    out = []
    for i in range(len(seq)):
        try:
            t = _seconds(seq[i])
        except ValueError as e:
            raise ValueError("column %s: %s: %s" % (name, _row(i, labels), e)) from None
        if not TIME_MIN <= t <= TIME_MAX:
            raise ValueError("column %s: %s: time %d does not fit a signed 32-bit integer of epoch "
                             "seconds (1901-12-13 to 2038-01-19)" % (name, _row(i, labels), t))
        if out and t <= out[-1]:
            raise ValueError("column %s: %s: time %s is not after the time of the row before (%s); "
                             "times must increase" % (name, _row(i, labels), format_time(t),
                                                      format_time(out[-1])))
        out.append(t)
    return out


def as_bars(bars):
    """Bars of a DataFrame, a mapping of arrays or a ``Bars``, checked before any work.

    Columns ``open``, ``high``, ``low``, ``close`` (matched without regard to
    case or surrounding blanks) and the time: a DataFrame's datetime index or
    a ``time``, ``date`` or ``datetime`` column (epoch seconds, dates and
    datetimes, naive ones read as UTC, or ``YYYY-MM-DD[ HH:MM[:SS]]``
    strings). Raises ``ValueError`` naming the column or the row for a
    missing column, columns of different lengths, a price that is not a
    finite number, a time that is missing, not whole seconds, outside the
    signed 32-bit range or not after the one before, and an empty table;
    ``TypeError`` for anything that is not a table.
    """
    if isinstance(bars, Bars):
        table = {"open": bars.open, "high": bars.high, "low": bars.low,
                      "close": bars.close, "time": bars.time}
        source = bars.source
        labels = None
        index_times = None
    else:
        source = None
        pd = sys.modules.get("pandas")
        if pd is not None and isinstance(bars, pd.DataFrame):
            table = bars
            labels = list(bars.index)
            index_times = bars.index if isinstance(bars.index, pd.DatetimeIndex) else None
        elif isinstance(bars, Mapping):
            table = bars
            labels = None
            index_times = None
        else:
            raise TypeError("bars must be a pandas DataFrame, a mapping of column arrays or a Bars, "
                            "not %s" % type(bars).__name__)
    cols = _columns_of(table, list(table.keys()))
    missing = [c for c in _PRICE_COLUMNS if c not in cols]
    if missing:
        raise ValueError("missing column%s %s (bars need open, high, low and close)"
                         % ("s" if len(missing) > 1 else "", ", ".join(repr(c) for c in missing)))
    time_key = next((cols[c] for c in _TIME_COLUMNS if c in cols), None)
    if index_times is not None and time_key is None:
        time_values = index_times
        time_name = "index"
    elif time_key is not None:
        time_values = table[time_key]
        time_name = str(time_key).strip().lower()
    else:
        raise ValueError("missing column 'time': bars need a datetime index or a time, date or "
                         "datetime column")
    columns = {c: table[cols[c]] for c in _PRICE_COLUMNS}
    lengths = {}
    for c, v in list(columns.items()) + [(time_name, time_values)]:
        try:
            lengths[c] = len(v)
        except TypeError:
            raise ValueError("column %s: expected a sequence, got %s" % (c, type(v).__name__)) from None
    if len(set(lengths.values())) != 1:
        raise ValueError("columns differ in length: %s" % ", ".join(
            "%s %d" % kv for kv in lengths.items()))
    if lengths["close"] == 0:
        raise ValueError("no bars: the table is empty")
    prices = {c: _prices(c, v, labels) for c, v in columns.items()}
    times = _times(time_name, time_values, labels)
    return Bars(prices["open"], prices["high"], prices["low"], prices["close"], times,
                source=source)


def _settings(settings, thresholds):
    unknown = [k for k in thresholds if k not in DEFAULTS]
    if unknown:
        parts = []
        for name in sorted(unknown):
            hint = difflib.get_close_matches(name, list(DEFAULTS), n=1)
            parts.append("%r (did you mean %r?)" % (name, hint[0]) if hint else repr(name))
        raise TypeError("run() got unexpected keyword argument%s %s" % (
            "s" if len(parts) > 1 else "", ", ".join(parts)))
    if settings is None:
        return Settings(**thresholds)
    if not thresholds:
        return settings
    settings = copy.copy(settings)  # the caller's object stays as it was
    for name, value in thresholds.items():
        setattr(settings, name, value)
    return settings


def _run_bars_python(indicator, clock, size, settings, is_ma_trending, close_avg_percent,
                     vip_by_points, last_bar_index=None, drop_stale_pivots=False, dropped=None,
                     progress=None):
    """The loop of the native ``run_bars`` in Python, for builds without the native host module."""
    walk_forward = last_bar_index is None
    signals = []
    count = 0
    for i in range(size):
        clock.pos = i
        indicator.bar_index = i
        indicator.last_bar_index = i if walk_forward else last_bar_index
        if walk_forward and drop_stale_pivots:
            head = list(vip_by_points)
            k = _drop_stale_pivots(vip_by_points, i, settings)
            if k and dropped is not None:
                dropped.extend(head[:k])
            count += k
        r = bar_calls(indicator, settings, is_ma_trending, close_avg_percent, i, None)
        if r.has_signal:
            signals.append((i, r.found, r.result, r.is_vvip, r.break_price))
        if progress is not None:
            progress(i + 1, size)
    return signals, count


try:
    from lumaret.reference_host._native import run_bars as _run_bars
except ImportError:  # pragma: no cover - a build without the native host module
    _run_bars = _run_bars_python


def _decline(*args):
    return None


_run_sealed = None  # the indicator module's __run_sealed__, found at the first run


def _find_sealed():
    """Finds the sealed loop at the first run that can import it; until then runs are declined
    (the indicator module imports only once the host's names are in place)."""
    global _run_sealed
    if _run_sealed is None:
        try:
            from lumaret.dto import lumaret as indicator_module
            _run_sealed = indicator_module.__run_sealed__
        except (ImportError, AttributeError):  # pragma: no cover - a build without the native modules
            pass


def _run_host(*args):
    """The bar loop over a host: sealed (the lines kept as C values until the end) when every part
    of the host is the package's own, else ``run_bars``. Same arguments and result."""
    out = (_run_sealed or _decline)(*args)
    return _run_bars(*args) if out is None else out


def run(bars, settings=None, mode="walk-forward", *, indicator_class=None, drop_stale_pivots=True,
        series="native", progress=None, **thresholds):
    """Run the indicator over every bar of ``bars``; returns a :class:`RunResult`.

    ``bars``: a pandas DataFrame (``open``, ``high``, ``low``, ``close``
    columns in any case, and a datetime index or a ``time``/``date`` column),
    a mapping of equal-length arrays (lists or numpy arrays) with those keys,
    or a :class:`~lumaret.reference_host.Bars`. Everything is checked before
    any work is done (see :func:`as_bars`): a ``ValueError`` names the column
    or the row.

    ``settings``: a :class:`~lumaret.reference_host.Settings` or any object
    with the same attributes (None for the defaults); ``**thresholds``
    override settings by name on a copy (an unknown name raises
    ``TypeError``), e.g. ``run(df, signal_window=20)``.

    ``mode``:

    * ``"walk-forward"`` (the default): every bar is the newest one, as in
      live trading or a backtest that must behave as live
      (``last_bar_index`` = the current bar on every bar). Lines are built,
      extended and broken over the whole history, so signals appear over the
      whole history, each one as a live strategy would have seen it on its
      bar. Pivots that no current line can use any more are dropped on the
      way (``drop_stale_pivots``, as the backtrader wrapper and the demo do),
      which leaves every line and signal unchanged and keeps the time per bar
      bounded.
    * ``"chart"``: the data is finished, as for a chart drawn once at the end
      (``last_bar_index`` = the real last bar). With ``draw_from_recent`` set
      (the default) pivots are taken and lines built only within
      ``bar_count_to_by_point`` bars of the end, so lines and signals appear
      only near the end of the history; earlier bars only collect nothing.

    Each bar runs, in order, exactly the calls of the bar-by-bar host
    (:meth:`~lumaret.reference_host.ReferenceHost.run_bar`): ``update``,
    ``update_rebound``, ``check_rebound_v3`` and, on a signal,
    ``commit_latest_rebound``, with the thresholds read from the settings on
    every bar, so the result is the same as driving the host bar by bar.

    When every part of the run is the package's own (the indicator class's
    operations, plain settings, the native series over exact numbers, no
    ``progress``), nothing else can run while the bars go by, and the run is
    *sealed*: the operations are called directly, the settings read once, and
    the lines kept as C values from the first bar to the last; they are made
    into the indicator's ``ledges`` list when the run ends, or first thing
    when anything raises. The cyclic garbage collector is off meanwhile. The
    results are the same either way; a Python signal handler that runs during
    a sealed run (on Ctrl-C, say) sees ``ledges`` as it was before the run.

    Keyword-only: ``indicator_class`` (default the native ``Lumaret``; a
    subclass's overrides are called), ``drop_stale_pivots`` (True; False
    keeps every pivot in walk-forward, same signals, slower on long
    histories), ``series`` (``"native"`` or ``"python"``: the host's series
    and clock classes) and ``progress`` (``progress(done, total)`` after
    every bar; None makes no Python call per bar).
    """
    if mode not in MODES:
        raise ValueError("unknown mode %r (choose from %s)" % (mode, ", ".join(map(repr, MODES))))
    if series not in ("native", "python"):
        raise ValueError("unknown series %r (choose 'native' or 'python')" % (series,))
    settings = _settings(settings, thresholds)
    bars = as_bars(bars)
    if indicator_class is None:
        indicator_class = native_indicator_class()
    if series == "python":
        from lumaret.reference_host.series import PyClock, PySeries
        classes = {"series_class": PySeries, "clock_class": PyClock}
    else:
        classes = {}
    walk_forward = mode == "walk-forward"
    host = ReferenceHost(bars, settings, indicator_class, walk_forward=walk_forward, **classes)
    stale = []
    _find_sealed()
    raw, _count = _run_host(
        host.indicator, host.clock, host.size, host.settings, host.is_ma_trending,
        host.close_avg_percent, host.vip_by_points, None if walk_forward else host.size - 1,
        bool(drop_stale_pivots), stale, progress)
    return RunResult(host, mode, raw, stale)
