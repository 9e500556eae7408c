"""Pivot intake (add_new_by_points_to_pending), update and the pending-list move."""

import math

import pytest

from .support import Market, apex_state, make_settings

NAN = math.nan
BARS = 8
CLOSES = [10.0 + i for i in range(BARS)]
TIMES = [5000 + 100 * i for i in range(BARS)]

# (kind, series keyword, is_high, is_trending, n setting, m setting)
KINDS = [
    ("normal high", "normal_high", True, False, 2, 2),
    ("normal low", "normal_low", False, False, 2, 2),
    ("trending high", "trending_high", True, True, 3, 1),
    ("trending low", "trending_low", False, True, 3, 1),
]


def _market(trend=None, **pivots):
    series = {}
    for key, value in pivots.items():
        values = [NAN] * BARS
        values[-1] = value
        series[key] = values
    return Market(closes=CLOSES, times=TIMES, trend=trend, **series)


@pytest.mark.parametrize("kind, key, is_high, is_trending, n, m", KINDS)
@pytest.mark.parametrize("trending", [False, True])
def test_each_kind_needs_its_trend_state(impl, kind, key, is_high, is_trending, n, m,
                                         trending):
    # The trend flag is set only m bars back, so the read offset matters.
    trend = [not trending] * BARS
    trend[-1 - m] = trending
    mk = _market(trend=trend, **{key: 123.5})
    ind = mk.indicator(impl)
    found = ind.add_new_by_points_to_pending(mk.trend, 1.25)
    if trending == is_trending:
        assert found is True
        (apex,) = ind.new_vip_by_points
        assert type(apex) is impl.Apex
        assert apex_state(apex) == dict(
            n=n, m=m, price=123.5, close_at_pivot=CLOSES[-1 - m],
            bar_index_at_pivot=BARS - 1 - m, bar_time_at_pivot=TIMES[-1],
            is_high=is_high, is_trending=is_trending, used=False, close_avg_percent=1.25)
    else:
        assert found is False
        assert ind.new_vip_by_points == []


def test_all_nan_reads_no_window_setting(impl):
    mk = _market()
    settings = make_settings()
    ind = mk.indicator(impl, settings=settings)
    assert ind.add_new_by_points_to_pending(mk.trend, 1.0) is False
    assert settings.reads == ["debug_start_time", "debug_end_time", "draw_from_recent"]


def test_settings_read_afresh_in_documented_order(impl):
    mk = _market(normal_high=50.0)
    settings = make_settings(draw_from_recent=True, bar_count_to_by_point=5)
    ind = mk.indicator(impl, settings=settings)
    assert ind.add_new_by_points_to_pending(mk.trend, 1.0) is True
    assert settings.reads == [
        "debug_start_time", "debug_end_time", "draw_from_recent", "bar_count_to_by_point",
        "high_by_point_m", "debug_start_price", "debug_end_price", "debug",
        "high_by_point_n", "high_by_point_m", "high_by_point_m", "high_by_point_m"]


def test_normal_and_trending_on_the_same_bar_normal_first(impl):
    trend = [False] * BARS
    trend[-2] = True          # trending m = 1 sees True, normal m = 2 sees False
    mk = _market(trend=trend, normal_high=40.0, trending_low=30.0, trending_high=45.0)
    ind = mk.indicator(impl)
    assert ind.add_new_by_points_to_pending(mk.trend, 1.0) is True
    assert [(a.price, a.is_high, a.is_trending) for a in ind.new_vip_by_points] == [
        (40.0, True, False), (45.0, True, True), (30.0, False, True)]


@pytest.mark.parametrize("settings, recorded", [
    (dict(debug=True, debug_start_price=50.0), False),           # strict lower price bound
    (dict(debug=True, debug_end_price=50.0), False),             # strict upper price bound
    (dict(debug=True, debug_start_price=49.99), True),
    (dict(debug=True, debug_start_time=TIMES[-1]), True),        # inclusive time bounds
    (dict(debug=True, debug_end_time=TIMES[-1]), True),
    (dict(debug=True, debug_start_time=TIMES[-1] + 1), False),
    (dict(debug=True, debug_end_time=TIMES[-1] - 1), False),
    (dict(debug=False, debug_start_time=TIMES[-1] + 1, debug_end_price=1.0), True),
])
def test_debug_window(impl, settings, recorded):
    mk = _market(normal_high=50.0)
    ind = mk.indicator(impl, settings=make_settings(**settings))
    assert ind.add_new_by_points_to_pending(mk.trend, 1.0) is recorded
    assert len(ind.new_vip_by_points) == (1 if recorded else 0)


@pytest.mark.parametrize("draw_from_recent, distance, recorded", [
    (True, 4, True),
    (True, 5, False),       # bar_count_to_by_point = 5: 5 is not below 5
    (True, 7, False),
    (False, 1000, True),
])
def test_recency(impl, draw_from_recent, distance, recorded):
    mk = _market(normal_high=50.0)
    ind = mk.indicator(impl, last_bar_index=BARS - 1 + distance,
                       settings=make_settings(draw_from_recent=draw_from_recent,
                                              bar_count_to_by_point=5))
    assert ind.add_new_by_points_to_pending(mk.trend, 1.0) is recorded


def test_error_keeps_earlier_kinds(impl):
    mk = _market(normal_high=50.0)
    ind = mk.indicator(impl)
    ind.normal_low_by_point = _Const(None)
    with pytest.raises(TypeError):
        ind.add_new_by_points_to_pending(mk.trend, 1.0)
    assert [a.price for a in ind.new_vip_by_points] == [50.0]


class _Const:
    """A pivot series whose current element is a fixed object."""

    def __init__(self, value):
        self.value = value

    def __getitem__(self, k):
        return self.value


def _spy_class(impl, calls):
    class Spy(impl.Lumaret):
        def add_new_by_points_to_pending(self, *args):
            calls.append(("intake",) + args)
            return super().add_new_by_points_to_pending(*args)

        def rebuild_ledge_from_most_recent_by_point(self, *args, **kwargs):
            calls.append(("rebuild",) + args + tuple(kwargs.items()))
            return super().rebuild_ledge_from_most_recent_by_point(*args, **kwargs)

        def sort_and_filter_ledges(self, *args):
            calls.append(("sort_and_filter",) + args)
            return super().sort_and_filter_ledges(*args)

        def extend_ledge_to_first_cross_from_history(self, *args):
            calls.append(("extend",) + args)
            return super().extend_ledge_to_first_cross_from_history(*args)
    return Spy


@pytest.mark.parametrize("draw_from_recent, distance, pivot, found, expected", [
    # bar_count_to_by_point = 5: pivots are taken below 5 bars from the end,
    # lines are worked on below 10.
    (True, 0, 50.0, True, ["intake", "rebuild", "sort_and_filter", "extend"]),
    (True, 0, NAN, False, ["intake", "sort_and_filter", "extend"]),
    (True, 7, 50.0, False, ["intake", "sort_and_filter", "extend"]),  # not taken, still worked
    (True, 9, 50.0, False, ["intake", "sort_and_filter", "extend"]),
    (True, 10, 50.0, False, ["intake"]),
    (False, 0, 50.0, True, ["intake"]),       # taken, but lines are never worked on
])
def test_update_steps(impl, draw_from_recent, distance, pivot, found, expected):
    calls = []
    mk = _market(normal_high=pivot)
    ind = mk.indicator(impl, cls=_spy_class(impl, calls), last_bar_index=BARS - 1 + distance,
                       settings=make_settings(draw_from_recent=draw_from_recent,
                                              bar_count_to_by_point=5))
    assert ind.update(mk.trend, 1.5) is found
    assert [c[0] for c in calls] == expected
    assert calls[0] == ("intake", mk.trend, 1.5)
    assert len(ind.new_vip_by_points) == (1 if found and not draw_from_recent else 0)
    if "rebuild" in expected:
        assert calls[1] == ("rebuild", 1.5)       # one positional argument
        assert len(ind.ledges) == 1 and ind.new_vip_by_points == []


def test_update_returns_what_the_intake_returned(impl):
    class Odd(impl.Lumaret):
        def add_new_by_points_to_pending(self, *args):
            return "found"

        def rebuild_ledge_from_most_recent_by_point(self, close_avg_percent=None):
            return None

    mk = _market()
    ind = mk.indicator(impl, cls=Odd, settings=make_settings(draw_from_recent=True))
    assert ind.update(mk.trend, 1.0) == "found"


def test_processed_array_moves_pending_in_reverse(impl):
    mk = _market()
    vips = ["old"]
    pending = ["A", "B", "C"]
    ind = mk.indicator(impl, vip_by_points=vips, new_vip_by_points=pending)
    assert ind.add_new_by_points_to_processed_array() is None
    assert vips == ["old", "C", "B", "A"] and pending == []
    assert ind.vip_by_points is vips and ind.new_vip_by_points is pending
    ind.add_new_by_points_to_processed_array()
    assert vips == ["old", "C", "B", "A"]


def test_pivot_record_is_the_module_global_called_by_keyword(impl, monkeypatch):
    calls = []
    real = impl.lumaret_module.Apex

    def spy(*args, **kwargs):
        calls.append((args, list(kwargs)))
        return real(*args, **kwargs)

    monkeypatch.setattr(impl.lumaret_module, "Apex", spy)
    mk = _market(normal_low=20.0)
    ind = mk.indicator(impl)
    ind.add_new_by_points_to_pending(mk.trend, 1.0)
    assert calls == [((), ["n", "m", "price", "close_at_pivot", "bar_index_at_pivot",
                           "bar_time_at_pivot", "is_high", "is_trending", "used",
                           "close_avg_percent"])]
