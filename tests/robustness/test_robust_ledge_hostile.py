"""Ledge operations against hostile hosts: a fault at every call, containers changed mid-call,
weird values answered by the host.

Every run must end with the operation's result or an ordinary exception (never SystemError, never
a crash); an injected exception must come out unchanged; past the last fault point the hostile
run must reproduce the plain run exactly.
"""

import pytest

from lumaret.dto.ledge import Ledge, calculate_weighted_ledge_value, swap
from lumaret.reference_host import Clock, Series
from robust_faults import (INJ, WEIRD, WEIRD_IDS, H, HSeries, count_calls, hostile_attributes, plain, snap,
                           sweep_mutate, sweep_raise, sweep_values)

HLedge = hostile_attributes(Ledge, "HostileLedge")

# A weird value answered by __index__ may be a bool: the interpreter accepts it with a warning.
pytestmark = pytest.mark.filterwarnings("ignore:__index__ returned non-int:DeprecationWarning")

#        open  close: bars 3..9 are scanned by the bar-cross test; 4, 6 and 8 straddle 10.0
BARS = [(9.0, 9.5), (9.5, 9.2), (9.2, 9.8), (9.8, 9.9), (9.5, 10.5), (10.5, 10.2), (10.6, 9.4),
        (9.4, 9.6), (9.7, 10.4), (10.4, 10.1), (10.1, 10.0), (10.0, 9.9)]


class Scene:
    """Three lines over the bars above, hostile (every value an `H`) or plain."""

    def __init__(self, op, hostile=True):
        self.hostile = hostile
        w = H if hostile else (lambda x: x)
        cls = HLedge if hostile else Ledge
        series = HSeries if hostile else Series
        clock = Clock(len(BARS) - 1)
        self.open = series([o for o, _ in BARS], clock)
        self.close = series([c for _, c in BARS], clock)
        self.w, self.cls = w, cls

        def make(prices, start, end, value=None):
            prices = [w(p) for p in prices]
            value = prices[-1] if value is None else w(value)
            return cls(self.close, self.open, "high", "low", w(len(BARS) - 1), "time", w(999), w(0.01),
                       w(start), w(end), w(1000 + start), w(1000 + end), value, value, prices, w(0.25))

        self.make = make
        self.a = make([9.9], 2, 3)
        self.b = make([10.1, 10.0], 8, 10)
        self.c = make([12.0], 11, 11)
        self.lines = [self.a, self.b, self.c]
        self.made = None
        self.op = getattr(self, "op_" + op)

    def state(self):
        return [self.lines, self.made]

    # ---- the operations ------------------------------------------------------------------------
    def op_round_to_mintick(self):
        return self.a.round_to_mintick(self.w(1.2345))

    def op_not_equal(self):
        return self.a.not_equal(self.b)

    def op_update_ledge_value(self):
        plain(self.a)["by_point_values"].append(self.w(10.3))
        return self.a.update_ledge_value(self.w(3), self.w(2), self.w(1))

    def op_overlap(self):
        return self.a.overlap(self.b, self.w(5))

    def op_is_ledge_length_passed_if_merged(self):
        return self.a.is_ledge_length_passed_if_merged(self.b, self.w(20))

    def op_is_ledge_bar_crosses_violated_if_merged(self):
        w = self.w
        return self.a.is_ledge_bar_crosses_violated_if_merged(self.b, w(1), w(3), w(2), w(1), w(0))

    def op_merge_forward(self):
        w = self.w
        return self.a.merge(self.b, w(3), w(2), w(1), w(False))

    def op_merge_backward(self):
        w = self.w
        return self.b.merge(self.a, w(3), w(2), w(1), w(True))

    def op_calculate_weighted_ledge_value(self):
        w = self.w
        return calculate_weighted_ledge_value([w(9.9), w(10.1), w(10.0), w(10.2)], w(3), w(2), w(1))

    def op_swap(self):
        return swap(self.lines, self.w(0), self.w(2))

    def op_init(self):
        self.made = self.make([10.0, 10.5], 4, 6)
        return None

    # ---- changes a hostile host makes in the middle of an operation ---------------------------
    def mutate_clear_points(self):
        for line in self.lines:
            plain(line)["by_point_values"].clear()

    def mutate_non_number_point(self):
        for line in self.lines:
            points = plain(line)["by_point_values"]
            if points:
                points[0] = "not a price"

    def mutate_drop_attributes(self):
        for line in self.lines:
            d = plain(line)
            for k in ("ledge_value", "end_bar_index", "by_point_values", "mintick"):
                d.pop(k, None)

    def mutate_rebind_attributes(self):
        for line in self.lines:
            d = plain(line)
            d["mintick"] = 0
            d["open"] = None
            d["by_point_values"] = ()
            d["end_bar_index"] = 1.5

    def mutate_clear_list(self):
        self.lines.clear()

    def mutate_non_line_item(self):
        self.lines[0] = 42
        self.lines[-1] = None


OPS = ["round_to_mintick", "not_equal", "update_ledge_value", "overlap", "is_ledge_length_passed_if_merged",
       "is_ledge_bar_crosses_violated_if_merged", "merge_forward", "merge_backward",
       "calculate_weighted_ledge_value", "swap", "init"]
MUTATIONS = ["clear_points", "non_number_point", "drop_attributes", "rebind_attributes", "clear_list",
             "non_line_item"]


@pytest.mark.parametrize("op", OPS)
def test_hostile_clean_run_matches_the_plain_run(op):
    """The hostile wrappers change nothing by themselves, and every operation makes calls to sweep."""
    K, labels, hostile = count_calls(lambda: Scene(op))
    s = Scene(op, hostile=False)
    assert snap((s.op(), s.state())) == hostile
    assert K >= 3


def test_the_scenes_reach_the_interesting_paths():
    s = Scene("is_ledge_bar_crosses_violated_if_merged", hostile=False)
    # three crossing bars against a threshold of 1, a current count of 0
    assert s.op() is True
    s = Scene("merge_forward", hostile=False)
    s.op()
    assert s.a.by_point_values == [9.9, 10.1, 10.0] and s.a.end_bar_index == 10
    s = Scene("overlap", hostile=False)
    assert s.op() is True


@pytest.mark.parametrize("op", OPS)
def test_exception_at_every_call_propagates(op):
    sweep_raise(lambda: Scene(op))


@pytest.mark.parametrize("action", MUTATIONS)
@pytest.mark.parametrize("op", OPS)
def test_containers_changed_at_every_call(op, action):
    assert sweep_mutate(lambda: Scene(op), [action]) > 0


@pytest.mark.parametrize("op", OPS)
def test_weird_answers_at_every_call(op):
    assert sweep_values(lambda: Scene(op)) > 0


@pytest.mark.parametrize("value", WEIRD, ids=WEIRD_IDS)
@pytest.mark.parametrize("op", OPS)
def test_weird_attribute_values(op, value):
    """Each attribute of both lines in turn holds the weird value (no wrapper around it)."""
    names = sorted(plain(Scene(op, hostile=False).a))
    for name in names:
        for which in ("a", "b"):
            s = Scene(op, hostile=False)
            plain(getattr(s, which))[name] = value
            try:
                s.op()
            except Exception as e:  # noqa: BLE001
                from robust_faults import check_ordinary
                check_ordinary(e)
            snap(s.state())
