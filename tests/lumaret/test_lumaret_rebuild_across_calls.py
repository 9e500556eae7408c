"""The rebuild called bar after bar, with the host, the lines, the pivots, the settings and the
bars changed between the calls: on the host's own series (where the merge tests work on C values
and may keep the bar-cross verdicts from one call to the next) every call leaves the lines the
statements leave (the same bars read through series of a subclass, where the rebuild runs as the
statements), field for field, type and order of fields included."""

import math
import random

import pytest

from between_calls import SubSeries, bar_value, everywhere, in_lockstep, new_series, numbered_from, setting
from lumaret.reference_host import Series



SERIES_FIELDS = ("close", "open", "high", "low", "time")
BARS = 60
FIRST = 6
WINDOW = 24  # pivots older than this many bars are dropped, as walking forward
# The pivots recorded before the first call (bar, price): two before the first bar.
EARLY = [(-4, 100.25), (-1, 99.75), (0, 100.5), (2, 99.5), (3, 100.0)]


def walk(seed=11):
    """(open, close) of BARS bars swinging around 100, through the pivots' prices."""
    rng = random.Random(seed)
    level = [100.0 + 2.5 * math.sin(0.5 * i) + rng.choice((-0.25, 0.0, 0.5)) for i in range(BARS + 1)]
    return list(zip(level, level[1:]))


def pivot_of(bar):
    """The pivot recorded on `bar` (two bars back), or None: prices close together, so that
    many pairs come to the bar-cross test."""
    if bar % 3 == 1:
        return None
    return bar - 2, 100.0 + ((bar * 7) % 5 - 2) * 0.2


class Side:
    """One host over the bars of walk(): open and close of the host's own type, or
    (`statements`) of a subclass over the same lists."""

    def __init__(self, make_host, lm, statements, **settings):
        o, c = zip(*walk())
        self.lm = lm
        self.host = host = make_host(list(c), open=list(o), bar_cross_threshold=1, **settings)
        self.statements = statements
        host.goto(FIRST)
        for name in ("close", "open"):
            setattr(host.ind, name, self.series(getattr(host, name)))
        host.vip_by_points.extend(self.apex(bar, price) for bar, price in EARLY)

    def series(self, series):
        return SubSeries(series.values, series.clock, series.fill) if self.statements else series

    def apex(self, bar, price, cap=1.0):
        return self.lm.Apex(5, 2, price, price, bar, 1000 + 10 * bar, True, False, cap)

    def lines(self):
        def field(value):
            if isinstance(value, list):
                return type(value), [field(v) for v in value]
            return type(value), "nan" if value != value else value
        return [(type(x), [(k, field(v)) for k, v in vars(x).items() if k not in SERIES_FIELDS])
                for x in self.host.ledges]


def rebuild(side):
    assert side.host.ind.rebuild_ledge_from_most_recent_by_point(1.0) is None


def bar_calls(side):
    """A walking-forward bar: the pivots out of the window dropped, the bar's pivot pending."""
    bar = side.host.clock.pos
    vips = side.host.vip_by_points
    vips[:] = [p for p in vips if p.bar_index_at_pivot > bar - WINDOW]
    found = pivot_of(bar)
    if found:
        side.host.new_vip_by_points.append(side.apex(*found))
    rebuild(side)


def walked_side(make_host, lm, statements, stop):
    """A side called bar by bar up to the bar before `stop`."""
    side = Side(make_host, lm, statements)
    for bar in range(FIRST, stop):
        side.host.goto(bar)
        bar_calls(side)
    return side


def walked_sides(make_host, lm, stop):
    return [walked_side(make_host, lm, statements, stop) for statements in (False, True)]


# ---- what happens before the call of a bar (each on both sides alike) ----------------------------

def line_fields(k, **fields):
    """The fields of the k-th line set, then a call without new pivots (the lines kept)."""
    def event(side):
        line = side.host.ledges[k]
        for name, value in fields.items():
            setattr(line, name, value(getattr(line, name)) if callable(value) else value)
        rebuild(side)
    return event


def pivot_fields(k, **fields):
    def event(side):
        pivot = side.host.vip_by_points[k]
        for name, value in fields.items():
            setattr(pivot, name, value)
    return event


def fills(open_fill, close_fill):
    """The series given other fills (the values before the first bar)."""
    def event(side):
        for column, fill in (("open", open_fill), ("close", close_fill)):
            s = getattr(side.host, column)
            s.__init__(s.values, s.clock, fill)
            setattr(side.host.ind, column, side.series(s))
    return event


def go_back(bars):
    """The clock moved back, and the pivots after the bar it is on dropped."""
    def event(side):
        pos = side.host.clock.pos - bars
        side.host.goto(pos)
        side.host.vip_by_points[:] = [p for p in side.host.vip_by_points if p.bar_index_at_pivot <= pos - 2]
        side.host.ledges.clear()
    return event


def straddle(v):
    return 90.0 if v >= 100 else 110.0


SCENARIOS = {
    "nothing changes": {},
    "called again without new pivots": {9: [rebuild], 20: [rebuild, rebuild]},
    "a line's crossings raised": {12: [line_fields(0, bar_crosses=lambda n: n + 1)],
                                  30: [line_fields(1, bar_crosses=5)]},
    "a line's end moved": {14: [line_fields(0, end_bar_index=lambda e: e - 3)]},
    "a line's prices changed": {16: [line_fields(0, by_point_values=[99.0, 101.0])],
                                17: [line_fields(1, by_point_values=lambda v: v + [100.0])]},
    "a line's fields of another type": {18: [line_fields(0, bar_crosses=True)],
                                        19: [line_fields(0, ledge_value=lambda v: round(v))]},
    "a pivot's price moved": {13: [pivot_fields(2, price=100.4)], 25: [pivot_fields(-1, price=99.6)]},
    "a pivot's bar moved": {15: [pivot_fields(3, bar_index_at_pivot=1)]},
    "crossing threshold lowered and raised": {12: [setting("bar_cross_threshold", 0)],
                                              20: [setting("bar_cross_threshold", 3)]},
    "weights changed": {14: [setting("last_by_point_weight", 1)], 22: [setting("by_point_weight", 2.5)]},
    "overlap widened": {11: [setting("ledge_overlap_ca_percent_multiplier", 2)]},
    "an int overlap threshold": {11: [setting("ledge_overlap_ca_percent_multiplier", 1),
                                      line_fields(0, close_avg_percent=2), line_fields(1, close_avg_percent=1)]},
    "a pivot's price NaN, an int threshold": {
        11: [setting("ledge_overlap_ca_percent_multiplier", 1), pivot_fields(-1, price=float("nan")),
             line_fields(0, close_avg_percent=1)]},
    "reuse allowed": {13: [setting("allow_reuse_by_point", True)]},
    "a judged open moved across": {15: [bar_value("open", 6, straddle)], 27: [bar_value("open", 20, straddle)]},
    "a judged close moved across": {18: [bar_value("close", 9, straddle), bar_value("close", 10, straddle)]},
    "a judged bar replaced by an equal object": {15: [bar_value("close", 8, lambda v: float(repr(v)))]},
    "a judged bar of another type": {15: [bar_value("open", 9, lambda v: v > 0)],
                                     16: [bar_value("open", 9, 99.75)]},
    "a judged bar made an int": {17: [bar_value("close", 7, 100)]},
    "a series replaced": {21: [new_series("open", lambda v: v.__setitem__(12, straddle(v[12])))]},
    "a series replaced by an equal one": {21: [new_series("close", lambda v: None)]},
    "fills that cross": {12: [fills(90.0, 110.0)], 26: [fills(110.0, 90.0)],
                         27: [fills(float("nan"), 100.0)]},
    "bars numbered from elsewhere": everywhere(numbered_from(3), 20, BARS),
    "bars numbered back": everywhere(numbered_from(-2), 35, BARS),
    "the clock moved back": {25: [go_back(6)], 40: [go_back(1)]},
    "every new bar crossing": everywhere(
        lambda side: bar_value("open", side.host.clock.pos, straddle)(side), 30, BARS),
}


@pytest.mark.parametrize("events", list(SCENARIOS.values()), ids=list(SCENARIOS))
@pytest.mark.parametrize("settings", [{}, {"allow_reuse_by_point": True, "ledge_length_threshold": 12}],
                         ids=["defaults", "reuse, short lines"])
def test_each_call_leaves_the_lines_the_statements_leave(make_host, lm, events, settings):
    sides = [Side(make_host, lm, statements, **settings) for statements in (False, True)]
    in_lockstep(sides, events, range(FIRST, BARS), lambda side, _: bar_calls(side), Side.lines)
    assert any(len(x.by_point_values) > 1 for x in sides[0].host.ledges), "no line was merged"


# What a host may do to the lines a rebuild has just made before the history scan goes through them.
MADE_LINE_CHANGES = {
    "its price moved": {"ledge_value": lambda v: v + 1.5},
    "its end moved to the bar": {"end_bar_index": 30},
    "its end time later": {"end_time": lambda t: t + 10 ** 6},
    "extended and watched already": {"extended": True, "extend_end_bar_index": lambda e: 29,
                                     "historical_extend_bar_crosses_checked": True},
    "crossed too often": {"bar_crosses_post_extend": 50, "historical_extend_bar_crosses_checked": True},
}


@pytest.mark.parametrize("change", list(MADE_LINE_CHANGES.values()), ids=list(MADE_LINE_CHANGES))
def test_lines_changed_between_their_rebuild_and_the_scan(make_host, lm, change):
    # The scan on C values knows the fields of the lines the rebuild made while their
    # dictionaries are as made: changed in between, they are read again.
    sides = walked_sides(make_host, lm, 30)
    for side in sides:
        host = side.host
        host.new_vip_by_points.append(side.apex(28, 100.0))
        host.goto(30)
        rebuild(side)
        for line in host.ledges[::2]:
            for name, value in change.items():
                setattr(line, name, value(getattr(line, name)) if callable(value) else value)
        assert host.ind.extend_ledge_to_first_cross_from_history() is True
    assert sides[0].lines() == sides[1].lines()
    assert any(x.extended for x in sides[0].host.ledges)


def test_a_rebuild_that_raises_leaves_no_stale_verdict(make_host, lm):
    # A call without new pivots tests them on C values against a line crossed once already (the
    # crossings between them too many: verdicts kept) and raises at a line whose overlap raises;
    # the next call, with that line gone and the judged bars made bodiless, agrees with the
    # statements.
    class RaisingLine(lm.Ledge):
        def overlap(self, target, threshold):
            raise ArithmeticError("no overlap")

    sides = walked_sides(make_host, lm, 20)
    for side in sides:
        host = side.host
        host.goto(20)
        host.ledges[:] = [host.ledge(100.0, 19, bar_crosses=1), host.ledge(100.0, 19, cls=RaisingLine)]
        with pytest.raises(ArithmeticError, match="no overlap"):
            rebuild(side)
        del host.ledges[-1]
        host.open.values[:20] = host.close.values[:20]
        rebuild(side)
    assert sides[0].lines() == sides[1].lines()
    assert len(sides[0].host.ledges[0].by_point_values) > 1


class RaisingFloat(float):
    """A bar value that cannot be compared."""

    def __lt__(self, other):
        raise ArithmeticError("no comparison")

    __gt__ = __lt__


def test_lines_appended_before_a_raise_stay(make_host, lm):
    # The newer pivots' lines are appended before a bar between the older ones' ends raises in
    # the bar-cross test: those lines are in the list as the statements leave them, merged or not.
    sides = walked_sides(make_host, lm, 30)
    for side in sides:
        side.host.open.values[12] = RaisingFloat(side.host.open.values[12])
        side.host.new_vip_by_points.append(side.apex(28, 100.0))
        side.host.goto(30)
        with pytest.raises(ArithmeticError, match="no comparison"):
            rebuild(side)
    assert sides[0].lines() == sides[1].lines()
    assert len(sides[0].host.ledges) > 1


def test_two_indicators_over_other_bars_in_turn(make_host, lm):
    # Two pairs of hosts called in turn, the second over bars moved: the verdicts one call keeps
    # must never serve the other's lines.
    pairs = []
    for shift in (0.0, 0.4):
        pair = [Side(make_host, lm, statements) for statements in (False, True)]
        for side in pair:
            for column in ("close", "open"):
                values = getattr(side.host, column).values
                values[:] = [v + shift * math.sin(k) for k, v in enumerate(values)]
        pairs.append(pair)
    for bar in range(FIRST, BARS):
        for pair in pairs:
            for side in pair:
                side.host.goto(bar)
                bar_calls(side)
            assert pair[0].lines() == pair[1].lines(), "bar %d" % bar


def test_a_long_walk_forward(make_host, lm):
    # Far more bars than pivots in the window: what is kept of the oldest bars is let go as the
    # window moves on, and a judged bar changed long after still counts.
    n = 700
    rng = random.Random(5)
    closes = [100.0 + 2.5 * math.sin(0.37 * i) + rng.choice((-0.25, 0.0, 0.5)) for i in range(n + 1)]
    sides = []
    for statements in (False, True):
        host = make_host(closes[1:], open=closes[:-1], bar_cross_threshold=1)
        side = Side.__new__(Side)
        side.lm, side.host, side.statements = lm, host, statements
        for name in ("close", "open"):
            setattr(host.ind, name, side.series(getattr(host, name)))
        sides.append(side)
    for bar in range(FIRST, n):
        for side in sides:
            side.host.goto(bar)
            if bar == n - 40:
                side.host.open.values[n - 50] = straddle(side.host.open.values[n - 50])
            bar_calls(side)
        if bar % 50 == 0 or bar >= n - 45:
            assert sides[0].lines() == sides[1].lines(), "bar %d" % bar


@pytest.mark.parametrize("method", ["overlap", "merge", "not_equal", "update_ledge_value"])
def test_a_line_method_replaced_on_the_class(make_host, lm, monkeypatch, method):
    # The package's line class given a method of the host's (delegating to its own): every line
    # made in a call answers through it, as many times as the statements call it.
    calls = []
    own = getattr(lm.Ledge, method)

    def replaced(self, *args, **kwargs):
        calls.append(method)
        return own(self, *args, **kwargs)

    monkeypatch.setattr(lm.Ledge, method, replaced)
    counts = []
    sides = []
    for statements in (False, True):
        del calls[:]
        sides.append(walked_side(make_host, lm, statements, 30))
        counts.append(len(calls))
    assert sides[0].lines() == sides[1].lines()
    assert counts[0] == counts[1] > 0
