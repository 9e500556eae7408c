"""Ledge construction, weighted price, tick rounding, not_equal and swap."""

import math
from decimal import Decimal
from fractions import Fraction

import pytest

from lumaret.dto.ledge import Ledge, calculate_weighted_ledge_value, swap
from lumaret.reference_host import BaseIndicator

OPTIONAL = {
    "bar_crosses": 0, "violated": False, "extended": False, "extend_end_bar_index": 0,
    "bar_crosses_post_extend": 0, "historical_extend_bar_crosses_checked": False,
    "post_extend_end_bar_index": 0,
}
OWN = ["start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value", "ledge_accum_value",
       "by_point_values", "close_avg_percent"] + list(OPTIONAL)
BASE = ["close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick"]


class Recorder(BaseIndicator):
    """Sits between Ledge and BaseIndicator in a subclass's MRO and records the base call."""

    def __init__(self, *args, **kwargs):
        self.base_call = (type(self), args, kwargs)
        super().__init__(*args)


class RecordedLine(Ledge, Recorder):
    def __setattr__(self, name, value):
        self.__dict__.setdefault("set_order", []).append(name)
        object.__setattr__(self, name, value)


def test_init_stores_every_argument_as_given_with_defaults():
    prices = [10.0]
    series = object()
    ledge = Ledge(series, "o", "h", "l", 7, "t", 99, 0.5, 3, 4, 30, 40, 10.0, 10.5, prices, 0.25)
    assert ledge.close is series and ledge.by_point_values is prices
    assert [getattr(ledge, n) for n in BASE] == [series, "o", "h", "l", 7, "t", 99, 0.5]
    assert [getattr(ledge, n) for n in OWN[:8]] == [3, 4, 30, 40, 10.0, 10.5, prices, 0.25]
    assert {n: getattr(ledge, n) for n in OPTIONAL} == OPTIONAL
    assert all(type(getattr(ledge, n)) is type(v) for n, v in OPTIONAL.items())
    prices.append(20.0)  # the very list is kept
    assert ledge.by_point_values == [10.0, 20.0]


def test_init_by_keyword_and_all_positional():
    values = dict(zip(BASE + OWN, range(len(BASE + OWN))))
    by_keyword = Ledge(**values)
    positional = Ledge(*values.values())
    for ledge in (by_keyword, positional):
        assert {n: getattr(ledge, n) for n in values} == values


def test_init_calls_the_base_with_eight_positional_values_then_sets_in_order():
    ledge = RecordedLine(*range(16), violated=True)
    cls, args, kwargs = ledge.base_call
    assert cls is RecordedLine and args == tuple(range(8)) and kwargs == {}
    # Recorder's super() reaches BaseIndicator, which sets the eight; then Ledge sets its own.
    assert ledge.set_order == ["base_call"] + BASE + OWN
    assert ledge.violated is True


def test_init_error_from_the_base_stops_before_any_own_attribute():
    class Failing(BaseIndicator):
        def __init__(self, *args):
            raise LookupError("base")

    class Line(Ledge, Failing):
        pass

    line = Line.__new__(Line)
    with pytest.raises(LookupError):
        line.__init__(*range(16))
    assert vars(line) == {}


def test_init_with_an_instance_of_another_class_fails_like_super():
    with pytest.raises(TypeError, match="super"):
        Ledge.__init__(BaseIndicator(*range(8)), *range(16))


@pytest.mark.parametrize("values, weights, expected", [
    ([], (3, 2, 1), 0.0),
    ([10.0], (3, 2, 1), 10.0),
    ([10.0], (0, 2, 1), 0.0),
    ([10.0, 20.0], (3, 2, 1), 16.0),
    ([1.0, 2.0, 3.0, 4.0], (3, 2, 1), 3.0),
    ([10.0, 20.0], (1, -1, 7), 0.0),
    ([1.0, 1e16, -1e16], (1, 1, 1), 0.0),  # left-to-right from 0.0 rounds the 1.0 away
    ([0.1, 0.2, 0.3], (1.5, 0.7, 0.3), ((0.0 + 0.1 * 0.3) + 0.2 * 0.7 + 0.3 * 1.5) / (0.0 + 0.3 + 0.7 + 1.5)),
    ([1, 2], (1, 1, 1), 1.5),  # int prices still give a float
    ((5.0, 7.0), (1, 1, 1), 6.0),  # any sized, indexable sequence
    # An int beyond 2**53 is not a double: the interpreter's own int arithmetic applies.
    ([2 ** 60 + 1, 3.0], (1, 3, 1), (0.0 + (2 ** 60 + 1) * 3 + 3.0) / 4.0),
    ([3.0, 1.0], (2 ** 60 + 1, 1, 1), (0.0 + 3.0 + 1.0 * (2 ** 60 + 1)) / (0.0 + 1 + (2 ** 60 + 1))),
])
def test_weighted_value(values, weights, expected):
    result = calculate_weighted_ledge_value(values, *weights)
    assert type(result) is float and result.hex() == expected.hex()


@pytest.mark.parametrize("price", [
    0, 1, -1, 2 ** 30 - 1, 2 ** 30, -(2 ** 30) - 1, 2 ** 31 + 5, -(2 ** 45) - 3, 2 ** 53, -(2 ** 53),
    2 ** 53 + 1, -(2 ** 53) - 1, 2 ** 60 - 1, 2 ** 60, -(2 ** 60), 2 ** 62 + 1, 2 ** 63, -(2 ** 64) - 7,
])
def test_weighted_value_of_int_prices_across_digit_and_double_bounds(price):
    # Ints that a double holds exactly are read as C doubles, in place where they have few digits;
    # beyond 2**53 the interpreter's int arithmetic applies: the same value either way.
    expected = (0.0 + price * 3 + 3.0) / 4.0
    result = calculate_weighted_ledge_value([price, 3.0], 1, 3, 1)
    assert type(result) is float and result.hex() == expected.hex()


def test_weighted_value_uses_the_interpreters_arithmetic_on_other_numbers():
    thirds = [Fraction(1, 3), Fraction(2, 3)]
    assert calculate_weighted_ledge_value(thirds, 1, 1, 1) == ((0.0 + thirds[0]) + thirds[1]) / 2.0
    with pytest.raises(TypeError):  # 0.0 + Decimal is not defined
        calculate_weighted_ledge_value([Decimal(1)], Decimal(1), 1, 1)
    with pytest.raises(TypeError):
        calculate_weighted_ledge_value(5, 3, 2, 1)
    nan = calculate_weighted_ledge_value([1.0, 2.0], math.nan, 1, 1)
    assert math.isnan(nan)  # a NaN norm counts as not equal to 0


def test_weighted_value_takes_the_length_once_and_indexes_in_order():
    class Prices:
        def __init__(self):
            self.log = []

        def __len__(self):
            self.log.append("len")
            return 3

        def __getitem__(self, i):
            self.log.append(i)
            return [1.0, 2.0, 4.0][i]

    prices = Prices()
    assert calculate_weighted_ledge_value(prices, 4, 2, 1) == (1.0 + 4.0 + 16.0) / 7
    assert prices.log == ["len", 0, 1, 2]


@pytest.mark.parametrize("price, tick, expected", [
    (1.25, 0.5, 1.0),   # 2.5 rounds to 2: ties to even
    (1.75, 0.5, 2.0),   # 3.5 rounds to 4
    (-1.25, 0.5, -1.0),
    (2.5, 1, 2),        # int tick: an int result
    (3.5, 1, 4),
    (7, 1, 7),
    (10.123, 0.01, round(10.123 / 0.01) * 0.01),
])
def test_round_to_mintick(make_line, price, tick, expected):
    result = make_line(mintick=tick).round_to_mintick(price)
    assert type(result) is type(expected) and result == expected


@pytest.mark.parametrize("price, tick, error", [
    (1.0, 0, ZeroDivisionError),
    (1.0, 0.0, ZeroDivisionError),
    (math.nan, 0.5, ValueError),
    (math.inf, 0.5, OverflowError),
    ("1.0", 0.5, TypeError),
])
def test_round_to_mintick_errors_are_the_interpreters(make_line, price, tick, error):
    with pytest.raises(error) as info:
        make_line(mintick=tick).round_to_mintick(price)
    with pytest.raises(error) as expected:
        round(price / tick) * tick
    assert str(info.value) == str(expected.value)


def test_round_to_mintick_reads_the_tick_twice():
    ticks = iter([0.5, 2])

    class Line(Ledge):
        @property
        def mintick(self):
            return next(ticks)

        @mintick.setter
        def mintick(self, value):
            pass

    line = Line(*range(16))
    assert line.round_to_mintick(1.25) == 4  # round(1.25 / 0.5) * 2


def test_round_to_mintick_on_objects_with_their_own_round():
    class Tick:
        def __rtruediv__(self, price):
            return Fraction(7, 2)

        def __rmul__(self, n):
            return ("times", n)

    assert Ledge(*range(7), Tick(), *range(8)).round_to_mintick(1) == ("times", 4)


SIX = ["start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value", "ledge_accum_value"]


def test_not_equal_is_true_only_when_all_six_differ(make_line):
    a = make_line(prices=[10.0], start=1, end=2, accum=11.0)
    b = make_line(prices=[20.0], start=3, end=4, accum=21.0)
    assert a.not_equal(b) is True
    assert a.not_equal(a) is False
    for name in SIX:
        c = make_line(prices=[20.0], start=3, end=4, accum=21.0)
        setattr(c, name, getattr(a, name))
        assert a.not_equal(c) is False, name


def test_not_equal_stops_at_the_first_equal_pair(make_line):
    reads = []

    class Watched(Ledge):
        def __getattribute__(self, name):
            reads.append(name)
            return object.__getattribute__(self, name)

    a = make_line(Watched, prices=[10.0], start=1, end=2)
    b = make_line(Watched, prices=[20.0], start=3, end=2)
    not_equal = a.not_equal
    reads.clear()
    assert not_equal(b) is False
    assert reads == ["start_bar_index", "start_bar_index", "end_bar_index", "end_bar_index"]


def test_not_equal_compares_with_the_interpreters_inequality(make_line):
    # No identity shortcut: the same NaN object differs from itself.
    nan = math.nan
    a = make_line(prices=[nan], start=1, end=2)
    b = make_line(prices=[nan], start=3, end=4, accum=5.0)
    assert a.ledge_value is b.ledge_value
    assert a.not_equal(b) is True


def test_update_ledge_value_reads_the_pivot_list_and_assigns_last(make_line):
    line = make_line(prices=[1.0, 2.0, 3.0, 4.0], value=0.0)
    assert line.update_ledge_value(3, 2, 1) is None
    assert line.ledge_value == 3.0
    line.by_point_values = [1.0, "x"]
    with pytest.raises(TypeError):
        line.update_ledge_value(3, 2, 1)
    assert line.ledge_value == 3.0


def test_update_ledge_value_uses_the_module_global_at_the_moment_of_use(make_line, monkeypatch):
    import lumaret.dto.ledge as module

    monkeypatch.setattr(module, "calculate_weighted_ledge_value", lambda *args: ("patched",) + args)
    line = make_line(prices=[1.0])
    line.update_ledge_value(3, 2, 1)
    assert line.ledge_value == ("patched", [1.0], 3, 2, 1)


def test_swap_exchanges_two_entries_in_place():
    ledges = ["a", "b", "c"]
    assert swap(ledges, 0, 2) is None
    assert ledges == ["c", "b", "a"]
    swap(ledges, 1, 1)
    assert ledges == ["c", "b", "a"]


@pytest.mark.parametrize("x, y", [(0, 3), (3, 0), (-1, 0), (0, -1), (-3, -3), (10, 10)])
def test_swap_out_of_range_raises_before_touching_the_list(x, y):
    ledges = ["a", "b", "c"]
    with pytest.raises(IndexError) as info:
        swap(ledges, x, y)
    assert str(info.value) == "Index out of range for the list of Ledge objects."
    assert ledges == ["a", "b", "c"]


def test_swap_takes_the_length_for_each_test_and_reads_y_first():
    class Ledges(list):
        def __init__(self, items):
            super().__init__(items)
            self.log = []

        def __len__(self):
            self.log.append("len")
            return super().__len__()

        def __getitem__(self, i):
            self.log.append(("get", i))
            return super().__getitem__(i)

        def __setitem__(self, i, v):
            self.log.append(("set", i, v))
            super().__setitem__(i, v)

    ledges = Ledges(["a", "b"])
    swap(ledges, 0, 1)
    assert ledges.log == ["len", "len", ("get", 1), ("get", 0), ("set", 0, "b"), ("set", 1, "a")]
    ledges.log.clear()
    with pytest.raises(IndexError):
        swap(ledges, -1, 5)  # stops at 0 <= -1: no length taken
    assert ledges.log == []
