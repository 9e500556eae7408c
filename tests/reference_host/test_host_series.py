import math

import pytest

from lumaret.reference_host import Clock, Series

NAN = float("nan")


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def close(clock):
    return Series([10.0, 11.0, 12.0, 13.0], clock)


def test_clock_advance_and_reset(clock):
    assert clock.pos == -1
    assert clock.advance() == 0
    assert clock.advance() == 1
    clock.reset()
    assert clock.pos == -1


@pytest.mark.parametrize("pos, index, expected", [
    (0, 0, 10.0),
    (2, 0, 12.0),
    (2, -1, 11.0),
    (2, -2, 10.0),
    (3, -3, 10.0),
    (2, -3, "fill"),      # one bar before the first
    (0, -1, "fill"),
    (-1, 0, "fill"),      # before the first bar
    (-1, -5, "fill"),
])
def test_getitem_offsets(clock, close, pos, index, expected):
    clock.pos = pos
    got = close[index]
    if expected == "fill":
        assert math.isnan(got)
    else:
        assert got == expected


def test_getitem_returns_custom_fill_before_first_bar(clock):
    s = Series([True, False], clock, False)
    clock.pos = 1
    assert s[-1] is True and s[0] is False and s[-2] is False


@pytest.mark.parametrize("index", [1, 2, True])
def test_positive_index_raises_index_error(clock, close, index):
    clock.pos = 1
    with pytest.raises(IndexError):
        close[index]


def test_read_past_the_data_raises_index_error(clock, close):
    clock.pos = 4            # one past the last bar
    with pytest.raises(IndexError):
        close[0]
    assert close[-1] == 13.0
    with pytest.raises(IndexError):
        close < 1.0          # the current value is past the data too


@pytest.mark.parametrize("index", [-1.0, 0.0, "0", None, slice(-2, None)])
def test_non_int_index_raises_type_error(clock, close, index):
    clock.pos = 2
    with pytest.raises(TypeError):
        close[index]


def test_index_types_with_integer_conversion_are_accepted(clock, close):
    np = pytest.importorskip("numpy")
    clock.pos = 2
    assert close[np.int64(-1)] == 11.0
    assert close[False] == 12.0


def test_sequence_values_are_viewed_not_copied(clock):
    values = [1.0]
    s = Series(values, clock)
    values.append(2.0)
    clock.pos = 1
    assert s[0] == 2.0 and s.values is values


@pytest.mark.parametrize("expr, expected", [
    (lambda s, o: s < 12.5, True),
    (lambda s, o: s <= 12.0, True),
    (lambda s, o: s > 12.0, False),
    (lambda s, o: s >= 12.0, True),
    (lambda s, o: s == 12.0, True),
    (lambda s, o: s != 12.0, False),
    # reflected: the number on the left
    (lambda s, o: 3.0 < s, True),
    (lambda s, o: 12.0 >= s, True),
    (lambda s, o: 12.0 == s, True),
    # an element compared with the series itself, as the first recovery check does
    (lambda s, o: s[-1] < s, True),
    (lambda s, o: s[0] < s, False),
    # series against series: open is 11.5 on this bar
    (lambda s, o: s > o, True),
    (lambda s, o: o < s, True),
    (lambda s, o: s == o, False),
    (lambda s, o: o >= s, False),
    # chained, as the debug window test does
    (lambda s, o: 0 <= s <= 100, True),
    (lambda s, o: 12.5 <= s <= 100, False),
])
def test_unindexed_comparisons_use_the_current_value(clock, close, expr, expected):
    opn = Series([9.0, 10.5, 11.5, 12.5], clock)
    clock.pos = 2
    result = expr(close, opn)
    assert result is expected


def test_min_max_of_series_compare_as_current_values(clock):
    c = Series([5.0, 10.0], clock)
    o = Series([6.0, 9.0], clock)
    h = Series([7.0, 12.0], clock)
    lo = Series([4.0, 8.0], clock)
    clock.pos = 1
    lowest = min(c, o, h, lo)
    highest = max(c, o, h, lo)
    assert lowest is lo and highest is h
    assert lowest < 8.5 and not lowest < 8.0
    assert highest > 11.0 and not highest > 12.0
    # the same objects follow the clock
    clock.pos = 0
    assert min(c, o, h, lo) is lo and max(c, o, h, lo) is h and float(lo) == 4.0


def test_comparisons_before_the_first_bar_act_on_the_fill(clock, close):
    assert not close < 1e300 and not close > -1e300 and close != close
    flags = Series([True], clock, False)
    assert not flags


def test_multiplication_uses_the_current_value(clock, close):
    clock.pos = 1
    assert close * 2 == 22.0
    assert 0.5 * close == 5.5
    assert close * close == 121.0
    # as in the recovery check: a close compared with a low times a factor
    low = Series([9.0, 10.0], clock)
    assert close > low * 1.05
    assert not close > low * 1.2


def test_conversions_and_length(clock, close):
    assert len(close) == 0
    clock.pos = 2
    assert float(close) == 12.0 and int(close) == 12 and bool(close)
    assert len(close) == 3
    zero = Series([0.0, 0.0, 0.0], clock)
    assert not zero


def test_series_is_unhashable_and_not_iterable(close):
    assert Series.__hash__ is None
    with pytest.raises(TypeError):
        hash(close)
    with pytest.raises(TypeError):
        iter(close)
    with pytest.raises(TypeError):
        list(close)


def test_series_is_read_only(clock, close):
    clock.pos = 0
    with pytest.raises(TypeError):
        close[0] = 1.0
    with pytest.raises(AttributeError):
        close.extra = 1
