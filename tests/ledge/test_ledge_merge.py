"""Ledge merge tests (overlap, length, bar crosses) and merging forward and backward."""

import pytest

from lumaret.dto.ledge import Ledge

EXTENSION = ["extended", "historical_extend_bar_crosses_checked", "bar_crosses_post_extend",
             "post_extend_end_bar_index", "extend_end_bar_index"]
EXTENDED_STATE = {"extended": True, "historical_extend_bar_crosses_checked": True, "bar_crosses_post_extend": 4,
                  "post_extend_end_bar_index": 90, "extend_end_bar_index": 80}


class Reads(Ledge):
    """A line that logs its attribute reads (methods looked up by the caller excluded)."""

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "__dict__").setdefault("_reads", []).append(name)
        return object.__getattribute__(self, name)


def reads(line):
    return line.__dict__.pop("_reads", [])


class Target:
    """A plain object standing in for the other line; logs what is read from it."""

    def __init__(self, **attrs):
        vars(self).update(attrs, _reads=[])

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_reads").append(name)
        return object.__getattribute__(self, name)


# ---- overlap ------------------------------------------------------------------------------------

@pytest.mark.parametrize("price, threshold, target, expected", [
    (100.0, 1, 99.0, True),          # the band is exactly 99.0 .. 101.0, both ends inclusive
    (100.0, 1, 101.0, True),
    (100.0, 1, 98.999999999999, False),
    (100.0, 1, 101.00000000001, False),
    (100.0, 0.5, 100.5, False),       # 100.0 * 1.005 is 100.49999999999999
    (100.0, 0.5, 100.49999999999999, True),
    (100.0, 0.5, 99.5, True),         # the exact lower bound
    (100.0, 0, 100.0, True),
    (100.0, 0, 100.00000000000001, False),
    (-100.0, 1, -100.0, False),       # lower bound above the upper bound
])
def test_overlap_band(make_line, price, threshold, target, expected):
    assert make_line(prices=[price]).overlap(make_line(prices=[target]), threshold) is expected


def test_overlap_band_is_built_around_the_receiver(make_line):
    # 100 * 1.1 = 110 < 111, while 111 * 0.9 = 99.9 <= 100.
    a, b = make_line(prices=[100.0]), make_line(prices=[111.0])
    assert a.overlap(b, 10) is False
    assert b.overlap(a, 10) is True


def test_overlap_reads_the_price_once_per_bound_and_the_targets_once(make_line):
    line = make_line(Reads, prices=[100.0])
    target = Target(ledge_value=100.5)
    overlap = line.overlap
    reads(line)
    assert overlap(target, 1) is True
    assert reads(line) == ["ledge_value", "ledge_value"]
    assert target._reads == ["ledge_value"]


class Verdict:
    """A comparison result that is not a bool."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        return self.truth


class Price:
    """A price whose comparisons return Verdict objects and are logged."""

    def __init__(self, low_ok, high_ok):
        self.low_ok, self.high_ok, self.log = low_ok, high_ok, []

    def __ge__(self, bound):  # lower_bound_y <= price, reflected
        self.log.append(("ge", bound))
        self.low = Verdict(self.low_ok)
        return self.low

    def __le__(self, bound):  # price <= higher_bound_y
        self.log.append(("le", bound))
        self.high = Verdict(self.high_ok)
        return self.high


def test_overlap_is_a_chained_comparison(make_line):
    line = make_line(prices=[100.0])
    outside = Price(low_ok=False, high_ok=True)
    assert line.overlap(Target(ledge_value=outside), 1) is outside.low  # the second is not made
    assert outside.log == [("ge", 99.0)]
    inside = Price(low_ok=True, high_ok=False)
    assert line.overlap(Target(ledge_value=inside), 1) is inside.high
    assert inside.log == [("ge", 99.0), ("le", 101.0)]


def test_overlap_bounds_use_the_integers_1_and_100_upper_bound_first(make_line):
    log = []

    class Fraction:
        def __radd__(self, other):
            log.append(("+", other, type(other)))
            return 1.01

        def __rsub__(self, other):
            log.append(("-", other, type(other)))
            return 0.99

    class Threshold:
        def __truediv__(self, other):
            log.append(("/", other, type(other)))
            return Fraction()

    assert make_line(prices=[100.0]).overlap(make_line(prices=[101.0]), Threshold()) is True
    assert log == [("/", 100, int), ("+", 1, int), ("/", 100, int), ("-", 1, int)]


# ---- length -------------------------------------------------------------------------------------

@pytest.mark.parametrize("start, end, limit, expected", [(10, 30, 20, True), (10, 31, 20, False), (10, 5, 0, True)])
def test_length_limit_is_inclusive(make_line, start, end, limit, expected):
    first = make_line(start=start, end=start)
    later = make_line(start=end, end=end)
    assert first.is_ledge_length_passed_if_merged(later, limit) is expected


def test_length_returns_the_comparison_result_itself(make_line):
    class Limit:
        def __ge__(self, span):  # span <= limit, reflected
            self.span = span
            return "verdict"

    limit = Limit()
    first = make_line(start=10, end=12)
    assert first.is_ledge_length_passed_if_merged(make_line(start=13, end=15), limit) == "verdict"
    assert limit.span == 5  # the later line's end minus the receiver's start


# ---- bar crosses --------------------------------------------------------------------------------

def cross_pair(make_line, market, bars, start_prices=(10.0,), end_prices=(10.0,), first_end=0):
    """Two lines over `market(bars)`: the first ends on bar `first_end`, the second on the last bar."""
    m = market(bars)
    first = make_line(prices=start_prices, start=first_end, end=first_end, market=m)
    second = make_line(prices=end_prices, start=m.bar_index, end=m.bar_index, market=m)
    return first, second


class LoggedSeries:
    """Wraps a series and logs (name, key) of every read."""

    def __init__(self, series, log, name):
        self.series, self.log, self.name = series, log, name

    def __getitem__(self, key):
        self.log.append((self.name, key))
        return self.series[key]


def log_reads(line):
    keys = []
    line.open = LoggedSeries(line.open, keys, "open")
    line.close = LoggedSeries(line.close, keys, "close")
    return keys


@pytest.mark.parametrize("open_, close, crosses", [
    (9, 11, True), (11, 9, True),        # the body strictly straddles the merged price 10
    (10, 11, False), (11, 10, False),    # a body end on the price
    (9, 10, False), (10, 9, False),
    (11, 11, False), (10, 10, False), (9, 9.5, False), (10.5, 12, False),
])
def test_bar_cross_straddle_rule(make_line, market, open_, close, crosses):
    # The first line ends on bar 0, the second on bar 2: bars 0 and 1 are examined.
    first, second = cross_pair(make_line, market, [(open_, close), (10.5, 10.6), (0.0, 100.0)])
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 0, 3, 2, 1, 0) is crosses
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 1, 3, 2, 1, 0) is False


def test_bar_cross_examines_the_bars_from_the_first_end_to_before_the_second(make_line, market):
    first, second = cross_pair(make_line, market, [(9.0, 11.0)] * 8, first_end=3)
    keys = log_reads(first)
    # bars 3, 4, 5 and 6 (bar 7 is the second line's end): 4, 3, 2 and 1 bars back from bar 7
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 3, 3, 2, 1, 0) is True
    assert keys[:4] == [("open", -4), ("close", -4), ("open", -4), ("close", -4)]
    assert [k for _, k in keys] == [-4] * 4 + [-3] * 4 + [-2] * 4 + [-1] * 4
    assert all(type(k) is int for _, k in keys)
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 4, 3, 2, 1, 0) is False


def test_bar_cross_reads_twice_per_bar_and_twice_more_below_the_price(make_line, market):
    # merged price 10: bar 0 lies above it, bar 1 below it without crossing, bar 2 crosses.
    first, second = cross_pair(make_line, market, [(12.0, 11.0), (8.0, 9.0), (9.0, 11.0), (0.0, 0.0)])
    keys = log_reads(first)
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 0, 3, 2, 1, 0) is True
    assert keys == [("open", -3), ("close", -3),
                    ("open", -2), ("close", -2), ("open", -2), ("close", -2),
                    ("open", -1), ("close", -1), ("open", -1), ("close", -1)]


def test_bar_cross_uses_the_merged_price_of_both_pivot_lists(make_line, market):
    # [10, 30] with weights 3, 2, 1: (10 * 2 + 30 * 3) / 5 = 22; only the bar straddling 22 counts.
    bars = [(9.0, 11.0), (21.0, 23.0), (0.0, 0.0)]
    first, second = cross_pair(make_line, market, bars, start_prices=[10.0], end_prices=[30.0])
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 0, 3, 2, 1, 0) is True
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 1, 3, 2, 1, 0) is False
    # The receiver's prices come first: swapping the two weights moves the price to 18.
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 0, 2, 3, 1, 0) is False
    assert first.by_point_values == [10.0] and second.by_point_values == [30.0]


@pytest.mark.parametrize("count, threshold, expected", [(2, 2, False), (3, 2, True), (2.5, 2, True)])
def test_bar_cross_with_no_bar_between_the_ends(make_line, market, count, threshold, expected):
    m = market([(9.0, 11.0)] * 3)
    first = make_line(start=0, end=2, market=m)
    second = make_line(start=1, end=2, market=m)
    first.open = first.close = None  # any read would fail
    assert first.is_ledge_bar_crosses_violated_if_merged(second, threshold, 3, 2, 1, count) is expected
    earlier = make_line(start=0, end=1, market=m)  # the ends the wrong way round: a negative count
    second.open = second.close = None
    assert second.is_ledge_bar_crosses_violated_if_merged(earlier, threshold, 3, 2, 1, count) is expected


@pytest.mark.parametrize("count, threshold, expected", [
    (2, 4, True), (2, 5, False),              # 2 + 3 crosses
    (0.5, 3, True), (0.5, 3.5, False),
    (2 ** 70, 2 ** 70 + 2, True),
    # 2**53 + 1 rounds back to 2**53 in floats: three additions of 1 leave the count at 2**53.
    (float(2 ** 53), 2 ** 53 + 1, False),
])
def test_bar_cross_adds_one_per_cross_to_the_given_count(make_line, market, count, threshold, expected):
    first, second = cross_pair(make_line, market, [(9.0, 11.0)] * 4)
    assert first.is_ledge_bar_crosses_violated_if_merged(second, threshold, 3, 2, 1, count) is expected


def test_bar_cross_count_of_another_type_gets_integer_additions(make_line, market):
    class Count:
        def __init__(self, log):
            self.log = log

        def __add__(self, other):
            self.log.append(other)
            return self

        def __gt__(self, threshold):
            return len(self.log) > threshold

    log = []
    first, second = cross_pair(make_line, market, [(9.0, 11.0)] * 4)
    assert first.is_ledge_bar_crosses_violated_if_merged(second, 2, 3, 2, 1, Count(log)) is True
    assert log == [1, 1, 1] and all(type(v) is int for v in log)


def test_bar_cross_float_loop_bound_raises_the_interpreters_type_error(make_line, market):
    first, second = cross_pair(make_line, market, [(9.0, 11.0)] * 4)
    second.end_bar_index = 3.0
    with pytest.raises(TypeError) as info:
        first.is_ledge_bar_crosses_violated_if_merged(second, 0, 3, 2, 1, 0)
    with pytest.raises(TypeError) as expected:
        range(3.0)
    assert str(info.value) == str(expected.value)


def test_bar_cross_changes_neither_line(make_line, market):
    first, second = cross_pair(make_line, market, [(9.0, 11.0)] * 4, start_prices=[10.0, 11.0])
    before = (dict(vars(first)), dict(vars(second)), list(first.by_point_values))
    first.is_ledge_bar_crosses_violated_if_merged(second, 0, 3, 2, 1, 0)
    assert (vars(first), vars(second), first.by_point_values) == before


class Hostile:
    """A series whose reads empty and replace both lines' pivot lists and rebind the series."""

    def __init__(self, values, lines, log):
        self.values, self.lines, self.log = values, lines, log

    def __getitem__(self, key):
        self.log.append(key)
        for line in self.lines:
            points = line.by_point_values
            if isinstance(points, list):
                points.clear()
            line.by_point_values = object()
        self.lines[0].end_bar_index = "changed"
        self.lines[1].end_bar_index = "changed"
        return self.values[key]


def test_bar_cross_survives_a_series_that_mutates_the_lines(make_line, market):
    for _ in range(50):
        first, second = cross_pair(make_line, market, [(9.0, 11.0)] * 6, start_prices=[10.0, 10.0])
        log = []
        first.open = Hostile([9.0] * 6, [first, second], log)
        first.close = Hostile([11.0] * 6, [first, second], log)
        # The merged price 10 and the five bars were taken before the first read.
        assert first.is_ledge_bar_crosses_violated_if_merged(second, 4, 3, 2, 1, 0) is True
        assert len(log) == 20
        # Break the series' cycle back to the lines, so that the lines and the pivot lists they
        # lost are freed here, by reference counting, and their memory reused next time round.
        first.open = first.close = None


@pytest.mark.parametrize("threshold, expected", [(0, True), (1, False)])
def test_bar_cross_reads_the_series_attributes_afresh(make_line, market, threshold, expected):
    first, second = cross_pair(make_line, market, [(9.0, 11.0)] * 4)
    calm = market([(12.0, 12.0)] * 4)

    class Switching:
        def __init__(self, series):
            self.series = series

        def __getitem__(self, key):
            first.open, first.close = calm.open, calm.close
            return self.series[key]

    first.open = Switching(first.open)
    # Bar 0: open 9 from the switching series, then close 12, open 12 and close 12 from the calm
    # market, a cross (9 < 10 < 12); bars 1 and 2 are calm. Cached series would count three.
    assert first.is_ledge_bar_crosses_violated_if_merged(second, threshold, 3, 2, 1, 0) is expected


# ---- merge --------------------------------------------------------------------------------------

class Logged(Ledge):
    """Logs attribute reads and assignments on the line."""

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "__dict__").setdefault("_log", []).append(name)
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        self.__dict__.setdefault("_log", []).append(("set", name))
        object.__setattr__(self, name, value)


def pair(make_line, cls=None, **state):
    receiver = make_line(cls, prices=[10.0], start=1, end=1, **state)
    target = make_line(prices=[20.0], start=5, end=5, accum=25.0)
    return receiver, target


def test_merge_forward(make_line):
    receiver, target = pair(make_line, bar_crosses=3, violated=True, **EXTENDED_STATE)
    own_list = receiver.by_point_values
    target_before = dict(vars(target))
    assert receiver.merge(target, 3, 2, 1, False) is True
    assert receiver.by_point_values is own_list and own_list == [10.0, 20.0]
    assert (receiver.ledge_value, receiver.ledge_accum_value) == (16.0, 30.0)
    assert (receiver.start_bar_index, receiver.start_time) == (1, 1001)
    assert (receiver.end_bar_index, receiver.end_time) == (5, 1005)
    assert {n: getattr(receiver, n) for n in EXTENSION} == {
        "extended": False, "historical_extend_bar_crosses_checked": False, "bar_crosses_post_extend": 0,
        "post_extend_end_bar_index": 0, "extend_end_bar_index": 0}
    assert (receiver.bar_crosses, receiver.violated, receiver.close_avg_percent) == (3, True, 0.25)
    assert vars(target) == target_before and target.by_point_values == [20.0]


def test_merge_backward(make_line):
    receiver = make_line(prices=[20.0], start=5, end=5, **EXTENDED_STATE)
    target = make_line(prices=[10.0], start=1, end=1)
    own_list = receiver.by_point_values
    assert receiver.merge(target, 3, 2, 1, True) is True
    assert receiver.by_point_values == [10.0, 20.0]
    assert receiver.by_point_values is not own_list and own_list == [20.0]
    assert receiver.by_point_values is not target.by_point_values and target.by_point_values == [10.0]
    assert (receiver.ledge_value, receiver.ledge_accum_value) == (16.0, 30.0)
    assert (receiver.start_bar_index, receiver.start_time) == (1, 1001)
    assert (receiver.end_bar_index, receiver.end_time) == (5, 1005)
    assert receiver.extended is False
    assert {n: getattr(receiver, n) for n in EXTENSION[1:]} == {n: EXTENDED_STATE[n] for n in EXTENSION[1:]}


def test_merge_forward_steps_in_order(make_line):
    receiver, _ = pair(make_line, Logged)
    target = Target(**{n: getattr(make_line(prices=[20.0], start=5, end=5, accum=25.0), n)
                       for n in ("start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
                                 "ledge_accum_value", "by_point_values")})
    merge = receiver.merge
    receiver._log.clear()
    merge(target, 3, 2, 1, False)
    assert receiver._log == [
        "not_equal", "start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
        "ledge_accum_value",
        "by_point_values", "ledge_accum_value", ("set", "ledge_accum_value"),
        "update_ledge_value", "by_point_values", ("set", "ledge_value"),
        ("set", "end_bar_index"), ("set", "end_time"),
        ("set", "extended"), ("set", "historical_extend_bar_crosses_checked"), ("set", "bar_crosses_post_extend"),
        ("set", "post_extend_end_bar_index"), ("set", "extend_end_bar_index"),
    ]
    assert target._reads == [
        "start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value", "ledge_accum_value",
        "by_point_values", "ledge_value", "end_bar_index", "end_time"]


def test_merge_backward_steps_in_order(make_line):
    receiver, _ = pair(make_line, Logged)
    target = Target(start_bar_index=0, end_bar_index=0, start_time=1000, end_time=1000, ledge_value=5.0,
                    ledge_accum_value=5.0, by_point_values=[5.0])
    merge = receiver.merge
    receiver._log.clear()
    merge(target, 3, 2, 1, True)
    assert receiver._log == [
        "not_equal", "start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
        "ledge_accum_value",
        "by_point_values", ("set", "by_point_values"), "ledge_accum_value", ("set", "ledge_accum_value"),
        "update_ledge_value", "by_point_values", ("set", "ledge_value"),
        ("set", "start_bar_index"), ("set", "start_time"), ("set", "extended"),
    ]
    assert target._reads[6:] == ["by_point_values", "ledge_value", "start_bar_index", "start_time"]


@pytest.mark.parametrize("backward", [False, True])
@pytest.mark.parametrize("same", ["itself", "start_bar_index", "end_time", "ledge_value", "ledge_accum_value"])
def test_merge_refused_by_not_equal_changes_nothing(make_line, backward, same):
    receiver, target = pair(make_line, **EXTENDED_STATE)
    if same == "itself":
        target = receiver
    else:
        setattr(target, same, getattr(receiver, same))
    before = dict(vars(receiver))
    points = list(receiver.by_point_values)
    assert receiver.merge(target, 3, 2, 1, backward) is True
    assert vars(receiver) == before and receiver.by_point_values == points


@pytest.mark.parametrize("backward, expected_start, expected_end", [
    ([], 1, 5), (0, 1, 5), (None, 1, 5), ("yes", 5, 1), ([0], 5, 1)])
def test_merge_direction_by_truth_value(make_line, backward, expected_start, expected_end):
    receiver, target = pair(make_line)
    receiver.merge(target, 3, 2, 1, backward)
    assert (receiver.start_bar_index, receiver.end_bar_index) == (expected_start, expected_end)


def test_merge_error_leaves_the_steps_already_done(make_line):
    receiver, target = pair(make_line)
    target.by_point_values = ["x"]  # "x" * 3 is fine, 0.0 + "xxx" is not
    with pytest.raises(TypeError):
        receiver.merge(target, 3, 2, 1, False)
    assert receiver.by_point_values == [10.0, "x"]
    assert receiver.ledge_accum_value == 30.0
    assert (receiver.ledge_value, receiver.end_bar_index) == (10.0, 1)


class Overriding(Ledge):
    """A Python subclass overriding the two methods merge calls."""

    def not_equal(self, target):
        self.__dict__.setdefault("calls", []).append(("not_equal", target))
        return "yes"  # truthy, not a bool

    def update_ledge_value(self, *weights):
        self.calls.append(("update_ledge_value", weights))
        self.ledge_value = "custom"


def test_merge_calls_overrides_through_the_instance(make_line):
    line = make_line(Overriding, prices=[10.0], start=1, end=1)
    own_list = line.by_point_values
    assert line.merge(line, 3, 2, 1, False) is True  # not refused: the override says "yes"
    assert line.calls == [("not_equal", line), ("update_ledge_value", (3, 2, 1))]
    assert line.by_point_values is own_list and own_list == [10.0, 10.0]
    assert (line.ledge_value, line.ledge_accum_value) == ("custom", 20.0)


def test_subclass_inherits_the_native_methods(make_line, market):
    _, second = cross_pair(make_line, market, [(9.0, 11.0)] * 3)
    sub = make_line(Overriding, prices=[10.0], start=0, end=0, market=market([(9.0, 11.0)] * 3))
    assert sub.is_ledge_bar_crosses_violated_if_merged(second, 1, 3, 2, 1, 0) is True
    assert sub.overlap(second, 1) is True and sub.round_to_mintick(1.005) == 1.0
    assert type(sub).merge is Ledge.merge
