"""lumaret.run's inputs: tables of bars, settings and thresholds, checked before any work."""

import datetime as dt
import math
import re
import sys

import pytest

import lumaret
from lumaret import batch
from lumaret.batch import as_bars
from lumaret.reference_host import Bars, Settings, load_csv

from batch_helpers import SMALL, random_bars, result_snapshot
from datafiles import data_path

DAY = 86400
T0 = 1577836800  # 2020-01-01 00:00:00 UTC


def columns(n=6, **changes):
    """A small valid mapping of lists; `changes` replaces columns (None removes one)."""
    table = {
        "open": [10.0 + i for i in range(n)],
        "high": [11.0 + i for i in range(n)],
        "low": [9.0 + i for i in range(n)],
        "close": [10.5 + i for i in range(n)],
        "time": [T0 + DAY * i for i in range(n)],
    }
    for k, v in changes.items():
        if v is None:
            del table[k]
        else:
            table[k] = v
    return table


@pytest.fixture(params=["native", "python"])
def bar_checks(request, monkeypatch):
    """The bars checked by the native one-pass checks where they apply, and by the Python
    checks alone."""
    from lumaret.reference_host import data
    if request.param == "python":
        monkeypatch.setattr(data, "_bars_fit", None)
        monkeypatch.setattr(data, "_increasing_ints", None)
    return request.param


def as_lists(bars):
    return [bars.open, bars.high, bars.low, bars.close, bars.time]


EXPECTED = as_lists(as_bars(columns()))


def test_mapping_of_lists_is_the_plain_case():
    assert EXPECTED[4] == [T0 + DAY * i for i in range(6)]
    assert EXPECTED[3] == [10.5 + i for i in range(6)]


@pytest.mark.parametrize("close", [
    [10.5 + i for i in range(6)],                 # exact floats: copied as they are
    [10.5, 11.5, 12.5, 13.5, 14.5, 15],           # an int among them: converted
    [10.5 + i for i in range(5)] + [type("F", (float,), {})(15.5)],  # a float subclass: converted
], ids=["floats", "an int", "a float subclass"])
def test_price_columns_are_read_into_new_lists_of_floats(close, bar_checks):
    close = list(close)
    table = columns(close=close)
    bars = as_bars(table)
    assert bars.close == [float(v) for v in close]
    assert all(type(v) is float for v in bars.close)
    assert bars.close is not close and all(col is not table[k] for k, col in zip(table, as_lists(bars)))
    close[0] = 99.0  # the caller's list changed after the read: the bars keep what was read
    assert bars.close[0] == 10.5


def frame_cases():
    pd = pytest.importorskip("pandas")
    np = pytest.importorskip("numpy")
    c = columns()
    index = pd.to_datetime(c["time"], unit="s")
    prices = {k.title(): c[k] for k in ("open", "high", "low", "close")}
    return {
        "numpy arrays": {k: np.asarray(v) for k, v in c.items()},
        "numpy datetime64": dict(c, time=np.array(c["time"], dtype="datetime64[s]")),
        "datetime objects": dict(c, time=[dt.datetime(2020, 1, 1 + i) for i in range(6)]),
        "date objects": columns(time=None, Date=[dt.date(2020, 1, 1 + i) for i in range(6)]),
        "date strings": columns(time=None, date=["2020-01-%02d" % (i + 1) for i in range(6)]),
        "aware datetimes": dict(c, time=[dt.datetime(2020, 1, 1 + i, 2, tzinfo=dt.timezone(
            dt.timedelta(hours=2))) for i in range(6)]),
        "frame, datetime index, title case": pd.DataFrame(prices, index=index),
        "frame, aware index": pd.DataFrame(prices, index=index.tz_localize("UTC").tz_convert(
            "Europe/Berlin")),
        "frame, Date column": pd.DataFrame(dict(prices, Date=index)),
        "frame, int time column, extra columns": pd.DataFrame(dict(c, volume=1.0, adj_close=2.0)),
        "Bars": Bars(c["open"], c["high"], c["low"], c["close"], c["time"]),
    }


@pytest.mark.parametrize("case", [
    "numpy arrays", "numpy datetime64", "datetime objects", "date objects", "date strings",
    "aware datetimes", "frame, datetime index, title case", "frame, aware index",
    "frame, Date column", "frame, int time column, extra columns", "Bars"])
def test_accepted_tables(case, bar_checks):
    table = frame_cases()[case]
    bars = as_bars(table)
    assert as_lists(bars) == EXPECTED
    # the Bars the constructor makes of the same columns, in new lists of plain floats and ints
    made = Bars(*as_lists(bars), source=bars.source)
    assert vars(bars) == vars(made) and list(vars(bars)) == list(vars(made))
    assert [list(map(type, c)) for c in as_lists(bars)] == [list(map(type, c)) for c in as_lists(made)]
    if isinstance(table, (dict, Bars)):
        given = [table.get(k) for k in ("open", "high", "low", "close", "time")] if isinstance(table, dict) \
            else as_lists(table)
        assert not any(mine is theirs for mine, theirs in zip(as_lists(bars), given))
    if table.__class__ is dict:
        upper = {k.upper(): v for k, v in table.items() if v is not None}
        assert as_lists(as_bars({" " + k + " ": v for k, v in upper.items()})) == EXPECTED


def test_a_frame_runs_as_its_bars(lumaret_class):
    pd = pytest.importorskip("pandas")
    bars = random_bars(4, 400)
    df = pd.DataFrame({"Open": bars.open, "High": bars.high, "Low": bars.low,
                       "Close": bars.close}, index=pd.to_datetime(bars.time, unit="s"))
    assert result_snapshot(lumaret.run(df, **SMALL)) == result_snapshot(
        lumaret.run(bars, Settings(**SMALL)))


NAN = float("nan")
BAD = [
    ("no close", columns(close=None), "missing column 'close'"),
    ("no prices", columns(open=None, low=None), "missing columns 'open', 'low'"),
    ("no time", columns(time=None), "missing column 'time'"),
    ("twice", dict(columns(), Close=[1.0] * 6), "column 'close' appears twice"),
    ("lengths", columns(high=[1.0] * 5), "columns differ in length: open 6, high 5, low 6"),
    ("nan", columns(high=[1.0, 2.0, 3.0, NAN, 5.0, 6.0]), "column high: row 3: nan is not a finite"),
    ("inf", columns(low=[1.0, 2.0, -math.inf, 4.0, 5.0, 6.0]), "column low: row 2: -inf is not a"),
    ("text", columns(open=[1.0, "x", 3.0, 4.0, 5.0, 6.0]), "column open: row 1: 'x' is not a number"),
    ("none", columns(close=[None] * 6), "column close: row 0: None is not a number"),
    ("unsorted", columns(time=[T0, T0 + 2, T0 + 1, T0 + 3, T0 + 4, T0 + 5]),
     "column time: row 2: time 2020-01-01 00:00:01 is not after"),
    ("repeated", columns(time=[T0, T0, T0 + 1, T0 + 2, T0 + 3, T0 + 4]), "column time: row 1"),
    ("fraction", columns(time=[T0, T0 + 0.5, T0 + 1, T0 + 2, T0 + 3, T0 + 4]),
     "column time: row 1: 1577836800.5 is not a whole number"),
    ("range", columns(time=[2 ** 31 + i for i in range(6)]),
     "column time: row 0: time 2147483648 does not fit"),
    ("bad date", columns(time=None, date=["2020-01-01", "2020-13-01", "x", "x", "x", "x"]),
     "column date: row 1: cannot parse date"),
    ("bool time", columns(time=[True] * 6), "column time: row 0: True is not a time"),
    ("empty", {"open": [], "high": [], "low": [], "close": [], "time": []}, "no bars"),
]


@pytest.mark.parametrize("table, message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_tables_raise_before_any_work(table, message, bar_checks):
    class NeverBuilt:
        def __init__(self, *args):
            raise AssertionError("the indicator was built")

    calls = []
    with pytest.raises(ValueError) as e:
        lumaret.run(table, indicator_class=NeverBuilt, progress=lambda *a: calls.append(a))
    assert message in str(e.value)
    assert calls == []


def test_bad_frames_name_the_row_label():
    pd = pytest.importorskip("pandas")
    index = pd.to_datetime([T0 + DAY * i for i in range(4)], unit="s")
    df = pd.DataFrame({"open": 1.0, "high": [1.0, 1.0, NAN, 1.0], "low": 1.0, "close": 1.0},
                      index=index)
    with pytest.raises(ValueError, match=r"column high: row 2 \(2020-01-03 00:00:00\): nan"):
        lumaret.run(df)
    df = pd.DataFrame({"open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0},
                      index=pd.DatetimeIndex([index[0], pd.NaT, index[2], index[3]]))
    with pytest.raises(ValueError, match=r"column index: row 1 \(NaT\): the time is missing"):
        lumaret.run(df)
    with pytest.raises(ValueError, match="missing column 'time'"):
        lumaret.run(pd.DataFrame(columns(time=None)))


@pytest.mark.parametrize("names, level", [(["Price", "Ticker"], "Ticker"), ([None, None], 1)])
def test_a_frame_of_ticker_columns_is_told_to_take_one(names, level):
    """A download of tickers has (price, symbol) columns: the error says which level to take,
    and taking it gives the run of the plain frame."""
    pd = pytest.importorskip("pandas")
    index = pd.to_datetime([T0 + DAY * i for i in range(6)], unit="s")
    df = pd.DataFrame(columns(time=None), index=index)
    wide = df.copy()
    wide.columns = pd.MultiIndex.from_product([df.columns, ["ORCL"]], names=names)
    with pytest.raises(ValueError, match=r"missing columns 'open', 'high', 'low', 'close' .*the "
                                         r"columns are a MultiIndex of 2 levels: take one "
                                         r"symbol's columns first, e.g. df.xs\(symbol, axis=1, "
                                         r"level=%s\)" % re.escape(repr(level))):
        lumaret.run(wide)
    taken = wide.xs("ORCL", axis=1, level=level)
    assert result_snapshot(lumaret.run(taken)) == result_snapshot(lumaret.run(df))


def test_an_index_of_unparsed_dates_is_named():
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame(columns(time=None), index=pd.Index(
        ["2020-01-0%d" % (i + 1) for i in range(6)], name="Date"))
    with pytest.raises(ValueError, match=r"missing column 'time'.*; the index 'Date' is not a "
                                         r"DatetimeIndex .*: parse it"):
        lumaret.run(df)
    df.index = pd.to_datetime(df.index)
    lumaret.run(df)
    with pytest.raises(ValueError) as e:  # a plain RangeIndex gets no such hint
        lumaret.run(df.reset_index(drop=True))
    assert "DatetimeIndex" not in str(e.value)


def test_times_that_do_not_increase_are_told_what_the_table_may_hold():
    pd = pytest.importorskip("pandas")
    one = pd.DataFrame(columns(time=None), index=pd.to_datetime(columns()["time"], unit="s"))
    # one long table of several symbols' rows
    long = pd.concat([one.assign(Symbol="A"), one.assign(Symbol="B")])
    with pytest.raises(ValueError, match=r"times must increase; the table holds the rows of 2 "
                                         r"symbols \(its 'Symbol' column\): run each symbol's "
                                         r"rows apart, or sweep them all with lumaret.sweep$"):
        lumaret.run(long)
    lumaret.run(long[long.Symbol == "B"])
    # the dates in the index, the times of day in a column beside them
    minutes = one.assign(Time=["09:3%d" % i for i in range(6)])
    minutes.index = pd.DatetimeIndex([minutes.index[0]] * 6, name="Date")
    with pytest.raises(ValueError, match=r"times must increase; the times are the index's, over "
                                         r"the 'Time' column: make the index the date and time "
                                         r"together, or read the file without index_col$"):
        lumaret.run(minutes)
    assert len(lumaret.run(minutes.reset_index()).bars) == 6
    with pytest.raises(ValueError, match=r"times must increase$"):  # nothing else to tell
        lumaret.run(one.iloc[::-1])


@pytest.mark.parametrize("bars", [[1, 2, 3], "bars", None])
def test_not_a_table(bars):
    with pytest.raises(TypeError, match="bars must be a pandas DataFrame"):
        lumaret.run(bars)


def test_thresholds_override_on_a_copy(lumaret_class):
    bars = random_bars(5, 400)
    settings = Settings(**SMALL)
    result = lumaret.run(bars, settings, signal_window=1, vvip_ledge_min_by_point_count=1)
    assert settings.signal_window == 10 and settings.vvip_ledge_min_by_point_count == 2
    assert result.settings is not settings and result.settings.signal_window == 1
    expected = lumaret.run(bars, Settings(**dict(SMALL, signal_window=1,
                                                 vvip_ledge_min_by_point_count=1)))
    assert result_snapshot(result) == result_snapshot(expected)
    assert result_snapshot(result) != result_snapshot(lumaret.run(bars, settings))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"signal_windw": 3}, TypeError, "run() got unexpected keyword argument 'signal_windw' "
                                     "(did you mean 'signal_window'?)"),
    ({"mode": "live"}, ValueError, "unknown mode 'live'"),
    ({"series": "numpy"}, ValueError, "unknown series 'numpy'"),
    ({"progress": 5}, TypeError, "progress must be a function progress(done, total) or None, "
                                 "not int"),
    ({"indicator_class": "Lumaret"}, TypeError, "indicator_class must be the indicator's class "
                                                "(lumaret.dto.lumaret.Lumaret or a subclass) or "
                                                "None, not str"),
    # a flag is not taken by the truth of a string or a number
    ({"drop_stale_pivots": "no"}, TypeError, "drop_stale_pivots must be True or False, not str 'no'"),
    ({"per_bar": 0}, TypeError, "per_bar must be True or False, not int 0"),
    ({"adjust": None}, TypeError, "adjust must be True or False, not NoneType None"),
])
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error) as e:
        lumaret.run(columns(), **kwargs)
    assert message in str(e.value)


def test_progress_and_import():
    seen = []
    lumaret.run(random_bars(6, 50), progress=lambda done, total: seen.append((done, total)))
    assert seen == [(50, 50)]


def test_import_stays_cheap(python):
    proc = python("""
        import sys
        import lumaret
        assert "lumaret.batch" not in sys.modules and "pandas" not in sys.modules
        assert "backtrader" not in sys.modules
        assert "run" in dir(lumaret)
        from lumaret import run, RunResult
        import lumaret.batch
        assert run is lumaret.batch.run and lumaret.run is run
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


# ---- the tables of the ecosystem, on the real files ------------------------------------------

def orcl_frame():
    pd = pytest.importorskip("pandas")
    return pd.read_csv(data_path("orcl"), index_col="Date", parse_dates=True)


def same_run(got, expected):
    assert result_snapshot(got) == result_snapshot(expected)
    assert list(map(repr, got.bar_rows())) == list(map(repr, expected.bar_rows()))  # NaN too


def test_polars_and_pyarrow_tables_read_as_the_file():
    pl = pytest.importorskip("polars")
    pa_csv = pytest.importorskip("pyarrow.csv")
    pytest.importorskip("narwhals")
    expected = lumaret.run(load_csv(data_path("orcl")))
    same_run(lumaret.run(pl.read_csv(data_path("orcl"), try_parse_dates=True)), expected)
    same_run(lumaret.run(pa_csv.read_csv(data_path("orcl"))), expected)
    # separate Date and Time columns of the intraday file, as dates and times of each library
    intraday = lumaret.run(load_csv(data_path("intraday")))
    same_run(lumaret.run(pl.read_csv(data_path("intraday"), try_parse_dates=True)), intraday)
    same_run(lumaret.run(pa_csv.read_csv(data_path("intraday"))), intraday)
    # an aware datetime column is converted to UTC
    aware = pl.read_csv(data_path("orcl"), try_parse_dates=True).with_columns(
        pl.col("Date").cast(pl.Datetime("us")).dt.replace_time_zone("America/New_York"))
    assert as_bars(aware).time[:2] == [789109200, 789195600]


def test_polars_without_narwhals_says_what_to_install(monkeypatch):
    pl = pytest.importorskip("polars")
    monkeypatch.setitem(sys.modules, "narwhals", None)
    with pytest.raises(TypeError, match=r"reading a polars table needs narwhals \(pip install narwhals\)"):
        lumaret.run(pl.read_csv(data_path("orcl"), try_parse_dates=True))


def test_structured_arrays_and_column_shapes():
    np = pytest.importorskip("numpy")
    bars = load_csv(data_path("nvda"))
    expected = lumaret.run(bars)
    record = np.rec.fromarrays([bars.time, bars.open, bars.high, bars.low, bars.close],
                               names="Time,Open,High,Low,Close")
    same_run(lumaret.run(record), expected)
    same_run(lumaret.run(np.asarray(record)), expected)
    columns_n1 = {k: np.asarray(getattr(bars, k)).reshape(-1, 1)
                  for k in ("open", "high", "low", "close", "time")}
    same_run(lumaret.run(columns_n1), expected)
    with pytest.raises(ValueError, match=r"column close: expected one value per bar .* got shape \(4012, 2\)"):
        lumaret.run(dict(columns_n1, close=np.hstack([columns_n1["close"]] * 2)))
    with pytest.raises(TypeError, match="1-D structured array"):
        lumaret.run(np.zeros((3, 5)))


def test_frame_index_date_and_time_columns_and_names():
    pd = pytest.importorskip("pandas")
    intraday = pd.read_csv(data_path("intraday"))  # Date, Time columns and a RangeIndex
    expected = load_csv(data_path("intraday"))
    assert as_bars(intraday).time == expected.time
    assert as_bars(intraday.rename(columns=str.upper)).time == expected.time
    df = orcl_frame()
    # the DatetimeIndex wins over date and time columns
    noisy = df.assign(date="not a date", time=-1)
    assert as_bars(noisy).time == as_bars(df).time == load_csv(data_path("orcl")).time
    # the time of day beside a date, as datetime.time or timedelta
    clock = pd.to_datetime(intraday.Time, format="%H:%M:%S")
    for times in (clock.dt.time, clock - clock.dt.normalize()):
        assert as_bars(intraday.assign(Time=times)).time == expected.time
    with pytest.raises(ValueError, match=r"column date: row 0 \(0\): 2006-01-02 01:00:00 has a time of day"):
        as_bars(intraday.assign(Date=pd.to_datetime(intraday.Date + " 01:00")))
    with pytest.raises(ValueError, match=r"column time: row 3 \(3\): cannot parse time '9h'"):
        as_bars(intraday.assign(Time=intraday.Time.where(intraday.index != 3, "9h")))


def test_adjusting_by_adj_close(bar_checks):
    df = orcl_frame()
    ratio = df["Adj Close"] / df["Close"]
    adjusted = df[["Open", "High", "Low", "Close"]].mul(ratio, axis=0)
    got = lumaret.run(df, adjust=True)
    assert got.bars.close == list(adjusted.Close) and got.bars.low == list(adjusted.Low)
    same_run(got, lumaret.run(adjusted))
    assert result_snapshot(got) != result_snapshot(lumaret.run(df))
    same_run(lumaret.run(df.rename(columns={"Adj Close": "adj_close"}), adjust=True), got)
    with pytest.raises(ValueError, match="adjust=True needs an 'Adj Close' column"):
        lumaret.run(df.drop(columns="Adj Close"), adjust=True)
    # the adjusting column is checked after the prices, before the bars
    gap = df.assign(**{"Adj Close": df["Adj Close"].where(df.index != df.index[3])})
    with pytest.raises(ValueError, match=r"column adj close: row 3 \(.*\): nan is not a finite price"):
        lumaret.run(gap, adjust=True)
    with pytest.raises(ValueError, match=r"column low: row 3 \(.*\): nan is not a finite price"):
        lumaret.run(gap.assign(Low=gap.Low.where(df.index != df.index[3])), adjust=True)
    with pytest.raises(ValueError, match=r"column adj close: row 3 \(.*\): nan is not a finite price"):
        lumaret.run(gap.assign(Low=gap.High * 2), adjust=True)


IMPOSSIBLE = [
    ("high below low", {"high": 8.5},
     r"row 2: high 8.5 is below low 11.0 \(bar: open 12.0, high 8.5, low 11.0, close 12.5\)"),
    ("open above high", {"open": 13.5}, r"row 2: open 13.5 is outside \[low, high\] = \[11.0, 13.0\]"),
    ("close below low", {"close": 10.0},
     r"row 2: close 10.0 is outside \[low, high\] = \[11.0, 13.0\] \(bar: open 12.0, high 13.0, "
     r"low 11.0, close 10.0\)"),
    ("zero low", {"low": 0.0, "open": 0.0}, r"row 2: open 0.0 is not above 0 \(bar: open 0.0"),
    ("negative", {"low": -1.0}, r"row 2: low -1.0 is not above 0"),
]


@pytest.mark.parametrize("change, message", [c[1:] for c in IMPOSSIBLE], ids=[c[0] for c in IMPOSSIBLE])
def test_bars_that_cannot_be_prices_are_refused_with_their_row(change, message, bar_checks):
    table = columns()
    for k, v in change.items():
        table[k][2] = v
    with pytest.raises(ValueError, match=message):
        lumaret.run(table)
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({k: v for k, v in table.items() if k != "time"},
                         index=pd.to_datetime(table["time"], unit="s"))
    with pytest.raises(ValueError, match=message.replace("row 2", r"row 2 \(2020-01-03 00:00:00\)")):
        lumaret.run(frame)


# ---- settings given to run -------------------------------------------------------------------

def test_settings_as_a_mapping_and_numpy_scalars_keep_the_run_sealed(monkeypatch):
    np = pytest.importorskip("numpy")
    bars = load_csv(data_path("orcl")).slice(0, 1500)
    expected = lumaret.run(bars, Settings(signal_window=20, mintick=0.05))

    def declined(*args):
        raise AssertionError("the run was declined")

    monkeypatch.setattr(batch, "_run_bars", declined)
    for got in (lumaret.run(bars, {"signal_window": 20, "mintick": 0.05}),
                lumaret.run(bars, {"signal_window": 20}, mintick=0.05),
                lumaret.run(bars, signal_window=np.int64(20), mintick=np.float64(0.05)),
                lumaret.run(bars, Settings(signal_window=np.int64(20)), mintick=np.float64(0.05))):
        assert result_snapshot(got) == result_snapshot(expected)
    with pytest.raises(TypeError, match="'signal_windw' .*did you mean 'signal_window'"):
        lumaret.run(bars, {"signal_windw": 20})


@pytest.mark.parametrize("settings, kind", [(5, "int"), (0.05, "float"), ("orcl", "str"),
                                            ([("signal_window", 5)], "list"),
                                            ((("signal_window", 5),), "tuple")])
def test_settings_that_are_a_plain_value_are_named(settings, kind):
    with pytest.raises(TypeError, match="settings must be a settings object .* not %s$" % kind):
        lumaret.run(random_bars(2, 50), settings)


def test_settings_as_a_named_tuple_of_the_fields_are_a_settings_object():
    from collections import namedtuple
    fields = Settings().as_dict()
    own = namedtuple("OwnSettings", list(fields))(**fields)
    bars = random_bars(2, 300)
    got = lumaret.run(bars, own)
    assert got.settings is own and result_snapshot(got) == result_snapshot(lumaret.run(bars))


def test_thresholds_are_checked_and_a_hosts_own_settings_are_not():
    from types import SimpleNamespace
    bars = random_bars(2, 300)
    with pytest.raises(ValueError, match="setting signal_window=-5 is out of range"):
        lumaret.run(bars, signal_window=-5)
    own = SimpleNamespace(**Settings().as_dict())
    with pytest.raises(ValueError, match="setting mintick=0 is out of range"):
        lumaret.run(bars, own, mintick=0)
    # the indicator takes any settings object as it is: odd values go through to it
    own.signal_window = -5
    odd = lumaret.run(bars, own)
    assert odd.settings is own and len(odd.signals) >= len(lumaret.run(bars).signals)
