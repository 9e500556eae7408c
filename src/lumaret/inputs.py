"""Bars from the tables people have: :func:`as_bars`.

``lumaret.run`` reads its bars through :func:`as_bars`, which takes

* a pandas ``DataFrame``;
* a mapping of equal-length columns (lists, tuples, 1-D numpy arrays or
  arrays of shape (n, 1));
* a numpy structured (record) array, its fields as the columns;
* a polars or pyarrow table (and any other eager table narwhals knows);
* a :class:`~lumaret.reference_host.Bars`.

Polars and pyarrow tables are read through narwhals (``pip install
narwhals``), which hands over each column as a numpy array in its own types:
it has no dependencies of its own, knows the time zones and time units of
each library, and reads chunked Arrow columns. The dataframe interchange
protocol would do the same with more code here, and the libraries that
implement it advise against it for anything but converting to pandas.

Columns are matched without regard to case, blanks or underscores
(``Close``, ``close``, ``Adj Close``, ``adj_close``). The times, in this
order of precedence:

1. a DataFrame's ``DatetimeIndex`` (over any time columns);
2. a ``datetime`` or ``timestamp`` column;
3. ``date`` and ``time`` columns together: the day of the first and the time
   of day (``HH:MM[:SS]``, ``datetime.time`` or a timedelta) of the second;
4. a ``time`` or a ``date`` column alone.

A time is epoch seconds, a date, a datetime (a naive one read as UTC, an
aware one converted) or a ``YYYY-MM-DD[ HH:MM[:SS]]`` string; times must be
whole seconds, fit a signed 32-bit integer and increase from bar to bar.

Prices must be finite numbers above 0, with ``low <= open, close <= high``.
Everything is checked before any work: a ``ValueError`` names the column or
the row (its position and, for a DataFrame, its index label) and the values.
"""

import calendar
import datetime as _dt
import math
import operator
import sys
from collections.abc import Mapping
from typing import Any, Dict, List, Optional, Sequence, Tuple

from lumaret.reference_host.data import (TIME_MAX, TIME_MIN, Bars, _parse_clock, _parse_stamp,
                                         check_bar_prices, format_time, increasing_times,
                                         prices_fit)

try:  # whether a list holds exact floats only, in one native pass
    from lumaret.reference_host._native import _float_list
except ImportError:  # pragma: no cover - a build without the host's native module
    _float_list = None

__all__ = ["as_bars"]

_PRICE_COLUMNS = ("open", "high", "low", "close")
_ADJ_CLOSE = "adj close"
_ALIASES = {"adjclose": _ADJ_CLOSE, "adjusted close": _ADJ_CLOSE}


def _canon(key: Any) -> str:
    name = " ".join(str(key).replace("_", " ").split()).lower()
    return _ALIASES.get(name, name)


def _columns_of(names: Sequence[Any]) -> Dict[str, Any]:
    """Map canonical names to the table's own keys."""
    found: Dict[str, Any] = {}
    for key in names:
        canon = _canon(key)
        if canon in found:
            raise ValueError("column %r appears twice (as %r and %r)" % (canon, found[canon], key))
        found[canon] = key
    return found


def _row(i: int, labels: Optional[List[Any]]) -> str:
    if labels is None:
        return "row %d" % i
    return "row %d (%s)" % (i, labels[i])


def _column_values(name: str, values: Any) -> Any:
    """A 1-D sequence of a column: lists as they are, numpy arrays of shape (n,) or (n, 1)."""
    ndim = getattr(values, "ndim", None)
    if ndim is not None and ndim != 1:
        shape = tuple(getattr(values, "shape", ()))
        if ndim == 2 and shape[1] == 1:
            return values.reshape(-1)
        raise ValueError("column %s: expected one value per bar (a 1-D array or shape (n, 1)), "
                         "got shape %s" % (name, shape))
    try:
        len(values)
    except TypeError:
        raise ValueError("column %s: expected a sequence, got %s" % (name, type(values).__name__)) from None
    return values


def _sequence(values: Any) -> Sequence[Any]:
    tolist = getattr(values, "tolist", None)
    return tolist() if callable(tolist) else values


def _as_floats(seq: Sequence[Any]) -> Optional[List[float]]:
    """A new list of the floats of ``seq`` at C speed, or None when one does not convert."""
    if _float_list is not None and _float_list(seq):
        return list(seq)  # float() of an exact float is that float: the list map(float) makes
    try:
        fast = list(map(float, seq))
    except (TypeError, ValueError):
        return None
    return fast if len(fast) == len(seq) else None


def _prices(name: str, values: Any, labels: Optional[List[Any]]) -> List[float]:
    isfinite = math.isfinite
    seq = _sequence(values)
    n = len(seq)
    fast = _as_floats(seq)  # the common case; anything wrong is found again below, with its row
    if fast is not None and all(map(isfinite, fast)):
        return fast
    out = []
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


_EPOCH_AWARE = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def _seconds(v: Any) -> int:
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


def _time_of_day(v: Any) -> int:
    """Seconds since midnight of a ``time`` column's value beside a ``date`` column."""
    if isinstance(v, str):
        try:
            return _parse_clock(v.strip())
        except ValueError:
            raise ValueError("cannot parse time %r (expected HH:MM or HH:MM:SS)" % (v,)) from None
    if isinstance(v, _dt.time):
        if v.microsecond:
            raise ValueError("%s has a fraction of a second" % (v,))
        return v.hour * 3600 + v.minute * 60 + v.second
    if isinstance(v, _dt.timedelta):
        if v % _dt.timedelta(seconds=1) or not _dt.timedelta(0) <= v < _dt.timedelta(days=1):
            raise ValueError("%s is not a whole second of a day" % (v,))
        return v // _dt.timedelta(seconds=1)
    raise ValueError("%r is not a time of day (expected HH:MM[:SS], a datetime.time or a "
                     "timedelta)" % (v,))


_NAT = -2 ** 63
_SUBSECOND = {"ms": 10 ** 3, "us": 10 ** 6, "ns": 10 ** 9}


def _datetime64_seconds(name: str, values: Any, labels: Optional[List[Any]]) -> List[int]:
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


def _time_values(name: str, values: Any, labels: Optional[List[Any]]) -> Sequence[Any]:
    """A time column as a sequence of Python values, datetime64 columns as epoch seconds."""
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(values, (pd.Index, pd.Series)):
        if pd.api.types.is_datetime64_any_dtype(values.dtype):
            idx = pd.DatetimeIndex(values)
            if idx.tz is not None:
                idx = idx.tz_convert("UTC").tz_localize(None)
            return _datetime64_seconds(name, idx.to_numpy(), labels)
        values = values.to_numpy()
    kind = getattr(getattr(values, "dtype", None), "kind", None)
    if kind == "M":  # numpy datetime64
        return _datetime64_seconds(name, values, labels)
    if kind == "m":  # numpy timedelta64: a time of day beside a date column
        return [_dt.timedelta(microseconds=int(v)) if v != _NAT else None
                for v in values.astype("timedelta64[us]").view("int64").tolist()]
    if hasattr(values, "tolist"):
        return values.tolist()
    return values


def _checked_times(name: str, seq: Sequence[Any], labels: Optional[List[Any]], convert: Any) -> List[int]:
    if isinstance(seq, list) and seq and increasing_times(seq):
        return list(seq)  # whole seconds in range and increasing: what the checks below accept
    out: List[int] = []
    for i in range(len(seq)):
        try:
            t = convert(i, seq[i])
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


def _times(name: str, values: Any, labels: Optional[List[Any]]) -> List[int]:
    seq = _time_values(name, values, labels)
    return _checked_times(name, seq, labels, lambda i, v: _seconds(v))


def _date_and_time(dates: Any, times: Any, names: Tuple[str, str], labels: Optional[List[Any]]) -> List[int]:
    days = _time_values(names[0], dates, labels)
    clock = []
    for i, v in enumerate(_time_values(names[1], times, labels)):
        try:
            clock.append(_time_of_day(v))
        except ValueError as e:
            raise ValueError("column %s: %s: %s" % (names[1], _row(i, labels), e)) from None

    def convert(i: int, day: Any) -> int:
        t = _seconds(day)
        if t % 86400:
            raise ValueError("%s has a time of day, where the %s column gives it"
                             % (format_time(t), names[1]))
        return t + clock[i]

    return _checked_times(names[0], days, labels, convert)


def _table_of(bars: Any) -> Tuple[Mapping, Optional[List[Any]], Any, Optional[str]]:
    """The columns of ``bars``: (mapping of name to column, row labels, the index to give the
    rows per bar or None for positions, the source)."""
    if isinstance(bars, Bars):
        return ({"open": bars.open, "high": bars.high, "low": bars.low, "close": bars.close,
                 "time": bars.time}, None, None, bars.source)
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(bars, pd.DataFrame):
        return bars, list(bars.index), bars.index, None
    if isinstance(bars, Mapping):
        return bars, None, None, None
    np = sys.modules.get("numpy")
    if np is not None and isinstance(bars, np.ndarray):
        if bars.dtype.names is None or bars.ndim != 1:
            raise TypeError("a numpy array of bars must be a 1-D structured array with named fields "
                            "(open, high, low, close and a time); got dtype %s, shape %s"
                            % (bars.dtype, bars.shape))
        return {name: bars[name] for name in bars.dtype.names}, None, None, None
    table = _narwhals_columns(bars)
    if table is not None:
        return table, None, None, None
    raise TypeError("bars must be a pandas DataFrame, a mapping of column arrays, a numpy "
                    "structured array, a polars or pyarrow table or a Bars, not %s"
                    % type(bars).__name__)


def _narwhals_columns(bars: Any) -> Optional[Dict[str, Any]]:
    module = type(bars).__module__.split(".")[0]
    try:
        import narwhals as nw
    except ImportError:
        if module in ("polars", "pyarrow") or hasattr(bars, "__arrow_c_stream__"):
            raise TypeError("reading a %s table needs narwhals (pip install narwhals)"
                            % module) from None
        return None
    try:
        frame = nw.from_native(bars, eager_only=True)
    except TypeError:
        return None
    return {name: frame[name].to_numpy() for name in frame.columns}


def _symbol_level(columns: Any) -> Any:
    """The name (else the position) of the first level of a column MultiIndex that names no
    price column: the symbols' level, as in a download of several tickers."""
    for i in range(columns.nlevels):
        if "close" not in {_canon(v) for v in columns.get_level_values(i)}:
            name = columns.names[i]
            return i if name is None else name
    return columns.nlevels - 1


def read_bars(bars: Any, adjust: bool = False) -> Tuple[Bars, Any]:
    """``(as_bars(bars, adjust), index)``: the index a DataFrame's rows had, else None."""
    table, labels, index, source = _table_of(bars)
    cols = _columns_of(list(table.keys()))
    missing = [c for c in _PRICE_COLUMNS if c not in cols]
    pd = sys.modules.get("pandas")
    if missing:
        hint = ""
        if index is not None and isinstance(bars.columns, pd.MultiIndex):
            hint = ("; the columns are a MultiIndex of %d levels: take one symbol's columns "
                    "first, e.g. df.xs(symbol, axis=1, level=%r)"
                    % (bars.columns.nlevels, _symbol_level(bars.columns)))
        raise ValueError("missing column%s %s (bars need open, high, low and close)%s"
                         % ("s" if len(missing) > 1 else "", ", ".join(repr(c) for c in missing),
                            hint))
    index_times = index if pd is not None and isinstance(index, pd.DatetimeIndex) else None
    columns = {c: _column_values(c, table[cols[c]]) for c in _PRICE_COLUMNS}
    if adjust:
        if _ADJ_CLOSE not in cols:
            raise ValueError("adjust=True needs an 'Adj Close' column")
        columns[_ADJ_CLOSE] = _column_values(_ADJ_CLOSE, table[cols[_ADJ_CLOSE]])
    time_columns: Optional[Dict[str, Any]]
    if index_times is not None:
        time_columns = {"index": index_times}
    else:
        time_columns = next((
            {c: _column_values(c, table[cols[c]]) for c in group}
            for group in (("datetime",), ("timestamp",), ("date", "time"), ("time",), ("date",))
            if all(c in cols for c in group)), None)
        if time_columns is None:
            hint = ""
            if index is not None and not isinstance(index, pd.RangeIndex):
                hint = ("; the index%s is not a DatetimeIndex (its dtype is %s): parse it, e.g. "
                        "df.index = pd.to_datetime(df.index), or read_csv(..., parse_dates=True)"
                        % ("" if index.name is None else " %r" % (index.name,), index.dtype))
            raise ValueError("missing column 'time': bars need a datetime index or a datetime, "
                             "timestamp, date or time column%s" % hint)
    lengths = {c: len(v) for c, v in list(columns.items()) + list(time_columns.items())}
    if len(set(lengths.values())) != 1:
        raise ValueError("columns differ in length: %s" % ", ".join(
            "%s %d" % kv for kv in lengths.items()))
    if lengths["close"] == 0:
        raise ValueError("no bars: the table is empty")
    fast = [_as_floats(_sequence(columns[k])) for k in _PRICE_COLUMNS]
    if None not in fast and prices_fit(*fast):  # every price column and bar as the checks below find them
        prices = dict(zip(_PRICE_COLUMNS, fast))
        if adjust:
            prices[_ADJ_CLOSE] = _prices(_ADJ_CLOSE, columns[_ADJ_CLOSE], labels)
    else:
        prices = {c: _prices(c, v, labels) for c, v in columns.items()}
        check_bar_prices(*(prices[k] for k in _PRICE_COLUMNS), row=lambda i: _row(i, labels))
    o, h, lo, c = (prices[k] for k in _PRICE_COLUMNS)
    if adjust:
        adj = prices[_ADJ_CLOSE]
        for i, a in enumerate(adj):
            if not a > 0:
                raise ValueError("column adj close: %s: %r is not a price above 0" % (_row(i, labels), a))
        ratio = list(map(operator.truediv, adj, c))
        o, h, lo, c = ([v * r for v, r in zip(col, ratio)] for col in (o, h, lo, c))
    try:
        if len(time_columns) == 2:
            times = _date_and_time(time_columns["date"], time_columns["time"], ("date", "time"),
                                   labels)
        else:
            ((name, values),) = time_columns.items()
            times = _times(name, values, labels)
    except ValueError as e:
        hint = _order_hint(table, cols, index_times) if "times must increase" in str(e) else ""
        if not hint:
            raise
        raise ValueError("%s; %s" % (e, hint)) from None
    return Bars._checked(o, h, lo, c, times, source), index


def _order_hint(table: Any, cols: Dict[str, Any], index_times: Any) -> str:
    """What a table whose times do not increase may hold instead of one history: several
    symbols' rows, or dates in its index beside a column of the times of day."""
    if "symbol" in cols:
        symbols = table[cols["symbol"]]
        count = len(set(symbols.tolist() if hasattr(symbols, "tolist") else symbols))
        if count > 1:
            return ("the table holds the rows of %d symbols (its %r column): run each symbol's "
                    "rows apart, or sweep them all with lumaret.sweep" % (count, cols["symbol"]))
    if index_times is not None and "time" in cols:
        return ("the times are the index's, over the %r column: make the index the date and "
                "time together, or read the file without index_col" % (cols["time"],))
    return ""


def as_bars(bars: Any, adjust: bool = False) -> Bars:
    """The :class:`~lumaret.reference_host.Bars` of a table (see the module docstring),
    checked before any work.

    ``adjust=True`` scales open, high, low and close of each bar by ``Adj Close /
    Close`` (split- and dividend-adjusted prices from an ``Adj Close`` column).
    Raises ``ValueError`` naming the column or the row for a missing column, columns
    of different lengths, a price that is not a finite number above 0, a bar whose
    open or close is outside [low, high], a time that is missing, not whole seconds,
    outside the signed 32-bit range or not after the one before, and an empty
    table; ``TypeError`` for anything that is not a table.
    """
    return read_bars(bars, adjust)[0]
