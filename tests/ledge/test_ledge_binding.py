"""Ledge's native functions: names, documentation, signatures, binding and argument passing."""

import copy
import functools
import inspect
import pickle
import pydoc
import types
import weakref

import pytest

import lumaret.dto.ledge as ledge_module
from lumaret.dto.ledge import Ledge, calculate_weighted_ledge_value, swap

INIT_PARAMS = ("self, close, open, high, low, bar_index, time, last_bar_index, mintick, start_bar_index, "
               "end_bar_index, start_time, end_time, ledge_value, ledge_accum_value, by_point_values, "
               "close_avg_percent, bar_crosses=0, violated=False, extended=False, extend_end_bar_index=0, "
               "bar_crosses_post_extend=0, historical_extend_bar_crosses_checked=False, post_extend_end_bar_index=0")

FUNCTIONS = [
    # function, qualified name, parameters, defaults
    (calculate_weighted_ledge_value, "calculate_weighted_ledge_value",
     "by_point_values, last_by_point_weight, second_last_by_point_weight, by_point_weight", None),
    (swap, "swap", "ledges, x_index, y_index", None),
    (Ledge.__init__, "Ledge.__init__", INIT_PARAMS, (0, False, False, 0, 0, False, 0)),
    (Ledge.round_to_mintick, "Ledge.round_to_mintick", "self, price", None),
    (Ledge.not_equal, "Ledge.not_equal", "self, target", None),
    (Ledge.update_ledge_value, "Ledge.update_ledge_value",
     "self, last_by_point_weight, second_last_by_point_weight, by_point_weight", None),
    (Ledge.overlap, "Ledge.overlap", "self, target, threshold", None),
    (Ledge.is_ledge_length_passed_if_merged, "Ledge.is_ledge_length_passed_if_merged",
     "self, end_ledge, length_limit", None),
    (Ledge.is_ledge_bar_crosses_violated_if_merged, "Ledge.is_ledge_bar_crosses_violated_if_merged",
     "self, end_ledge, bar_cross_threshold, last_by_point_weight, second_last_by_point_weight, by_point_weight, "
     "current_cross_count", None),
    (Ledge.merge, "Ledge.merge",
     "self, target, last_by_point_weight, second_last_by_point_weight, by_point_weight, backward", None),
]


@pytest.mark.parametrize("fn, qualname, params, defaults", FUNCTIONS, ids=[f[1] for f in FUNCTIONS])
def test_function_attributes_and_signature(fn, qualname, params, defaults):
    assert fn.__name__ == qualname.rpartition(".")[2]
    assert fn.__qualname__ == qualname
    assert fn.__module__ == "lumaret.dto.ledge"
    assert fn.__doc__ == "%s(%s)" % (qualname, params)
    assert fn.__defaults__ == defaults
    if defaults:
        assert [type(d) for d in fn.__defaults__] == [int, bool, bool, int, int, bool, int]
    assert str(inspect.signature(fn)) == "(%s)" % params
    assert repr(fn).startswith("<function %s at 0x" % qualname)


def test_bound_signatures_and_help_show_the_parameters(make_line):
    line = make_line()
    assert str(inspect.signature(line.merge)) == (
        "(target, last_by_point_weight, second_last_by_point_weight, by_point_weight, backward)")
    assert str(inspect.signature(Ledge)) == "(%s)" % INIT_PARAMS[len("self, "):]
    text = pydoc.render_doc(Ledge, renderer=pydoc.plaintext)
    assert "merge(self, target, last_by_point_weight, second_last_by_point_weight, by_point_weight, backward)" in text
    assert "Ledge.round_to_mintick(self, price)" in text


def test_functions_bind_as_methods(make_line):
    line = make_line()
    bound = line.merge
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is line and bound.__func__ is Ledge.merge
    descriptor = vars(Ledge)["merge"]
    assert descriptor is Ledge.merge
    assert descriptor.__get__(None, Ledge) is descriptor
    assert descriptor.__get__(line, Ledge).__self__ is line
    assert Ledge.not_equal(line, line) is False  # the class attribute takes the instance explicitly


def test_module_functions_bind_like_python_functions_too():
    class Prices(list):
        mean = calculate_weighted_ledge_value

    assert Prices([1.0, 3.0]).mean(1, 1, 1) == 2.0


@pytest.mark.parametrize("call, message", [
    (lambda line: Ledge.merge(line), "merge() takes exactly 6 positional arguments (1 given)"),
    (lambda line: line.merge(line), "merge() takes exactly 6 positional arguments (2 given)"),
    (lambda line: line.merge(line, 1, 2, 3, 4, 5), "merge() takes exactly 6 positional arguments (7 given)"),
    # with keywords: the leading parameters supplied before the first missing one
    (lambda line: line.merge(target=line, by_point_weight=1),
     "merge() takes exactly 6 positional arguments (2 given)"),
    (lambda line: Ledge.merge(), "merge() takes exactly 6 positional arguments (0 given)"),
    (lambda line: line.round_to_mintick(), "round_to_mintick() takes exactly 2 positional arguments (1 given)"),
    (lambda line: line.not_equal(1, 2), "not_equal() takes exactly 2 positional arguments (3 given)"),
    (lambda line: Ledge(*range(15)), "__init__() takes at least 17 positional arguments (16 given)"),
    (lambda line: Ledge(*range(24)), "__init__() takes at most 24 positional arguments (25 given)"),
    (lambda line: Ledge(*range(10), by_point_values=[]), "__init__() takes at least 17 positional arguments (11 given)"),
    (lambda line: calculate_weighted_ledge_value([]),
     "calculate_weighted_ledge_value() takes exactly 4 positional arguments (1 given)"),
    (lambda line: swap([], 0), "swap() takes exactly 3 positional arguments (2 given)"),
    (lambda line: line.overlap(line, 1, limit=2), "overlap() got an unexpected keyword argument 'limit'"),
    (lambda line: line.overlap(line, 1, target=line), "overlap() got multiple values for keyword argument 'target'"),
    (lambda line: line.overlap(line, self=line, threshold=1),
     "overlap() got multiple values for keyword argument 'self'"),
    (lambda line: Ledge(*range(16), bar_crosses=1, crosses=2), "__init__() got an unexpected keyword argument 'crosses'"),
])
def test_argument_errors_count_self(make_line, call, message):
    line = make_line()
    before = dict(vars(line))
    with pytest.raises(TypeError) as info:
        call(line)
    assert str(info.value) == message
    assert vars(line) == before


def test_every_parameter_can_be_passed_by_keyword(make_line):
    line, other = make_line(prices=[100.0]), make_line(prices=[100.5])
    assert Ledge.overlap(self=line, target=other, threshold=1) is True
    assert line.overlap(threshold=1, target=other) is True
    assert line.overlap(other, **{"threshold": 0.1}) is False  # a keyword dictionary
    assert swap(y_index=0, x_index=0, ledges=[1]) is None
    assert functools.partial(line.overlap, other)(threshold=1) is True
    assert calculate_weighted_ledge_value(by_point_weight=1, second_last_by_point_weight=2,
                                          last_by_point_weight=3, by_point_values=[10.0, 20.0]) == 16.0


def test_optional_init_parameters_by_keyword_in_any_order():
    line = Ledge(*range(16), post_extend_end_bar_index=7, violated=True)
    assert (line.post_extend_end_bar_index, line.violated, line.extended, line.bar_crosses) == (7, True, False, 0)


def test_functions_pickle_and_copy_by_reference(make_line):
    for fn in (Ledge.merge, Ledge.__init__, swap, calculate_weighted_ledge_value):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert copy.deepcopy(fn) is fn and copy.copy(fn) is fn
    line = make_line(prices=[10.0, 20.0], value=16.0)
    clone = pickle.loads(pickle.dumps(line))  # the interpreter's default pickling of the class
    assert type(clone) is Ledge and vars(clone) == vars(line)
    bound = pickle.loads(pickle.dumps(line.round_to_mintick))
    assert bound.__func__ is Ledge.round_to_mintick and bound(10.004) == 10.0


def test_functions_take_attributes_and_weak_references():
    fn = Ledge.overlap
    ref = weakref.ref(fn)
    assert ref() is fn
    fn.note = "kept"
    try:
        assert vars(fn) == {"note": "kept"} and Ledge.overlap.note == "kept"
    finally:
        del fn.note


def test_python_subclass_init_reaches_the_native_init_through_super():
    class Sub(Ledge):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.extra = True

    line = Sub(*range(16))
    assert (line.close, line.mintick, line.start_bar_index, line.close_avg_percent) == (0, 7, 8, 15)
    assert line.extra and line.bar_crosses == 0
    assert ledge_module.Ledge is Ledge
