"""On the reference host's native series the indicator computes on C values; elsewhere it runs
the statements. The two must agree on every bar, and the C form must step aside (reading and
calling everything at each use) as soon as something could notice the difference."""

import math
import sys

import pytest

from lumaret.reference_host import DEFAULTS, ReferenceHost, Settings
from lumaret.reference_host.series import PyClock, PySeries

from batch_helpers import SMALL, bar_by_bar, host_snapshot, random_bars, real_bars
from host_settings import HostSettings

pytest.importorskip("lumaret.reference_host._native")
PY = dict(series_class=PySeries, clock_class=PyClock)  # every read through the interpreter

VARIANTS = {
    "small": {},
    "body crosses": dict(only_body_cross=True),
    "reuse pivots": dict(allow_reuse_by_point=True),
    "strict": dict(ledge_extend_bar_cross_threshold=0, bar_cross_threshold=0),
    "loose": dict(ledge_extend_bar_cross_threshold=7, bar_cross_threshold=12,
                  ledge_overlap_ca_percent_multiplier=2, ledge_length_threshold=40),
    "int weights": dict(last_by_point_weight=5, second_last_by_point_weight=3, by_point_weight=2),
}


def both(bars, settings_kwargs, cls, mode="walk-forward"):
    direct = bar_by_bar(bars, Settings(**settings_kwargs), cls, mode)
    generic = bar_by_bar(bars, Settings(**settings_kwargs), cls, mode, **PY)
    return direct, generic


@pytest.mark.parametrize("variant", list(VARIANTS))
@pytest.mark.parametrize("seed", [3, 17])
def test_random_streams_agree(lumaret_class, seed, variant):
    direct, generic = both(random_bars(seed, 450), dict(SMALL, **VARIANTS[variant]), lumaret_class)
    assert host_snapshot(*direct) == host_snapshot(*generic)
    host = direct[0]
    assert host.ledges and any(line.historical_extend_bar_crosses_checked for line in host.ledges)


@pytest.mark.parametrize("mode", ["walk-forward", "chart"])
def test_real_data_agrees(lumaret_class, mode):
    direct, generic = both(real_bars("orcl-1995-2014.txt", 1500, 2300), {}, lumaret_class, mode)
    assert host_snapshot(*direct) == host_snapshot(*generic)
    assert direct[1]  # signals were judged


class CountingSettings(Settings):
    """Settings whose line settings are properties: every read is counted."""

    reads = {}

    def _read(name):
        def get(self):
            CountingSettings.reads[name] = CountingSettings.reads.get(name, 0) + 1
            return self.__dict__.get("_" + name, DEFAULTS[name])

        def put(self, value):
            self.__dict__["_" + name] = value

        return property(get, put)

    only_body_cross = _read("only_body_cross")
    ledge_extend_bar_cross_threshold = _read("ledge_extend_bar_cross_threshold")
    ledge_overlap_ca_percent_multiplier = _read("ledge_overlap_ca_percent_multiplier")
    bar_cross_threshold = _read("bar_cross_threshold")
    by_point_weight = _read("by_point_weight")
    ledge_length_threshold = _read("ledge_length_threshold")


def test_settings_with_properties_are_read_at_every_use(lumaret_class):
    bars = random_bars(5, 300)
    runs = []
    for extra in ({}, PY):
        CountingSettings.reads = {}
        run = bar_by_bar(bars, CountingSettings(**SMALL), lumaret_class, **extra)
        runs.append((host_snapshot(*run), dict(CountingSettings.reads)))
    (direct, direct_reads), (generic, generic_reads) = runs
    assert direct == generic
    assert direct_reads == generic_reads
    assert direct_reads["only_body_cross"] > 10000  # twice per bar of every scan


@pytest.fixture
def ledge_global(lumaret_class, monkeypatch):
    """Replaces the indicator module's `Ledge` for the test."""
    module = sys.modules[lumaret_class.__module__]
    return lambda cls: monkeypatch.setattr(module, "Ledge", cls)


def test_overridden_line_methods_and_fields_take_part(lumaret_class, ledge_global):
    from lumaret.dto.ledge import Ledge

    calls = {}

    class CountingLedge(Ledge):
        def overlap(self, target, threshold):
            calls["overlap"] = calls.get("overlap", 0) + 1
            return Ledge.overlap(self, target, threshold)

        @property
        def extended(self):
            calls["extended"] = calls.get("extended", 0) + 1
            return self.__dict__["_extended"]

        @extended.setter
        def extended(self, value):
            self.__dict__["_extended"] = value

    ledge_global(CountingLedge)
    bars = random_bars(9, 300)
    runs = []
    for extra in ({}, PY):
        calls.clear()
        run = bar_by_bar(bars, Settings(**SMALL), lumaret_class, **extra)
        runs.append((host_snapshot(*run), dict(calls)))
    assert runs[0] == runs[1]
    assert runs[0][1]["overlap"] > 1000 and runs[0][1]["extended"] > 1000


class Price(float):
    """A float subclass: not an exact number, so the C form must not take it. Its comparisons
    are counted."""

    compared = 0

    def _counted(op):
        def compare(self, other):
            Price.compared += 1
            return getattr(float, op)(self, other)
        return compare

    __lt__ = _counted("__lt__")
    __le__ = _counted("__le__")
    __gt__ = _counted("__gt__")
    __ge__ = _counted("__ge__")


def test_values_that_are_not_exact_numbers_take_the_statements(lumaret_class):
    bars = random_bars(21, 300)
    kwargs = dict(SMALL, bar_cross_threshold=Price(2.0), ledge_extend_bar_cross_threshold=Price(1.5))
    runs = []
    for extra in ({}, PY):
        Price.compared = 0
        run = bar_by_bar(bars, HostSettings(**kwargs), lumaret_class, **extra)
        runs.append((host_snapshot(*run), Price.compared))
    assert runs[0] == runs[1]
    assert runs[0][1] > 1000  # every comparison with a threshold went through the float subclass


def test_a_line_changed_by_the_host_between_bars_is_read_again(lumaret_class):
    # Lines whose fields the host rewrites (to ints, to float subclasses) between bars: the
    # next call reads them as they are now, on both paths.
    bars = random_bars(4, 260)
    runs = []
    for extra in ({}, PY):
        settings = Settings(**SMALL)
        host = ReferenceHost(bars, settings, lumaret_class, walk_forward=True, **extra)
        for i in range(len(bars)):
            host.run_bar()
            for k, line in enumerate(host.ledges):
                if i % 7 == 0 and k % 2 == 0:
                    line.bar_crosses_post_extend = float(line.bar_crosses_post_extend)
                    line.ledge_value = Price(line.ledge_value)
                elif i % 11 == 0:
                    line.bar_crosses = int(line.bar_crosses) + 1
        runs.append(host_snapshot(host, [], []))
    assert runs[0] == runs[1]


def crafted_indicator(cls, flavour, opens, closes, highs, lows, **settings):
    """An indicator on five bars (the current one the last), on native or pure-Python series."""
    import lumaret.reference_host._native as native
    series, clock_class = (native.Series, native.Clock) if flavour == "native" else (PySeries, PyClock)
    clock = clock_class()
    clock.pos = len(closes) - 1
    times = [1000 + 10 * i for i in range(len(closes))]
    nan = [float("nan")] * len(closes)
    s = [series(v, clock, 0.0) for v in (closes, opens, highs, lows, times, nan)]
    settings = Settings(**dict(dict(bar_cross_threshold=0, ledge_length_threshold=100), **settings))
    last = len(closes) - 1
    return cls(settings, [], [], [], [], s[5], s[5], s[5], s[5], {}, s[0], s[1], s[2], s[3], last, s[4],
               last, 0.01)


# Pivots at 10.0 (bar 0) and 10.02 (bar 4); bars 1 and 2 between them have the bodies below,
# relative to the merged price M. A body crosses M only when strictly below and strictly above.
M = (0.0 + 10.0 * 2 + 10.02 * 3) / (0.0 + 2 + 3)  # the weighted price, weights 3, 2, 1


@pytest.mark.parametrize("open_, close, merged", [
    (M - 1, M, True),    # body high equals the price
    (M, M + 1, True),    # body low equals the price
    (M, M, True),
    (M - 0.5, M + 0.5, False),  # straddles: two crosses, over the threshold 0
    (M + 0.5, M - 0.5, False),
])
@pytest.mark.parametrize("flavour", ["native", "python"])
def test_merge_cross_test_is_strict(lumaret_class, flavour, open_, close, merged):
    from lumaret.dto.apex import Apex
    opens, closes = [10.2, open_, open_, 10.2, 10.2], [10.2, close, close, 10.2, 10.2]
    ind = crafted_indicator(lumaret_class, flavour, opens, closes, [12.0] * 5, [8.0] * 5)
    pivots = [Apex(3, 3, price, price, bar, 1000 + 10 * bar, True, False, close_avg_percent=1.0)
              for bar, price in ((0, 10.0), (4, 10.02))]
    ind.new_vip_by_points.extend(pivots)
    ind.rebuild_ledge_from_most_recent_by_point()
    assert len(ind.ledges) == (1 if merged else 2)
    if merged:
        line = ind.ledges[0]
        assert (line.by_point_values, line.start_bar_index, line.ledge_value) == ([10.0, 10.02], 0, M)


# A line at 10.0 ending on bar 0. Bar 2 (its open and close, high, low) decides whether the line
# extends there; bars 3 and 4 cross it, so the watch opens on the first crossing bar after the
# extension and counts every crossing bar from then on.
@pytest.mark.parametrize("body, high, low, extended_at", [
    (9.2, 10.0, 9.0, 3),     # high equals the price: no cross on bar 2
    (10.5, 11.0, 10.0, 3),   # low equals it
    (9.2, 10.01, 9.0, 2),
])
@pytest.mark.parametrize("flavour", ["native", "python"])
def test_history_scan_crosses_are_strict(lumaret_class, flavour, body, high, low, extended_at):
    from lumaret.dto.ledge import Ledge
    highs, lows = [9.5, 9.5, high, 10.5, 10.5], [9.0, 9.0, low, 9.5, 9.5]
    opens = closes = [9.2, 9.2, body, 9.8, 10.2]
    ind = crafted_indicator(lumaret_class, flavour, opens, closes, highs, lows)
    line = Ledge(start_bar_index=0, end_bar_index=0, start_time=1000, end_time=1000, ledge_value=10.0,
                 ledge_accum_value=10.0, by_point_values=[10.0], close_avg_percent=1.0, close=ind.close,
                 open=ind.open, high=ind.high, low=ind.low, bar_index=4, time=ind.time, last_bar_index=4,
                 mintick=0.01)
    ind.ledges.append(line)
    assert ind.extend_ledge_to_first_cross_from_history() is True
    assert (line.extended, line.extend_end_bar_index) == (True, extended_at)
    assert (line.historical_extend_bar_crosses_checked, line.post_extend_end_bar_index) == (True, 4)
    assert line.bar_crosses_post_extend == (2 if extended_at == 2 else 1)
    assert line.violated is False


def test_a_property_added_to_the_line_class_runs_at_every_write(lumaret_class, monkeypatch):
    from lumaret.dto.ledge import Ledge
    writes = {"n": 0}

    def put(self, value):
        writes["n"] += 1
        self.__dict__["_tick"] = value

    monkeypatch.setattr(Ledge, "mintick", property(lambda self: self.__dict__["_tick"], put), raising=False)
    bars = random_bars(13, 300)
    runs = []
    for extra in ({}, PY):
        writes["n"] = 0
        run = bar_by_bar(bars, Settings(**SMALL), lumaret_class, **extra)
        runs.append((host_snapshot(*run), writes["n"]))
    assert runs[0] == runs[1]
    assert runs[0][1] > 500  # one write for every line made


LOW_BOUND = 10.0 * (1 + (1.0 * 0.01) * 0.5)     # the two-bar low 10.0 times its margin factor
LEDGE_BOUND = 9.9 * (1 + (1.0 * 0.01) * 0.25)    # the line 9.9 times its margin factor


# A rebound of the line at 9.9 broken on bar 3; on bar 4 (the current bar, and so its recovery
# bar) the close must be strictly above both margins for the signal.
@pytest.mark.parametrize("close, price, signals", [
    (LOW_BOUND, 9.9, False),                          # equals the low's margin
    (math.nextafter(LOW_BOUND, 20), 9.9, True),
    (10.1, 10.1 / (1 + (1.0 * 0.01) * 0.25), False),  # equals the line's margin
    (10.1, 9.9, True),
])
@pytest.mark.parametrize("flavour", ["native", "python"])
def test_recovery_margins_are_strict(lumaret_class, flavour, close, price, signals):
    from lumaret.dto.rebound import Rebound
    closes = [10.5, 10.5, 10.5, 9.5, close]
    ind = crafted_indicator(lumaret_class, flavour, closes, closes, [11.0] * 5, [10.2, 10.2, 10.2, 10.0, 10.2])
    rebound = Rebound(price, 3, bar_count_close_above_ledge=5, vip_by_point_count=3)
    ind.rebounds.append(rebound)
    result = ind.check_rebound_v3(1.0, 0.25, 5, 10, 0.5, 0.5, 5, 3)
    assert rebound.recovered is signals
    assert rebound.recover_at_bar_index == (4 if close > price * (1 + 0.01 * 0.25) else -1)
    assert (result.success is not None and result.success.has_signal) is signals


class CountingLines(list):
    """A line list of the host's own: every subscription is counted and changes a setting."""

    calls = 0
    settings = None

    def __getitem__(self, i):
        CountingLines.calls += 1
        CountingLines.settings.ledge_extend_bar_cross_threshold = CountingLines.calls % 4
        return list.__getitem__(self, i)


def test_a_line_list_of_the_hosts_own_is_indexed_at_every_use(lumaret_class):
    from batch_helpers import snapshot
    bars = random_bars(6, 300)
    runs = []
    for extra in ({}, PY):
        CountingLines.settings = Settings(**SMALL)
        host = ReferenceHost(bars, CountingLines.settings, lumaret_class, walk_forward=True, **extra)
        ind = host.indicator
        ind.ledges = CountingLines()
        CountingLines.calls = 0
        for _ in range(len(bars)):
            host.run_bar()
        runs.append((snapshot([], ind.ledges, ind.vip_by_points, ind.new_vip_by_points, ind.rebounds,
                              ind.latest_rebounds, []), CountingLines.calls))
    assert runs[0] == runs[1]
    assert runs[0][1] > 1000 and len(runs[0][0]["ledges"]) > 0


# A line that ends before the first bar: every bar from its end to the first reads the series'
# fills. The four price fills below cross the line at 10.0 by their range only, or by the body
# too; the time fill comes before or after the line's end time (500).
FILLS = {"no cross": (0.0, 0.0, 0.0, 0.0), "wick cross": (9.9, 9.9, 10.5, 9.5),
         "body cross": (9.5, 10.5, 10.6, 9.4)}


def _scan_before_the_first_bar(cls, flavour, before, fills, time_fill, **settings):
    import lumaret.reference_host._native as native
    from lumaret.dto.ledge import Ledge
    series, clock_class = (native.Series, native.Clock) if flavour == "native" else (PySeries, PyClock)
    clock = clock_class()
    clock.pos = 4
    closes, highs, lows = [9.8, 10.2, 9.7, 10.3, 9.9], [10.4] * 5, [9.6] * 5
    s = [series(v, clock, f) for v, f in zip((closes, closes, highs, lows), fills)]
    time = series([1000 + 10 * i for i in range(5)], clock, time_fill)
    nan = series([float("nan")] * 5, clock)
    ind = cls(Settings(**dict(dict(bar_cross_threshold=0, ledge_length_threshold=100), **settings)),
              [], [], [], [], nan, nan, nan, nan, {}, s[0], s[1], s[2], s[3], 4, time, 4, 0.01)
    line = Ledge(start_bar_index=-before, end_bar_index=-before, start_time=500, end_time=500, ledge_value=10.0,
                 ledge_accum_value=10.0, by_point_values=[10.0], close_avg_percent=1.0, close=ind.close,
                 open=ind.open, high=ind.high, low=ind.low, bar_index=4, time=ind.time, last_bar_index=4,
                 mintick=0.01)
    ind.ledges.append(line)
    assert ind.extend_ledge_to_first_cross_from_history() is True
    return {name: getattr(line, name) for name in ("extended", "extend_end_bar_index", "bar_crosses_post_extend",
                                                   "historical_extend_bar_crosses_checked",
                                                   "post_extend_end_bar_index", "violated")}


@pytest.mark.parametrize("fills", sorted(FILLS))
@pytest.mark.parametrize("only_body", [False, True])
@pytest.mark.parametrize("threshold", [0, 3, 10 ** 6])
@pytest.mark.parametrize("time_fill", [0, 5000])
def test_a_line_ending_before_the_first_bar(lumaret_class, fills, only_body, threshold, time_fill):
    settings = dict(only_body_cross=only_body, ledge_extend_bar_cross_threshold=threshold)
    scan = lambda flavour, before: _scan_before_the_first_bar(lumaret_class, flavour, before, FILLS[fills],
                                                              time_fill, **settings)
    for before in (0, 1, 2, 3, 9, 60):
        assert scan("native", before) == scan("python", before), before
    # Far back (the statements would go through every one of those bars): the bars before the
    # first are taken all together, with what 60 of them give carried over to 2**58.
    near, far, huge = scan("native", 60), scan("native", 2 ** 58), 2 ** 58
    grows = near["extend_end_bar_index"] < 0 and (FILLS[fills][:2] == (9.5, 10.5) or not only_body)

    def moved(field):  # a bar before the first keeps its place relative to the line's end
        return near[field] if near[field] >= 0 else near[field] + 60 - huge

    expected = dict(near, extend_end_bar_index=moved("extend_end_bar_index"),
                    post_extend_end_bar_index=moved("post_extend_end_bar_index"),
                    bar_crosses_post_extend=near["bar_crosses_post_extend"] + (huge - 60 if grows else 0))
    if grows and threshold > 60:
        # Far back the count passes the threshold: the watch (opened on the second bar after the
        # line's end, with one cross) accepts the bars up to the threshold-th cross.
        expected.update(violated=True, post_extend_end_bar_index=-huge + 1 + threshold)
    assert far == expected
