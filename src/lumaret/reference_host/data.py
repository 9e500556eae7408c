"""Bar data for the reference host: :class:`Bars` and :func:`load_csv`.

Times are integers of epoch seconds, the calendar date and clock time of the
file read as UTC (no time zone conversion), and must fit a signed 32-bit
integer (1901-12-13 20:45:52 to 2038-01-19 03:14:07), because the indicator
stores them in 32-bit record fields. Times must increase strictly from bar to
bar.

CSV layouts read by :func:`load_csv` (a header row, then one bar per row;
column names are matched without regard to case or surrounding blanks, in any
order; other columns are ignored):

* daily: ``Date,Open,High,Low,Close[,Adj Close],Volume``
* intraday: ``Date,Time,Open,High,Low,Close,Volume,OpenInterest``

Many minute files name one column fewer in the header than their rows hold,
the time of day being the second field of each row without a name
(``Date,Open,High,Low,Close,Volume,OpenInterest`` over
``2006-01-02,09:01:00,3602.00,...``). Such a file is read with a ``Time``
column after ``Date`` when the header has no ``Time`` column and the first
row's field after the date is a time of day; :attr:`Bars.layout` then says so.

``Date`` is ``YYYY-MM-DD`` or ``YYYYMMDD``, optionally followed by a blank or
``T`` and a time when there is no ``Time`` column; ``Time`` is ``HH:MM`` or
``HH:MM:SS``, combined with ``Date``. Prices (and ``Volume`` when present) are
plain decimal numbers (``12``, ``-0.5``, ``1.2e3``; no digit separators such
as ``1_000``). Every bar must be a possible bar (:func:`bar_fault`).
Only the standard library is used.
"""

import csv
import datetime as _dt
import itertools
import math
import operator
import os
import re

try:  # the common case of the checks below in one pass (the checks below decide the rest)
    from lumaret.reference_host._native import _bars_fit, _increasing_ints
except ImportError:  # pragma: no cover - a build without the host's native module
    _bars_fit = _increasing_ints = None

__all__ = ["Bars", "bar_fault", "check_bar_prices", "load_csv"]

TIME_MIN = -2 ** 31
TIME_MAX = 2 ** 31 - 1

_EPOCH_ORDINAL = _dt.date(1970, 1, 1).toordinal()
_REQUIRED = ("date", "open", "high", "low", "close")
_LAYOUTS = ("Date,Open,High,Low,Close[,Adj Close],Volume or "
            "Date,Time,Open,High,Low,Close,Volume,OpenInterest")


def _to_time(value):
    if value.__class__ is int:
        t = value
    else:
        if isinstance(value, bool):
            raise TypeError("a bar time must be an integer, not bool")
        if hasattr(type(value), "__index__"):
            t = value.__index__()
        else:
            f = float(value)
            if not f.is_integer():
                raise ValueError("a bar time must be a whole number of seconds, got %r" % (value,))
            t = int(f)
    if not TIME_MIN <= t <= TIME_MAX:
        raise ValueError("bar time %d does not fit a signed 32-bit integer" % t)
    return t


def increasing_times(values):
    """Whether ``values`` is a list of ints in the 32-bit range, each above the one before (None:
    not a list of ints)."""
    if _increasing_ints is not None:
        return _increasing_ints(values, TIME_MIN, TIME_MAX)
    if values.__class__ is not list or set(map(type, values)) != {int}:
        return None
    return (not values or TIME_MIN <= min(values) and max(values) <= TIME_MAX) and \
        all(map(operator.lt, values, itertools.islice(values, 1, None)))


def format_time(t):
    """``YYYY-MM-DD HH:MM:SS`` of epoch seconds ``t`` (UTC)."""
    return (_dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=t)).strftime("%Y-%m-%d %H:%M:%S")


class Bars:
    """Bars(open, high, low, close, time, volume=None, source=None)

    OHLC bars as plain lists: ``open``, ``high``, ``low``, ``close`` and
    ``volume`` of floats, ``time`` of ints (epoch seconds, see the module
    docstring). Any sequences are accepted (lists, tuples, numpy arrays); they
    are copied into new lists. ``volume`` defaults to zeros. ``source`` names
    where the bars came from (the file for :func:`load_csv`).

    Raises ``ValueError`` when the lengths differ, a time is out of range or
    not whole, or the times do not increase strictly.
    """

    #: How :func:`load_csv` read a file whose layout it had to infer (one line
    #: of text), else None.
    layout = None

    def __init__(self, open, high, low, close, time, volume=None, source=None):
        self.open = list(map(float, open))
        self.high = list(map(float, high))
        self.low = list(map(float, low))
        self.close = list(map(float, close))
        checked = increasing_times(time) is True  # ints in range are what _to_time returns of them
        self.time = list(time) if checked else [_to_time(v) for v in time]
        n = len(self.close)
        self.volume = [0.0] * n if volume is None else list(map(float, volume))
        self.source = source
        lengths = {"open": len(self.open), "high": len(self.high), "low": len(self.low),
                   "close": n, "time": len(self.time), "volume": len(self.volume)}
        if len(set(lengths.values())) != 1:
            raise ValueError("bar columns differ in length: %s" % ", ".join(
                "%s %d" % kv for kv in lengths.items()))
        t = self.time
        if checked or all(map(operator.lt, t, itertools.islice(t, 1, None))):
            return  # increasing: what the loop below accepts
        for i in range(1, n):
            if t[i] <= t[i - 1]:
                raise ValueError("bar %d: time %s is not after the time of bar %d (%s)" % (
                    i, format_time(t[i]), i - 1, format_time(t[i - 1])))

    @classmethod
    def _checked(cls, open, high, low, close, time, source=None):
        """The bars of lists made and checked as the constructor makes and checks them (new
        lists of floats, and of ints in range that increase), taken as they are; no volume."""
        bars = cls.__new__(cls)
        bars.open, bars.high, bars.low, bars.close, bars.time = open, high, low, close, time
        bars.volume = [0.0] * len(close)
        bars.source = source
        return bars

    @classmethod
    def load_csv(cls, path):
        """Bars read from a CSV file; see :func:`load_csv`."""
        return load_csv(path, cls)

    def __len__(self):
        return len(self.close)

    def slice(self, start=None, stop=None):
        """A new ``Bars`` holding bars ``start:stop`` (Python slice bounds)."""
        s = slice(start, stop)
        return type(self)(self.open[s], self.high[s], self.low[s], self.close[s],
                          self.time[s], self.volume[s], self.source)

    def datetime(self, i):
        """The naive ``datetime`` (UTC) of bar ``i``."""
        return _dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=self.time[i])

    def __repr__(self):
        n = len(self)
        span = " %s .. %s" % (format_time(self.time[0]), format_time(self.time[-1])) if n else ""
        src = " from %s" % self.source if self.source is not None else ""
        return "<Bars %d%s%s>" % (n, span, src)


def _parse_date(text):
    if len(text) == 10 and text[4] == "-" and text[7] == "-":
        y, mo, d = text[0:4], text[5:7], text[8:10]
    elif len(text) == 8:
        y, mo, d = text[0:4], text[4:6], text[6:8]
    else:
        raise ValueError
    if not (y.isdigit() and mo.isdigit() and d.isdigit()):
        raise ValueError
    return _dt.date(int(y), int(mo), int(d)).toordinal() - _EPOCH_ORDINAL


def _parse_clock(text):
    parts = text.split(":")
    if len(parts) not in (2, 3) or not all(len(p) == 2 and p.isdigit() for p in parts):
        raise ValueError
    h, mi = int(parts[0]), int(parts[1])
    s = int(parts[2]) if len(parts) == 3 else 0
    if h > 23 or mi > 59 or s > 59:
        raise ValueError
    return h * 3600 + mi * 60 + s


def _parse_stamp(date_text, time_text):
    date_text = date_text.strip()
    if time_text is None:
        for sep in (" ", "T"):
            if sep in date_text:
                date_text, time_text = date_text.split(sep, 1)
                break
    try:
        days = _parse_date(date_text)
    except ValueError:
        raise ValueError("cannot parse date %r (expected YYYY-MM-DD or YYYYMMDD)" % date_text) from None
    secs = 0
    if time_text is not None:
        time_text = time_text.strip()
        try:
            secs = _parse_clock(time_text)
        except ValueError:
            raise ValueError("cannot parse time %r (expected HH:MM or HH:MM:SS)" % time_text) from None
    t = days * 86400 + secs
    if not TIME_MIN <= t <= TIME_MAX:
        raise ValueError("time %s is outside the signed 32-bit range of epoch seconds "
                         "(1901-12-13 to 2038-01-19)" % format_time(t))
    return t


_DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def _parse_number(text, column):
    plain = text.strip()
    if _DECIMAL.fullmatch(plain):
        return float(plain)
    try:
        v = float(plain)
    except ValueError:
        v = None
    if v is not None and not math.isfinite(v):
        raise ValueError("column %s: %r is not a finite number" % (column, text))
    if "_" in plain:
        raise ValueError("column %s: %r has a digit separator '_': write plain digits, "
                         "e.g. %s" % (column, text, plain.replace("_", "")))
    raise ValueError("column %s: cannot parse %r as a number" % (column, text))


def bar_fault(open, high, low, close):
    """Why four prices cannot be one bar, as a phrase naming the values; None when they can.

    Prices must be finite numbers above 0, ``high`` at least ``low``, and
    ``open`` and ``close`` within ``[low, high]``. The phrase names the fault
    first, then the bar's four prices.
    """
    prices = (("open", open), ("high", high), ("low", low), ("close", close))
    fault = None
    for name, v in prices:
        if not math.isfinite(v):
            fault = "%s %r is not a finite number" % (name, v)
            break
    else:
        for name, v in prices:
            if not v > 0:
                fault = "%s %r is not above 0" % (name, v)
                break
        else:
            if high < low:
                fault = "high %r is below low %r" % (high, low)
            elif not low <= open <= high:
                fault = "open %r is outside [low, high] = [%r, %r]" % (open, low, high)
            elif not low <= close <= high:
                fault = "close %r is outside [low, high] = [%r, %r]" % (close, low, high)
    if fault is None:
        return None
    return "%s (bar: open %r, high %r, low %r, close %r)" % (fault, open, high, low, close)


def prices_fit(open, high, low, close):
    """True when the four are lists of floats of one length of which every bar passes
    :func:`check_bar_prices` (finite prices included), found in one native pass; False when
    that is not known."""
    return _bars_fit is not None and _bars_fit(open, high, low, close) is True


def check_bar_prices(open, high, low, close, row=lambda i: "row %d" % i):
    """Raise ``ValueError`` ``"<row(i)>: <bar_fault>"`` for the first bar ``i`` that
    cannot be a bar; the columns are sequences of floats of one length."""
    fit = _bars_fit(open, high, low, close) if _bars_fit is not None else None
    if fit:
        return
    isfinite, le = math.isfinite, operator.le
    if fit is None and (all(map(isfinite, open)) and all(map(isfinite, high)) and all(map(isfinite, low))
            and all(map(isfinite, close)) and (not low or min(low) > 0)
            and all(map(le, low, high)) and all(map(le, low, open)) and all(map(le, open, high))
            and all(map(le, low, close)) and all(map(le, close, high))):
        return  # every bar at C speed; a fault is found below with its row
    for i, bar in enumerate(zip(open, high, low, close)):
        fault = bar_fault(*bar)
        if fault is not None:
            raise ValueError("%s: %s" % (row(i), fault))


def load_csv(path, bars_class=None):
    """Read bars from the CSV file at ``path`` (layouts in the module docstring).

    Returns a :class:`Bars` (or ``bars_class``). Raises ``ValueError`` whose
    message starts with the path, and for a bad row with ``row N`` (N counts
    the file's lines, the header being row 1), when the file cannot be read,
    lacks a required column, has no data rows, or has a row with the wrong
    number of fields, an unparsable or out-of-range date or time, a number
    that is not plain decimal or not finite, prices that cannot be a bar
    (:func:`bar_fault`), or a time not after the previous row's. Blank lines
    are skipped.
    """
    name = os.fspath(path)
    try:
        f = open(name, newline="", encoding="utf-8-sig")
    except OSError as e:
        raise ValueError("%s: cannot read file: %s" % (name, e.strerror or e)) from None
    with f:
        reader = csv.reader(f)
        try:
            header = next(reader, None)
            if header is None:
                raise ValueError("%s: the file is empty (expected a header row: %s)" % (name, _LAYOUTS))
            cols = _header_columns(name, header)
            columns, layout = _read_rows(name, reader, header, cols)
        except (csv.Error, UnicodeDecodeError) as e:
            raise ValueError("%s: row %d: %s" % (name, reader.line_num + 1, e)) from None
    o, h, lo, c, t, v = columns
    bars = (bars_class or Bars)(o, h, lo, c, t, v if "volume" in cols else None, source=name)
    bars.layout = layout
    return bars


def _header_columns(name, header):
    cols = {}
    for i, raw in enumerate(header):
        key = raw.strip().lower()
        if key in cols and key in _REQUIRED + ("time", "volume"):
            raise ValueError("%s: row 1: column %r appears twice" % (name, raw.strip()))
        cols.setdefault(key, i)
    missing = [k.capitalize() for k in _REQUIRED if k not in cols]
    if missing:
        raise ValueError("%s: row 1: missing column%s %s; expected %s" % (
            name, "s" if len(missing) > 1 else "", ", ".join(missing), _LAYOUTS))
    return cols


def _is_clock(text):
    try:
        _parse_clock(text.strip())
    except ValueError:
        return False
    return True


def _time_after_date(header, cols, row):
    """The column map of a header one name short, the time of day being the unnamed
    field after the date (see the module docstring); None when ``row`` does not fit."""
    i_date = cols["date"]
    if "time" in cols or len(row) != len(header) + 1 or not _is_clock(row[i_date + 1]):
        return None
    shifted = {key: i + 1 if i > i_date else i for key, i in cols.items()}
    shifted["time"] = i_date + 1
    return shifted


def _read_rows(name, reader, header, cols):
    width = len(header)
    layout = None
    o, h, lo, c, t, v = [], [], [], [], [], []
    prev = None
    index = None
    for row in reader:
        if not row or (len(row) == 1 and not row[0].strip()):
            continue
        line = reader.line_num
        if index is None:  # the first row tells whether the header is one name short
            shifted = _time_after_date(header, cols, row)
            if shifted is not None:
                cols = shifted
                names = [s.strip() for s in header]
                names.insert(cols["date"] + 1, "Time")
                layout = ("read as %s: the header names %d columns, the rows hold %d fields "
                          "with the time of day after the date" % (",".join(names), width,
                                                                   width + 1))
                width += 1
            index = [cols[k] for k in _REQUIRED] + [cols.get("time"), cols.get("volume")]
            i_date, i_open, i_high, i_low, i_close, i_time, i_vol = index
        try:
            if len(row) != width:
                raise ValueError("expected %d fields, found %d" % (width, len(row)))
            stamp = _parse_stamp(row[i_date], None if i_time is None else row[i_time])
            if prev is not None and stamp <= prev:
                raise ValueError("time %s is not after the previous row's %s" % (
                    format_time(stamp), format_time(prev)))
            bar = (_parse_number(row[i_open], "Open"), _parse_number(row[i_high], "High"),
                   _parse_number(row[i_low], "Low"), _parse_number(row[i_close], "Close"))
            fault = bar_fault(*bar)
            if fault is not None:
                raise ValueError(fault)
            vol = _parse_number(row[i_vol], "Volume") if i_vol is not None else 0.0
        except ValueError as e:
            raise ValueError("%s: row %d: %s" % (name, line, e)) from None
        prev = stamp
        o.append(bar[0])
        h.append(bar[1])
        lo.append(bar[2])
        c.append(bar[3])
        t.append(stamp)
        v.append(vol)
    if not c:
        raise ValueError("%s: no data rows after the header" % name)
    return (o, h, lo, c, t, v), layout
