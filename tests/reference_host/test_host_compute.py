import math
import random
import struct

import pytest
from hypothesis import given, settings, strategies as st

from lumaret.reference_host import close_avg_percent, compute, ma_trending, pivot_highs, pivot_lows


@pytest.fixture(autouse=True, params=["native", "python"])
def loops(request, monkeypatch):
    """Every test runs on the native loops and on the Python loops they stand in for."""
    if request.param == "python":
        monkeypatch.setattr(compute, "_pivots", None)
        monkeypatch.setattr(compute, "_window_means", None)
        monkeypatch.setattr(compute, "_close_avg_percent", None)
        monkeypatch.setattr(compute, "_trend_flags", None)
        monkeypatch.setattr(compute, "_float_list", None)
    elif compute._pivots is None:
        pytest.skip("the host's native module is not built")
    return request.param


def pivots_at(series):
    """{bar index: value} of the non-NaN entries."""
    return {i: v for i, v in enumerate(series) if not math.isnan(v)}


def test_pivot_high_is_reported_m_bars_later_with_its_price():
    high = [1, 2, 3, 9, 3, 2, 1, 1]
    out = pivot_highs(high, 3, 2)
    assert len(out) == len(high)
    assert pivots_at(out) == {5: 9.0}         # pivot bar 3, reported on bar 3 + 2
    assert all(isinstance(v, float) for v in out)


def test_pivot_low_mirrors_pivot_high():
    low = [5, 4, 3, 1, 3, 4, 5]
    assert pivots_at(pivot_lows(low, 3, 3)) == {6: 1.0}


@pytest.mark.parametrize("high, n, m, expected", [
    # plateau: the first of two equal highs is the pivot, the second is not
    ([1, 2, 5, 5, 2, 1], 2, 2, {4: 5.0}),
    # equal to a bar in the left window: no pivot
    ([5, 2, 5, 2, 1], 2, 2, {}),
    # a higher bar in the right window: no pivot there, the higher bar is one
    ([1, 2, 5, 6, 1, 1], 2, 2, {5: 6.0}),
    # not enough bars before or after: no pivot at the edges
    ([9, 1, 1, 1, 9], 2, 2, {}),
    # m = 0: a pivot is reported on its own bar
    ([1, 2, 3, 2], 2, 0, {2: 3.0}),
    # n = 0: only the right window counts
    ([9, 1, 1], 0, 2, {2: 9.0}),
    # a NaN high, or a NaN inside a window, gives no pivot
    ([1, 2, float("nan"), 2, 1], 2, 2, {}),
    ([1, float("nan"), 5, 2, 1], 2, 2, {}),
    ([1, 2, 5, float("nan"), 1], 2, 2, {}),
])
def test_pivot_high_window_and_tie_rules(high, n, m, expected):
    assert pivots_at(pivot_highs(high, n, m)) == expected


def reference_pivot_highs(high, n, m):
    out = {}
    for j in range(len(high)):
        if j - n < 0 or j + m >= len(high):
            continue
        left, right = high[j - n:j], high[j + 1:j + m + 1]
        if (not left or high[j] > max(left)) and (not right or high[j] >= max(right)):
            out[j + m] = float(high[j])
    return out


@pytest.mark.parametrize("n, m", [(5, 5), (3, 1), (1, 4), (0, 0)])
def test_pivots_match_a_window_maximum_definition_on_random_ties(n, m):
    rng = random.Random(n * 31 + m)
    high = [rng.randint(0, 6) for _ in range(400)]       # many ties
    assert pivots_at(pivot_highs(high, n, m)) == reference_pivot_highs(high, n, m)
    negated = [-v for v in high]
    assert pivots_at(pivot_lows(negated, n, m)) == {
        i: -v for i, v in reference_pivot_highs(high, n, m).items()}


def test_pivots_accept_numpy_arrays():
    np = pytest.importorskip("numpy")
    high = np.array([1.0, 2.0, 9.0, 2.0, 1.0])
    out = pivot_highs(high, 2, 2)
    assert type(out) is list and pivots_at(out) == {4: 9.0}


@pytest.mark.parametrize("func", [pivot_highs, pivot_lows])
@pytest.mark.parametrize("n, m, error", [
    (-1, 2, ValueError), (2, -1, ValueError), (2.0, 2, TypeError), (2, True, TypeError),
])
def test_pivot_windows_are_checked(func, n, m, error):
    with pytest.raises(error):
        func([1.0, 2.0, 3.0], n, m)


def test_pivots_on_short_data():
    assert pivot_highs([], 5, 5) == []
    assert pivots_at(pivot_highs([1.0, 2.0, 3.0], 5, 5)) == {}


def test_ma_trending_needs_fast_above_slow_and_a_rising_slow_average():
    # fast = 1 (the close), slow = 2, slope = 1: slow[i] = mean(close[i-1], close[i])
    close = [1, 2, 3, 3, 3, 2, 1, 2, 4]
    flags = ma_trending(close, fast=1, slow=2, slope=1)
    # slow:      -, 1.5, 2.5, 3, 3, 2.5, 1.5, 1.5, 3
    # first possible bar is max(0, 1 + 1) = 2
    assert flags == [False, False, True, False, False, False, False, False, True]


def test_ma_trending_on_steady_rise_and_fall():
    rise = [float(i) for i in range(1, 101)]
    flags = ma_trending(rise, 20, 50, 5)
    assert flags[:54] == [False] * 54        # bar 54 = 50 - 1 + 5 is the first with a slope
    assert all(flags[54:])
    assert not any(ma_trending(rise[::-1], 20, 50, 5))


def test_ma_trending_is_false_on_flat_prices():
    assert not any(ma_trending([7.0] * 100, 5, 10, 3))


def _trend_by_definition(close, fast, slow, slope):
    """ma_trending as its docstring defines it: math.fsum of every window."""
    def sma(w):
        return [math.fsum(close[i - w + 1:i + 1]) / w if i >= w - 1 else math.nan for i in range(len(close))]
    f, s = sma(fast), sma(slow)
    return [i >= max(fast - 1, slow - 1 + slope) and f[i] > s[i] and s[i] > s[i - slope]
            for i in range(len(close))]


@pytest.mark.parametrize("seed", range(6))
def test_ma_trending_sums_every_window_exactly(seed):
    # Magnitudes far apart, exact cancellations and repeated values: where a running float sum
    # would drift, the averages must still be fsum's.
    rnd = random.Random(seed)
    pool = [0.1, 0.2, 0.3, 1e16, -1e16, 1e-300, 3.0, 2.5e-8, 7.77]
    close = [rnd.choice(pool) if rnd.random() < 0.3 else rnd.uniform(1, 100) for _ in range(400)]
    close += [math.inf] * (seed == 5)  # a value that is not finite takes the window sums
    fast, slow, slope = rnd.randint(1, 8), rnd.randint(1, 30), rnd.randint(1, 5)
    assert ma_trending(close, fast, slow, slope) == _trend_by_definition(close, fast, slow, slope)


@pytest.mark.parametrize("seed", range(4))
def test_close_avg_percent_sums_every_window_exactly(seed):
    rnd = random.Random(seed)
    close = [rnd.choice([1.0, 1.1, 1e12, 3e-9, 50.0]) if rnd.random() < 0.4 else rnd.uniform(1, 100)
             for _ in range(300)]
    window = rnd.randint(1, 25)
    changes = [math.nan] + [abs(close[k] / close[k - 1] - 1.0) * 100.0 for k in range(1, len(close))]
    expected = [0.0] + [math.fsum(changes[max(1, i - window + 1):i + 1]) / (i + 1 - max(1, i - window + 1))
                        for i in range(1, len(close))]
    assert [v.hex() for v in close_avg_percent(close, window)] == [v.hex() for v in expected]


def _bits(values):
    return [struct.pack("<d", v) for v in values]


@pytest.mark.parametrize("close", [
    [1.0, 0.0, 2.0, -0.0, 3.0, 3.0, 4.5],          # zero closes, either sign
    [2.0, math.inf, 3.0, 1.0, 1.0, 1.0],            # not finite: the sums go to fsum
    [2.0, -math.nan, 3.0, 1.0, 1.0, 1.0, 2.0],      # a NaN of either sign comes out as abs makes it
    [1e-300, 1e300, 2.0, 1.0, 1.0, 1.0],            # a change that overflows
    [-2.0, -3.0, 1.5, -1.5, 4.0, 4.0],
])
def test_close_avg_percent_on_the_edges_of_float_arithmetic(close):
    changes = [math.nan] + [abs(close[k] / close[k - 1] - 1.0) * 100.0 if close[k - 1] != 0.0 else math.nan
                            for k in range(1, len(close))]
    for window in (1, 2, 4):
        expected = [0.0] + [math.fsum(changes[max(1, i - window + 1):i + 1]) / (i + 1 - max(1, i - window + 1))
                            for i in range(1, len(close))]
        assert _bits(close_avg_percent(close, window)) == _bits(expected)


def test_ma_trending_windows_are_checked():
    with pytest.raises(ValueError):
        ma_trending([1.0] * 10, 0, 5, 1)
    with pytest.raises(ValueError):
        ma_trending([1.0] * 10, 2, 5, 0)


def test_close_avg_percent_is_the_mean_absolute_change_in_percent():
    close = [100.0, 110.0, 99.0, 99.0, 108.9]
    # changes:      10 %,  10 %,  0 %,  10 %
    out = close_avg_percent(close, window=2)
    assert out[0] == 0.0
    assert out[1] == pytest.approx(10.0)            # one change so far
    assert out[2] == pytest.approx(10.0)
    assert out[3] == pytest.approx(5.0)
    assert out[4] == pytest.approx(5.0)
    expanding = close_avg_percent(close, window=10)
    assert expanding[3] == pytest.approx(20.0 / 3)
    assert expanding[4] == pytest.approx(7.5)


def test_close_avg_percent_with_a_zero_close_gives_nan_for_its_window():
    out = close_avg_percent([0.0, 1.0, 1.0, 1.0], window=2)
    assert math.isnan(out[1]) and math.isnan(out[2])
    assert out[3] == 0.0


def test_close_avg_percent_window_is_checked():
    with pytest.raises(ValueError):
        close_avg_percent([1.0, 2.0], window=0)


def test_figures_on_real_daily_data(data_path):
    from lumaret.reference_host import load_csv
    bars = load_csv(data_path("orcl"))
    cap = close_avg_percent(bars.close, 20)
    assert 0.5 < sorted(cap)[len(cap) // 2] < 5.0         # a daily stock: around 1-3 %
    highs = pivots_at(pivot_highs(bars.high, 5, 5))
    assert 100 < len(highs) < len(bars) // 5
    for i, v in highs.items():                              # each is the high 5 bars back
        assert v == bars.high[i - 5] == max(bars.high[i - 10:i + 1])


def _means_by_definition(values, window):
    return [math.fsum(values[i - window + 1:i + 1]) / window if i >= window - 1 else math.nan
            for i in range(len(values))]


# Terms of very different size, cancelling ones, subnormals and half-way sums: where each window's
# sum must still come out as fsum rounds it (a running float sum, or a wrong last rounding step,
# fails on these).
_terms = st.one_of(
    st.floats(-1e300, 1e300, allow_nan=False, allow_infinity=False),
    st.sampled_from([1.0, -1.0, 1e16, -1e16, 1e-16, 2.0 ** -1074, 0.1, 0.5, 2.0 ** 53, -0.0, 3.0]),
)


@settings(max_examples=300, deadline=None)
@given(st.lists(_terms, max_size=60), st.integers(1, 12))
def test_window_sums_are_rounded_as_fsum_rounds_them(values, window):
    got = compute._sma(values, window)
    assert [v.hex() for v in got] == [v.hex() for v in _means_by_definition(values, window)]


@pytest.mark.parametrize("values, window", [
    ([1e-16, 1.0, 1e16], 3),                    # the lowest term decides the half-way rounding
    ([1e16, 1.0, -1e16, 1.0, 1e16, 1.0], 2),    # the big terms leave and come back
    ([1.0, math.inf, 2.0, 3.0], 2),              # values that are not finite
    ([1.0, math.nan, 2.0, 3.0], 2),
    ([math.inf, 1.0, math.inf], 3),
])
def test_window_sums_at_the_rounding_and_range_limits(values, window):
    got = compute._sma(values, window)
    assert [v.hex() for v in got] == [v.hex() for v in _means_by_definition(values, window)]


def test_an_overflowing_window_sum_is_an_error_as_in_fsum():
    with pytest.raises(OverflowError):
        compute._sma([1e308, 1e308, -1e308, 1.0], 2)


@pytest.mark.parametrize("window", [1, 3, 10 ** 30])
def test_windows_longer_than_the_data(window):
    close = [3.0, 4.0, 2.0, 5.0]
    sma = compute._sma(close, window)
    assert [v.hex() for v in sma] == [v.hex() for v in _means_by_definition(close, window)]
    assert close_avg_percent(close, window)[3] == close_avg_percent(close, min(window, 4))[3]
    assert ma_trending(close, 1, window, 1) == _trend_by_definition(close, 1, min(window, 5), 1)
    assert ma_trending(close, 1, 2, window) == _trend_by_definition(close, 1, 2, window)
    assert pivots_at(pivot_highs(close, window, window)) == (
        {2: 4.0} if window == 1 else {})


def test_bars_without_a_figure_hold_the_one_nan_object():
    # Lists compare NaN entries by identity first: two runs over the same bars compare equal only
    # when every empty bar holds the same object.
    high = [1.0, 3.0, 2.0, 5.0, 1.0, 1.0]
    out = pivot_highs(high, 1, 1)
    assert out == pivot_highs(list(high), 1, 1)
    assert [i for i, v in enumerate(out) if v is compute._NAN] == [0, 1, 3, 5]
    lows = pivot_lows([-v for v in high], 1, 1)
    assert [i for i, v in enumerate(lows) if v is compute._NAN] == [0, 1, 3, 5]
    sma = compute._sma(high, 3)
    assert sma[0] is sma[1] is compute._NAN and not math.isnan(sma[2])
