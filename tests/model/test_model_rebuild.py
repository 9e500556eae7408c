"""Line rebuild from the pivots (rebuild_ledge_from_most_recent_by_point)."""

import pytest

from .support import Market, line_state, make_apex, make_settings

BARS = 12


def _market(bodies=None):
    """Flat bars at 50 (far from the line prices) except the given (open, close) bodies."""
    bars = []
    for i in range(BARS):
        o, c = (bodies or {}).get(i, (50.0, 50.0))
        bars.append((o, max(o, c), min(o, c), c))
    return Market(bars=bars)


def _pivot(impl, mk, price, bar, cap=1.0):
    return make_apex(impl, price, bar, mk.times[bar], cap)


def test_nothing_to_do_keeps_the_lines(impl):
    mk = _market()
    sentinel = mk.line(impl, 1, 1, 100.0)
    ledges = [sentinel]
    ind = mk.indicator(impl, ledges=ledges)
    assert ind.rebuild_ledge_from_most_recent_by_point() is None
    assert ledges == [sentinel]


def test_one_pending_pivot_replaces_the_lines(impl):
    mk = _market()
    ledges = [mk.line(impl, 1, 1, 100.0)]
    vips, pending = [], [_pivot(impl, mk, 101.5, 7, cap=2.5)]
    pivot = pending[0]
    ind = mk.indicator(impl, ledges=ledges, vip_by_points=vips, new_vip_by_points=pending,
                       mintick=0.25)
    ind.rebuild_ledge_from_most_recent_by_point(close_avg_percent=99.0)
    assert vips == [pivot] and pending == []
    assert ind.ledges is ledges and len(ledges) == 1
    (line,) = ledges
    assert type(line) is impl.Ledge
    assert line_state(line) == dict(
        start_bar_index=7, end_bar_index=7, start_time=mk.times[7], end_time=mk.times[7],
        ledge_value=101.5, ledge_accum_value=101.5, by_point_values=[101.5],
        close_avg_percent=2.5, bar_crosses=0, violated=False, extended=False,
        extend_end_bar_index=0, bar_crosses_post_extend=0,
        historical_extend_bar_crosses_checked=False, post_extend_end_bar_index=0)
    assert (line.close, line.open, line.high, line.low, line.time) == (
        mk.close, mk.open, mk.high, mk.low, mk.time)
    assert line.close is mk.close and line.time is mk.time
    assert (line.bar_index, line.last_bar_index, line.mintick) == (BARS - 1, BARS - 1, 0.25)


def test_three_overlapping_pivots_make_one_line(impl):
    mk = _market()
    pending = [_pivot(impl, mk, 100.0, 2, cap=3.0), _pivot(impl, mk, 100.5, 5, cap=2.0),
               _pivot(impl, mk, 100.25, 8, cap=1.0)]
    ind = mk.indicator(impl, new_vip_by_points=pending)
    ind.rebuild_ledge_from_most_recent_by_point()
    (line,) = ind.ledges
    assert line.by_point_values == [100.0, 100.5, 100.25]          # oldest first
    assert line.ledge_value == (100.0 * 1 + 100.5 * 2 + 100.25 * 3) / 6
    assert line.ledge_accum_value == 100.25 + 100.5 + 100.0
    assert (line.start_bar_index, line.end_bar_index) == (2, 8)
    assert (line.start_time, line.end_time) == (mk.times[2], mk.times[8])
    assert line.close_avg_percent == 1.0                            # the newest pivot's


def test_lines_in_walk_order_newest_first(impl):
    mk = _market()
    pending = [_pivot(impl, mk, 100.0, 2), _pivot(impl, mk, 120.0, 5),
               _pivot(impl, mk, 140.0, 8)]
    ind = mk.indicator(impl, new_vip_by_points=pending)
    ind.rebuild_ledge_from_most_recent_by_point()
    assert [line.ledge_value for line in ind.ledges] == [140.0, 120.0, 100.0]


def _two_lines(impl, mk):
    a = mk.line(impl, 8, 8, 100.0)
    b = mk.line(impl, 9, 9, 100.2)
    return a, b


@pytest.mark.parametrize("reuse, a_prices, b_prices", [
    (False, [100.1, 100.0], [100.2]),
    (True, [100.1, 100.0], [100.1, 100.2]),
])
def test_pivot_joins_first_or_every_accepting_line(impl, reuse, a_prices, b_prices):
    mk = _market()
    a, b = _two_lines(impl, mk)
    ledges = [a, b]
    vips = [_pivot(impl, mk, 100.1, 3)]
    ind = mk.indicator(impl, ledges=ledges, vip_by_points=vips,
                       settings=make_settings(allow_reuse_by_point=reuse))
    ind.rebuild_ledge_from_most_recent_by_point()
    # No pending pivots: the lines were not cleared, the pivot was folded in.
    assert ledges == [a, b]
    assert a.by_point_values == a_prices and b.by_point_values == b_prices
    assert a.start_bar_index == 3 and b.start_bar_index == (3 if reuse else 9)


@pytest.mark.parametrize("bodies, settings", [
    ({5: (99.0, 101.0)}, dict(bar_cross_threshold=0)),    # a body straddles the merged price
    ({}, dict(ledge_length_threshold=4)),                  # 8 - 3 = 5 bars is too long
])
def test_refused_merge_appends_the_pivots_own_line(impl, bodies, settings):
    mk = _market(bodies)
    a = mk.line(impl, 8, 8, 100.0)
    ind = mk.indicator(impl, ledges=[a], vip_by_points=[_pivot(impl, mk, 100.1, 3)],
                       settings=make_settings(**settings))
    ind.rebuild_ledge_from_most_recent_by_point()
    assert len(ind.ledges) == 2 and ind.ledges[0] is a
    assert a.by_point_values == [100.0]
    assert ind.ledges[1].by_point_values == [100.1]


def test_length_limit_is_inclusive(impl):
    mk = _market()
    a = mk.line(impl, 8, 8, 100.0)
    ind = mk.indicator(impl, ledges=[a], vip_by_points=[_pivot(impl, mk, 100.1, 3)],
                       settings=make_settings(ledge_length_threshold=5))
    ind.rebuild_ledge_from_most_recent_by_point()
    assert ind.ledges == [a] and a.by_point_values == [100.1, 100.0]


def test_existing_bar_crosses_count_towards_the_limit(impl):
    mk = _market()
    a = mk.line(impl, 8, 8, 100.0, bar_crosses=3)
    ind = mk.indicator(impl, ledges=[a], vip_by_points=[_pivot(impl, mk, 100.1, 3)],
                       settings=make_settings(bar_cross_threshold=2))
    ind.rebuild_ledge_from_most_recent_by_point()
    assert len(ind.ledges) == 2 and a.by_point_values == [100.0]


@pytest.mark.parametrize("existing_cap, merged", [(0.1, False), (0.26, True)])
def test_overlap_threshold_comes_from_the_existing_line(impl, existing_cap, merged):
    # Multiplier 2 times the existing line's close_avg_percent: a 0.2 % band
    # misses 100.5, a 0.52 % band holds it; the new pivot's own 50 % is unused.
    mk = _market()
    a = mk.line(impl, 8, 8, 100.0, cap=existing_cap)
    ind = mk.indicator(impl, ledges=[a], vip_by_points=[_pivot(impl, mk, 100.5, 3, cap=50.0)],
                       settings=make_settings(ledge_overlap_ca_percent_multiplier=2))
    ind.rebuild_ledge_from_most_recent_by_point()
    assert len(ind.ledges) == (1 if merged else 2)
    assert a.by_point_values == ([100.5, 100.0] if merged else [100.0])


def test_pivot_at_an_equal_price_is_folded_but_not_merged(impl):
    # The merge refuses a line with the same price (not_equal) yet reports
    # success: the older pivot is neither merged nor kept as a line.
    mk = _market()
    pending = [_pivot(impl, mk, 100.0, 2), _pivot(impl, mk, 100.0, 6)]
    ind = mk.indicator(impl, new_vip_by_points=pending)
    ind.rebuild_ledge_from_most_recent_by_point()
    (line,) = ind.ledges
    assert line.by_point_values == [100.0]
    assert (line.start_bar_index, line.end_bar_index) == (6, 6)
    assert len(ind.vip_by_points) == 2


def test_close_avg_percent_argument_has_no_effect(impl):
    results = []
    for arg in (None, 0.0, 50.0, "anything"):
        mk = _market()
        pending = [_pivot(impl, mk, 100.0, 2), _pivot(impl, mk, 100.4, 5),
                   _pivot(impl, mk, 130.0, 8)]
        ind = mk.indicator(impl, new_vip_by_points=pending)
        ind.rebuild_ledge_from_most_recent_by_point(arg)
        results.append([line_state(line) for line in ind.ledges])
    assert results[0] == results[1] == results[2] == results[3]
    assert len(results[0]) == 2


def test_line_class_is_the_module_global_called_by_keyword(impl, monkeypatch):
    calls = []
    real = impl.lumaret_module.Ledge

    def spy(*args, **kwargs):
        calls.append((args, list(kwargs)))
        return real(*args, **kwargs)

    monkeypatch.setattr(impl.lumaret_module, "Ledge", spy)
    mk = _market()
    ind = mk.indicator(impl, new_vip_by_points=[_pivot(impl, mk, 100.0, 2),
                                                _pivot(impl, mk, 120.0, 5)])
    ind.rebuild_ledge_from_most_recent_by_point()
    assert len(calls) == 2
    assert calls[0] == ((), [
        "start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
        "ledge_accum_value", "by_point_values", "close_avg_percent", "close", "open", "high",
        "low", "bar_index", "time", "last_bar_index", "mintick"])


def test_error_keeps_what_was_done(impl):
    mk = _market()
    old = mk.line(impl, 1, 1, 100.0)
    ledges = [old]
    pending = [_pivot(impl, mk, 100.0, 2), _pivot(impl, mk, 120.0, 5)]
    settings = make_settings()
    del settings._values["ledge_overlap_ca_percent_multiplier"]
    ind = mk.indicator(impl, ledges=ledges, new_vip_by_points=pending, settings=settings)
    with pytest.raises(AttributeError):
        ind.rebuild_ledge_from_most_recent_by_point()
    # Cleared, pivots moved, the first (newest) pivot's line appended.
    assert len(ind.vip_by_points) == 2 and pending == []
    assert [line.ledge_value for line in ledges] == [120.0]
