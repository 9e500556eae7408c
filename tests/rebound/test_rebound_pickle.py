"""Pickling and copying of the six rebound record types, and what the module holds at import."""

import copy
import math
import pickle
import struct

import pytest

import lumaret.dto.rebound as rebound_module
from lumaret.dto.rebound import (FlatternReboundResultV2, Rebound, ReboundFailure, ReboundResult, ReboundResultV2,
                                 ReboundSuccess)

STATE_ORDER = {
    Rebound: ("bar_count_close_above_ledge", "break_ledge_at_bar_index", "break_ledge_at_price",
              "break_ledge_extend_bar_cross", "recover_at_bar_index", "recovered", "vip_by_point_count"),
    ReboundResult: ("close_above_low_and_ledge", "has_signal", "rebound", "violate_extend_bar_cross",
                    "violate_recover_window", "violate_search_range_close_above_bar_count", "violate_signal_window"),
    ReboundFailure: ("close_above_low_and_ledge", "rebound", "violate_extend_bar_cross", "violate_recover_window",
                     "violate_search_range_close_above_bar_count", "violate_signal_window"),
    ReboundSuccess: ("has_signal", "is_vvip_signal", "rebound", "signal_debug_line"),
    ReboundResultV2: ("failure", "success"),
    FlatternReboundResultV2: ("break_ledge_at_price", "is_ledge_satisfied", "is_non_vvip_signal", "is_vvip_signal",
                              "no_signal_but_close_above", "violate_extended_bar_cross", "violate_recover_window",
                              "violate_search_range_close_above_bar_count", "violate_signal_window"),
}
CHECKSUMS = {
    Rebound: (0x0DCF8B4, 0xDB7C22A, 0xC72B605),
    ReboundResult: (0x7F0BC17, 0xAF052F9, 0xE3F8BDF),
    ReboundFailure: (0x17E7FF7, 0x3986A34, 0x1649C59),
    ReboundSuccess: (0x600E0CB, 0x966E861, 0xD546BAE),
    ReboundResultV2: (0x2891324, 0x1DBE481, 0xED63DA8),
    FlatternReboundResultV2: (0x1B54E73, 0x1009260, 0x58DA4F8),
}
TYPES = tuple(STATE_ORDER)
RECORD_FIELDS = {"rebound", "failure", "success"}


def unpickler(cls):
    return getattr(rebound_module, "__unpickle_" + cls.__name__)


def rebound(price=101.5):
    r = Rebound(price, 40, 42, -3, 4, 2147483647)
    r.recovered = True
    return r


def samples():
    """One record of each type with every field set away from its default."""
    return {
        Rebound: rebound(),
        ReboundResult: ReboundResult(True, False, True, False, True, True, rebound(1.5)),
        ReboundFailure: ReboundFailure(True, True, False, True, False, rebound(2.5)),
        ReboundSuccess: ReboundSuccess(True, True, {"line": [1, 2]}, rebound(3.5)),
        ReboundResultV2: ReboundResultV2(ReboundFailure(True, rebound=rebound(4.5)),
                                         ReboundSuccess(True, False, "debug", rebound(5.5))),
        FlatternReboundResultV2: FlatternReboundResultV2(-0.0, True, False, True, False, True, False, True, False),
    }


def same(a, b):
    """Equal fields, record-typed fields compared field by field, doubles bit for bit."""
    assert type(a) is type(b)
    for name in STATE_ORDER[type(a)]:
        x, y = getattr(a, name), getattr(b, name)
        if name in RECORD_FIELDS and x is not None:
            same(x, y)
        elif type(x) is float:
            assert type(y) is float and struct.pack("<d", x) == struct.pack("<d", y), name
        else:
            assert type(x) is type(y) and x == y, name


def separate(a, b):
    """No record-typed field of the copy is the original's object."""
    for name in RECORD_FIELDS & set(STATE_ORDER[type(a)]):
        x, y = getattr(a, name), getattr(b, name)
        if x is not None:
            assert x is not y
            separate(x, y)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("cls", TYPES, ids=lambda c: c.__name__)
def test_pickle_round_trip(cls, protocol):
    original = samples()[cls]
    loaded = pickle.loads(pickle.dumps(original, protocol))
    same(original, loaded)
    separate(original, loaded)
    empty = pickle.loads(pickle.dumps(cls.__new__(cls), protocol))
    same(cls.__new__(cls), empty)


@pytest.mark.parametrize("cls", TYPES, ids=lambda c: c.__name__)
def test_copy_and_deepcopy(cls):
    original = samples()[cls]
    deep = copy.deepcopy(original)
    assert deep is not original
    same(original, deep)
    separate(original, deep)
    shallow = copy.copy(original)
    assert shallow is not original
    same(original, shallow)
    for name in RECORD_FIELDS & set(STATE_ORDER[cls]):
        assert getattr(shallow, name) is getattr(original, name)


def test_success_carries_its_own_rebound_copy():
    success = samples()[ReboundSuccess]
    for made in (pickle.loads(pickle.dumps(success)), copy.deepcopy(success)):
        assert made.rebound is not success.rebound
        same(made.rebound, success.rebound)
        made.rebound.recover_at_bar_index = 1
        assert success.rebound.recover_at_bar_index == 42
        assert made.signal_debug_line == {"line": [1, 2]} and made.signal_debug_line is not success.signal_debug_line


@pytest.mark.parametrize("cls", TYPES, ids=lambda c: c.__name__)
def test_reduce_forms(cls):
    bare = cls.__new__(cls)
    reduced = bare.__reduce__()
    assert len(reduced) == 2
    reconstructor, (klass, checksum, state) = reduced
    assert reconstructor is unpickler(cls) and klass is cls and checksum == CHECKSUMS[cls][0]
    assert state == tuple(getattr(bare, name) for name in STATE_ORDER[cls])

    record = samples()[cls]
    reduced = record.__reduce__()
    values = tuple(getattr(record, name) for name in STATE_ORDER[cls])
    if cls in (Rebound, FlatternReboundResultV2):  # no object fields
        assert reduced == (unpickler(cls), (cls, CHECKSUMS[cls][0], values))
    else:
        assert reduced == (unpickler(cls), (cls, CHECKSUMS[cls][0], None), values)
        assert all(a is b for a, b in zip(reduced[2], values))


@pytest.mark.parametrize("make", [
    lambda: ReboundResult(rebound=Rebound(1.0, 2)),
    lambda: ReboundFailure(rebound=Rebound(1.0, 2)),
    lambda: ReboundSuccess(rebound=Rebound(1.0, 2)),
    lambda: ReboundSuccess(signal_debug_line=0),
    lambda: ReboundResultV2(failure=ReboundFailure()),
    lambda: ReboundResultV2(success=ReboundSuccess()),
])
def test_any_object_field_set_gives_the_three_element_form(make):
    assert len(make().__reduce__()) == 3


class SubRebound(Rebound):
    pass


class SubSuccess(ReboundSuccess):
    pass


class SubV2(ReboundResultV2):
    pass


class SubFlat(FlatternReboundResultV2):
    pass


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_subclass_instances_keep_class_and_attributes(protocol):
    r = SubRebound(1.0, 2)
    r.note = "kept"
    s = SubSuccess(True, rebound=r)
    v = SubV2(success=s)
    f = SubFlat(2.5)
    f.tag = [1]
    for record in (r, s, v, f):
        reduced = record.__reduce__()
        assert len(reduced) == 3 and reduced[1][0] is type(record) and reduced[1][2] is None
    loaded = pickle.loads(pickle.dumps([v, f], protocol))
    assert type(loaded[0]) is SubV2 and type(loaded[0].success) is SubSuccess
    assert type(loaded[0].success.rebound) is SubRebound and loaded[0].success.rebound.note == "kept"
    assert type(loaded[1]) is SubFlat and loaded[1].tag == [1] and loaded[1].break_ledge_at_price == 2.5
    assert copy.deepcopy(r).note == "kept"


@pytest.mark.parametrize("cls", TYPES, ids=lambda c: c.__name__)
def test_unpickle_accepts_each_checksum(cls):
    record = samples()[cls]
    state = tuple(getattr(record, name) for name in STATE_ORDER[cls])
    for checksum in CHECKSUMS[cls]:
        same(record, unpickler(cls)(cls, checksum, state))
        same(cls.__new__(cls), unpickler(cls)(type=cls, checksum=checksum, state=None))
    # The allocator's values: recover_at_bar_index 0 and the flat price 0.0, not the -1 defaults.
    assert unpickler(Rebound)(Rebound, CHECKSUMS[Rebound][0], None).recover_at_bar_index == 0
    assert unpickler(FlatternReboundResultV2)(FlatternReboundResultV2, CHECKSUMS[FlatternReboundResultV2][1],
                                              None).break_ledge_at_price == 0.0


@pytest.mark.parametrize("cls", TYPES, ids=lambda c: c.__name__)
def test_unpickle_rejects_other_checksums_and_types(cls):
    u = unpickler(cls)
    expected = "Incompatible checksums (0xabcdef0 vs (0x%07x, 0x%07x, 0x%07x) = (%s))" % (
        CHECKSUMS[cls] + (", ".join(STATE_ORDER[cls]),))
    with pytest.raises(pickle.PickleError) as info:
        u(cls, 0xABCDEF0, None)
    assert str(info.value) == expected
    with pytest.raises(TypeError) as info:
        u(cls, "0x1", None)
    assert str(info.value) == "an integer is required"
    other = Rebound if cls is not Rebound else ReboundResult
    with pytest.raises(TypeError):
        u(other, CHECKSUMS[cls][0], None)
    with pytest.raises(TypeError) as info:
        u(cls, CHECKSUMS[cls][0], [0] * len(STATE_ORDER[cls]))
    assert str(info.value) == "Expected tuple, got list"
    with pytest.raises(TypeError) as info:
        u(cls, CHECKSUMS[cls][0])
    assert str(info.value) == "%s() takes exactly 3 positional arguments (2 given)" % u.__name__


@pytest.mark.parametrize("cls, state, index, message", [
    (ReboundResult, (True, True, 3.0, True, True, True, True), 2,
     "Cannot convert float to lumaret.dto.rebound.Rebound"),
    (ReboundFailure, (True, ReboundSuccess(), True, True, True, True), 1,
     "Cannot convert lumaret.dto.rebound.ReboundSuccess to lumaret.dto.rebound.Rebound"),
    (ReboundSuccess, (True, True, "x", "line"), 2, "Cannot convert str to lumaret.dto.rebound.Rebound"),
    (ReboundResultV2, (ReboundSuccess(), None), 0,
     "Cannot convert lumaret.dto.rebound.ReboundSuccess to lumaret.dto.rebound.ReboundFailure"),
    (ReboundResultV2, (None, ReboundFailure()), 1,
     "Cannot convert lumaret.dto.rebound.ReboundFailure to lumaret.dto.rebound.ReboundSuccess"),
    (Rebound, (1, 2, 3.0, 4, "5", True, 7), 4, "an integer is required"),
])
def test_state_with_a_wrong_element(cls, state, index, message):
    record = samples()[cls]
    old = {name: getattr(record, name) for name in STATE_ORDER[cls]}
    with pytest.raises(TypeError) as info:
        record.__setstate__(state)
    assert str(info.value) == message
    for i, name in enumerate(STATE_ORDER[cls]):
        # The elements before the failing one are assigned, the others keep their old values.
        assert getattr(record, name) == (state[i] if i < index else old[name]), name
    with pytest.raises(TypeError) as info:
        unpickler(cls)(cls, CHECKSUMS[cls][2], state)
    assert str(info.value) == message


def test_setstate_rules():
    s = ReboundSuccess(True, True, "line", Rebound(1.0, 2))
    with pytest.raises(IndexError):
        s.__setstate__((False, False, None))
    assert (s.has_signal, s.is_vvip_signal, s.rebound, s.signal_debug_line) == (False, False, None, "line")
    with pytest.raises(TypeError) as info:
        s.__setstate__(None)
    assert str(info.value) == "'NoneType' object is not subscriptable"
    with pytest.raises(TypeError) as info:
        s.__setstate__(state=[True, True, None, None])
    assert str(info.value) == "Expected tuple, got list"
    sub = SubRebound(1.0, 2)
    assert s.__setstate__((True, False, sub, None, {"ignored": 1})) is None
    assert s.rebound is sub and not hasattr(s, "ignored")
    sub_success = SubSuccess()
    sub_success.__setstate__((True, False, None, None, {"extra": 1}))
    assert sub_success.extra == 1 and sub_success.has_signal is True


def test_module_contents_and_lazy_pickle_import(python):
    python("""
        import sys
        import lumaret.dto
        assert "pickle" not in sys.modules and "copy" not in sys.modules
        before = set(sys.modules)
        import lumaret.dto.rebound as m
        assert set(sys.modules) - before == {"lumaret.dto.rebound"}, set(sys.modules) - before
        import rebound
        assert rebound is m and rebound.Rebound is m.Rebound
        public = {name for name in vars(m) if not name.startswith("__") or name.startswith("__unpickle_")}
        types = ["Rebound", "ReboundResult", "ReboundFailure", "ReboundSuccess", "ReboundResultV2",
                 "FlatternReboundResultV2"]
        assert public == set(types) | {"__unpickle_" + t for t in types} | {"from_rebound_result_v2"}, public
        assert m.__test__ == {} and type(m.__test__) is dict
        m.__unpickle_Rebound(m.Rebound, 0xdcf8b4, None)
        assert "pickle" not in sys.modules
        try:
            m.__unpickle_Rebound(m.Rebound, 1, None)
        except Exception as e:
            assert "pickle" in sys.modules  # imported by the failed checksum check
            assert type(e) is sys.modules["pickle"].PickleError, type(e)
        else:
            raise AssertionError("no error")
    """)
