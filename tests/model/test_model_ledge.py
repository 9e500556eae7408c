"""Ledge: weighted price, tick rounding, comparison, merge tests, merge and swap."""

import math

import pytest

from .support import Market, line_state

NAN = math.nan


@pytest.mark.parametrize("values, weights, expected", [
    ([], (3, 2, 1), 0.0),
    ([10.0], (3, 2, 1), 10.0),
    ([10.0], (0, 2, 1), 0.0),
    ([10.0, 20.0], (3, 2, 1), 16.0),           # first of two gets the second-to-last weight
    ([1.0, 2.0, 3.0, 4.0], (3, 2, 1), 3.0),
    ([10.0, 20.0], (1, -1, 5), 0.0),           # weights summing to exactly zero
    ([1.0, 2.0, 3.0], (1, -2, 1), 0.0),        # zero sum with three weights
    ((5.0, 7.0), (1, 1, 1), 6.0),              # any sized, indexable sequence
    ([1, 2], (1, 1, 1), 1.5),                  # int prices: true division
    # Left-to-right summation from 0.0: 1.0 + 1e16 rounds away the 1.0
    # before -1e16 cancels; an exact or reordered sum would give 1/3.
    ([1.0, 1e16, -1e16], (1, 1, 1), 0.0),
])
def test_weighted_ledge_value(impl, values, weights, expected):
    result = impl.calculate_weighted_ledge_value(values, *weights)
    assert type(result) is float
    assert result.hex() == expected.hex()


def test_weighted_ledge_value_nan_propagates(impl):
    assert math.isnan(impl.calculate_weighted_ledge_value([NAN, 1.0], 3, 2, 1))
    # A NaN weight makes norm NaN, which counts as "not equal to 0".
    assert math.isnan(impl.calculate_weighted_ledge_value([1.0], NAN, 2, 1))


def test_weighted_ledge_value_rejects_non_sequence(impl):
    with pytest.raises(TypeError):
        impl.calculate_weighted_ledge_value(5, 3, 2, 1)


@pytest.fixture
def market():
    return Market(closes=[10.0] * 12)


@pytest.mark.parametrize("price, tick, expected", [
    (1.25, 0.5, 1.0),    # 2.5 ties to the even 2
    (1.75, 0.5, 2.0),    # 3.5 ties to the even 4
    (0.75, 0.5, 1.0),    # 1.5 ties to 2
    (2.5, 1, 2),         # an int tick gives an int
    (3.5, 1, 4),
    (7, 1, 7),
    (100.004, 0.01, 100.0),
])
def test_round_to_mintick(impl, market, price, tick, expected):
    line = market.line(impl, 1, 2, 10.0)
    line.mintick = tick
    result = line.round_to_mintick(price)
    assert type(result) is type(expected)
    assert result == expected


@pytest.mark.parametrize("price, tick, error", [
    (1.0, 0, ZeroDivisionError),
    (NAN, 0.01, ValueError),
    (math.inf, 0.01, OverflowError),
])
def test_round_to_mintick_errors(impl, market, price, tick, error):
    line = market.line(impl, 1, 2, 10.0)
    line.mintick = tick
    with pytest.raises(error):
        line.round_to_mintick(price)


class _Probe:
    """Stands in for a line; reading an attribute not in ``values`` fails the test."""

    def __init__(self, **values):
        self.__dict__["_values"] = values
        self.__dict__["reads"] = []

    def __getattr__(self, name):
        self.reads.append(name)
        if name not in self._values:
            raise AssertionError("attribute %s must not be read" % name)
        return self._values[name]


def test_not_equal(impl, market):
    a = market.line(impl, 1, 3, 10.0)
    b = market.line(impl, 2, 4, 11.0)
    assert a.not_equal(b) is True
    assert a.not_equal(a) is False
    # Five of the six differ, the price does not: still "equal".
    c = market.line(impl, 2, 4, 10.0)
    c.ledge_accum_value = 99.0
    assert a.not_equal(c) is False


def test_not_equal_stops_at_first_equal_pair(impl, market):
    a = market.line(impl, 1, 3, 10.0)
    probe = _Probe(start_bar_index=0, end_bar_index=a.end_bar_index)
    assert a.not_equal(probe) is False
    assert probe.reads == ["start_bar_index", "end_bar_index"]


def test_update_ledge_value(impl, market):
    line = market.line(impl, 1, 3, 10.0, prices=[10.0, 20.0])
    assert line.update_ledge_value(3, 2, 1) is None
    assert line.ledge_value == 16.0


@pytest.mark.parametrize("own, threshold, target, expected", [
    (100.0, 1, 99.0, True),          # band 99.0 .. 101.0, both ends inclusive
    (100.0, 1, 101.0, True),
    (100.0, 1, 101.00000000000001, False),
    (100.0, 0.5, 100.5, False),      # upper bound is 100.0 * 1.005 = 100.49999999999999
    (100.0, 0.5, 100.49999999999999, True),
    (100.0, 0.5, 99.5, True),        # exact lower bound
    (100.0, 0, 100.0, True),
    (100.0, 0, 100.00000000000001, False),
    (-100.0, 1, -100.0, False),      # negative price: lower bound above the upper one
    (100.0, 1, NAN, False),
])
def test_overlap(impl, market, own, threshold, target, expected):
    a = market.line(impl, 1, 2, own)
    b = market.line(impl, 3, 4, target)
    assert a.overlap(b, threshold) is expected


def test_overlap_is_not_symmetric(impl, market):
    a = market.line(impl, 1, 2, 100.0)
    b = market.line(impl, 3, 4, 100.5)
    assert a.overlap(b, 0.5) is False
    assert b.overlap(a, 0.5) is True


class _Price:
    """A price that logs the comparisons made with it."""

    def __init__(self, value, log):
        self.value = value
        self.log = log

    def __ge__(self, other):
        self.log.append(("ge", other))
        return self.value >= other

    def __le__(self, other):
        self.log.append(("le", other))
        return self.value <= other


@pytest.mark.parametrize("target, expected_log", [
    (98.0, [("ge", 99.0)]),                    # first comparison false: no second one
    (100.0, [("ge", 99.0), ("le", 101.0)]),
])
def test_overlap_is_a_chained_comparison(impl, market, target, expected_log):
    log = []
    a = market.line(impl, 1, 2, 100.0)
    probe = _Probe(ledge_value=_Price(target, log))
    a.overlap(probe, 1)
    assert log == expected_log
    assert probe.reads == ["ledge_value"]


@pytest.mark.parametrize("end, limit, expected", [(12, 10, True), (13, 10, False)])
def test_length_passed_if_merged(impl, market, end, limit, expected):
    early = market.line(impl, 2, 4, 10.0)
    late = market.line(impl, 8, 11, 10.0)
    late.end_bar_index = end
    assert early.is_ledge_length_passed_if_merged(late, limit) is expected


def _cross_market(bodies, count=12):
    """Flat bars at 50 except the (open, close) bodies given by bar index."""
    bars = []
    for i in range(count):
        o, c = bodies.get(i, (50.0, 50.0))
        bars.append((o, max(o, c), min(o, c), c))
    return Market(bars=bars)


@pytest.mark.parametrize("body, crosses", [
    ((9.0, 11.0), True),
    ((11.0, 9.0), True),
    ((10.0, 11.0), False),     # open on the price
    ((9.0, 10.0), False),      # close on the price
    ((11.0, 11.0), False),     # no body
    ((10.5, 11.0), False),
])
def test_bar_cross_needs_a_straddling_body(impl, body, crosses):
    mk = _cross_market({5: body})
    early = mk.line(impl, 3, 3, 10.0)
    late = mk.line(impl, 8, 8, 10.0)
    result = early.is_ledge_bar_crosses_violated_if_merged(late, 0, 3, 2, 1, 0)
    assert result is crosses


def test_bar_cross_examines_bars_from_own_end_to_before_other_end(impl):
    # Crossing bodies at the receiver's end bar (3) and at the other line's
    # end bar (8): only the first is examined.
    mk = _cross_market({3: (9.0, 11.0), 8: (9.0, 11.0)})
    early = mk.line(impl, 3, 3, 10.0)
    late = mk.line(impl, 8, 8, 10.0)
    assert early.is_ledge_bar_crosses_violated_if_merged(late, 0, 3, 2, 1, 0) is True
    assert early.is_ledge_bar_crosses_violated_if_merged(late, 1, 3, 2, 1, 0) is False
    mk2 = _cross_market({2: (9.0, 11.0), 8: (9.0, 11.0)})
    early2 = mk2.line(impl, 3, 3, 10.0)
    late2 = mk2.line(impl, 8, 8, 10.0)
    assert early2.is_ledge_bar_crosses_violated_if_merged(late2, 0, 3, 2, 1, 0) is False


def test_bar_cross_uses_the_merged_price_receiver_first(impl):
    # Receiver [10.0] + other [20.0] with weights 3, 2, 1 merge to 16.0; the
    # other order would give 14.0. The body 15..17 crosses only 16.0.
    mk = _cross_market({5: (15.0, 17.0)})
    early = mk.line(impl, 3, 3, 10.0)
    late = mk.line(impl, 8, 8, 20.0)
    assert early.is_ledge_bar_crosses_violated_if_merged(late, 0, 3, 2, 1, 0) is True
    mk = _cross_market({5: (13.0, 15.0)})
    early = mk.line(impl, 3, 3, 10.0)
    late = mk.line(impl, 8, 8, 20.0)
    assert early.is_ledge_bar_crosses_violated_if_merged(late, 0, 3, 2, 1, 0) is False


def test_bar_cross_reads_bars_relative_to_the_lines_bar_index(impl):
    # The line was made on bar 9 while the clock is on bar 11: its offsets
    # count from bar 9, so it reads bars 5 and 6 instead of its end bar 3 and 4.
    mk = _cross_market({3: (9.0, 11.0)})
    early = mk.line(impl, 3, 3, 10.0, bar_index=9)
    late = mk.line(impl, 5, 5, 10.0)
    assert early.is_ledge_bar_crosses_violated_if_merged(late, 0, 3, 2, 1, 0) is False
    mk = _cross_market({5: (9.0, 11.0)})
    early = mk.line(impl, 3, 3, 10.0, bar_index=9)
    late = mk.line(impl, 5, 5, 10.0)
    assert early.is_ledge_bar_crosses_violated_if_merged(late, 0, 3, 2, 1, 0) is True


@pytest.mark.parametrize("current, threshold, expected", [
    (2, 2, False),      # a count equal to the threshold is allowed
    (3, 2, True),
    (0, 0, False),
])
def test_bar_cross_without_bars_compares_the_given_count(impl, current, threshold, expected):
    mk = _cross_market({})
    early = mk.line(impl, 3, 6, 10.0)
    late = mk.line(impl, 6, 6, 10.0)
    assert early.is_ledge_bar_crosses_violated_if_merged(
        late, threshold, 3, 2, 1, current) is expected


def test_bar_cross_changes_neither_line(impl):
    mk = _cross_market({4: (9.0, 11.0)})
    early = mk.line(impl, 3, 3, 10.0)
    late = mk.line(impl, 8, 8, 12.0)
    lists = (early.by_point_values, late.by_point_values)
    before = (line_state(early), line_state(late))
    early.is_ledge_bar_crosses_violated_if_merged(late, 0, 3, 2, 1, 0)
    assert (line_state(early), line_state(late)) == before
    assert (early.by_point_values, late.by_point_values) == lists
    assert early.by_point_values is lists[0] and late.by_point_values is lists[1]


def _extended(line):
    line.extended = True
    line.historical_extend_bar_crosses_checked = True
    line.bar_crosses_post_extend = 4
    line.post_extend_end_bar_index = 7
    line.extend_end_bar_index = 6
    return line


def test_forward_merge(impl, market):
    receiver = _extended(market.line(impl, 1, 2, 10.0))
    receiver.bar_crosses = 2
    own_list = receiver.by_point_values
    target = market.line(impl, 5, 6, 20.0)
    target.ledge_accum_value = 33.0
    target_before = line_state(target)

    assert receiver.merge(target, 3, 2, 1, False) is True

    assert receiver.by_point_values is own_list
    assert own_list == [10.0, 20.0]
    assert receiver.ledge_value == 16.0
    assert receiver.ledge_accum_value == 30.0       # adds the target's price, not its sum
    assert (receiver.start_bar_index, receiver.end_bar_index) == (1, 6)
    assert (receiver.start_time, receiver.end_time) == (market.times[1], market.times[6])
    assert (receiver.extended, receiver.historical_extend_bar_crosses_checked,
            receiver.bar_crosses_post_extend, receiver.post_extend_end_bar_index,
            receiver.extend_end_bar_index) == (False, False, 0, 0, 0)
    assert receiver.bar_crosses == 2
    assert line_state(target) == target_before


def test_backward_merge(impl, market):
    receiver = _extended(market.line(impl, 5, 6, 20.0))
    old_list = receiver.by_point_values
    target = market.line(impl, 1, 2, 10.0)
    target_list = target.by_point_values

    assert receiver.merge(target, 3, 2, 1, True) is True

    assert receiver.by_point_values == [10.0, 20.0]
    assert receiver.by_point_values is not old_list and receiver.by_point_values is not target_list
    assert old_list == [20.0] and target_list == [10.0]
    assert receiver.ledge_value == 16.0
    assert receiver.ledge_accum_value == 30.0
    assert (receiver.start_bar_index, receiver.end_bar_index) == (1, 6)
    assert (receiver.start_time, receiver.end_time) == (market.times[1], market.times[6])
    # Only `extended` is reset by a backward merge.
    assert (receiver.extended, receiver.historical_extend_bar_crosses_checked,
            receiver.bar_crosses_post_extend, receiver.post_extend_end_bar_index,
            receiver.extend_end_bar_index) == (False, True, 4, 7, 6)


@pytest.mark.parametrize("backward", [False, True])
@pytest.mark.parametrize("same", ["itself", "ledge_value", "start_time", "ledge_accum_value"])
def test_refused_merge_is_silent(impl, market, backward, same):
    receiver = _extended(market.line(impl, 5, 6, 20.0))
    if same == "itself":
        target = receiver
    else:
        target = market.line(impl, 1, 2, 10.0)
        target.ledge_accum_value = 11.0
        setattr(target, same, getattr(receiver, same))
    before = line_state(receiver)
    assert receiver.merge(target, 3, 2, 1, backward) is True
    assert line_state(receiver) == before


def test_merge_error_keeps_steps_done(impl, market):
    receiver = market.line(impl, 5, 6, 20.0)
    target = market.line(impl, 1, 2, 10.0, prices=["x"])
    with pytest.raises(TypeError):
        receiver.merge(target, 3, 2, 1, False)
    assert receiver.by_point_values == [20.0, "x"]
    assert receiver.ledge_accum_value == 30.0
    assert receiver.ledge_value == 20.0
    assert receiver.end_bar_index == 6


def test_swap(impl):
    a, b, c = object(), object(), object()
    ledges = [a, b, c]
    assert impl.swap(ledges, 0, 2) is None
    assert ledges == [c, b, a] and ledges[0] is c and ledges[2] is a
    impl.swap(ledges, 1, 1)
    assert ledges[1] is b


@pytest.mark.parametrize("x, y", [(0, 3), (3, 0), (-1, 0), (0, -1), (5, 7)])
def test_swap_out_of_range(impl, x, y):
    ledges = ["a", "b", "c"]
    with pytest.raises(IndexError) as info:
        impl.swap(ledges, x, y)
    assert str(info.value) == "Index out of range for the list of Ledge objects."
    assert ledges == ["a", "b", "c"]


def test_construction_defaults_and_attribute_order(impl, market):
    prices = [10.0]
    line = impl.Ledge(market.close, market.open, market.high, market.low, 11, market.time,
                      11, 0.01, 1, 2, 1060, 1120, 10.0, 10.0, prices, 1.5)
    assert list(vars(line)) == [
        "close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick",
        "start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
        "ledge_accum_value", "by_point_values", "close_avg_percent", "bar_crosses",
        "violated", "extended", "extend_end_bar_index", "bar_crosses_post_extend",
        "historical_extend_bar_crosses_checked", "post_extend_end_bar_index"]
    assert (line.bar_crosses, line.violated, line.extended, line.extend_end_bar_index,
            line.bar_crosses_post_extend, line.historical_extend_bar_crosses_checked,
            line.post_extend_end_bar_index) == (0, False, False, 0, 0, False, 0)
    assert line.close is market.close and line.mintick == 0.01
    assert line.by_point_values is prices
    prices.append(11.0)
    assert line.by_point_values == [10.0, 11.0]


@pytest.mark.parametrize("attr, doc", [
    ("Ledge.round_to_mintick", "Ledge.round_to_mintick(self, price)"),
    ("Ledge.not_equal", "Ledge.not_equal(self, target)"),
    ("Ledge.overlap", "Ledge.overlap(self, target, threshold)"),
    ("Ledge.merge", "Ledge.merge(self, target, last_by_point_weight, "
                    "second_last_by_point_weight, by_point_weight, backward)"),
    ("swap", "swap(ledges, x_index, y_index)"),
])
def test_docstrings(impl, attr, doc):
    obj = impl
    for part in attr.split("."):
        obj = getattr(obj, part)
    assert obj.__doc__ == doc


def test_init_docstring(impl):
    assert impl.Ledge.__init__.__doc__.startswith(
        "Ledge.__init__(self, close, open, high, low,")
