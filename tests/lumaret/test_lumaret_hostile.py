"""Hosts that change the containers in the middle of an operation, and reference counts.

A host's series, settings, lines or tick rounding may clear or shrink ``ledges``,
``vip_by_points``, ``new_vip_by_points``, ``rebounds`` or ``latest_rebounds`` while an
operation runs. The operation must then give the documented result or an ordinary exception;
a crash here takes the whole test process down.
"""

import gc
import sys
import types

import pytest

from lumaret.reference_host import Series, Settings

NAN = float("nan")


class Trap:
    """Runs `action` at the `when`-th trigger (then never again)."""

    def __init__(self, action, when=1):
        self.action, self.when, self.count = action, when, 0

    def fire(self):
        self.count += 1
        if self.count == self.when:
            self.action()


class TrappedSeries(Series):
    """Fires its trap on every element read and every comparison."""

    __slots__ = ("trap",)

    def __getitem__(self, k):
        self.trap.fire()
        return Series.__getitem__(self, k)

    def __lt__(self, other):
        self.trap.fire()
        return Series.__lt__(self, other)

    def __gt__(self, other):
        self.trap.fire()
        return Series.__gt__(self, other)


def trapped(series, trap):
    s = TrappedSeries(series.values, series.clock, series.fill)
    s.trap = trap
    return s


def host_with_lines(make_host, lm, n=3, **kw):
    closes = [9.0, 9.5, 10.5, 9.5, 10.5, 9.5, 10.5, 9.8]
    host = make_host(closes, high=[c + 0.6 for c in closes], low=[c - 0.6 for c in closes], **kw)
    host.goto(1)
    for i in range(n):
        host.ledges.append(host.ledge(10.0 + 0.01 * i, 0, 1))
    host.goto(7)
    return host


def clear_all(host):
    def act():
        for c in (host.ledges, host.vip_by_points, host.new_vip_by_points, host.rebounds):
            del c[:]
        host.latest_rebounds.clear()
    return act


@pytest.mark.parametrize("when", [1, 2, 5, 13])
@pytest.mark.parametrize("method", ["extend_ledge_to_first_cross_from_history", "extend_ledge_to_first_cross",
                                    "update_rebound"])
def test_series_clearing_the_lines_mid_scan(make_host, lm, method, when):
    host = host_with_lines(make_host, lm)
    trap = Trap(clear_all(host), when)
    host.ind.close = trapped(host.close, trap)
    args = (5, 3, 0.5, 1.0) if method == "update_rebound" else ()
    try:
        getattr(host.ind, method)(*args)
    except IndexError as e:
        assert "out of range" in str(e)
    assert trap.count >= when
    assert host.ledges == [] and isinstance(host.ledges, list)


class ClearingSettings(Settings):
    """A setting whose read clears the host's containers (at the n-th read of it)."""

    _hostile = None

    def __init__(self, name, trap, **kw):
        super().__init__(**kw)
        object.__setattr__(self, "_hostile", (name, trap))

    def __getattribute__(self, name):
        hostile = object.__getattribute__(self, "_hostile")
        if hostile is not None and name == hostile[0]:
            hostile[1].fire()
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("name", ["ledge_overlap_ca_percent_multiplier", "bar_cross_threshold",
                                  "allow_reuse_by_point", "only_body_cross", "bar_count_to_by_point",
                                  "ledge_extend_bar_cross_threshold", "draw_from_recent"])
@pytest.mark.parametrize("when", [1, 3])
def test_settings_clearing_the_containers_during_update(make_host, lm, name, when):
    trap = Trap(None, when)
    closes = [10.0, 10.2, 10.4, 10.3, 10.1, 10.0, 10.35, 10.2, 10.1]
    pivots = {"normal_high_by_point": [NAN, NAN, NAN, NAN, 10.4, NAN, NAN, NAN, 10.35]}
    settings = ClearingSettings(name, trap, high_by_point_m=2, ledge_overlap_ca_percent_multiplier=5,
                                allow_reuse_by_point=True)
    host = make_host(closes, pivots=pivots, settings=settings)
    trap.action = clear_all(host)
    for bar in range(len(closes)):
        host.goto(bar, last=len(closes) - 1)
        try:
            host.ind.update(host.trend, 1.0)
        except IndexError:
            pass
        host.ind.update_rebound(5, 3, 0.5, 1.0)
    for c in (host.ledges, host.vip_by_points, host.new_vip_by_points, host.rebounds):
        assert isinstance(c, list)


def test_a_line_clearing_the_list_during_the_rebuild(make_host, lm):
    host = make_host([95.0] * 12, ledge_overlap_ca_percent_multiplier=0.5, allow_reuse_by_point=True)

    class HostileLedge(lm.Ledge):
        def overlap(self, target, threshold):
            del host.ledges[:]
            del host.vip_by_points[:]
            return super().overlap(target, threshold)

    host.goto(11)
    host.ledges.extend([host.ledge(100.0, 8, cls=HostileLedge), host.ledge(100.0, 9)])
    host.vip_by_points.extend(lm.Apex(5, 2, 100.0 + i * 0.01, 1, i, 1000 + i, True, False, 1.0) for i in range(4))
    with pytest.raises(IndexError):
        host.ind.rebuild_ledge_from_most_recent_by_point()
    # the first line emptied the list; reading the second one fails as a list index does
    assert host.ledges == [] and host.vip_by_points == []


class HostileFloat(float):
    """A price whose comparisons clear the host's containers."""

    def __new__(cls, value, action):
        self = super().__new__(cls, value)
        self.action = action
        return self

    def _hit(self):
        self.action()

    def __lt__(self, other):
        self._hit()
        return float.__lt__(self, other)

    def __gt__(self, other):
        self._hit()
        return float.__gt__(self, other)

    def __le__(self, other):
        self._hit()
        return float.__le__(self, other)

    def __ge__(self, other):
        self._hit()
        return float.__ge__(self, other)


def test_line_price_comparisons_clearing_the_lines(make_host, lm):
    host = host_with_lines(make_host, lm)
    for line in host.ledges:
        line.ledge_value = HostileFloat(line.ledge_value, clear_all(host))
    with pytest.raises(IndexError):
        host.ind.update_rebound(5, 3, 0.5, 1.0)
    host = host_with_lines(make_host, lm)
    for line in host.ledges:
        line.ledge_value = HostileFloat(line.ledge_value, clear_all(host))
    with pytest.raises(IndexError):
        host.ind.extend_ledge_to_first_cross_from_history()


class CloseRunningCode(float):
    """A close whose first `>=` comparison runs `action`."""

    def __new__(cls, value, action):
        self = super().__new__(cls, value)
        self.action = action
        return self

    def __ge__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return float.__ge__(self, other)


def test_update_rebound_reads_the_lines_again_after_a_line_that_ran_host_code(make_host):
    """A close of the search range that is no plain float sends the first line through the
    statements, and its comparison replaces the line list; the line opens a rebound. The second
    line is then `self.ledges[1]` of the new list, as the statements read it."""
    closes = [11.0, 11.0, 9.0, 11.0, 10.5, 9.5]
    host = make_host(closes, low=[c - 0.5 for c in closes[:-1]] + [9.0], high=[c + 1 for c in closes])
    host.goto(5)
    replacement = [host.ledge(10.0, 0, 1), host.ledge(10.2, 0, 1)]

    def replace():
        host.ind.ledges = replacement

    host.close.values[3] = CloseRunningCode(11.0, replace)
    host.ledges.extend([host.ledge(10.0, 0, 1), host.ledge(10.0, 0, 1)])
    host.ind.update_rebound(5, 2, 0.5, 1.0)
    assert [(r.break_ledge_at_price, r.bar_count_close_above_ledge) for r in host.rebounds] == [(10.0, 2), (10.2, 2)]


@pytest.fixture
def collection_next():
    """``arm(action)``: the next allocation of an object the cyclic collector tracks sets off a
    collection, at whose start `action` runs (once). The objects whose values the interpreter
    keeps inline get their attribute dictionary made at the first read of it, and the dictionaries
    come from the free list only once it is refilled."""
    fired = []
    threshold = gc.get_threshold()

    def on_collection(phase, info):
        if phase == "start" and fired and fired[-1] is not None:
            action, fired[-1] = fired[-1], None
            action()

    def arm(action):
        gc.collect()
        arm.drained = [{} for _ in range(300)]
        fired.append(action)
        gc.set_threshold(1)

    def fired_once():
        for _ in range(3):  # a collection now, if none came since arm() (or one it deferred)
            types.SimpleNamespace()
        return fired == [None]

    arm.fired_once = fired_once
    gc.callbacks.append(on_collection)
    try:
        yield arm
    finally:
        gc.callbacks.remove(on_collection)
        gc.set_threshold(*threshold)


@pytest.mark.parametrize("method, args", [
    ("sort_ledges_by_end_bar_index", ()),
    ("remove_ledge_by_end_bar_index", ()),
    ("update_rebound", (5, 3, 0.5, 1.0)),
    ("extend_ledge_to_first_cross_from_history", ()),
])
@pytest.mark.parametrize("read_before", [0, 1, 3])
def test_a_collection_clearing_the_host_while_lines_are_read(make_host, lm, collection_next, method, args,
                                                             read_before):
    """The operations read the lines' fields from their dictionaries, which the first read makes;
    a collection then (its callback empties the lists) must find nothing of the call's in use."""
    closes = [100.0 + (i % 5) * 0.3 for i in range(30)]
    host = make_host(closes, high=[c + 0.6 for c in closes], low=[c - 0.6 for c in closes], bar_count_to_by_point=3)
    host.goto(29)
    host.ledges.extend(host.ledge(100.0 + 0.05 * i, i, 20 - i if method.startswith("sort") else i + 1)
                       for i in range(20))
    for made in [host.ind, host.settings] + host.ledges[:read_before]:
        vars(made)
    call = getattr(host.ind, method)

    def empty_the_lists():
        for values in (host.ledges, host.close.values, host.open.values, host.low.values):
            del values[:]

    collection_next(empty_the_lists)
    try:
        call(*args)
    except IndexError:
        pass  # the statements, had the collection come between two of them
    assert collection_next.fired_once()
    assert all(isinstance(line, lm.Ledge) for line in host.ledges)


@pytest.fixture(params=[False, True], ids=["own-series", "statements"])
def pending_pivots(request, make_host, lm):
    """A host with eight pivots pending, far apart in price (no two lines merge): on the host's
    own series, where the rebuild keeps the lines it appends as C values and makes them after the
    walk, or on series of a subclass, where it runs as the statements."""
    from between_calls import SubSeries

    host = make_host([100.0 + i % 3 for i in range(30)], bar_count_to_by_point=3)
    host.goto(29)
    if request.param:
        host.ind.close, host.ind.open = (SubSeries(s.values, s.clock, s.fill) for s in (host.close, host.open))
    host.new_vip_by_points.extend(
        lm.Apex(5, 2, 100.0 + 50 * i, 100.0, 2 + 3 * i, 1000 + 10 * (2 + 3 * i), True, False, 0.01) for i in range(8))
    vars(host.ind), vars(host.settings)
    return host


def rebuild_collecting(host, on_start, until=lambda: True):
    """The rebuild with a collection at every allocation, `on_start()` at the start of each; then
    allocations until `until()` holds (the collections still to come)."""
    def on_collection(phase, info):
        if phase == "start":
            on_start()

    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(on_collection)
    gc.set_threshold(1)
    try:
        host.ind.rebuild_ledge_from_most_recent_by_point(1.0)
        kept = []
        while not until() and len(kept) < 1000:
            kept.append(types.SimpleNamespace())
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(on_collection)


def test_collections_moving_the_pivots_while_the_rebuild_makes_lines(pending_pivots):
    """Each collection's callback moves every pivot on by one bar, one time unit and one unit of
    price: each line the rebuild makes takes its bar, time and price from its pivot as it was at
    one moment, as the keyword arguments of ``Ledge(...)`` read them."""
    host = pending_pivots
    pivots = list(host.new_vip_by_points)
    as_made = {(p.bar_time_at_pivot - p.bar_index_at_pivot, p.price - p.bar_index_at_pivot) for p in pivots}

    def move():
        for p in pivots:
            p.bar_index_at_pivot += 1
            p.bar_time_at_pivot += 1
            p.price += 1.0

    rebuild_collecting(host, move)
    assert len(host.ledges) == len(pivots)
    for line in host.ledges:
        assert line.start_bar_index == line.end_bar_index and line.start_time == line.end_time
        assert (line.end_time - line.end_bar_index, line.ledge_value - line.end_bar_index) in as_made


@pytest.mark.parametrize("at", [1, 2, 3, 5])
def test_a_collection_rebinding_the_line_class_while_the_rebuild_makes_lines(pending_pivots, lm, at):
    """The `at`-th collection makes the module global `Ledge` a subclass: every line made after it
    is of the subclass, as `Ledge(...)` looks the global up for each line, and none listed before
    it (where the lines are made after the walk, a collection may come only once all are listed)."""
    host = pending_pivots
    own = lm.Ledge

    class Other(own):
        pass

    collections, listed = [], []

    def rebind():
        collections.append(None)
        if len(collections) == at:
            lm.Ledge = Other
            listed.append(len(host.ledges))

    try:
        rebuild_collecting(host, rebind, until=lambda: listed)
    finally:
        lm.Ledge = own
    assert len(host.ledges) == 8 and len(listed) == 1
    # the lines listed when it came are the package's; the one being made then may be either
    assert [type(x) for x in host.ledges[:listed[0]]] == [own] * listed[0]
    assert [type(x) for x in host.ledges[listed[0] + 1:]] == [Other] * (7 - listed[0])


@pytest.mark.parametrize("method", ["sort_ledges_by_end_bar_index", "extend_ledge_to_first_cross_from_history"])
def test_the_collector_runs_while_a_host_line_runs_code_and_after(make_host, lm, method):
    """Lines read on C values go with the collector held off; a line of the host's class, whose
    field is a property, runs its code with the collector as the caller had it."""
    seen = []

    class HostLine(lm.Ledge):
        @property
        def end_bar_index(self):
            seen.append(gc.isenabled())
            return self.__dict__["end_bar_index"]

        @end_bar_index.setter
        def end_bar_index(self, value):
            self.__dict__["end_bar_index"] = value

    closes = [100.0 + (i % 5) * 0.3 for i in range(30)]
    host = make_host(closes, high=[c + 0.6 for c in closes], low=[c - 0.6 for c in closes])
    host.goto(29)
    host.ledges.extend(host.ledge(100.0 + 0.05 * i, i, i + 1) for i in range(4))
    host.ledges.insert(2, host.ledge(100.1, 2, 3, cls=HostLine))
    assert gc.isenabled()
    getattr(host.ind, method)()
    assert seen and all(seen) and gc.isenabled()


@pytest.mark.parametrize("when", [1, 2, 3])
def test_tick_rounding_clearing_rebounds_during_the_checks(make_host, lm, when):
    trap = Trap(None, when)

    class Ind(lm.Lumaret):
        def round_to_mintick(self, price):
            trap.fire()
            return super().round_to_mintick(price)

    host = make_host([100.6] * 8, low=[99.5] * 8, cls=Ind)
    trap.action = clear_all(host)
    host.goto(7)
    host.ind.commit_latest_rebound(100.0)
    args = dict(close_avg_percent=1.0, close_above_ledge_threshold=0.5, trap_recover_window_threshold=5,
                signal_window=-1, close_above_low_threshold=1.0, bar_count_close_above_ledge_threshold=5)
    for check in ("check_rebound_v3", "check_rebound"):
        trap.count = 0
        host.rebounds[:] = [lm.Rebound(100.0, 6, bar_count_close_above_ledge=9 - i) for i in range(6)]
        host.latest_rebounds[100.0] = 1
        kw = dict(args, close_above_recover_low_threshold=0.5, vvip_ledge_min_by_point_count=3) \
            if check == "check_rebound_v3" else args
        try:
            result = getattr(host.ind, check)(**kw)
        except (IndexError, KeyError):
            continue
        # v3 iterates the list itself and stops early when it shrinks; the first form may still
        # judge the record it holds (the cleared dict no longer holds its key)
        assert type(result) is (lm.ReboundResultV2 if check == "check_rebound_v3" else lm.ReboundResult)


def refcounts(objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def test_operations_keep_reference_counts_balanced(make_host, lm):
    closes = [10.0, 10.2, 10.4, 10.3, 10.1, 10.0, 10.35, 10.6, 10.1, 9.9, 10.45, 10.5]
    pivots = {"normal_high_by_point": [NAN] * 4 + [10.4] + [NAN] * 3 + [10.6] + [NAN] * 3,
              "normal_low_by_point": [NAN] * 11 + [9.9]}
    host = make_host(closes, pivots=pivots, high_by_point_m=2, low_by_point_m=2)
    ind = host.ind
    cap, trap, band = float("1.25"), float("5.0"), float("0.5")
    watched = [ind, host.settings, host.trend, cap, trap, band, host.close, host.low]
    last = len(closes) - 1

    def bar_by_bar():
        del host.ledges[:], host.vip_by_points[:], host.new_vip_by_points[:], host.rebounds[:]
        host.latest_rebounds.clear()
        for bar in range(len(closes)):
            host.goto(bar, last=last)
            ind.update(host.trend, cap)
            ind.update_rebound(trap, 3, band, cap)
            result = ind.check_rebound_v3(cap, band, trap, 2, band, band, 1, 2)
            if result.success is not None:
                ind.commit_latest_rebound(result.success.rebound.break_ledge_at_price)
            ind.check_rebound(cap, band, trap, 2, band, 1)
            ind.extend_ledge_to_first_cross()
        return len(host.ledges) + len(host.rebounds)

    assert bar_by_bar() > 0  # the run builds lines and opens rebounds
    before = refcounts(watched)
    for _ in range(20):
        bar_by_bar()
    assert refcounts(watched) == before

    # error paths: a setting missing in every bar view, a zero tick in every key rounding
    del host.settings.only_body_cross
    ind.mintick = 0
    lines, pivots = list(host.ledges), list(host.vip_by_points)
    calls = [lambda: ind.extend_ledge_to_first_cross_from_history(),
             lambda: ind.extend_ledge_to_first_cross(),
             lambda: ind.update(host.trend, cap),
             lambda: ind.check_rebound_v3(cap, band, trap, 2, band, band, 1, 2),
             lambda: ind.check_rebound(cap, band, trap, 2, band, 1),
             lambda: ind.commit_latest_rebound(cap)]
    failed = 0
    before = refcounts(watched)
    for _ in range(50):
        for call in calls:
            host.ledges[:], host.vip_by_points[:], host.new_vip_by_points[:] = lines, pivots, []
            host.rebounds[:] = [lm.Rebound(10.0, last - 1, bar_count_close_above_ledge=9)]
            try:
                call()
            except (AttributeError, ZeroDivisionError):
                failed += 1
    assert failed == 50 * len(calls)
    assert refcounts(watched) == before
