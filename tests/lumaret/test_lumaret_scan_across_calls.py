"""The history scan called bar after bar, with the host, the lines, the settings and the bars
changed between the calls: on the host's own series (where the scan works on C values and may
keep what it learnt of a line from one call to the next) every line ends each call with the
fields the statements leave (the same bars read through series of a subclass, where the scan runs
as the statements), field for field, type included."""

import math
import random

import pytest

from between_calls import SubSeries, bar_value, everywhere, in_lockstep, new_series, numbered_from, setting
from lumaret.reference_host import Series



FIELDS = ("end_bar_index", "end_time", "ledge_value", "extended", "extend_end_bar_index",
          "historical_extend_bar_crosses_checked", "bar_crosses_post_extend",
          "post_extend_end_bar_index", "violated", "start_bar_index", "bar_crosses")
COLUMNS = ("close", "open", "high", "low", "time")
BARS = 70
FIRST = 4
# Lines (price, end bar): some crossed soon, some late, some never; two end before the first bar,
# one of them far from every bar.
LINES = [(98.0, 1), (100.0, 3), (101.5, 6), (99.0, 10), (103.0, 2), (96.5, 15), (70.0, 4), (100.5, -3),
         (130.0, -2)]


def walk(seed=7):
    """(open, close, high, low) of BARS bars swinging around 100, through the lines' prices."""
    rng = random.Random(seed)
    level = [100.0 + 3.5 * math.sin(0.45 * i) + rng.choice((-0.5, 0.0, 0.25)) for i in range(BARS + 1)]
    bars = []
    for o, c in zip(level, level[1:]):
        bars.append((o, c, max(o, c) + rng.choice((0.0, 0.25, 0.5)), min(o, c) - rng.choice((0.0, 0.25, 0.5))))
    return bars


class Side:
    """One host over the bars of walk(): the series of the host's own type, or (`statements`)
    series of a subclass over the same lists."""

    def __init__(self, make_host, statements, **settings):
        o, c, h, l = zip(*walk())
        self.host = host = make_host(list(c), open=list(o), high=list(h), low=list(l), **settings)
        self.statements = statements
        host.goto(FIRST)
        for name in COLUMNS:
            setattr(host.ind, name, self.series(getattr(host, name)))
        for price, end in LINES:
            host.ledges.append(self.line(price, end))

    def series(self, series):
        return SubSeries(series.values, series.clock, series.fill) if self.statements else series

    def line(self, price, end, **fields):
        host = self.host
        if end < 0:
            line = host.ledge(price, 0, 0, start_time=0, end_time=0, **fields)
            line.start_bar_index = line.end_bar_index = end
            return line
        return host.ledge(price, end, end, **fields)

    def fields(self):
        return [tuple((type(getattr(x, f)), getattr(x, f)) for f in FIELDS) for x in self.host.ledges]


def scan(side):
    assert side.host.ind.extend_ledge_to_first_cross_from_history() is True


# ---- what happens before the call of a bar (each on both sides alike) ----------------------------

def set_fields(**fields):
    def event(side):
        for name, value in fields.items():
            setattr(side.host.ledges[1], name, value)
    return event


def remake(change=None):
    """The rebuild's way: the list cleared and the lines made again from their pivots (`change`:
    the line of one of them made with other fields)."""
    def event(side):
        side.host.ledges.clear()
        for k, (price, end) in enumerate(LINES):
            side.host.ledges.append(side.line(price + (0.75 if change == k else 0.0), end))
    return event


def replace_by_equal(side):
    ledges = side.host.ledges
    for k, line in enumerate(ledges):
        copy = side.line(line.ledge_value, 0)
        for name in FIELDS:
            setattr(copy, name, getattr(line, name))
        ledges[k] = copy


def fills(high, low, time):
    """The series given other fills (the value before the first bar): the close and open between
    the high and the low."""
    def event(side):
        middle = (high + low) / 2
        for column, fill in (("close", middle), ("open", middle), ("high", high), ("low", low), ("time", time)):
            s = getattr(side.host, column)
            s.__init__(s.values, s.clock, fill)
            setattr(side.host.ind, column, side.series(s))
    return event


def go_back(bars):
    def event(side):
        side.host.goto(side.host.clock.pos - bars)
    return event


def extra_call(side):
    scan(side)


def skip(side):
    """No call on this bar."""


def combined(*schedules):
    out = {}
    for schedule in schedules:
        for bar, events in schedule.items():
            out.setdefault(bar, []).extend(events)
    return out


def cross_all(v):
    return 0.0 if v < 100 else 200.0


SCENARIOS = {
    "nothing changes": {},
    "called twice on some bars": {9: [extra_call], 20: [extra_call], 21: [extra_call]},
    "a line's extension undone": {18: [set_fields(extended=False, extend_end_bar_index=0)]},
    "a line's watch undone": {30: [set_fields(historical_extend_bar_crosses_checked=False,
                                              bar_crosses_post_extend=0, post_extend_end_bar_index=0)]},
    "a line's end moved": {12: [set_fields(end_bar_index=8)], 25: [set_fields(end_bar_index=2)]},
    "a line's price moved": {15: [set_fields(ledge_value=104.25)]},
    "a line's fields of another type": {14: [set_fields(extend_end_bar_index=True)],
                                        16: [set_fields(extended=1)], 22: [set_fields(ledge_value=100)]},
    "lines made again alike": {10: [remake()], 11: [remake()], 26: [remake()], 40: [remake()]},
    "lines made again, one other": {10: [remake(change=1)], 27: [remake(change=3)]},
    "lines replaced by equal ones": {13: [replace_by_equal], 14: [replace_by_equal], 33: [replace_by_equal]},
    "only_body_cross turned on": {17: [setting("only_body_cross", True)]},
    "threshold lowered": {19: [setting("ledge_extend_bar_cross_threshold", 0)]},
    "only_body_cross turned off, lines made again": {
        25: [setting("only_body_cross", False), remake()], 26: [remake()]},
    "threshold raised, lines made again": {
        28: [setting("ledge_extend_bar_cross_threshold", 5), remake()], 29: [remake()]},
    "a bar without a call, lines made again": {16: [skip], 17: [remake()], 31: [skip], 33: [remake()]},
    "a bar without a call, lines made again later": {16: [skip], 18: [remake()]},
    "a scanned high raised": {20: [bar_value("high", 12, 131.0)]},
    "a scanned low lowered": {24: [bar_value("low", 7, 69.0)]},
    "a scanned time moved back": {16: [bar_value("time", 8, 0), bar_value("time", 9, 0)],
                                  17: [bar_value("high", 8, 131.0)]},
    "a scanned close replaced by an equal object": {15: [bar_value("close", 10, lambda v: float(repr(v)))]},
    "a scanned bar of another type": {15: [bar_value("open", 9, lambda v: v > 0)],
                                      16: [bar_value("open", 9, 99.75)]},
    "a series replaced": {21: [new_series("high", lambda v: v.__setitem__(5, 120.0))]},
    "a series replaced by an equal one": {21: [new_series("low", lambda v: None)]},
    "fills that cross": {18: [fills(150.0, 50.0, 5)], 30: [fills(150.0, 50.0, -5)],
                         31: [fills(float("nan"), float("nan"), float("nan"))]},
    "bars numbered from elsewhere": everywhere(numbered_from(3), 20, BARS),
    "bars numbered from elsewhere, lines made again": combined(
        everywhere(numbered_from(2), 21, BARS), {21: [remake()], 22: [remake()]}),
    "bars numbered back": everywhere(numbered_from(-2), 35, BARS),
    "the clock moved back": {25: [go_back(6)], 40: [go_back(1)]},
    "every bar crossing from the middle": everywhere(
        lambda side: bar_value("high", side.host.clock.pos, cross_all)(side), 30, BARS),
}


@pytest.mark.parametrize("events", list(SCENARIOS.values()), ids=list(SCENARIOS))
@pytest.mark.parametrize("settings", [{}, {"only_body_cross": True, "ledge_extend_bar_cross_threshold": 1}],
                         ids=["defaults", "body crosses, threshold 1"])
def test_each_call_leaves_the_lines_as_the_statements_do(make_host, events, settings):
    sides = [Side(make_host, statements, **settings) for statements in (False, True)]
    in_lockstep(sides, events, range(FIRST, BARS),
                lambda side, happened: skip in happened or scan(side), Side.fields)


def test_a_scan_that_raises_leaves_no_memory_behind(make_host):
    # The call raises on the last line (never crossed, so scanned from its end at each call) after
    # the others have been scanned; the next call, with the fault mended and a past bar changed to
    # cross that line, agrees with the statements.
    sides = [Side(make_host, statements) for statements in (False, True)]
    for bar in range(FIRST, 20):
        for side in sides:
            side.host.goto(bar)
            scan(side)
    for side in sides:
        side.host.goto(20)
        side.host.ledges[-1].end_bar_index = 1.5
        with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
            scan(side)
        side.host.ledges[-1].end_bar_index = LINES[-1][1]
        side.host.high.values[15] = 130.5
        side.host.goto(21)
        scan(side)
    assert sides[0].fields() == sides[1].fields()
    assert sides[0].host.ledges[-1].extend_end_bar_index == 15


def test_two_indicators_over_other_bars_in_turn(make_host):
    # Two pairs of hosts called in turn, the second over bars moved up: what one call keeps must
    # never serve the other's lines.
    pairs = []
    for shift in (0.0, 1.5):
        pair = [Side(make_host, statements) for statements in (False, True)]
        for side in pair:
            for column in ("close", "open", "high", "low"):
                values = getattr(side.host, column).values
                values[:] = [v + shift for v in values]
        pairs.append(pair)
    for bar in range(FIRST, BARS):
        for pair in pairs:
            for side in pair:
                side.host.goto(bar)
                scan(side)
            assert pair[0].fields() == pair[1].fields(), "bar %d" % bar
