"""Bar-by-bar runs over the ORCL daily history with the reference host."""

import math

import pytest

from lumaret.reference_host import ReferenceHost, Settings, signals

KINDS = [("normal_high_by_point", "high_by_point_m", False),
         ("normal_low_by_point", "low_by_point_m", False),
         ("trending_high_by_point", "high_by_point_m_on_trend", True),
         ("trending_low_by_point", "low_by_point_m_on_trend", True)]


def expected_pivots(host, settings, first_bar=0):
    """(bar of the pivot, price) of every pivot the intake takes, in intake order."""
    out = []
    trend = host.is_ma_trending.values
    for bar in range(first_bar, host.size):
        for series, m_name, trending in KINDS:
            v = getattr(host, series).values[bar]
            m = getattr(settings, m_name)
            if not math.isnan(v) and bool(trend[bar - m] if bar - m >= 0 else False) == trending:
                out.append((bar - m, v))
    return out


def test_update_only_without_draw_from_recent_collects_every_pivot(orcl_bars, lm):
    settings = Settings(draw_from_recent=False)
    host = ReferenceHost(orcl_bars, settings, lm.Lumaret, walk_forward=False)
    results = host.run(pipeline=False)
    assert len(results) == len(orcl_bars)
    assert host.ledges == [] and host.vip_by_points == []
    got = [(p.bar_index_at_pivot, p.price) for p in host.new_vip_by_points]
    assert got == expected_pivots(host, settings) and len(got) > 500


def test_update_only_with_draw_from_recent_builds_lines_at_the_end(orcl_bars, lm):
    settings = Settings()
    host = ReferenceHost(orcl_bars, settings, lm.Lumaret, walk_forward=False)
    host.run(pipeline=False)
    last = len(orcl_bars) - 1
    window = settings.bar_count_to_by_point
    # only pivots reported within the recency window are taken, and all are in the lines' pool
    assert [(p.bar_index_at_pivot, p.price) for p in host.vip_by_points] == \
        expected_pivots(host, settings, first_bar=last - window + 1)
    assert host.new_vip_by_points == []
    lines = host.ledges
    assert lines, "no line built"
    ends = [line.end_bar_index for line in lines]
    assert ends == sorted(ends)  # sorted on the last bar
    assert ends[0] + window >= last  # and the expired front dropped
    prices = {p.price for p in host.vip_by_points}
    for line in lines:
        assert set(line.by_point_values) <= prices
        assert line.start_bar_index <= line.end_bar_index <= last
        if line.extended:
            assert line.end_bar_index < line.extend_end_bar_index <= last
        if line.historical_extend_bar_crosses_checked:
            assert line.extend_end_bar_index < line.post_extend_end_bar_index <= last
    assert any(line.extended for line in lines)


def check_pipeline(host, results, lm):
    taken = signals(results)
    assert taken, "no signal"
    trap = host.settings.trap_recover_window_threshold
    for r in taken:
        s = r.result.success
        assert type(s) is lm.ReboundSuccess and s.has_signal and r.result.failure is None
        rebound = s.rebound
        assert rebound.recovered and rebound.break_ledge_at_bar_index <= rebound.recover_at_bar_index <= r.bar_index
        assert rebound.recover_at_bar_index - rebound.break_ledge_at_bar_index + 1 <= trap
        assert rebound.bar_count_close_above_ledge >= host.settings.bar_count_close_above_ledge_threshold
        assert s.is_vvip_signal == (rebound.vip_by_point_count >= host.settings.vvip_ledge_min_by_point_count)
    # the last commit at each rounded price is the last signal taken at it
    last_at = {}
    for r in taken:
        last_at[host.indicator.round_to_mintick(r.break_price)] = r.bar_index
    assert host.latest_rebounds == last_at
    # signals at one price are more than signal_window bars apart
    by_price = {}
    for r in taken:
        key = host.indicator.round_to_mintick(r.break_price)
        if key in by_price:
            assert r.bar_index - by_price[key] > host.settings.signal_window
        by_price[key] = r.bar_index
    assert all(r.break_ledge_at_bar_index + 3 * trap >= len(results) - 1 for r in host.rebounds[:1])
    return taken


def test_full_pipeline_over_the_whole_history(orcl_bars, lm):
    host = ReferenceHost(orcl_bars, Settings(), lm.Lumaret, walk_forward=False)
    results = host.run()
    taken = check_pipeline(host, results, lm)
    assert min(r.bar_index for r in taken) > len(orcl_bars) - 2 * host.settings.bar_count_to_by_point


def test_walk_forward_pipeline_gives_signals_over_the_history(orcl_bars, lm):
    bars = orcl_bars.slice(0, 1200)
    host = ReferenceHost(bars, Settings(), lm.Lumaret, walk_forward=True)
    results = host.run()
    taken = check_pipeline(host, results, lm)
    assert len(taken) > 20 and any(r.is_vvip for r in taken)
    assert min(r.bar_index for r in taken) < 600
