"""Lumaret: construction, operation table, and the line list maintenance."""

import inspect

import pytest

from .support import LoggedList, Market, make_settings

OPERATIONS = [
    ("__init__", "(self, settings, ledges, vip_by_points, new_vip_by_points, rebounds, "
                 "normal_high_by_point, normal_low_by_point, trending_high_by_point, "
                 "trending_low_by_point, latest_rebounds, close=None, open=None, high=None, "
                 "low=None, bar_index=None, time=None, last_bar_index=None, mintick=None)"),
    ("add_new_by_points_to_pending", "(self, is_ma_trending, close_avg_percent)"),
    ("add_new_by_points_to_processed_array", "(self)"),
    ("sort_ledges_by_end_bar_index", "(self)"),
    ("remove_ledge_by_end_bar_index", "(self)"),
    ("extend_ledge_to_first_cross", "(self)"),
    ("sort_and_filter_ledges", "(self)"),
    ("clear_all_ledge", "(self)"),
    ("rebuild_ledge_from_most_recent_by_point", "(self, close_avg_percent=None)"),
    ("extend_ledge_to_first_cross_from_history", "(self)"),
    ("update_rebound", "(self, trap_recover_window_threshold, search_range, "
                       "low_above_ledge_threshold, close_avg_percent)"),
    ("check_rebound", "(self, close_avg_percent, close_above_ledge_threshold, "
                      "trap_recover_window_threshold, signal_window, close_above_low_threshold, "
                      "bar_count_close_above_ledge_threshold)"),
    ("check_rebound_v3", "(self, close_avg_percent, close_above_ledge_threshold, "
                         "trap_recover_window_threshold, signal_window, "
                         "close_above_low_threshold, close_above_recover_low_threshold, "
                         "bar_count_close_above_ledge_threshold, vvip_ledge_min_by_point_count)"),
    ("commit_latest_rebound", "(self, break_ledge_at_price)"),
    ("update", "(self, is_ma_trending, close_avg_percent)"),
    ("get_success_by_vvip", "(self, successes)"),
]

# Operations whose documentation is more than the signature line.
DOC_TEXTS = {
    "update": "Update method for the Lumaret class. Updates pivot points, constructs new "
              "Ledge objects, \nsorts and filters the Ledges, and extends them to the first "
              "cross.",
    "remove_ledge_by_end_bar_index": "Removes Ledges from the beginning of the ledges list if "
                                     "their end_bar_index plus \nbar_count_to_by_point is less "
                                     "than the current bar_index.",
    "extend_ledge_to_first_cross": "Extends each Ledge object in the list to the first valid "
                                   "cross after extension.",
    "extend_ledge_to_first_cross_from_history": "Extend the high-low (Ledge) lines to the "
                                                "first cross from history, \nchecking for bar "
                                                "crosses and updating the Ledge status and lines.",
    "update_rebound": "Updates the rebounds for high-low (Ledge) based on specific thresholds.",
}


def test_operations_in_namespace_order(impl):
    names = [n for n in vars(impl.Lumaret) if callable(vars(impl.Lumaret)[n])]
    assert names == [name for name, _ in OPERATIONS]


@pytest.mark.parametrize("name, params", OPERATIONS)
def test_operation_names_and_docs(impl, name, params):
    func = vars(impl.Lumaret)[name]
    assert func.__name__ == name
    assert func.__qualname__ == "Lumaret." + name
    signature_line = "Lumaret.%s%s" % (name, params)
    if name in DOC_TEXTS:
        assert func.__doc__ == signature_line + "\n\n" + DOC_TEXTS[name]
    elif name in ("check_rebound", "check_rebound_v3"):
        first, blank, text = func.__doc__.split("\n", 2)
        assert (first, blank) == (signature_line, "") and text.strip()
    else:
        assert func.__doc__ == signature_line
    assert str(inspect.signature(func)) == params


def test_defaults(impl):
    assert impl.Lumaret.__init__.__defaults__ == (None,) * 8
    assert impl.Lumaret.rebuild_ledge_from_most_recent_by_point.__defaults__ == (None,)
    assert impl.Lumaret.update.__defaults__ is None


def test_construction_keeps_the_callers_objects(impl):
    mk = Market(closes=[1.0, 2.0])
    settings = make_settings()
    ledges, vips, new_vips, rebounds, latest = [], [], [], [], {}
    ind = impl.Lumaret(settings, ledges, vips, new_vips, rebounds, mk.normal_high,
                       mk.normal_low, mk.trending_high, mk.trending_low, latest)
    assert (ind.close, ind.open, ind.high, ind.low, ind.bar_index, ind.time,
            ind.last_bar_index, ind.mintick) == (None,) * 8
    assert ind.settings is settings and ind.latest_rebounds is latest
    assert (ind.ledges, ind.vip_by_points, ind.new_vip_by_points, ind.rebounds) == (
        ledges, vips, new_vips, rebounds)
    assert all(a is b for a, b in [(ind.ledges, ledges), (ind.vip_by_points, vips),
                                   (ind.new_vip_by_points, new_vips),
                                   (ind.rebounds, rebounds)])
    assert ind.normal_high_by_point is mk.normal_high
    ledges.append("line")
    ind.clear_all_ledge()
    assert ledges == [] and ind.ledges is ledges
    # The constructor checks nothing: no setting was read.
    assert settings.reads == []


def test_subclass_init_super(impl):
    calls = []

    class Sub(impl.Lumaret):
        def __init__(self, *args):
            calls.append("sub")
            super().__init__(*args)

    mk = Market(closes=[1.0])
    ind = mk.indicator(impl, cls=Sub)
    assert calls == ["sub"] and isinstance(ind, impl.Lumaret) and ind.bar_index == 0


class _Line:
    def __init__(self, end, tag=None):
        self.end_bar_index = end
        self.tag = tag

    def __repr__(self):
        return "_Line(%r, %r)" % (self.end_bar_index, self.tag)


def _ends(lines):
    return [(line.end_bar_index, line.tag) for line in lines]


@pytest.mark.parametrize("ends", [
    [5, 3, 5, 1],
    [-2, 2 ** 40, -2, 0, 2 ** 40],
    [3, 3.0, True, 1, 3],        # equal keys of other types keep their order too
    [2 ** 70, 5, 2 ** 70, -2 ** 70],
])
def test_sort_is_stable_and_in_place(impl, ends):
    mk = Market(closes=[1.0])
    ledges = [_Line(e, i) for i, e in enumerate(ends)]
    expected = sorted(_ends(ledges), key=lambda pair: pair[0])
    ind = mk.indicator(impl, ledges=ledges)
    assert ind.sort_ledges_by_end_bar_index() is None
    assert ind.ledges is ledges
    assert [(line.end_bar_index, line.tag) for line in ledges] == expected
    assert [type(line.end_bar_index) for line in ledges] == [type(e) for e, _ in expected]


class _KeySpyList(list):
    def __init__(self, *args):
        super().__init__(*args)
        self.sort_calls = []

    def sort(self, *args, **kwargs):
        self.sort_calls.append((args, kwargs))
        super().sort(*args, **kwargs)


def test_sort_key_is_a_fresh_lambda(impl):
    mk = Market(closes=[1.0])
    ledges = _KeySpyList([_Line(2), _Line(1)])
    ind = mk.indicator(impl, ledges=ledges)
    ind.sort_ledges_by_end_bar_index()
    ind.sort_ledges_by_end_bar_index()
    (args1, kw1), (args2, kw2) = ledges.sort_calls
    assert args1 == () and list(kw1) == ["key"]
    key = kw1["key"]
    assert key.__qualname__ == "Lumaret.sort_ledges_by_end_bar_index.<locals>.<lambda>"
    assert key.__name__ == "<lambda>"
    assert key is not kw2["key"]
    assert key(_Line(42)) == 42


@pytest.mark.parametrize("ends, bcp, bar, kept", [
    ([85, 89, 90, 95], 10, 100, [90, 95]),   # 90 + 10 = 100 is not below 100
    ([90, 95], 10, 100, [90, 95]),           # the first test is strict too
    ([95, 80], 10, 100, [95, 80]),           # only the front is examined
    ([10, 20, 30], 10, 100, []),             # everything expired
    ([], 10, 100, []),
    ([90], 10, 101, []),
])
def test_remove_expired_from_front(impl, ends, bcp, bar, kept):
    mk = Market(closes=[1.0])
    ledges = [_Line(e) for e in ends]
    ind = mk.indicator(impl, ledges=ledges, settings=make_settings(bar_count_to_by_point=bcp))
    ind.bar_index = bar
    assert ind.remove_ledge_by_end_bar_index() is None
    assert [line.end_bar_index for line in ledges] == kept
    assert ind.ledges is ledges


@pytest.mark.parametrize("ends, log", [
    ([80, 85, 95], ["len", "get", "len", "pop", "len", "get", "len", "pop", "len", "get"]),
    ([80], ["len", "get", "len", "pop", "len"]),
    ([95], ["len", "get"]),
    ([], ["len"]),
])
def test_remove_asks_the_length_before_and_after_each_pop(impl, ends, log):
    mk = Market(closes=[1.0])
    asked = []
    ledges = LoggedList([_Line(e) for e in ends], asked)
    ind = mk.indicator(impl, ledges=ledges, settings=make_settings(bar_count_to_by_point=10))
    ind.bar_index = 100
    ind.remove_ledge_by_end_bar_index()
    assert asked == log


def test_remove_reads_the_setting_at_every_test(impl):
    mk = Market(closes=[1.0])
    settings = make_settings(bar_count_to_by_point=10)
    ind = mk.indicator(impl, ledges=[_Line(e) for e in [80, 85, 95]], settings=settings)
    ind.bar_index = 100
    ind.remove_ledge_by_end_bar_index()
    assert settings.reads == ["bar_count_to_by_point"] * 3


class _PlainSettings:
    """Settings read without running code (instance attributes of a plain class)."""

    def __init__(self, **values):
        self.__dict__.update(values)


class _Dropped(_Line):
    """A line that runs ``action(indicator)`` when it is released."""

    def __init__(self, end, action):
        super().__init__(end)
        self.action = action

    def __del__(self):
        self.action()


@pytest.mark.parametrize("ends, bcp, bar, kept", [
    ([2**62, 1], 2**62, 100, [2**62, 1]),        # sums beyond 64 bits
    ([-2**63, 5, 95], 10, 100, [95]),
    ([True, 95], 10, 100, [95]),                 # a bool end bar: True + 10
    ([80, 90.0, 95], 10, 100, [90.0, 95]),       # a float end bar
    ([80, 90], 9.999, 100, []),                  # a float setting: 90 + 9.999 is below 100
])
def test_remove_with_plain_settings_compares_as_python_numbers(impl, ends, bcp, bar, kept):
    mk = Market(closes=[1.0])
    ledges = [_Line(e) for e in ends]
    ind = mk.indicator(impl, ledges=ledges, settings=_PlainSettings(bar_count_to_by_point=bcp))
    ind.bar_index = bar
    ind.remove_ledge_by_end_bar_index()
    assert [line.end_bar_index for line in ledges] == kept


def _change_setting(ind):
    ind.settings.bar_count_to_by_point = 20


def _change_bar(ind):
    ind.bar_index = 90


def _new_settings(ind):
    ind.settings = _PlainSettings(bar_count_to_by_point=20)


def _insert_front(ind):
    ind.ledges.insert(0, _Line(99, "new"))


def _bar_property(ind):
    type(ind).bar_index = property(lambda self: 90)


def _setting_property(ind):
    type(ind.settings).bar_count_to_by_point = property(lambda self: 20)


def _new_list(ind):
    ind.ledges = [_Line(50, "other"), _Line(99, "other")]


@pytest.mark.parametrize("change, kept", [
    (_change_setting, [(85, None), (86, None), (95, None)]),
    (_change_bar, [(85, None), (86, None), (95, None)]),
    (_new_settings, [(85, None), (86, None), (95, None)]),
    (_insert_front, [(99, "new"), (85, None), (86, None), (95, None)]),
    (_bar_property, [(85, None), (86, None), (95, None)]),
    (_setting_property, [(85, None), (86, None), (95, None)]),
    (_new_list, [(85, None), (86, None), (95, None)]),
    (lambda ind: None, [(95, None)]),
])
def test_remove_reads_afresh_what_a_released_line_changed(impl, change, kept):
    # The first line, dropped by the first pop, changes what the next test reads: the setting,
    # the bar, the settings object, the list, or the classes of the indicator or the settings.
    mk = Market(closes=[1.0])

    class Indicator(impl.Lumaret):
        pass

    class Settings(_PlainSettings):
        pass

    ind = mk.indicator(impl, cls=Indicator, settings=Settings(bar_count_to_by_point=10))
    ledges = ind.ledges
    ledges.extend([_Dropped(80, lambda: change(ind)), _Line(85), _Line(86), _Line(95)])
    ind.bar_index = 100
    ind.remove_ledge_by_end_bar_index()
    assert _ends(ledges) == kept
    if change is _new_list:
        # The later tests and pops are the new list's: its front line expired too.
        assert _ends(ind.ledges) == [(99, "other")]


@pytest.mark.parametrize("bar, last, sorted_and_filtered", [(50, 50, True), (49, 50, False)])
def test_sort_and_filter_only_on_the_last_bar(impl, bar, last, sorted_and_filtered):
    calls = []

    class Spy(impl.Lumaret):
        def sort_ledges_by_end_bar_index(self):
            calls.append("sort")
            return super().sort_ledges_by_end_bar_index()

        def remove_ledge_by_end_bar_index(self):
            calls.append("remove")
            return super().remove_ledge_by_end_bar_index()

    mk = Market(closes=[1.0])
    ledges = [_Line(45), _Line(10)]
    ind = mk.indicator(impl, cls=Spy, ledges=ledges,
                       settings=make_settings(bar_count_to_by_point=10))
    ind.bar_index, ind.last_bar_index = bar, last
    assert ind.sort_and_filter_ledges() is None
    if sorted_and_filtered:
        assert calls == ["sort", "remove"]
        assert [line.end_bar_index for line in ledges] == [45]
    else:
        assert calls == []
        assert [line.end_bar_index for line in ledges] == [45, 10]
