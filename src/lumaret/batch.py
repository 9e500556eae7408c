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
end, the pivots, the final containers, and one row per bar
(:meth:`RunResult.per_bar`), recorded inside the run after each bar's calls.
"""

import array
import copy
import difflib
import importlib
import math
import numbers
import operator
from collections.abc import Mapping, Sequence, Set
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

from lumaret.inputs import as_bars, read_bars
from lumaret.reference_host.data import Bars
from lumaret.reference_host.driver import BarResult, ReferenceHost, bar_calls, bar_row
from lumaret.reference_host.driver import drop_stale_pivots as _drop_stale_pivots
from lumaret.reference_host.settings import DEFAULTS, Settings, _is_numpy_bool, check_setting
from lumaret.reference_host.shims import native_indicator_class

__all__ = ["BAR_FIELDS", "MODES", "BarRow", "Line", "Pivot", "RunResult", "Signal", "as_bars", "run"]

#: The two values of ``mode``.
MODES = ("walk-forward", "chart")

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


#: The line attributes a run reads, in the order of :class:`Line`.
LINE_FIELDS = Line._fields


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


#: The pivot attributes a run reads, in the order of :class:`Pivot` (whose ``state`` is the run's).
PIVOT_FIELDS = Pivot._fields[:-1]


#: What the run records of every bar after the bar's calls, in this order (the native row).
BAR_FIELDS = ("support", "resistance", "support_pivots", "resistance_pivots", "lines",
              "pivot_high", "pivot_low")

_COUNT_FIELDS = frozenset(("support_pivots", "resistance_pivots", "lines"))


class BarRow(NamedTuple):
    """One bar of :meth:`RunResult.bar_rows`; the columns of :meth:`RunResult.per_bar`
    (see there), with the bar's index and time (epoch seconds)."""

    bar: int
    time: int
    signal: bool
    vvip_signal: bool
    break_price: float
    support: float
    resistance: float
    support_pivots: int
    resistance_pivots: int
    lines: int
    pivot_high: float
    pivot_low: float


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
    * ``mode``, ``bars``, ``settings``, ``indicator``, ``host``;
    * one row per bar: :meth:`per_bar` (a DataFrame on the input's index),
      :meth:`bar_arrays` (numpy arrays), :meth:`bar_rows` (named tuples).

    :meth:`to_dataframe`, :meth:`lines_dataframe` and
    :meth:`pivots_dataframe` give the tables as pandas DataFrames.

    A result pickles (and so travels back from a process pool): it keeps its
    tables, rows, records and containers, ``bars`` and ``settings``, and
    drops what belongs to the run's host (``host``, ``indicator`` and the
    ``ledges``, whose lines refer to the host's series); those are None after
    unpickling, and ``lines`` holds the lines' fields.
    """

    host: Optional[ReferenceHost]
    indicator: Any
    ledges: Optional[list]
    mode: str
    bars: Bars
    settings: Any
    signals: List[Signal]
    signal_results: list
    lines: List[Line]
    pivots: List[Pivot]
    vip_by_points: list
    new_vip_by_points: list
    rebounds: list
    latest_rebounds: Dict[Any, int]
    stale_pivots: list
    dropped_pivots: int

    def __init__(self, host: ReferenceHost, mode: str, raw_signals: list, stale_pivots: list,
                 per_bar: Optional["array.array[float]"] = None, index: Any = None) -> None:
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
        self.pivots = (_pivot_rows(stale_pivots, "dropped") + _pivot_rows(host.vip_by_points, "kept")
                       + _pivot_rows(host.new_vip_by_points, "pending"))
        self._per_bar = per_bar
        self._index = index

    # What a pickle keeps: everything but the host's objects.
    _HOST_ATTRS = ("host", "indicator", "ledges")

    def __getstate__(self) -> Dict[str, Any]:
        state = dict(self.__dict__)
        for name in self._HOST_ATTRS:
            state[name] = None
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)

    def _record(self) -> "array.array[float]":
        if self._per_bar is None:
            raise ValueError("this run recorded no rows per bar (run(..., per_bar=False))")
        return self._per_bar

    def _signal_columns(self) -> Tuple[List[bool], List[bool], List[float]]:
        n = len(self.bars)
        signal, vvip = [False] * n, [False] * n
        price = [math.nan] * n
        for bar, _found, _result, is_vvip, p in self._raw:
            (vvip if is_vvip else signal)[bar] = True
            price[bar] = float(p)
        return signal, vvip, price

    def bar_arrays(self) -> Dict[str, Any]:
        """The rows per bar as numpy arrays by column name, in the order of
        :meth:`per_bar`'s columns (bool, float64 and int64 arrays); ``bar`` and
        ``time`` (epoch seconds) first. The float columns are views of the
        run's own record, read-only."""
        import numpy as np

        n = len(self.bars)
        rows = np.frombuffer(self._record(), dtype=np.float64).reshape(n, len(BAR_FIELDS))
        rows.flags.writeable = False
        signal, vvip, price = self._signal_columns()
        out = {"bar": np.arange(n, dtype=np.int64), "time": np.asarray(self.bars.time, dtype=np.int64),
               "signal": np.array(signal, dtype=bool), "vvip_signal": np.array(vvip, dtype=bool),
               "break_price": np.array(price, dtype=np.float64)}
        for k, name in enumerate(BAR_FIELDS):
            column = rows[:, k]
            out[name] = column.astype(np.int64) if name in _COUNT_FIELDS else column
        return out

    def bar_rows(self) -> List[BarRow]:
        """One :class:`BarRow` per bar, in bar order (plain Python values; no numpy or
        pandas needed)."""
        rows = self._record()
        width = len(BAR_FIELDS)
        signal, vvip, price = self._signal_columns()
        out = []
        for i, t in enumerate(self.bars.time):
            r = rows[i * width:(i + 1) * width]
            out.append(BarRow(i, t, signal[i], vvip[i], price[i], r[0], r[1], int(r[2]), int(r[3]),
                              int(r[4]), r[5], r[6]))
        return out

    def per_bar(self) -> Any:
        """One row per bar as a pandas DataFrame, on the input's own index (a
        DataFrame's index as it was, time zone and name kept; a ``RangeIndex``
        for a mapping of arrays or ``Bars``). Columns:

        * ``signal``, ``vvip_signal`` (bool): a signal was taken on the bar,
          not vvip and vvip respectively (as the backtrader indicator's lines
          of those names); ``signal | vvip_signal`` selects every signal bar;
        * ``break_price``: the broken line's price of the bar's signal, NaN
          without one;
        * ``support``, ``resistance``: the price of the nearest line at or
          below, and above, the bar's close among the lines the indicator holds
          after the bar's calls (NaN when there is none); of lines at the same
          price the one with the most pivots;
        * ``support_pivots``, ``resistance_pivots`` (int): the pivots behind
          those lines (their strength), 0 when there is none;
        * ``lines`` (int): how many lines the indicator holds after the bar;
        * ``pivot_high``, ``pivot_low``: the price of the pivot high, and low,
          recorded on the bar (reported ``m`` bars after the pivot bar; the
          first when two kinds are recorded), NaN on other bars.

        Walking forward, every row is what a live strategy had on that bar: the
        rows of a run over the first k bars are the first k rows of the run
        over all of them. In chart mode the lines are built from the end of
        the data, so earlier rows show what only the whole history gives: chart
        mode repaints by design.
        """
        pd = _pandas()
        data = self.bar_arrays()
        del data["bar"], data["time"]
        index = self._index if self._index is not None else pd.RangeIndex(len(self.bars))
        return pd.DataFrame(data, index=index)

    def bar_results(self) -> List[BarResult]:
        """The signal bars as :class:`~lumaret.reference_host.BarResult` (as the bar-by-bar host returns them)."""
        times = self.bars.time
        return [BarResult(bar, times[bar], found, result, True, is_vvip, price)
                for bar, found, result, is_vvip, price in self._raw]

    def _zone(self) -> Any:
        """The time zone of the input's ``DatetimeIndex``, or None."""
        return getattr(getattr(self, "_index", None), "tz", None)

    def to_dataframe(self) -> Any:
        """The signals as a pandas DataFrame (one row per :class:`Signal`, plus ``datetime``:
        the bar's time in the time zone of the input's index, as :meth:`per_bar` has it;
        naive UTC when the input had no zone)."""
        return _frame(self.signals, Signal._fields, "time", self._zone())

    def lines_dataframe(self) -> Any:
        """The lines as a pandas DataFrame (one row per :class:`Line`)."""
        return _frame(self.lines, Line._fields, None)

    def pivots_dataframe(self) -> Any:
        """The pivots as a pandas DataFrame (one row per :class:`Pivot`, plus ``datetime``,
        in the zone :meth:`to_dataframe` gives it)."""
        return _frame(self.pivots, Pivot._fields, "bar_time_at_pivot", self._zone())

    def __repr__(self) -> str:
        return "<RunResult %s: %d bars, %d signals, %d lines, %d pivots>" % (
            self.mode, len(self.bars), len(self.signals), len(self.lines), len(self.pivots))


def _pandas():
    try:
        return importlib.import_module("pandas")
    except ImportError:
        raise ImportError("the tables as DataFrames need pandas (pip install pandas); "
                          "the rows themselves are plain named tuples") from None


def _frame(rows, columns, time_column, zone=None):
    pd = _pandas()
    df = pd.DataFrame.from_records(rows, columns=list(columns))
    if time_column is not None:
        times = pd.to_datetime(df[time_column], unit="s")
        if zone is not None:
            times = times.dt.tz_localize("UTC").dt.tz_convert(zone)
        df["datetime"] = times
    return df


# The rows as the named tuples' constructors make them, from tuples of all their fields.
_tuple_new = tuple.__new__
_FLAGS = operator.attrgetter(*FLAG_FIELDS)
_LINE_VALUES = operator.attrgetter(*LINE_FIELDS)
_PIVOT_VALUES = operator.attrgetter(*PIVOT_FIELDS)
_BY_POINTS = LINE_FIELDS.index("by_point_values")


def _signal_rows(raw, times):
    from lumaret.dto.rebound import from_rebound_result_v2

    return [_tuple_new(Signal, (bar, times[bar], price, is_vvip) + _FLAGS(from_rebound_result_v2(result)))
            for bar, _found, result, is_vvip, price in raw]


def _line_row(line):
    values = list(_LINE_VALUES(line))
    values[_BY_POINTS] = tuple(line.by_point_values)
    return _tuple_new(Line, values)


def _pivot_rows(pivots, state):
    return [_tuple_new(Pivot, _PIVOT_VALUES(p) + (state,)) for p in pivots]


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
    if isinstance(settings, Mapping):
        return Settings.from_mapping({**settings, **thresholds})
    if isinstance(settings, (numbers.Number, str, bytes)) or (
            isinstance(settings, (Sequence, Set)) and _no_fields(settings)):
        raise TypeError("settings must be a settings object (a Settings, or any object with its "
                        "fields) or a mapping of setting names to values, not %s"
                        % type(settings).__name__)
    if not thresholds:
        return settings
    settings = copy.copy(settings)  # the caller's object stays as it was
    for name, value in thresholds.items():
        # checked as the package's Settings checks them, whatever the settings object
        setattr(settings, name, check_setting(name, value))
    return settings


#: The progress callback is called after every this many bars and after the last.
PROGRESS_EVERY = 4096


def check_callable(name, value, form, owner=""):
    """Refuse an argument ``name`` that cannot be called, before any work is done; ``form``
    says what it takes, ``owner`` (``"LumaretIndicator: "``) whose argument it is."""
    if value is not None and not callable(value):
        raise TypeError("%s%s must be %s or None, not %s"
                        % (owner, name, form, type(value).__name__))


def _no_fields(settings):
    """Whether the class of ``settings`` has no setting field (a list or tuple of pairs, say,
    where a named tuple of the fields is a settings object like any other)."""
    cls = type(settings)
    return not any(hasattr(cls, name) for name in DEFAULTS)


def check_flag(name, value, owner=""):
    """``value`` of flag argument ``name`` as a bool, or ``TypeError`` naming it: a flag is
    True or False (or a numpy bool), not a string or number taken by its truth; ``owner`` as
    for :func:`check_callable`."""
    if value is True or value is False:
        return value
    if _is_numpy_bool(value):
        return bool(value)
    raise TypeError("%s%s must be True or False, not %s %r"
                    % (owner, name, type(value).__name__, value))


#: What ``progress`` and ``indicator_class`` take, as errors say it.
PROGRESS_FORM = "a function progress(done, total)"
INDICATOR_CLASS_FORM = "the indicator's class (lumaret.dto.lumaret.Lumaret or a subclass)"


def _record_bar_python(per_bar, bar, vip_by_points, recorded):
    """The native loops' row of one bar, for builds without them."""
    rows, closes, ledges, pending = per_bar
    width = len(BAR_FIELDS)
    rows[bar * width:(bar + 1) * width] = array.array(
        "d", bar_row(closes[bar], ledges, vip_by_points, pending, recorded))


def _run_bars_python(indicator, clock, size, settings, is_ma_trending, close_avg_percent,
                     vip_by_points, last_bar_index=None, drop_stale_pivots=False, dropped=None,
                     progress=None, per_bar=None):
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
        before = len(vip_by_points) + len(per_bar[3]) if per_bar is not None else 0
        r = bar_calls(indicator, settings, is_ma_trending, close_avg_percent, i, None)
        if r.has_signal:
            signals.append((i, r.found, r.result, r.is_vvip, r.break_price))
        if per_bar is not None:
            recorded = len(vip_by_points) + len(per_bar[3]) - before
            _record_bar_python(per_bar, i, vip_by_points, recorded)
        if progress is not None and ((i + 1) % PROGRESS_EVERY == 0 or i + 1 == size):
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


def run(bars: Any, settings: Any = None, mode: str = "walk-forward", *,
        indicator_class: Any = None, drop_stale_pivots: bool = True, series: str = "native",
        progress: Optional[Callable[[int, int], object]] = None, per_bar: bool = True,
        adjust: bool = False, **thresholds: Any) -> RunResult:
    """Run the indicator over every bar of ``bars``; returns a :class:`RunResult`.

    ``bars``: a pandas DataFrame (``open``, ``high``, ``low``, ``close``
    columns in any case, and a datetime index or time columns), a mapping of
    equal-length arrays, a numpy structured array, a polars or pyarrow table
    (through narwhals), or a :class:`~lumaret.reference_host.Bars` (see
    :mod:`lumaret.inputs`). Everything is checked before any work is done: a
    ``ValueError`` names the column or the row and its values. ``adjust=True``
    scales each bar's prices by ``Adj Close / Close``.

    ``settings``: a :class:`~lumaret.reference_host.Settings`, a mapping of
    setting names to values (made into one), or any object with the same
    attributes (a host's own, used as it is; None for the defaults);
    ``**thresholds`` override settings by name on a copy, e.g.
    ``run(df, signal_window=20)``. Values are checked as ``Settings`` checks
    them (an unknown name raises ``TypeError``, a value of the wrong kind
    ``TypeError``, one out of range ``ValueError``, each naming the setting,
    the value and what it accepts); numpy scalars are taken as the numbers
    they are.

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
    operations, plain settings, the native series over exact numbers),
    nothing else can run while the bars go by (but ``progress``), and the run is
    *sealed*: the operations are called directly, the settings read once, and
    the lines kept as C values from the first bar to the last; they are made
    into the indicator's ``ledges`` list when the run ends, or first thing
    when anything raises. The cyclic garbage collector is off meanwhile. The
    results are the same either way. Every 4,096 bars a sealed run pauses for
    ``progress``, other threads and signal handlers (Ctrl-C, say), which see
    ``ledges`` as it was before the run; if one of them changed the host (a
    setting, a series' values, a container), the run stops there with a
    ``RuntimeError``, the lines made as they stood after that bar.

    Keyword-only: ``indicator_class`` (default the native ``Lumaret``; a
    subclass's overrides are called), ``drop_stale_pivots`` (True; False
    keeps every pivot in walk-forward, same signals, slower on long
    histories), ``series`` (``"native"`` or ``"python"``: the host's series
    and clock classes), ``progress`` (``progress(done, total)`` after every
    4,096 bars and after the last; the run stays sealed) and ``per_bar``
    (True: record one row per bar for :meth:`RunResult.per_bar`).
    """
    if mode not in MODES:
        raise ValueError("unknown mode %r (choose from %s)" % (mode, ", ".join(map(repr, MODES))))
    if series not in ("native", "python"):
        raise ValueError("unknown series %r (choose 'native' or 'python')" % (series,))
    check_callable("progress", progress, PROGRESS_FORM)
    check_callable("indicator_class", indicator_class, INDICATOR_CLASS_FORM)
    drop_stale_pivots = check_flag("drop_stale_pivots", drop_stale_pivots)
    per_bar = check_flag("per_bar", per_bar)
    adjust = check_flag("adjust", adjust)
    settings = _settings(settings, thresholds)
    bars, index = read_bars(bars, adjust)
    if indicator_class is None:
        indicator_class = native_indicator_class()
    if series == "python":
        from lumaret.reference_host.series import PyClock, PySeries
        classes = {"series_class": PySeries, "clock_class": PyClock}
    else:
        classes = {}
    walk_forward = mode == "walk-forward"
    host = ReferenceHost(bars, settings, indicator_class, walk_forward=walk_forward, **classes)
    stale: list = []
    record = array.array("d", [0.0]) * (len(BAR_FIELDS) * host.size) if per_bar else None
    _find_sealed()
    raw, _count = _run_host(
        host.indicator, host.clock, host.size, host.settings, host.is_ma_trending,
        host.close_avg_percent, host.vip_by_points, None if walk_forward else host.size - 1,
        drop_stale_pivots, stale, progress,
        None if record is None else (record, bars.close, host.ledges, host.new_vip_by_points))
    return RunResult(host, mode, raw, stale, record, index)
