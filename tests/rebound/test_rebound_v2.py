"""ReboundResultV2: its record, its queries, and the flattening into FlatternReboundResultV2."""

import pickle

import pytest

import lumaret.dto.rebound as rebound_module
from lumaret.dto.rebound import (FlatternReboundResultV2, Rebound, ReboundFailure, ReboundResultV2, ReboundSuccess,
                                 from_rebound_result_v2)

QUERIES = ("recovery_succeeded", "recovery_failed", "recovery_has_result", "no_signal_but_close_above",
           "is_ledge_satisfied", "is_vvip_signal", "is_non_vvip_signal", "violate_extended_bar_cross",
           "violate_search_range_close_above_bar_count", "violate_recover_window", "violate_signal_window")
FLAGS = ("is_ledge_satisfied", "is_vvip_signal", "is_non_vvip_signal", "no_signal_but_close_above",
         "violate_extended_bar_cross", "violate_search_range_close_above_bar_count", "violate_recover_window",
         "violate_signal_window")
FLAT_FIELDS = ("break_ledge_at_price",) + FLAGS


def answers(result):
    return {name: getattr(result, name)() for name in QUERIES}


def flat(record):
    return {name: getattr(record, name) for name in FLAT_FIELDS}


def only(*true_queries):
    return {name: name in true_queries for name in QUERIES}


def flat_of(price, *true_flags):
    values = {name: name in true_flags for name in FLAGS}
    values["break_ledge_at_price"] = price
    return values


VVIP = ReboundSuccess(has_signal=True, is_vvip_signal=True, rebound=Rebound(101.25, 7))
ALL_VIOLATIONS = ReboundFailure(True, True, True, True, True, rebound=Rebound(55.0, 3))

SCENARIOS = [
    # id, result, true queries, flat record
    ("empty", ReboundResultV2(), only(), flat_of(-1.0)),
    ("vvip", ReboundResultV2(success=VVIP),
     only("recovery_succeeded", "recovery_has_result", "is_ledge_satisfied", "is_vvip_signal"),
     flat_of(101.25, "is_ledge_satisfied", "is_vvip_signal")),
    ("non-vvip", ReboundResultV2(None, ReboundSuccess(True, False, rebound=Rebound(99.5, 7))),
     only("recovery_succeeded", "recovery_has_result", "is_ledge_satisfied", "is_non_vvip_signal"),
     flat_of(99.5, "is_ledge_satisfied", "is_non_vvip_signal")),
    ("no-signal-keeps-price", ReboundResultV2(success=ReboundSuccess(False, True, rebound=Rebound(80.5, 1))),
     only("recovery_succeeded", "recovery_has_result"), flat_of(80.5)),
    ("signal-without-rebound", ReboundResultV2(success=ReboundSuccess(has_signal=True)),
     only("recovery_succeeded", "recovery_has_result", "is_ledge_satisfied", "is_non_vvip_signal"),
     flat_of(-1.0, "is_ledge_satisfied", "is_non_vvip_signal")),
    ("failure", ReboundResultV2(ReboundFailure(close_above_low_and_ledge=True, violate_signal_window=True)),
     only("recovery_failed", "recovery_has_result", "no_signal_but_close_above", "violate_signal_window"),
     flat_of(-1.0, "no_signal_but_close_above", "violate_signal_window")),
    ("failure-each-violation", ReboundResultV2(failure=ALL_VIOLATIONS),
     only("recovery_failed", "recovery_has_result", "no_signal_but_close_above", "violate_extended_bar_cross",
          "violate_search_range_close_above_bar_count", "violate_recover_window", "violate_signal_window"),
     flat_of(-1.0, "no_signal_but_close_above", "violate_extended_bar_cross",
             "violate_search_range_close_above_bar_count", "violate_recover_window", "violate_signal_window")),
    ("failure-with-no-flag", ReboundResultV2(ReboundFailure(rebound=Rebound(1.0, 2))),
     only("recovery_failed", "recovery_has_result"), flat_of(-1.0)),
    ("both-slots", ReboundResultV2(ReboundFailure(True, violate_recover_window=True), VVIP),
     only("recovery_succeeded", "recovery_failed", "recovery_has_result", "no_signal_but_close_above",
          "is_ledge_satisfied", "is_vvip_signal", "violate_recover_window"),
     flat_of(101.25, "is_ledge_satisfied", "is_vvip_signal", "no_signal_but_close_above", "violate_recover_window")),
]


class PlainSubclass(ReboundResultV2):
    """Overrides nothing: its queries are found by attribute lookup, the record type's own directly."""


@pytest.mark.parametrize("cls", [ReboundResultV2, PlainSubclass])
@pytest.mark.parametrize("result, expected, flattened", [s[1:] for s in SCENARIOS], ids=[s[0] for s in SCENARIOS])
def test_queries_and_flattening(cls, result, expected, flattened):
    result = cls(result.failure, result.success)
    got = answers(result)
    assert got == expected
    assert all(type(v) is bool for v in got.values())
    made = from_rebound_result_v2(result)
    assert type(made) is FlatternReboundResultV2
    assert flat(made) == flattened
    # the record made is the one its constructor makes of those values, pickled form included
    assert pickle.dumps(made) == pickle.dumps(FlatternReboundResultV2(**flattened))


class Logging(ReboundResultV2):
    """Logs every query call, then answers as the base type does."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = []


for _name in QUERIES:
    def _logged(self, _name=_name):
        self.log.append(_name)
        return getattr(ReboundResultV2, _name)(self)
    setattr(Logging, _name, _logged)


def test_flattening_makes_the_documented_calls_in_order():
    result = Logging(success=VVIP)
    from_rebound_result_v2(result)
    succeeded, ledge = ["recovery_succeeded"], ["is_ledge_satisfied", "recovery_succeeded"]
    assert result.log == (succeeded + ledge + ["is_vvip_signal"] + ledge + ["is_non_vvip_signal"] + ledge
                          + ["no_signal_but_close_above", "recovery_failed"]
                          + ["violate_extended_bar_cross", "recovery_failed"]
                          + ["violate_search_range_close_above_bar_count", "recovery_failed"]
                          + ["violate_recover_window", "recovery_failed"]
                          + ["violate_signal_window", "recovery_failed"])
    assert result.log.count("recovery_succeeded") == 4 and result.log.count("recovery_failed") == 5


def test_queries_call_each_other_through_the_record():
    result = Logging(failure=ALL_VIOLATIONS)
    assert result.recovery_has_result() is True
    assert result.log == ["recovery_has_result", "recovery_failed"]
    result.log.clear()
    assert result.is_vvip_signal() is False
    assert result.log == ["is_vvip_signal", "is_ledge_satisfied", "recovery_succeeded"]


class Overrides(ReboundResultV2):
    """Each query answers what `answers` holds for it; others behave as the base type."""

    answers = {}

    def __getattribute__(self, name):
        table = type(self).answers
        if name in table:
            value = table[name]
            if isinstance(value, BaseException):
                def raising():
                    raise value
                return raising
            return lambda: value
        return super().__getattribute__(name)


def overriding(**table):
    return type("Sub", (Overrides,), {"answers": table})


class Falsy:
    def __bool__(self):
        return False


class BadTruth:
    def __bool__(self):
        raise ArithmeticError("truth")


def test_recovery_has_result_returns_the_deciding_object():
    yes, no, other = ["yes"], Falsy(), "other"
    assert overriding(recovery_failed=yes)().recovery_has_result() is yes
    assert overriding(recovery_failed=no, recovery_succeeded=other)().recovery_has_result() is other
    assert overriding(recovery_failed=0, recovery_succeeded=no)().recovery_has_result() is no


def test_flags_are_read_only_after_a_true_answer():
    # The methods say "no" although the slots are filled: every dependent query is False.
    result = overriding(recovery_failed=Falsy(), recovery_succeeded=0)(ALL_VIOLATIONS, VVIP)
    assert answers(result) == dict(only(), recovery_failed=result.recovery_failed(),
                                   recovery_succeeded=0, recovery_has_result=0)
    assert flat(from_rebound_result_v2(result)) == flat_of(-1.0)
    # They say "yes" (by truth value) with the slots empty: the missing record's flag is false.
    result = overriding(recovery_failed="yes", recovery_succeeded=[1])()
    assert result.no_signal_but_close_above() is False and result.violate_signal_window() is False
    assert result.is_ledge_satisfied() is False and result.is_vvip_signal() is False
    assert flat(from_rebound_result_v2(result)) == flat_of(-1.0)
    # A satisfied ledge without a success record: not vvip, so the non-vvip query holds.
    result = overriding(is_ledge_satisfied=True)()
    assert (result.is_vvip_signal(), result.is_non_vvip_signal()) == (False, True)


def test_flag_is_read_after_the_call():
    class Late(ReboundResultV2):
        def recovery_failed(self):
            self.failure = ReboundFailure(violate_recover_window=True)
            return True

        def recovery_succeeded(self):
            self.success = VVIP
            return True

    result = Late()
    assert result.violate_recover_window() is True
    assert result.is_vvip_signal() is True


def test_flattening_takes_override_values_by_truth():
    cls = overriding(is_vvip_signal=[0], is_non_vvip_signal="", violate_recover_window=2, violate_signal_window=None)
    made = from_rebound_result_v2(cls(ALL_VIOLATIONS))
    assert made.is_vvip_signal is True and made.is_non_vvip_signal is False
    assert made.violate_recover_window is True and made.violate_signal_window is False
    assert made.violate_extended_bar_cross is True  # not overridden: answered from the failure
    # recovery_succeeded() true but no success record: the price stays -1.0.
    assert from_rebound_result_v2(overriding(recovery_succeeded=True)()).break_ledge_at_price == -1.0


@pytest.mark.parametrize("raising, queries", [
    ("recovery_failed", ("recovery_has_result", "no_signal_but_close_above", "violate_extended_bar_cross",
                         "violate_search_range_close_above_bar_count", "violate_recover_window",
                         "violate_signal_window")),
    ("recovery_succeeded", ("is_ledge_satisfied", "is_vvip_signal", "is_non_vvip_signal")),
    ("is_ledge_satisfied", ("is_vvip_signal", "is_non_vvip_signal")),
    ("violate_signal_window", ()),
])
def test_raising_override_propagates(raising, queries):
    error = LookupError("from the override")
    result = overriding(**{raising: error})(ReboundFailure(), ReboundSuccess())
    for name in queries:
        with pytest.raises(LookupError) as info:
            getattr(result, name)()
        assert info.value is error
    with pytest.raises(LookupError) as info:
        from_rebound_result_v2(result)
    assert info.value is error


def test_a_raising_truth_value_propagates():
    result = overriding(recovery_failed=BadTruth(), is_vvip_signal=BadTruth())()
    with pytest.raises(ArithmeticError):
        result.violate_signal_window()
    with pytest.raises(ArithmeticError):
        result.recovery_has_result()
    with pytest.raises(ArithmeticError):  # raised while the flat record converts its arguments
        from_rebound_result_v2(overriding(is_vvip_signal=BadTruth())())


def test_flattening_a_subclass_builds_the_plain_flat_type():
    made = from_rebound_result_v2(Logging(success=VVIP))
    assert type(made) is FlatternReboundResultV2 and made.break_ledge_at_price == 101.25


@pytest.mark.parametrize("call, message", [
    (lambda: from_rebound_result_v2(None), "Argument 'result' has incorrect type "
                                           "(expected lumaret.dto.rebound.ReboundResultV2, got NoneType)"),
    (lambda: from_rebound_result_v2(VVIP), "Argument 'result' has incorrect type "
                                           "(expected lumaret.dto.rebound.ReboundResultV2, "
                                           "got lumaret.dto.rebound.ReboundSuccess)"),
    (lambda: from_rebound_result_v2(), "from_rebound_result_v2() takes exactly 1 positional argument (0 given)"),
    (lambda: from_rebound_result_v2(ReboundResultV2(), 1),
     "from_rebound_result_v2() takes exactly 1 positional argument (2 given)"),
    (lambda: from_rebound_result_v2(res=1), "from_rebound_result_v2() takes exactly 1 positional argument (0 given)"),
    (lambda: from_rebound_result_v2(ReboundResultV2(), result=1),
     "from_rebound_result_v2() got multiple values for keyword argument 'result'"),
    (lambda: ReboundResultV2().is_vvip_signal(True), "is_vvip_signal() takes exactly 0 positional arguments "
                                                     "(1 given)"),
    (lambda: ReboundResultV2().recovery_has_result(x=1), "recovery_has_result() got an unexpected keyword "
                                                         "argument 'x'"),
    (lambda: ReboundResultV2.recovery_failed(VVIP), "descriptor 'recovery_failed' for "
                                                    "'lumaret.dto.rebound.ReboundResultV2' objects doesn't apply "
                                                    "to a 'lumaret.dto.rebound.ReboundSuccess' object"),
    (lambda: ReboundResultV2(None, None, None), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda: FlatternReboundResultV2(*[0] * 10), "__init__() takes at most 9 positional arguments (10 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_flattening_function_attributes():
    f = from_rebound_result_v2
    assert f.__doc__ == "from_rebound_result_v2(ReboundResultV2 result: ReboundResultV2)"
    assert f.__annotations__ == {"result": "ReboundResultV2"}
    assert (f.__name__, f.__module__) == ("from_rebound_result_v2", "lumaret.dto.rebound")
    assert flat(f(result=ReboundResultV2(success=VVIP)))["break_ledge_at_price"] == 101.25


def test_query_docs_and_definition_order():
    defined = [name for name, value in vars(ReboundResultV2).items()
               if type(value).__name__ == "method_descriptor"]
    assert defined == list(QUERIES) + ["__reduce__", "__setstate__"]
    for name in QUERIES:
        assert getattr(ReboundResultV2, name).__doc__ == "ReboundResultV2.%s(self)" % name


# ---- the two records ----------------------------------------------------------------------------

def test_v2_slots_check_their_types():
    failure, success = ReboundFailure(True), ReboundSuccess(True)
    result = ReboundResultV2(failure, success)
    with pytest.raises(TypeError) as info:
        result.__init__(ReboundFailure(), ReboundFailure())
    assert str(info.value) == ("Argument 'success' has incorrect type (expected lumaret.dto.rebound.ReboundSuccess, "
                               "got lumaret.dto.rebound.ReboundFailure)")
    assert result.failure is failure and result.success is success  # both are tested before either is stored
    with pytest.raises(TypeError) as info:
        result.__init__(failure=success)
    assert str(info.value) == ("Argument 'failure' has incorrect type (expected lumaret.dto.rebound.ReboundFailure, "
                               "got lumaret.dto.rebound.ReboundSuccess)")
    for name, value, message in (
            ("failure", success, "Cannot convert lumaret.dto.rebound.ReboundSuccess to "
                                 "lumaret.dto.rebound.ReboundFailure"),
            ("success", 3, "Cannot convert int to lumaret.dto.rebound.ReboundSuccess"),
            ("success", VVIP.rebound, "Cannot convert lumaret.dto.rebound.Rebound to "
                                      "lumaret.dto.rebound.ReboundSuccess")):
        with pytest.raises(TypeError) as info:
            setattr(result, name, value)
        assert str(info.value) == message
    assert result.failure is failure and result.success is success

    class MyFailure(ReboundFailure):
        pass

    mine = MyFailure()
    result.failure = mine
    assert result.failure is mine
    del result.failure, result.success
    assert (result.failure, result.success) == (None, None)
    assert ReboundResultV2.__new__(ReboundResultV2).failure is None


def test_v2_and_flat_docs_and_attributes():
    assert ReboundResultV2.__doc__ == "ReboundResultV2(ReboundFailure failure=None, ReboundSuccess success=None)"
    assert ReboundResultV2.failure.__doc__ == "failure: lumaret.dto.rebound.ReboundFailure"
    assert ReboundResultV2.success.__doc__ == "success: lumaret.dto.rebound.ReboundSuccess"
    assert FlatternReboundResultV2.__doc__ == (
        "FlatternReboundResultV2(double break_ledge_at_price=-1, bool is_ledge_satisfied=False, "
        "bool is_vvip_signal=False, bool is_non_vvip_signal=False, bool no_signal_but_close_above=False, "
        "bool violate_extended_bar_cross=False, bool violate_search_range_close_above_bar_count=False, "
        "bool violate_recover_window=False, bool violate_signal_window=False)")
    assert {f: getattr(FlatternReboundResultV2, f).__doc__ for f in FLAT_FIELDS} == dict(
        {f: "%s: 'bool'" % f for f in FLAGS}, break_ledge_at_price="break_ledge_at_price: 'double'")
    for record in (ReboundResultV2(), FlatternReboundResultV2()):
        with pytest.raises(AttributeError):
            record.colour = 1
    assert rebound_module.__test__ == {}


def test_flat_record_defaults_conversion_and_delete():
    assert flat(FlatternReboundResultV2()) == flat_of(-1.0)
    assert flat(FlatternReboundResultV2.__new__(FlatternReboundResultV2)) == flat_of(0.0)
    made = FlatternReboundResultV2(7, *["x"] * 8)
    assert flat(made) == flat_of(7.0, *FLAGS) and type(made.break_ledge_at_price) is float
    before = flat(made)
    with pytest.raises(ArithmeticError):
        made.__init__(1.0, False, violate_signal_window=BadTruth())
    assert flat(made) == before
    with pytest.raises(TypeError):
        made.__init__("1.0")
    with pytest.raises(TypeError):
        made.break_ledge_at_price = "1.0"
    assert flat(made) == before
    for name in FLAT_FIELDS:
        with pytest.raises(NotImplementedError) as info:
            delattr(made, name)
        assert str(info.value) == "__del__"
    made.is_vvip_signal = None
    assert made.is_vvip_signal is False
