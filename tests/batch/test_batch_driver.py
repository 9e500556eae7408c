"""The native bar loop makes the bar-by-bar host's calls and reads, in its order."""

from types import SimpleNamespace

import pytest

import lumaret
from lumaret import batch
from lumaret.reference_host import drop_stale_pivots
from lumaret.reference_host import BaseIndicator, ReferenceHost, Settings

from batch_helpers import SMALL, canon, random_bars
from host_settings import HostSettings

native = pytest.importorskip("lumaret.reference_host._native")

DRIVERS = pytest.mark.parametrize("driver", [native.run_bars, batch._run_bars_python],
                                  ids=["native", "python"])


class LoggingSettings(Settings):
    """Settings that log every attribute read."""

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "__dict__").setdefault("_log", []).append(name)
        return object.__getattribute__(self, name)


def result(success=None):
    from lumaret.dto.rebound import ReboundResultV2
    return ReboundResultV2(success=success)


def success(price, vvip, has_signal=True, with_rebound=True):
    from lumaret.dto.rebound import Rebound, ReboundSuccess
    return ReboundSuccess(has_signal=has_signal, is_vvip_signal=vvip,
                          rebound=Rebound(price, 1) if with_rebound else None)


class Scripted(BaseIndicator):
    """Records every call; check_rebound_v3 answers from a script of bars."""

    answers = {
        3: lambda: result(success(1.5, True)),
        4: lambda: result(success(9.0, True, has_signal=False)),
        5: lambda: result(success(9.0, False, with_rebound=False)),
        7: lambda: result(success(2.25, 0)),
    }

    def __init__(self, settings, ledges, vips, new_vips, rebounds, *rest):
        self.settings, self.vips = settings, vips
        super().__init__(*rest[5:])
        self.log = []

    def update(self, is_ma_trending, cap):
        self.log.append(("update", self.bar_index, self.last_bar_index, self.close[0],
                         is_ma_trending[0], cap))
        return self.bar_index % 3 == 0

    def update_rebound(self, *args):
        self.log.append(("update_rebound",) + args)

    def check_rebound_v3(self, *args):
        self.log.append(("check_rebound_v3",) + args)
        return self.answers.get(self.bar_index, result)()

    def commit_latest_rebound(self, price):
        self.log.append(("commit", price))


@DRIVERS
@pytest.mark.parametrize("mode", ["walk-forward", "chart"])
def test_same_calls_and_reads_as_run_bar(driver, mode, monkeypatch):
    bars = random_bars(3, 12)
    walk = mode == "walk-forward"
    ref_settings, settings = LoggingSettings(), LoggingSettings()
    host = ReferenceHost(bars, ref_settings, Scripted, walk_forward=walk)
    expected = []
    for i in range(len(bars)):
        if walk:
            drop_stale_pivots(host.vip_by_points, i, ref_settings)
        r = host.run_bar()
        if r.has_signal:
            expected.append((r.bar_index, r.found, r.result, r.is_vvip, r.break_price))

    monkeypatch.setattr(batch, "_run_bars", driver)
    result = lumaret.run(bars, settings, mode, indicator_class=Scripted)
    assert result.host.indicator.log == host.indicator.log
    assert settings._log == ref_settings._log
    assert canon(result._raw) == canon(expected)
    assert [(b, v, p) for b, _, _, v, p in result._raw] == [(3, True, 1.5), (7, False, 2.25)]


class Pivot:
    def __init__(self, at):
        self.bar_index_at_pivot = at


class Idle:
    def update(self, *args):
        return False

    def update_rebound(self, *args):
        pass

    def check_rebound_v3(self, *args):
        return SimpleNamespace(success=None)


@DRIVERS
@pytest.mark.parametrize("overrides", [
    {}, {"bar_count_to_by_point": 3.5}, {"ledge_length_threshold": 2.0},
    {"bar_count_to_by_point": True}, {"ledge_length_threshold": "5"},
    {"draw_from_recent": False}, {"draw_from_recent": 0}, {"bar_count_to_by_point": -20},
], ids=repr)
def test_stale_pivot_dropping(driver, overrides):
    values = dict(SMALL, bar_count_to_by_point=4, ledge_length_threshold=3)
    values.update(overrides)
    settings = HostSettings(**values)
    ats = [0, 1, 5, 2, 3, 9, 12, 10, 15, 30]  # not sorted: dropping stops at a young pivot
    expected_vips = [Pivot(a) for a in ats]
    expected_dropped = []
    for i in range(40):
        before = list(expected_vips)
        expected_dropped += before[:drop_stale_pivots(expected_vips, i, settings)]
    vips = [Pivot(a) for a in ats]
    dropped = []
    clock = SimpleNamespace(pos=-1)
    signals, count = driver(Idle(), clock, 40, settings, None, [0.0], vips, None, True, dropped)
    assert signals == [] and clock.pos == 39
    assert [p.bar_index_at_pivot for p in vips] == [p.bar_index_at_pivot for p in expected_vips]
    assert [p.bar_index_at_pivot for p in dropped] == \
        [p.bar_index_at_pivot for p in expected_dropped]
    assert count == len(dropped)


def test_driver_argument_errors():
    with pytest.raises(TypeError, match=r"run_bars\(\) takes at least 7 positional arguments"):
        native.run_bars(1, 2, 3)
    with pytest.raises(TypeError):
        native.run_bars(Idle(), SimpleNamespace(pos=-1), "3", Settings(), None, [0.0], [])
    assert native.run_bars(Idle(), SimpleNamespace(pos=-1), 0, Settings(), None, [0.0], []) == ([], 0)
