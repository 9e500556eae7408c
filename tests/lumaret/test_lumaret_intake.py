"""Per-bar update and pivot intake: the four pivot kinds, their filters and the pending list."""

import types

import pytest

from lumaret.reference_host import Settings

NAN = float("nan")
CLOSES = [10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0]
WINDOWS = dict(high_by_point_n=7, high_by_point_m=2, low_by_point_n=8, low_by_point_m=3,
               high_by_point_n_on_trend=9, high_by_point_m_on_trend=1,
               low_by_point_n_on_trend=6, low_by_point_m_on_trend=4)

KINDS = [
    # series, window settings, is_high, is_trending
    ("normal_high_by_point", "high_by_point_n", "high_by_point_m", True, False),
    ("normal_low_by_point", "low_by_point_n", "low_by_point_m", False, False),
    ("trending_high_by_point", "high_by_point_n_on_trend", "high_by_point_m_on_trend", True, True),
    ("trending_low_by_point", "low_by_point_n_on_trend", "low_by_point_m_on_trend", False, True),
]


def pivot_at(bar, value, size=len(CLOSES)):
    values = [NAN] * size
    values[bar] = value
    return values


def fields(apex):
    return {k: getattr(apex, k) for k in ("n", "m", "price", "close_at_pivot", "bar_index_at_pivot",
                                          "bar_time_at_pivot", "is_high", "is_trending", "used",
                                          "close_avg_percent")}


@pytest.mark.parametrize("series, n_name, m_name, is_high, is_trending", KINDS, ids=[k[0] for k in KINDS])
def test_each_kind_records_its_apex(make_host, lm, series, n_name, m_name, is_high, is_trending):
    m = WINDOWS[m_name]
    trend = [not is_trending] * len(CLOSES)
    trend[7 - m] = is_trending  # only the element m bars back decides
    host = make_host(CLOSES, pivots={series: pivot_at(7, 21.5)}, trend=trend, draw_from_recent=False,
                     **WINDOWS)
    host.goto(7)
    assert host.ind.update(host.trend, 1.25) is True
    [apex] = host.new_vip_by_points
    assert type(apex) is lm.Apex
    assert fields(apex) == dict(n=WINDOWS[n_name], m=m, price=21.5, close_at_pivot=CLOSES[7 - m],
                                bar_index_at_pivot=7 - m, bar_time_at_pivot=1070, is_high=is_high,
                                is_trending=is_trending, used=False, close_avg_percent=1.25)
    # the same bar with the trend element m bars back flipped records nothing
    trend[7 - m] = not is_trending
    host2 = make_host(CLOSES, pivots={series: pivot_at(7, 21.5)}, trend=trend, draw_from_recent=False,
                      **WINDOWS)
    host2.goto(7)
    assert host2.ind.update(host2.trend, 1.25) is False and host2.new_vip_by_points == []


def test_four_kinds_on_one_bar_in_kind_order(make_host):
    trend = [False] * 8
    for name in ("high_by_point_m_on_trend", "low_by_point_m_on_trend"):
        trend[7 - WINDOWS[name]] = True
    pivots = {k[0]: pivot_at(7, 20.0 + i) for i, k in enumerate(KINDS)}
    host = make_host(CLOSES, pivots=pivots, trend=trend, draw_from_recent=False, **WINDOWS)
    host.goto(7)
    assert host.ind.add_new_by_points_to_pending(host.trend, 0.5) is True
    assert [(a.price, a.is_high, a.is_trending) for a in host.new_vip_by_points] == [
        (20.0, True, False), (21.0, False, False), (22.0, True, True), (23.0, False, True)]
    # the pending list has no memory: the next bar, without pivots, adds nothing
    host.goto(6)
    assert host.ind.add_new_by_points_to_pending(host.trend, 0.5) is False
    assert len(host.new_vip_by_points) == 4


class LoggingSettings(Settings):
    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_log").append(name)
        return object.__getattribute__(self, name)


def test_settings_are_read_where_the_steps_read_them(make_host):
    settings = LoggingSettings(draw_from_recent=False, **WINDOWS)
    object.__setattr__(settings, "_log", [])
    host = make_host(CLOSES, pivots={"normal_high_by_point": pivot_at(7, 30.0)}, settings=settings)
    host.goto(7)
    settings._log.clear()
    assert host.ind.update(host.trend, 1.0) is True
    assert settings._log == [
        "debug_start_time", "debug_end_time", "draw_from_recent",
        "high_by_point_m", "debug_start_price", "debug_end_price", "debug",
        "high_by_point_n", "high_by_point_m", "high_by_point_m", "high_by_point_m",
        "draw_from_recent"]


def test_all_nan_reads_no_window_setting(make_host):
    settings = types.SimpleNamespace(debug_start_time=0, debug_end_time=10 ** 9, draw_from_recent=False)
    host = make_host(CLOSES, settings=settings)
    host.goto(7)
    assert host.ind.update(host.trend, 1.0) is False


@pytest.mark.parametrize("window, recorded", [
    (dict(debug_start_price=30.0), False),       # strict lower price bound
    (dict(debug_end_price=30.0), False),         # strict upper price bound
    (dict(debug_start_price=29.99, debug_end_price=30.01), True),
    (dict(debug_start_time=1070), True),         # inclusive time bounds
    (dict(debug_end_time=1070), True),
    (dict(debug_start_time=1071), False),
    (dict(debug_end_time=1069), False),
])
def test_debug_windows(make_host, window, recorded):
    for debug in (True, False):
        host = make_host(CLOSES, pivots={"normal_high_by_point": pivot_at(7, 30.0)}, draw_from_recent=False,
                         debug=debug, **dict(WINDOWS, **window))
        host.goto(7)
        assert host.ind.update(host.trend, 1.0) is (recorded or not debug)


class Steps:
    """A subclass recording the steps update calls."""

    @staticmethod
    def make(lm, log):
        class Ind(lm.Lumaret):
            def rebuild_ledge_from_most_recent_by_point(self, close_avg_percent=None):
                log.append("rebuild")

            def sort_and_filter_ledges(self):
                log.append("sort")

            def extend_ledge_to_first_cross_from_history(self):
                log.append("extend")
        return Ind


@pytest.mark.parametrize("distance, recorded, steps", [
    (4, True, ["rebuild", "sort", "extend"]),   # within bar_count_to_by_point: intake and line work
    (5, False, ["sort", "extend"]),             # 5 is not below 5, but below 10
    (7, False, ["sort", "extend"]),
    (9, False, ["sort", "extend"]),
    (10, False, []),                            # only the intake
])
def test_recency_windows_of_intake_and_update(make_host, lm, distance, recorded, steps):
    log = []
    host = make_host(CLOSES, cls=Steps.make(lm, log), pivots={"normal_high_by_point": pivot_at(7, 30.0)},
                     bar_count_to_by_point=5, **WINDOWS)
    host.goto(7, last=7 + distance)
    assert host.ind.update(host.trend, 1.0) is recorded
    assert log == steps
    assert len(host.new_vip_by_points) == int(recorded)


STEPS = [
    # the step, the arguments update's call of it passes ("trend": the trend series)
    ("add_new_by_points_to_pending", ("trend", 1.0)),
    ("rebuild_ledge_from_most_recent_by_point", (1.0,)),
    ("sort_and_filter_ledges", ()),
    ("sort_ledges_by_end_bar_index", ()),
    ("remove_ledge_by_end_bar_index", ()),
    ("extend_ledge_to_first_cross_from_history", ()),
]


@pytest.fixture
def pivot_bar(make_host):
    """A host on a bar whose pivot update records, so that every step of update runs."""
    host = make_host(CLOSES, pivots={"normal_high_by_point": pivot_at(7, 30.0)}, bar_count_to_by_point=5, **WINDOWS)
    host.goto(7)
    return host


@pytest.mark.parametrize("name, args", STEPS, ids=[s[0] for s in STEPS])
def test_a_step_set_on_the_instance_is_the_one_update_calls(pivot_bar, name, args):
    seen = []
    setattr(pivot_bar.ind, name, lambda *a: seen.append(a) or True)
    pivot_bar.ind.update(pivot_bar.trend, 1.0)
    assert seen == [tuple(pivot_bar.trend if a == "trend" else a for a in args)]


class EqualName(str):
    """A key equal to a step's name but not an exact str: the instance's lookup compares it."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def _by_property(lm, name, step):
    return type("Ind", (lm.Lumaret,), {name: property(lambda self: step)}), None


def _by_getattribute(lm, name, step):
    def lookup(self, attr):
        return step if attr == name else object.__getattribute__(self, attr)

    return type("Ind", (lm.Lumaret,), {"__getattribute__": lookup}), None


def _by_key_of_another_type(lm, name, step):
    return None, lambda ind: vars(ind).__setitem__(EqualName(name), step)


@pytest.mark.parametrize("shadow", [_by_property, _by_getattribute, _by_key_of_another_type])
@pytest.mark.parametrize("name, args", STEPS, ids=[s[0] for s in STEPS])
def test_a_step_found_by_a_lookup_of_its_own_is_the_one_update_calls(pivot_bar, lm, shadow, name, args):
    # What finds the step without being the class's plain entry: the lookup update makes finds it.
    seen = []
    cls, on_instance = shadow(lm, name, lambda *a: seen.append(a) or True)
    if cls is not None:
        pivot_bar.ind.__class__ = cls
    if on_instance is not None:
        on_instance(pivot_bar.ind)
    pivot_bar.ind.update(pivot_bar.trend, 1.0)
    assert seen == [tuple(pivot_bar.trend if a == "trend" else a for a in args)]


def test_a_step_bound_to_another_operation_of_the_class_runs_that_one(pivot_bar, lm):
    # The package's own function under another name: update calls what the name finds.
    class Ind(lm.Lumaret):
        extend_ledge_to_first_cross_from_history = lm.Lumaret.clear_all_ledge

    pivot_bar.ind.__class__ = Ind
    pivot_bar.ind.update(pivot_bar.trend, 1.0)
    assert pivot_bar.ledges == [] and len(pivot_bar.vip_by_points) == 1


def test_draw_from_recent_false_records_everything_and_builds_nothing(make_host, lm):
    log = []
    host = make_host(CLOSES, cls=Steps.make(lm, log), pivots={"normal_high_by_point": pivot_at(7, 30.0)},
                     draw_from_recent=False, bar_count_to_by_point=1, **WINDOWS)
    host.goto(7, last=10 ** 6)
    assert host.ind.update(host.trend, 1.0) is True and log == []


def test_processed_array_reverses_the_pending_pivots(make_host):
    host = make_host(CLOSES)
    host.new_vip_by_points.extend(["A", "B", "C"])
    host.vip_by_points.append("old")
    pending = host.new_vip_by_points
    assert host.ind.add_new_by_points_to_processed_array() is None
    assert host.vip_by_points == ["old", "C", "B", "A"] and pending == [] and host.new_vip_by_points is pending
    host.ind.add_new_by_points_to_processed_array()
    assert host.vip_by_points == ["old", "C", "B", "A"]


def test_errors_keep_what_was_recorded_before(make_host):
    pivots = {"normal_high_by_point": pivot_at(7, 30.0), "normal_low_by_point": pivot_at(7, None)}
    host = make_host(CLOSES, pivots=pivots, draw_from_recent=False, **WINDOWS)
    host.goto(7)
    with pytest.raises(TypeError):
        host.ind.update(host.trend, 1.0)
    assert [a.price for a in host.new_vip_by_points] == [30.0]
    # an Apex field that does not convert: nothing is appended for that kind
    host = make_host(CLOSES, pivots={"normal_high_by_point": pivot_at(7, 30.0)}, draw_from_recent=False,
                     **WINDOWS)
    host.goto(7)
    with pytest.raises(TypeError):
        host.ind.update(host.trend, None)
    assert host.new_vip_by_points == []
    with pytest.raises(TypeError, match="'int' object is not subscriptable"):
        host.ind.update(3, 1.0)
