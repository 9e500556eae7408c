"""LumaretIndicator driving a recording stand-in of the native class."""

import math
from types import SimpleNamespace

import backtrader as bt
import pytest

from lumaret.bt import SETTING_NAMES, LumaretIndicator, drop_stale_pivots
from lumaret.reference_host import DEFAULTS, Settings, compute

from bt_helpers import RecordingLumaret, success_result
from host_settings import HostSettings


@pytest.fixture
def recording():
    class Rec(RecordingLumaret):
        scripted = {}
    return Rec


def by_bar(calls):
    out = {}
    for call in calls:
        out.setdefault(call[1], []).append(call[0])
    return out


def test_every_setting_is_a_param_with_the_reference_default():
    params = dict(LumaretIndicator.params._getitems())
    assert set(SETTING_NAMES) == set(DEFAULTS)
    for name, default in DEFAULTS.items():
        assert params[name] == default or (default != default and params[name] != params[name])


@pytest.mark.parametrize("runonce", [True, False])
def test_calls_once_per_bar_in_order_with_the_settings(load_bars, run_cerebro, recording,
                                                       runonce):
    bars = load_bars("orcl", 0, 60)
    ind = run_cerebro(bars, runonce=runonce, indicator_class=recording,
                      signal_window=17, trap_recover_window_threshold=4, search_range=6,
                      close_avg_percent_window=3, mintick=0.05)
    lum = ind.lumaret
    assert lum.settings is ind.settings and isinstance(lum.settings, Settings)
    assert lum.settings.signal_window == 17
    assert lum.mintick == 0.05
    for obj, name in ((lum.ledges, "ledges"), (lum.rebounds, "rebounds"),
                      (lum.latest_rebounds, "latest_rebounds")):
        assert obj is getattr(ind, name)
    seq = by_bar(lum.calls)
    assert sorted(seq) == list(range(len(bars)))
    assert all(v == ["update", "update_rebound", "check_rebound_v3"] for v in seq.values())
    updates = [c for c in lum.calls if c[0] == "update"]
    caps = compute.close_avg_percent(bars.close, 3)
    for i, (_, bar, last, close, t, cap) in enumerate(updates):
        assert (bar, last, close, t, cap) == (i, i, bars.close[i], bars.time[i], caps[i])
        assert type(t) is int
    first_rebound = next(c for c in lum.calls if c[0] == "update_rebound")
    assert first_rebound[2:] == (4, 6, DEFAULTS["low_above_ledge_threshold"], caps[0])
    check = next(c for c in lum.calls if c[0] == "check_rebound_v3" and c[1] == 10)
    assert check[3:] == (DEFAULTS["close_above_ledge_threshold"], 4, 17,
                         DEFAULTS["close_above_low_threshold"],
                         DEFAULTS["close_above_recover_low_threshold"],
                         DEFAULTS["bar_count_close_above_ledge_threshold"],
                         DEFAULTS["vvip_ledge_min_by_point_count"])


def test_chart_mode_passes_the_real_last_bar(load_bars, run_cerebro, recording):
    bars = load_bars("orcl", 0, 30)
    ind = run_cerebro(bars, indicator_class=recording, walk_forward=False)
    lasts = {c[2] for c in ind.lumaret.calls if c[0] == "update"}
    assert lasts == {len(bars) - 1}


def test_chart_mode_refuses_data_that_is_not_preloaded(load_bars, recording):
    from lumaret.bt import bars_feed

    class S(bt.Strategy):
        def __init__(self):
            self.lum = LumaretIndicator(self.data, indicator_class=recording, walk_forward=False)
    cerebro = bt.Cerebro(stdstats=False, preload=False, runonce=False)
    cerebro.adddata(bars_feed(load_bars("orcl", 0, 20)))
    cerebro.addstrategy(S)
    with pytest.raises(ValueError, match="preloaded"):
        cerebro.run()


@pytest.mark.parametrize("runonce", [True, False])
def test_signals_become_lines_and_are_committed(load_bars, run_cerebro, recording, runonce):
    bars = load_bars("orcl", 0, 25)
    recording.scripted = {7: success_result(2.25, vvip=True), 9: success_result(2.5, vvip=False),
                          12: SimpleNamespace(success=SimpleNamespace(
                              has_signal=False, is_vvip_signal=True, rebound=None),
                              failure=None)}
    ind = run_cerebro(bars, runonce=runonce, indicator_class=recording)
    commits = [c for c in ind.lumaret.calls if c[0] == "commit_latest_rebound"]
    assert commits == [("commit_latest_rebound", 7, 2.25), ("commit_latest_rebound", 9, 2.5)]
    vvip = list(ind.lines.vvip_signal.array)
    sig = list(ind.lines.signal.array)
    price = list(ind.lines.break_price.array)
    assert [i for i, v in enumerate(vvip) if v] == [7]
    assert [i for i, v in enumerate(sig) if v] == [9]
    assert set(vvip) | set(sig) == {0.0, 1.0}
    assert [i for i, v in enumerate(price) if not math.isnan(v)] == [7, 9]
    assert (price[7], price[9]) == (2.25, 2.5)
    assert [(r.bar_index, r.is_vvip, r.break_price) for r in ind.signal_results] == [
        (7, True, 2.25), (9, False, 2.5)]
    assert ind.last_result.bar_index == len(bars) - 1


def test_a_bar_delivered_again_is_processed_once(load_bars, run_cerebro, recording):
    # Replaying 5-minute bars into days delivers each day once per 5-minute bar.
    bars = load_bars("intraday", 0, 400)
    days = sorted({t // 86400 for t in bars.time})
    deliveries = []

    class Counting(LumaretIndicator):
        def next(self):
            deliveries.append(len(self))
            LumaretIndicator.next(self)

    ind = run_cerebro(bars, replay=bt.TimeFrame.Days, indicator=Counting,
                      indicator_class=recording)
    assert len(deliveries) > 3 * len(days)  # each day did arrive many times
    seq = by_bar(ind.lumaret.calls)
    assert sorted(seq) == list(range(len(days)))
    assert all(v == ["update", "update_rebound", "check_rebound_v3"] for v in seq.values())


def test_same_bar_twice_in_a_row_changes_nothing(load_bars, run_cerebro, recording):
    bars = load_bars("orcl", 0, 12)
    recording.scripted = {11: success_result(2.0, vvip=False)}
    ind = run_cerebro(bars, indicator_class=recording)
    before = list(ind.lumaret.calls)
    ind.next()  # the last bar again
    assert ind.lumaret.calls == before
    assert len(ind.signal_results) == 1 and ind.lines.signal[0] == 1.0


def pivots(*bars_at):
    return [SimpleNamespace(bar_index_at_pivot=b) for b in bars_at]


@pytest.mark.parametrize("bar, at, expected_left", [
    (1000, (100, 498, 499, 500, 700), [499, 500, 700]),   # cut = 1000 - 250 - 250 - 1
    (1000, (100, 600, 200, 300), [600, 200, 300]),         # front only
    (400, (0, 10), [0, 10]),
    (1000, (), []),
])
def test_drop_stale_pivots(bar, at, expected_left):
    vips = pivots(*at)
    kept = vips
    dropped = drop_stale_pivots(vips, bar, Settings())
    assert vips is kept
    assert [p.bar_index_at_pivot for p in vips] == expected_left
    assert dropped == len(at) - len(expected_left)


@pytest.mark.parametrize("overrides", [dict(draw_from_recent=False),
                                       dict(ledge_length_threshold=None)])
def test_drop_stale_pivots_keeps_everything_when_it_cannot_reason(overrides):
    vips = pivots(1, 2, 3)
    assert drop_stale_pivots(vips, 10 ** 6, HostSettings(**overrides)) == 0
    assert len(vips) == 3
