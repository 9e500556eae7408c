"""Sealed runs: the lines kept as C values from the first bar to the last.

lumaret.run seals a host made of the package's own parts only; the result must be the one the
reference host's run_bars gives, and any host that does not fit must be declined before anything
is done.
"""

import array
import gc
import signal

import pytest

import lumaret
from lumaret import batch
from lumaret.reference_host import ReferenceHost, Settings
from lumaret.reference_host.series import PyClock, PySeries

from batch_helpers import SMALL, bar_by_bar, canon, host_snapshot, random_bars, real_bars, result_snapshot

sealed = pytest.importorskip("lumaret.dto.lumaret").__run_sealed__


def unsealed(monkeypatch, *args, **kwargs):
    with monkeypatch.context() as m:
        m.setattr(batch, "_run_sealed", batch._decline)
        return lumaret.run(*args, **kwargs)


def run_args(host, walk_forward=True, drop=True, dropped=None, progress=None):
    return (host.indicator, host.clock, host.size, host.settings, host.is_ma_trending,
            host.close_avg_percent, host.vip_by_points, None if walk_forward else host.size - 1,
            drop, [] if dropped is None else dropped, progress)


VARIANTS = [
    dict(),
    dict(SMALL),
    dict(SMALL, allow_reuse_by_point=True),
    dict(SMALL, only_body_cross=True, bar_cross_threshold=0),
    dict(SMALL, ledge_length_threshold=20.5, ledge_extend_bar_cross_threshold=0),
    # The pivot intake's windows in force, bounds on the bars' own times and prices.
    dict(SMALL, debug=True, debug_start_time=946684800 + 86400 * 150, debug_end_time=946684800 + 86400 * 700,
         debug_start_price=18.0, debug_end_price=30.0),
    # Pivots taken on the bar itself (m = 0), and a window of the pivots the runs already look at.
    dict(SMALL, high_by_point_m=0, low_by_point_m_on_trend=0, debug=True, debug_start_price=float("-inf")),
]


@pytest.mark.parametrize("mode", ["walk-forward", "chart"])
@pytest.mark.parametrize("variant", range(len(VARIANTS)))
def test_sealed_runs_give_what_run_bars_gives(monkeypatch, lumaret_class, mode, variant):
    bars = random_bars(11 + variant, 900)
    settings = Settings(**VARIANTS[variant])
    taken = []
    real = batch._run_sealed or sealed

    def spy(*args):
        out = sealed(*args)
        taken.append(out is not None)
        return out

    monkeypatch.setattr(batch, "_run_sealed", spy)
    got = result_snapshot(lumaret.run(bars, settings, mode))
    assert taken == [True] and real is sealed
    assert got == result_snapshot(unsealed(monkeypatch, bars, settings, mode))


# Each rebuild clears the lines and makes them again from the pivots: most come back with the
# fields of a line it cleared, whose history scan the run carries over; others take a pivot merged
# into them (the same end, another price) and must be scanned afresh. The lines left after a bar
# are compared at many stops, so that a line carried over wrongly shows before it expires. A wide
# overlap lets many pairs of lines come to the bar-cross test, again at each rebuild, with the
# same end bars and other merged prices.
STOP_RUNS = {
    "default": (dict(), [1, 3, 7]),
    "small": (dict(SMALL), [1, 3, 7]),
    "reuse": (dict(SMALL, allow_reuse_by_point=True), [1, 3]),
    "body-watch": (dict(SMALL, only_body_cross=True, ledge_extend_bar_cross_threshold=0), [1, 4]),
    "wide-overlap": (dict(SMALL, bar_cross_threshold=1, ledge_overlap_ca_percent_multiplier=3), [2, 4, 5]),
}


@pytest.mark.parametrize("settings, seed", [
    pytest.param(settings, seed, id=f"{name}-{seed}")
    for name, (settings, seeds) in STOP_RUNS.items() for seed in seeds])
def test_sealed_lines_after_every_stop_are_run_bars_lines(monkeypatch, lumaret_class, settings, seed):
    bars = random_bars(seed, 500)
    compared = 0
    for stop in range(200, 501, 50):
        part = bars.slice(0, stop)
        got = lumaret.run(part, Settings(**settings))
        compared += len(got.ledges)
        assert result_snapshot(got) == result_snapshot(unsealed(monkeypatch, part, Settings(**settings))), stop
    assert compared


@pytest.mark.parametrize("drop", [True, False])
def test_sealed_real_data(monkeypatch, lumaret_class, drop):
    bars = real_bars("orcl-1995-2014.txt", 0, 2500)
    got = lumaret.run(bars, drop_stale_pivots=drop)
    assert got.signals and got.lines
    assert result_snapshot(got) == result_snapshot(unsealed(monkeypatch, bars, drop_stale_pivots=drop))


class PropertySettings(Settings):
    @property
    def signal_window(self):
        return 10


def _host(lumaret_class, bars, **kwargs):
    return ReferenceHost(bars, kwargs.pop("settings", Settings(**SMALL)), kwargs.pop("cls", lumaret_class),
                         walk_forward=True, **kwargs)


def _overriding(lumaret_class, name):
    def op(self, *args):
        return getattr(super(cls, self), name)(*args)

    cls = type(lumaret_class)("Overriding", (lumaret_class,), {name: op})
    return cls


DECLINED = {
    "override update_rebound": lambda cls, bars: (_host(cls, bars, cls=_overriding(cls, "update_rebound")), {}),
    "override get_success_by_vvip": lambda cls, bars: (_host(cls, bars, cls=_overriding(cls, "get_success_by_vvip")),
                                                       {}),
    "override round_to_mintick": lambda cls, bars: (_host(cls, bars, cls=_overriding(cls, "round_to_mintick")), {}),
    "python series": lambda cls, bars: (_host(cls, bars, series_class=PySeries, clock_class=PyClock), {}),
    "settings property": lambda cls, bars: (_host(cls, bars, settings=PropertySettings(**SMALL)), {}),
}


@pytest.mark.parametrize("case", sorted(DECLINED))
def test_other_hosts_are_declined_untouched(lumaret_class, case):
    bars = random_bars(5, 200)
    host, kwargs = DECLINED[case](lumaret_class, bars)
    before = host_snapshot(host, [], [])
    dropped = []
    assert sealed(*run_args(host, dropped=dropped, **kwargs)) is None
    assert host_snapshot(host, [], []) == before and dropped == []
    assert host.indicator.bar_index == -1 and host.clock.pos == -1


def _prepared(lumaret_class, bars, change):
    host = _host(lumaret_class, bars)
    change(host)
    return host


PREPARED = {
    "a line in the list": lambda h: h.ledges.append(_line_of(h)),
    "a bool among the closes": lambda h: h.close.values.__setitem__(3, True),
    "a str among the pivots": lambda h: h.normal_high_by_point.values.__setitem__(3, "x"),
    "a time series shorter than the bars": lambda h: h.time.values.pop(),
    "a foreign record": lambda h: h.rebounds.append(object()),
    "an instance attribute shadowing an operation": lambda h: setattr(h.indicator, "update", h.indicator.update),
}


def _line_of(host):
    from lumaret.dto.ledge import Ledge
    return Ledge(host.close, host.open, host.high, host.low, 0, host.time, 0, 0.01, 0, 0, 0, 0, 1.0, 1.0,
                 [1.0], 0.5)


@pytest.mark.parametrize("case", sorted(PREPARED))
def test_hosts_with_foreign_parts_are_declined(lumaret_class, case):
    bars = random_bars(6, 200)
    host = _prepared(lumaret_class, bars, PREPARED[case])
    before = host_snapshot(host, [], []) if case != "a foreign record" else None
    assert sealed(*run_args(host)) is None
    if before is not None:
        assert host_snapshot(host, [], []) == before
    assert host.indicator.bar_index == -1


def test_an_interrupted_run_leaves_the_lines_of_its_last_bar(lumaret_class):
    """An exception in mid-run (here from a signal handler) makes the lines first: the host holds
    what the bar-by-bar path holds after the bar the run had finished."""
    bars = random_bars(8, 20000, start=0)
    settings = Settings(**SMALL)
    host = ReferenceHost(bars, settings, lumaret_class, walk_forward=True)

    class Stop(Exception):
        pass

    seen = []

    def handler(signum, frame):
        seen.append(gc.isenabled())
        raise Stop()

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.03)
        with pytest.raises(Stop):
            sealed(*run_args(host, dropped=[]))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    stopped = host.indicator.bar_index
    assert 0 < stopped < len(bars) - 1, "the run was not interrupted in its middle"
    # The collector was off while the bars ran (its finalizers could be anyone's code), and is on
    # again.
    assert seen == [False] and gc.isenabled()
    assert host.ledges, "no line to compare"
    expected, _, _ = bar_by_bar(bars.slice(0, stopped + 1), Settings(**SMALL), lumaret_class)
    got = host_snapshot(host, [], [])
    want = host_snapshot(expected, [], [])
    for key in ("ledges", "vip_by_points", "new_vip_by_points", "rebounds", "latest_rebounds"):
        assert got[key] == want[key], key


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_it_was(lumaret_class, enabled):
    host = _host(lumaret_class, random_bars(9, 300))
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert sealed(*run_args(host)) is not None
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


# Changes a signal handler makes in mid-run; the first group as the declined hosts above.
MID_RUN = dict(PREPARED, **{
    "the closes emptied": lambda h: h.close.values.clear(),
    "a past high changed": lambda h: h.high.values.__setitem__(10, 1e6),
    "a setting changed": lambda h: setattr(h.settings, "search_range", 7),
    "a setting of the pivot intake changed": lambda h: setattr(h.settings, "debug_end_price", 1.0),
    "another close series": lambda h: setattr(h.indicator, "close", type(h.close)(list(h.close.values),
                                                                                 h.clock)),
})


def _alarm_during(handler, run):
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        return run()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("via", ["signal handler", "progress callback"])
@pytest.mark.parametrize("case", sorted(MID_RUN))
def test_a_host_changed_in_mid_run_stops_the_run(lumaret_class, case, via):
    """Code that runs inside a sealed run (a signal handler, the progress callback) and changes
    what the run rests on gets an ordinary exception, never a read of freed or missing values;
    the host holds what the bar-by-bar path holds after the last bar the run finished."""
    size = 20000
    host = _host(lumaret_class, random_bars(8, size, start=0))
    changed = []

    def change(*args):
        if not changed:
            changed.append(host.indicator.bar_index)
            MID_RUN[case](host)

    with pytest.raises(RuntimeError, match="changed while it ran"):
        if via == "signal handler":
            _alarm_during(change, lambda: sealed(*run_args(host, dropped=[])))
        else:
            sealed(*run_args(host, dropped=[], progress=change))
    stopped = host.indicator.bar_index
    assert changed == [stopped] and 0 < stopped < size - 1
    expected, _, _ = bar_by_bar(random_bars(8, size, start=0).slice(0, stopped + 1), Settings(**SMALL),
                                lumaret_class)
    if case == "a foreign record":
        host.rebounds.pop()
    if case == "a line in the list":
        del host.ledges[0]
    got, want = host_snapshot(host, [], []), host_snapshot(expected, [], [])
    for key in ("ledges", "vip_by_points", "new_vip_by_points", "rebounds", "latest_rebounds"):
        assert got[key] == want[key], key


# Settings of the line rebuild that a progress callback may change in mid-run: the run goes on,
# and its rebuilds from then on work with the new values, as the statements read them.
REBUILD_CHANGES = {
    "bar_cross_threshold": 0,
    "ledge_overlap_ca_percent_multiplier": 3,
    "allow_reuse_by_point": True,
    "last_by_point_weight": 3.5,
}


@pytest.mark.parametrize("name", sorted(REBUILD_CHANGES))
def test_a_rebuild_setting_changed_by_the_progress_callback(monkeypatch, lumaret_class, name):
    bars = random_bars(5, 9000)

    def run(change, run_it):
        settings = Settings(**SMALL)
        calls = []

        def progress(done, total):
            calls.append(done)
            if change and len(calls) == 1:
                setattr(settings, name, REBUILD_CHANGES[name])

        got = result_snapshot(run_it(bars, settings, progress=progress))
        assert len(calls) == 3
        return got

    changed = run(True, lumaret.run)
    assert changed == run(True, lambda *a, **k: unsealed(monkeypatch, *a, **k))
    assert changed != run(False, lumaret.run)


def _next_ones_price(pivots):
    from lumaret.dto.apex import Apex
    pivots[:] = [Apex(p.n, p.m, q.price, p.close_at_pivot, p.bar_index_at_pivot, p.bar_time_at_pivot, p.is_high,
                      p.is_trending, p.close_avg_percent, p.used) for p, q in zip(pivots, pivots[1:] + pivots[:1])]


# Changes of the processed pivots that a progress callback may make in mid-run: the run goes on,
# and its next rebuilds walk the pivots as they are then, not as the rebuilds before found them.
# Some keep the count of pivots, so that only the pause tells the rebuild that they are others.
PIVOT_CHANGES = {
    "an earlier pivot removed": lambda pivots: pivots.pop(len(pivots) // 2),
    "the oldest pivots removed": lambda pivots: pivots.__delitem__(slice(0, 3)),
    "the pivots reversed": lambda pivots: pivots.reverse(),
    "a pivot put twice": lambda pivots: pivots.insert(1, pivots[-1]),
    "each pivot given the next one's price": _next_ones_price,
}


@pytest.mark.parametrize("name", sorted(PIVOT_CHANGES))
def test_pivots_changed_by_the_progress_callback(lumaret_class, name):
    bars = random_bars(5, 9000, start=0)

    def run(loop):
        host = ReferenceHost(bars, Settings(**SMALL), lumaret_class, walk_forward=True)
        calls = []

        def progress(done, total):
            calls.append(len(host.vip_by_points))
            if len(calls) == 1:
                PIVOT_CHANGES[name](host.vip_by_points)

        dropped = []
        # The lines bar by bar: a rebuild that walked the pivots as they were shows in the rows
        # of the bars up to the next pivots, whatever the run ends with.
        per_bar = array.array("d", [0.0]) * (len(batch.BAR_FIELDS) * host.size)
        signals, count = loop(*run_args(host, dropped=dropped, progress=progress),
                              (per_bar, bars.close, host.ledges, host.new_vip_by_points))
        assert len(calls) == 3 and calls[0] > 4 and count == len(dropped)
        rows = [(bar, canon(found), canon(result), vvip, price) for bar, found, result, vvip, price in signals]
        return rows, [x.hex() for x in per_bar], host_snapshot(host, [], dropped)

    got = run(sealed)
    assert got[0], "no signal to compare"
    assert got == run(batch._run_bars)


def test_a_signal_handler_that_changes_nothing_leaves_the_run_as_it_was(lumaret_class, monkeypatch):
    bars = random_bars(8, 20000, start=0)
    calls = []
    got = _alarm_during(lambda signum, frame: calls.append(signum), lambda: lumaret.run(bars, Settings(**SMALL)))
    assert len(calls) > 1
    assert result_snapshot(got) == result_snapshot(unsealed(monkeypatch, bars, Settings(**SMALL)))


def test_other_threads_run_while_a_sealed_run_goes_on(lumaret_class):
    import threading
    size = 24000
    host = _host(lumaret_class, random_bars(8, size, start=0))
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(host.indicator.bar_index)
            stop.wait(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        sealed(*run_args(host))
    finally:
        stop.set()
        thread.join()
    # The thread saw the run in its middle, more than once.
    assert len({bar for bar in ticks if 0 <= bar < size - 1}) > 2


def _committed_prices(lumaret_class, bars):
    """The keys of latest_rebounds after a bar-by-bar run of `bars`: prices the run signals at."""
    host, signals, _ = bar_by_bar(bars, Settings(**SMALL), lumaret_class)
    assert len(host.latest_rebounds) >= 2, "too few signals to prepare"
    return list(host.latest_rebounds)


# What latest_rebounds holds before the run, at the prices the run signals at: the signal window
# subtracts these from the bar index (the sealed check works on the numbers it can subtract
# exactly in doubles and leaves the others to the statements).
LATEST = {
    "bar indices": lambda keys: {k: 40 + i for i, k in enumerate(keys)},
    "floats": lambda keys: {k: 40.5 + i for i, k in enumerate(keys)},
    "ints near 2**53": lambda keys: {k: 2 ** 53 - 1 - i for i, k in enumerate(keys)},
    "ints past 2**64": lambda keys: {k: -2 ** 70 for k in keys},
}


@pytest.mark.parametrize("case", sorted(LATEST))
def test_prepared_signal_bars_give_what_run_bars_gives(lumaret_class, case):
    """A sealed run on a host whose latest_rebounds holds values before the first bar: the same
    signals and records as the reference host's run_bars on the same host."""
    from lumaret.reference_host._native import run_bars
    bars = random_bars(21, 900)
    keys = _committed_prices(lumaret_class, bars)
    outcomes = []
    for run in (sealed, run_bars):
        host = _host(lumaret_class, bars)
        host.latest_rebounds.update(LATEST[case](keys))
        signals, dropped = run(*run_args(host))
        got = [(bar, result.success.rebound.break_ledge_at_price, vvip) for bar, _, result, vvip, _ in signals]
        outcomes.append((got, dropped, host_snapshot(host, [], [])))
    assert outcomes[0] == outcomes[1] and outcomes[0][0]


@pytest.mark.parametrize("value", [True, 2 ** 60, 7])
def test_pivot_values_that_are_not_floats(lumaret_class, value):
    """A bar whose pivot value is not a float is taken as the statements take it: the same records
    as run_bars, the value converted as the pivot's price."""
    from lumaret.reference_host import _native

    def change(h):
        for series in (h.normal_high_by_point, h.trending_low_by_point):
            for at in range(40, 200, 13):
                series.values[at] = value

    results = []
    for run in (sealed, _native.run_bars):
        host = _prepared(lumaret_class, random_bars(6, 300), change)
        dropped = []
        signals, dropped_count = run(*run_args(host, dropped=dropped))
        prices = [p.price for p in dropped + host.vip_by_points + host.new_vip_by_points]
        results.append((host_snapshot(host, [], dropped), len(signals), dropped_count, prices.count(float(value))))
    assert results[0] == results[1]
    assert results[0][3] > 0


def test_a_pivot_value_without_a_float_raises_as_the_statements_do(lumaret_class):
    from lumaret.reference_host import _native

    errors = []
    for run in (sealed, _native.run_bars):
        host = _prepared(lumaret_class, random_bars(6, 300), lambda h: h.normal_low_by_point.values.__setitem__(50, None))
        with pytest.raises(TypeError) as info:
            run(*run_args(host))
        errors.append((str(info.value), host.indicator.bar_index, host_snapshot(host, [], [])))
    assert errors[0] == errors[1] and errors[0][1] == 50
