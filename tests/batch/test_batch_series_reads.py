"""The indicator and its lines read the host's native series in place, with the same results.

A native ``Series`` over an exact list on a native ``Clock`` is read directly by the native
modules; every other series (a subclass, another values sequence, another clock, the
pure-Python series) is read through the interpreter. Both must give what ``series[k]`` gives.
"""

import math

import pytest

from lumaret.reference_host import Settings
from lumaret.reference_host.series import PyClock, PySeries

from batch_helpers import SMALL, bar_by_bar, host_snapshot, random_bars

native = pytest.importorskip("lumaret.reference_host._native")
NAN = float("nan")
CALLS = {"getitem": 0}


class CountingList(list):
    """A list whose element reads go through a Python method (and are counted)."""

    def __getitem__(self, i):
        CALLS["getitem"] += 1
        return list.__getitem__(self, i)


class Series(native.Series):
    """A subclass of the native series (same name, so that snapshots treat it as a series)."""

    def __getitem__(self, k):
        CALLS["getitem"] += 1
        return native.Series.__getitem__(self, k)


def native_over(convert):
    return lambda values, clock, fill=NAN: native.Series(convert(values), clock, fill)


# name: (series class, clock class, whether element reads go through Python code we count)
FLAVOURS = {
    "native": (native.Series, native.Clock, False),
    "subclass": (Series, native.Clock, True),
    "list subclass values": (native_over(CountingList), native.Clock, True),
    "tuple values": (native_over(tuple), native.Clock, False),
    "python clock": (native.Series, PyClock, False),
    "python series": (PySeries, PyClock, False),
}


@pytest.fixture
def counted():
    CALLS["getitem"] = 0
    return CALLS


@pytest.mark.parametrize("flavour", list(FLAVOURS))
def test_whole_runs_agree_with_the_in_place_reads(lumaret_class, flavour, counted):
    bars = random_bars(11, 400)
    expected = bar_by_bar(bars, Settings(**SMALL), lumaret_class)
    series_class, clock_class, through_python = FLAVOURS[flavour]
    counted["getitem"] = 0
    got = bar_by_bar(bars, Settings(**SMALL), lumaret_class, series_class=series_class, clock_class=clock_class)
    assert host_snapshot(*got) == host_snapshot(*expected)
    assert len(expected[1]) > 0 and len(expected[0].ledges) > 0  # the run reads lines and signals
    if through_python:
        assert counted["getitem"] > 1000  # the indicator and its lines took the interpreter's path


# Four bars; pivots read at [0] (fill 3.0 before the first bar), closes and times `m` = 2 back.
CLOSES = [10.0, 11.0, 12.0, 13.0]
TIMES = [1000, 1010, 1020, 1030]
HIGHS = [NAN, 5.0, NAN, 7.0]
LOWS = [1.0, NAN, 2.0, NAN]
M = 2


def pivot_host(lumaret_class, series_class, clock_class):
    clock = clock_class()
    close = series_class(CLOSES, clock, -1.0)
    time = series_class(TIMES, clock, 999)
    pivots = [series_class(HIGHS, clock, 3.0), series_class(LOWS, clock, 4.0),
              series_class([NAN] * 4, clock), series_class([NAN] * 4, clock)]
    trend = series_class([False] * 4, clock, False)
    settings = Settings(draw_from_recent=False, high_by_point_m=M, low_by_point_m=M,
                        high_by_point_m_on_trend=M, low_by_point_m_on_trend=M)
    pending = []
    ind = lumaret_class(settings, [], [], pending, [], *pivots, {}, close, close, close, close, -1, time, -1, 0.01)
    return clock, ind, pending, pivots, trend, close, time


def reads_by_subscription(pivots, trend, close, time):
    """What the intake reads, step by step, through ``series[k]`` in Python."""
    try:
        values = [p[0] for p in pivots]
        out = []
        for k, v in enumerate(values):
            if math.isnan(v) or bool(trend[-M]) != (k >= 2):
                continue
            out.append((v, close[-M], time[0]))
        return out
    except Exception as e:
        return (type(e), str(e))


@pytest.mark.parametrize("flavour", list(FLAVOURS))
@pytest.mark.parametrize("pos", [-1, 0, 1, 2, 3, 4, 9])
def test_pivot_intake_reads_what_subscription_gives(lumaret_class, flavour, pos):
    series_class, clock_class, _ = FLAVOURS[flavour]
    clock, ind, pending, pivots, trend, close, time = pivot_host(lumaret_class, series_class, clock_class)
    clock.pos = pos
    ind.bar_index = ind.last_bar_index = pos
    expected = reads_by_subscription(pivots, trend, close, time)
    try:
        found = ind.add_new_by_points_to_pending(trend, 1.0)
        got = [(a.price, a.close_at_pivot, a.bar_time_at_pivot) for a in pending]
        assert found is bool(got)
    except Exception as e:
        got = (type(e), str(e))
    assert repr(got) == repr(expected)
    if pos == 4:  # past the end: the same error as the list's own
        assert got == (IndexError, "list index out of range" if flavour != "tuple values" else
                       "tuple index out of range")
    if pos == -1:  # before the first bar: the fills
        assert got == [(3.0, -1.0, 999), (4.0, -1.0, 999)]


@pytest.mark.parametrize("flavour", list(FLAVOURS))
def test_line_scan_into_the_future_raises_the_series_error(lumaret_class, flavour):
    # A line whose end lies after the current bar: the merge scan reads a positive index.
    from lumaret.dto.ledge import Ledge
    series_class, clock_class, _ = FLAVOURS[flavour]
    clock = clock_class()
    close = series_class(CLOSES, clock)
    clock.pos = 1
    args = dict(close=close, open=close, high=close, low=close, bar_index=1, time=close, last_bar_index=1,
                mintick=0.01)
    first = Ledge(start_bar_index=0, end_bar_index=3, start_time=0, end_time=0, ledge_value=11.5,
                  ledge_accum_value=11.5, by_point_values=[11.5], close_avg_percent=1.0, **args)
    second = Ledge(start_bar_index=0, end_bar_index=5, start_time=0, end_time=0, ledge_value=11.5,
                   ledge_accum_value=11.5, by_point_values=[11.5], close_avg_percent=1.0, **args)
    with pytest.raises(IndexError) as info:
        first.is_ledge_bar_crosses_violated_if_merged(second, 0, 0.5, 0.3, 0.2, 0)
    with pytest.raises(IndexError) as direct:
        close[2]
    assert str(info.value) == str(direct.value)
