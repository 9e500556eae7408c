import math
from types import SimpleNamespace

import pytest

from lumaret.reference_host import (
    Bars, BaseIndicator, ReferenceHost, Settings, close_avg_percent, load_csv, ma_trending,
    pivot_highs, pivot_lows, signals)

CONSTRUCTOR_PARAMS = (
    "settings", "ledges", "vip_by_points", "new_vip_by_points", "rebounds",
    "normal_high_by_point", "normal_low_by_point", "trending_high_by_point",
    "trending_low_by_point", "latest_rebounds",
    "close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick")


def result(success=None, failure=None):
    return SimpleNamespace(success=success, failure=failure)


def success(price, vvip=False, has_signal=True, rebound=True):
    return SimpleNamespace(
        has_signal=has_signal, is_vvip_signal=vvip,
        rebound=SimpleNamespace(break_ledge_at_price=price) if rebound else None)


class RecordingIndicator(BaseIndicator):
    """Records every call with its arguments and what the series show at that moment."""

    scripted = {}          # bar index -> check_rebound_v3 result

    def __init__(self, *args, **kwargs):
        assert not kwargs
        self.init_args = args
        (self.settings, self.ledges, self.vip_by_points, self.new_vip_by_points,
         self.rebounds, self.nh, self.nl, self.th, self.tl, self.latest_rebounds) = args[:10]
        super().__init__(*args[10:])
        self.calls = []

    def update(self, is_ma_trending, close_avg_percent):
        self.calls.append(("update", self.bar_index, self.last_bar_index, self.close[0],
                           self.time[0], is_ma_trending, close_avg_percent))
        return self.bar_index % 2 == 0

    def update_rebound(self, *args):
        self.calls.append(("update_rebound", self.bar_index) + args)

    def check_rebound_v3(self, *args):
        self.calls.append(("check_rebound_v3", self.bar_index) + args)
        return self.scripted.get(self.bar_index, result())

    def commit_latest_rebound(self, price):
        self.calls.append(("commit_latest_rebound", self.bar_index, price))
        self.latest_rebounds[self.round_to_mintick(price)] = self.bar_index


@pytest.fixture
def bars():
    close = [10.0, 11.0, 10.5, 12.0, 11.5, 13.0]
    return Bars([c - 0.5 for c in close], [c + 1 for c in close], [c - 1 for c in close],
                close, [1000 + 60 * i for i in range(len(close))])


@pytest.fixture
def settings():
    return Settings(trap_recover_window_threshold=4, search_range=6,
                    low_above_ledge_threshold=0.7, close_above_ledge_threshold=0.2,
                    signal_window=8, close_above_low_threshold=0.3,
                    close_above_recover_low_threshold=0.4,
                    bar_count_close_above_ledge_threshold=2,
                    vvip_ledge_min_by_point_count=3, mintick=0.25,
                    close_avg_percent_window=3)


@pytest.mark.parametrize("walk_forward, last", [(True, -1), (False, 5)])
def test_indicator_is_constructed_with_the_hosts_objects(bars, settings, walk_forward, last):
    host = ReferenceHost(bars, settings, RecordingIndicator, walk_forward=walk_forward)
    ind = host.indicator
    args = dict(zip(CONSTRUCTOR_PARAMS, ind.init_args))
    assert len(ind.init_args) == 18
    for name in CONSTRUCTOR_PARAMS:
        if name in ("bar_index", "last_bar_index", "mintick"):
            continue
        assert args[name] is getattr(host, name), name
    assert args["bar_index"] == -1 and args["last_bar_index"] == last
    assert args["mintick"] == 0.25
    assert (host.ledges, host.vip_by_points, host.new_vip_by_points, host.rebounds,
            host.latest_rebounds) == ([], [], [], [], {})
    assert len({id(host.ledges), id(host.vip_by_points), id(host.new_vip_by_points),
                id(host.rebounds)}) == 4
    assert host.bar_index == -1 and ind.calls == []


def test_run_bar_calls_the_pipeline_in_order_with_the_bars_values(bars, settings):
    host = ReferenceHost(bars, settings, RecordingIndicator)
    cap = close_avg_percent(bars.close, 3)
    out = host.run_bar()
    out2 = host.run_bar()
    calls = host.indicator.calls
    assert [c[0] for c in calls] == ["update", "update_rebound", "check_rebound_v3"] * 2
    for bar, base in ((0, 0), (1, 3)):
        update, rebound, check = calls[base:base + 3]
        assert update[1:5] == (bar, bar, bars.close[bar], bars.time[bar])
        assert update[5] is host.is_ma_trending and update[6] == cap[bar]
        assert rebound[1:] == (bar, 4, 6, 0.7, cap[bar])
        assert check[1:] == (bar, cap[bar], 0.2, 4, 8, 0.3, 0.4, 2, 3)
    assert out.bar_index == 0 and out.time == 1000 and out.found is True
    assert out2.found is False and out2.has_signal is False and math.isnan(out2.break_price)


def test_settings_changed_between_bars_take_effect(bars, settings):
    host = ReferenceHost(bars, settings, RecordingIndicator)
    host.run_bar()
    settings.signal_window = 99
    host.run_bar()
    checks = [c for c in host.indicator.calls if c[0] == "check_rebound_v3"]
    assert checks[0][5] == 8 and checks[1][5] == 99


@pytest.mark.parametrize("scripted, committed, vvip", [
    (result(success=success(101.3, vvip=True)), 101.3, True),
    (result(success=success(99.0)), 99.0, False),
    (result(failure=SimpleNamespace(close_above_low_and_ledge=True)), None, False),
    (result(), None, False),
    (result(success=success(99.0, has_signal=False)), None, False),
    (result(success=success(99.0, rebound=False)), None, False),
])
def test_commit_only_on_a_success_with_its_break_price(bars, settings, scripted, committed, vvip):
    class Scripted(RecordingIndicator):
        pass
    Scripted.scripted = {2: scripted}
    host = ReferenceHost(bars, settings, Scripted)
    results = host.run()
    commits = [c for c in host.indicator.calls if c[0] == "commit_latest_rebound"]
    bar2 = results[2]
    assert bar2.result is scripted
    if committed is None:
        assert commits == [] and not bar2.has_signal and math.isnan(bar2.break_price)
        assert signals(results) == []
    else:
        assert commits == [("commit_latest_rebound", 2, committed)]
        # the commit follows the check of the same bar
        names = [c[0] for c in host.indicator.calls]
        assert names.index("commit_latest_rebound") == names.index("check_rebound_v3", 6) + 1
        assert (bar2.has_signal, bar2.is_vvip, bar2.break_price) == (True, vvip, committed)
        assert signals(results) == [bar2]
        assert host.latest_rebounds == {round(committed / 0.25) * 0.25: 2}


def test_update_only_run(bars, settings):
    host = ReferenceHost(bars, settings, RecordingIndicator)
    results = host.run(pipeline=False)
    assert [c[0] for c in host.indicator.calls] == ["update"] * len(bars)
    assert [r.bar_index for r in results] == list(range(len(bars)))
    assert all(r.result is None and not r.has_signal for r in results)
    assert [r.found for r in results] == [i % 2 == 0 for i in range(len(bars))]


@pytest.mark.parametrize("walk_forward", [True, False])
def test_step_moves_every_series_and_the_bar_indices(bars, settings, walk_forward):
    host = ReferenceHost(bars, settings, RecordingIndicator, walk_forward=walk_forward)
    ind = host.indicator
    for i in range(len(bars)):
        assert host.step() == i
        assert ind.bar_index == i == host.bar_index
        assert ind.last_bar_index == (i if walk_forward else len(bars) - 1)
        assert (ind.close[0], ind.open[0], ind.high[0], ind.low[0], ind.time[0]) == (
            bars.close[i], bars.open[i], bars.high[i], bars.low[i], bars.time[i])
        assert host.close_avg_percent[0] == close_avg_percent(bars.close, 3)[i]
    assert host.remaining() == 0
    with pytest.raises(IndexError):
        host.step()
    assert host.bar_index == ind.bar_index == len(bars) - 1


def test_run_continues_from_the_current_bar(bars, settings):
    host = ReferenceHost(bars, settings, RecordingIndicator)
    host.run_bar()
    host.run_bar()
    rest = host.run()
    assert [r.bar_index for r in rest] == [2, 3, 4, 5]
    assert host.run() == []


def test_settings_none_means_defaults(bars):
    host = ReferenceHost(bars, None, RecordingIndicator)
    assert host.settings.as_dict() == Settings().as_dict()


class IntakeProbe(BaseIndicator):
    """Reads what the pivot intake reads and records it per pivot kind."""

    def __init__(self, settings, ledges, vip, new, rebounds, nh, nl, th, tl, latest, *bar):
        super().__init__(*bar)
        self.settings = settings
        self.kinds = (("nh", nh, "high_by_point_m"), ("nl", nl, "low_by_point_m"),
                      ("th", th, "high_by_point_m_on_trend"), ("tl", tl, "low_by_point_m_on_trend"))
        self.seen = []

    def update(self, is_ma_trending, close_avg_percent):
        for kind, series, m_name in self.kinds:
            v = series[0]
            if v == v:
                m = getattr(self.settings, m_name)
                self.seen.append((kind, self.bar_index - m, v, self.high[-m], self.low[-m],
                                  is_ma_trending[-m], self.close[-m], self.time[0]))
        return False


def test_pivot_and_trend_series_line_up_with_the_bars_on_real_data(data_path):
    bars = load_csv(data_path("orcl"))
    s = Settings(high_by_point_n=4, high_by_point_m=6, low_by_point_n=3, low_by_point_m=2,
                 high_by_point_n_on_trend=5, high_by_point_m_on_trend=1,
                 low_by_point_n_on_trend=2, low_by_point_m_on_trend=4,
                 trend_fast_window=10, trend_slow_window=30, trend_slope_window=3)
    host = ReferenceHost(bars, s, IntakeProbe)
    assert all(not r.found for r in host.run(pipeline=False))
    seen = host.indicator.seen
    trend = ma_trending(bars.close, 10, 30, 3)
    expected = {
        "nh": pivot_highs(bars.high, 4, 6), "nl": pivot_lows(bars.low, 3, 2),
        "th": pivot_highs(bars.high, 5, 1), "tl": pivot_lows(bars.low, 2, 4)}
    by_kind = {k: [x for x in seen if x[0] == k] for k in expected}
    for kind, series in expected.items():
        assert len(by_kind[kind]) == sum(1 for v in series if v == v) > 50
    for kind, pivot_bar, v, high_m, low_m, trend_m, close_m, t in seen:
        assert v == (high_m if kind in ("nh", "th") else low_m)
        assert trend_m is trend[pivot_bar] and close_m == bars.close[pivot_bar]
    assert any(x[5] for x in seen) and not all(x[5] for x in seen)
