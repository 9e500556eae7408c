"""The backtrader host and the reference host drive the native indicator to the same results."""

import pytest

from lumaret.reference_host import ReferenceHost, Settings


def signals_of(results):
    return [(r.bar_index, r.time, r.is_vvip, r.break_price) for r in results if r.has_signal]


def lines_of(ledges):
    return [(x.ledge_value, list(x.by_point_values), x.start_bar_index, x.end_bar_index,
             x.start_time, x.end_time, x.extended, x.extend_end_bar_index, x.violated,
             x.bar_crosses_post_extend, x.post_extend_end_bar_index) for x in ledges]


def rebounds_of(rebounds):
    return [(r.break_ledge_at_price, r.break_ledge_at_bar_index, r.recover_at_bar_index,
             r.recovered, r.vip_by_point_count) for r in rebounds]


@pytest.mark.parametrize("runonce", [True, False])
@pytest.mark.parametrize("name, start, stop", [("nvda", 0, 900), ("intraday", 600, 1500)])
def test_same_signals_lines_and_rebounds_as_the_reference_host(
        load_bars, run_cerebro, native, name, start, stop, runonce):
    bars = load_bars(name, start, stop)
    ref = ReferenceHost(bars, Settings(), native)
    expected = signals_of(ref.run())
    assert len(expected) >= 10  # a slice that exercises the signal path

    # More than bar_count_to_by_point + ledge_length_threshold bars: stale pivots
    # are dropped on the way, unlike in the reference run.
    ind = run_cerebro(bars, runonce=runonce, indicator_class=native)
    assert ind.dropped_pivots > 0
    assert signals_of(ind.signal_results) == expected
    assert lines_of(ind.ledges) == lines_of(ref.ledges)
    assert rebounds_of(ind.rebounds) == rebounds_of(ref.rebounds)
    assert ind.latest_rebounds == ref.latest_rebounds
    held = ref.vip_by_points[len(ref.vip_by_points) - len(ind.vip_by_points):]
    assert [(p.price, p.bar_index_at_pivot, p.bar_time_at_pivot) for p in ind.vip_by_points] == \
        [(p.price, p.bar_index_at_pivot, p.bar_time_at_pivot) for p in held]


def test_same_results_in_chart_mode(load_bars, run_cerebro, native):
    bars = load_bars("orcl", 2000, 2700)
    ref = ReferenceHost(bars, Settings(), native, walk_forward=False)
    expected = signals_of(ref.run())
    ind = run_cerebro(bars, indicator_class=native, walk_forward=False)
    assert ind.dropped_pivots == 0
    assert signals_of(ind.signal_results) == expected
    assert lines_of(ind.ledges) == lines_of(ref.ledges)
    # Lines and signals appear only near the end of the data in this mode.
    assert expected and all(b >= len(bars) - 2 * Settings().bar_count_to_by_point
                            for b, _, _, _ in expected)


def test_settings_params_reach_the_native_indicator(load_bars, run_cerebro, native):
    bars = load_bars("orcl", 0, 400)
    overrides = dict(signal_window=30, vvip_ledge_min_by_point_count=2, high_by_point_m=3)
    ref = ReferenceHost(bars, Settings(**overrides), native)
    expected = signals_of(ref.run())
    default = signals_of(ReferenceHost(bars, Settings(), native).run())
    assert expected != default
    ind = run_cerebro(bars, indicator_class=native, **overrides)
    assert signals_of(ind.signal_results) == expected


def test_default_class_is_the_native_one(load_bars, run_cerebro, native):
    ind = run_cerebro(load_bars("orcl", 0, 80))
    assert type(ind.lumaret) is native
