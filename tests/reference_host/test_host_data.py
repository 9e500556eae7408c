import calendar

import pytest

from lumaret.reference_host import Bars, data, load_csv
from lumaret.reference_host.data import TIME_MAX, TIME_MIN, bar_fault, check_bar_prices

DAILY_HEADER = "Date,Open,High,Low,Close,Adj Close,Volume\n"
INTRADAY_HEADER = "Date,Time,Open,High,Low,Close,Volume,OpenInterest\n"


@pytest.fixture(autouse=True, params=["native", "python"])
def checks(request, monkeypatch):
    """Every test runs with the native one-pass checks and with the Python ones alone."""
    if request.param == "python":
        monkeypatch.setattr(data, "_bars_fit", None)
        monkeypatch.setattr(data, "_increasing_ints", None)
    elif data._bars_fit is None:
        pytest.skip("the host's native module is not built")
    return request.param


def epoch(*fields):
    return calendar.timegm(tuple(fields) + (0,) * (6 - len(fields)))


@pytest.mark.parametrize("name, count, first, last", [
    ("orcl", 5036,
     (epoch(1995, 1, 3), 2.179012, 2.191358, 2.117284, 2.117284),
     (epoch(2014, 12, 31), 45.450001, 45.560001, 44.970001, 44.970001)),
    ("nvda", 4012,
     (epoch(1999, 1, 22), 1.75, 1.953125, 1.552083, 1.640625),
     (epoch(2014, 12, 31), 20.4, 20.51, 19.99, 20.049999)),
    ("intraday", 2142,
     (epoch(2006, 1, 2, 9, 5), 3578.73, 3587.88, 3578.73, 3582.99),
     (epoch(2006, 1, 30, 17, 30), 3679.29, 3679.40, 3676.31, 3677.52)),
])
def test_load_the_shared_files(data_path, name, count, first, last):
    bars = load_csv(data_path(name))
    assert len(bars) == count
    for i, want in ((0, first), (-1, last)):
        assert (bars.time[i], bars.open[i], bars.high[i], bars.low[i], bars.close[i]) == want
    assert all(type(t) is int and -2 ** 31 <= t < 2 ** 31 for t in bars.time)
    assert all(b > a for a, b in zip(bars.time, bars.time[1:]))
    assert bars.source == str(data_path(name))
    assert Bars.load_csv(data_path(name)).close == bars.close


def test_intraday_times_are_five_minutes_apart_within_a_day(data_path):
    bars = load_csv(data_path("intraday"))
    assert bars.time[1] - bars.time[0] == 300
    assert bars.datetime(0).strftime("%Y-%m-%d %H:%M") == "2006-01-02 09:05"


def write(tmp_path, text, name="bars.csv"):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_columns_by_name_in_any_order_and_other_date_forms(tmp_path):
    path = write(tmp_path, " close ,DATE,Low,High,Open\n"
                           "4,20200102,1,5,2\n"
                           "\n"
                           "4.5,2020-01-03 10:30,1.5,5.5,2.5\n")
    bars = load_csv(path)
    assert bars.open == [2.0, 2.5] and bars.close == [4.0, 4.5]
    assert bars.time == [epoch(2020, 1, 2), epoch(2020, 1, 3, 10, 30)]
    assert bars.volume == [0.0, 0.0]


@pytest.mark.parametrize("text, row, fragment", [
    ("", None, "empty"),
    ("Date,Open,High,Low,Volume\n2020-01-02,1,2,0.5,10\n", 1, "missing column Close"),
    ("Date,Time,Open,High\n", 1, "missing columns Low, Close"),
    ("Date,Open,High,Low,Close,Close\n", 1, "appears twice"),
    (DAILY_HEADER, None, "no data rows"),
    (DAILY_HEADER + "2020-01-02,1,2,0.5,1.5,1.5,10\n2020-01-03,1,2,0.5,1.5,10\n", 3,
     "expected 7 fields, found 6"),
    (DAILY_HEADER + "2020-13-02,1,2,0.5,1.5,1.5,10\n", 2, "cannot parse date"),
    (DAILY_HEADER + "02/01/2020,1,2,0.5,1.5,1.5,10\n", 2, "cannot parse date"),
    (DAILY_HEADER + "2020-01-02,1,abc,0.5,1.5,1.5,10\n", 2, "column High: cannot parse 'abc'"),
    (DAILY_HEADER + "2020-01-02,1,2,0.5,null,1.5,10\n", 2, "column Close"),
    (DAILY_HEADER + "2020-01-02,1,2,nan,1.5,1.5,10\n", 2, "not a finite number"),
    (DAILY_HEADER + "2020-01-02,1,2,0.5,1.5,1.5,x\n", 2, "column Volume"),
    (DAILY_HEADER + "2020-01-03,1,2,0.5,1.5,1.5,10\n2020-01-02,1,2,0.5,1.5,1.5,10\n", 3,
     "is not after the previous row's"),
    (DAILY_HEADER + "2020-01-02,1,2,0.5,1.5,1.5,10\n2020-01-02,1,2,0.5,1.5,1.5,10\n", 3,
     "is not after"),
    (DAILY_HEADER + "2038-01-20,1,2,0.5,1.5,1.5,10\n", 2, "32-bit"),
    (DAILY_HEADER + "1901-12-13,1,2,0.5,1.5,1.5,10\n", 2, "32-bit"),
    (INTRADAY_HEADER + "2006-01-02,09:5,1,2,0.5,1.5,0,0\n", 2, "cannot parse time"),
    (INTRADAY_HEADER + "2006-01-02,24:00:00,1,2,0.5,1.5,0,0\n", 2, "cannot parse time"),
    (DAILY_HEADER + "2020-01-02,1,2,0.5,1.5,1.5,1_000\n", 2,
     "column Volume: '1_000' has a digit separator '_'"),
    (DAILY_HEADER + "2020-01-02,1,2_0,0.5,1.5,1.5,10\n", 2, "column High: '2_0'"),
    (DAILY_HEADER + "2020-01-02,\u0661,2,0.5,1.5,1.5,10\n", 2, "column Open: cannot parse"),
    (DAILY_HEADER + "2020-01-02,1,2,0.5,1.5,1.5,10\n2020-01-03,1,0.5,2,1,1,10\n", 3,
     "high 0.5 is below low 2.0 (bar: open 1.0, high 0.5, low 2.0, close 1.0)"),
    (DAILY_HEADER + "2020-01-02,2.5,2,0.5,1.5,1.5,10\n", 2,
     "open 2.5 is outside [low, high] = [0.5, 2.0]"),
    (DAILY_HEADER + "2020-01-02,1,2,0.5,0.4,1.5,10\n", 2,
     "close 0.4 is outside [low, high] = [0.5, 2.0]"),
    (DAILY_HEADER + "2020-01-02,1,2,-0.5,1.5,1.5,10\n", 2, "low -0.5 is not above 0"),
    (DAILY_HEADER + "2020-01-02,0,0,0,0,0,10\n", 2, "open 0.0 is not above 0"),
    (DAILY_HEADER + "2020-01-02,1,inf,0.5,1.5,1.5,10\n", 2, "'inf' is not a finite number"),
    # a header one name short whose rows do not all hold the extra field
    ("Date,Open,High,Low,Close,Volume\n2006-01-02,09:05,1,2,0.5,1.5,0\n"
     "2006-01-02,09:10,1,2,0.5,1.5\n", 3, "expected 7 fields, found 6"),
    ("Date,Open,High,Low,Close,Volume\n2006-01-02,1,1,2,0.5,1.5,0\n", 2,
     "expected 6 fields, found 7"),
])
def test_bad_files_raise_value_error_naming_file_and_row(tmp_path, text, row, fragment):
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as info:
        load_csv(path)
    message = str(info.value)
    assert message.startswith(str(path) + ": ")
    if row is not None:
        assert ": row %d: " % row in message
    assert fragment in message


def test_missing_file_and_directory_raise_value_error(tmp_path):
    for path in (tmp_path / "absent.csv", tmp_path):
        with pytest.raises(ValueError, match="cannot read file"):
            load_csv(path)


def test_undecodable_bytes_raise_value_error(tmp_path):
    path = tmp_path / "bin.csv"
    path.write_bytes(DAILY_HEADER.encode() + b"2020-01-02,1,2,\xff\xfe,1.5,1.5,10\n")
    with pytest.raises(ValueError, match=r"bin\.csv: row \d+: "):
        load_csv(path)


def test_bars_constructor_copies_and_checks():
    np = pytest.importorskip("numpy")
    close = np.array([1.0, 2.0])
    bars = Bars([1, 2], [2, 3], [0.5, 1.5], close, np.array([10, 20]))
    assert bars.close == [1.0, 2.0] and type(bars.close) is list
    assert bars.time == [10, 20] and type(bars.time[0]) is int
    with pytest.raises(ValueError, match="differ in length"):
        Bars([1], [2], [0.5], [1.5], [10, 20])
    with pytest.raises(ValueError, match="not after"):
        Bars([1, 1], [2, 2], [0, 0], [1, 1], [20, 20])
    with pytest.raises(ValueError, match="32-bit"):
        Bars([1], [2], [0], [1], [2 ** 31])
    with pytest.raises(ValueError, match="whole number"):
        Bars([1], [2], [0], [1], [1.5])


@pytest.mark.parametrize("time, error, message", [
    ([TIME_MIN, 0, TIME_MAX], None, None),
    ([TIME_MIN - 1, 0], ValueError, "bar time -2147483649 does not fit"),
    ([0, TIME_MAX + 1], ValueError, "bar time 2147483648 does not fit"),
    ([0, 2 ** 64], ValueError, "bar time 18446744073709551616 does not fit"),
    ([1, 3, 3], ValueError, "bar 2: time 1970-01-01 00:00:03 is not after the time of bar 1"),
    ([5, 4, 2 ** 40], ValueError, "bar time 1099511627776 does not fit"),  # range before order
    ([1, True], TypeError, "not bool"),
    ([1, 2.0, 3], None, None),
    ((1, 2, 3), None, None),
])
def test_bar_times_are_converted_and_checked_in_order(time, error, message):
    n = len(time)
    args = ([1.0] * n, [2.0] * n, [0.5] * n, [1.5] * n, time)
    if error is None:
        bars = Bars(*args)
        assert bars.time == list(time) and {type(t) for t in bars.time} == {int}
        assert bars.time is not time
    else:
        with pytest.raises(error, match=message):
            Bars(*args)


@pytest.mark.parametrize("cols", [
    ([1, 2], [2, 3], [0.5, 1.5], [1.5, 2.5]),                  # ints among the floats
    ((1.0, 2.0), (2.0, 3.0), (0.5, 1.5), (1.5, 2.5)),          # tuples
    ([1.0, 2.0], [2.0, 3.0], [0.5, 1.5], [1.5]),                # the bars there are in all four
    ([], [], [], []),
])
def test_check_bar_prices_takes_any_sequences_of_numbers(cols):
    check_bar_prices(*cols)
    bad = [list(c) for c in cols]
    if bad[0]:
        bad[2][0] = 5.0
        with pytest.raises(ValueError, match=r"row 0: high 2(\.0)? is below low 5\.0"):
            check_bar_prices(*bad)


def test_slice_keeps_columns_aligned(data_path):
    bars = load_csv(data_path("orcl"))
    part = bars.slice(100, 110)
    assert len(part) == 10
    assert part.time == bars.time[100:110] and part.low == bars.low[100:110]
    assert part.source == bars.source


def test_header_one_name_short_reads_the_time_after_the_date(tmp_path, data_path):
    """Minute files often name seven columns over rows of eight, the time unnamed."""
    with open(data_path("intraday")) as f:
        lines = f.read().splitlines()
    assert lines[0] == INTRADAY_HEADER.strip()
    short = write(tmp_path, "\n".join(["Date,Open,High,Low,Close,Volume,OpenInterest"]
                                      + lines[1:]) + "\n")
    bars, full = load_csv(short), load_csv(data_path("intraday"))
    assert (bars.time, bars.open, bars.high, bars.low, bars.close, bars.volume) == \
        (full.time, full.open, full.high, full.low, full.close, full.volume)
    assert bars.layout == ("read as Date,Time,Open,High,Low,Close,Volume,OpenInterest: the "
                           "header names 7 columns, the rows hold 8 fields with the time of "
                           "day after the date")
    assert full.layout is None


def test_time_column_combined_with_date_in_any_position(tmp_path):
    path = write(tmp_path, "Open,High,Low,Close,Time,Date\n1,2,0.5,1.5,09:30,20200102\n"
                           "1,2,0.5,1.5,16:00:05,2020-01-02\n")
    assert load_csv(path).time == [epoch(2020, 1, 2, 9, 30), epoch(2020, 1, 2, 16, 0, 5)]


@pytest.mark.parametrize("bar, fault", [
    ((1.0, 2.0, 0.5, 1.5), None),
    ((1.0, 1.0, 1.0, 1.0), None),
    ((2.0, 2.0, 0.5, 0.5), None),
    ((1.0, 0.5, 2.0, 1.0), "high 0.5 is below low 2.0"),
    ((0.4, 2.0, 0.5, 1.5), "open 0.4 is outside [low, high] = [0.5, 2.0]"),
    ((1.0, 2.0, 0.5, 2.5), "close 2.5 is outside [low, high] = [0.5, 2.0]"),
    ((1.0, 2.0, 0.0, 1.5), "low 0.0 is not above 0"),
    ((-1.0, -0.5, -2.0, -1.0), "open -1.0 is not above 0"),
    ((1.0, float("nan"), 0.5, 1.5), "high nan is not a finite number"),
    ((1.0, 2.0, 0.5, float("-inf")), "close -inf is not a finite number"),
])
def test_bar_fault_names_the_fault_and_the_bar(bar, fault):
    got = bar_fault(*bar)
    if fault is None:
        assert got is None
    else:
        assert got == "%s (bar: open %r, high %r, low %r, close %r)" % ((fault,) + bar)


@pytest.mark.parametrize("at", [0, 1, 500, 998])
@pytest.mark.parametrize("bad", [(1.0, 0.5, 2.0, 1.0), (1.0, 2.0, float("nan"), 1.5),
                                 (3.0, 2.0, 0.5, 1.5), (1.0, 2.0, 0.5, 0.1), (0.0, 2.0, 0.0, 1.0)])
def test_check_bar_prices_reports_the_first_bad_row(at, bad):
    cols = [[1.0] * 1000, [2.0] * 1000, [0.5] * 1000, [1.5] * 1000]
    check_bar_prices(*cols)
    for col, v in zip(cols, bad):
        col[at] = v
    for col, v in zip(cols, (1.0, 0.5, 2.0, 1.0)):  # a later bad bar is not the one reported
        col[999] = v
    with pytest.raises(ValueError) as info:
        check_bar_prices(*cols, row=lambda i: "bar #%d" % i)
    assert str(info.value) == "bar #%d: %s" % (at, bar_fault(*bad))
