"""Import wiring, the class, its sixteen operations and the constructor."""

import inspect
import sys
import textwrap

import pytest

from lumaret.reference_host import BaseIndicator, Settings

OPERATIONS = [
    # name, parameters after self, defaults
    ("__init__", "settings, ledges, vip_by_points, new_vip_by_points, rebounds, normal_high_by_point, "
                 "normal_low_by_point, trending_high_by_point, trending_low_by_point, latest_rebounds, "
                 "close=None, open=None, high=None, low=None, bar_index=None, time=None, "
                 "last_bar_index=None, mintick=None", (None,) * 8),
    ("add_new_by_points_to_pending", "is_ma_trending, close_avg_percent", None),
    ("add_new_by_points_to_processed_array", "", None),
    ("sort_ledges_by_end_bar_index", "", None),
    ("remove_ledge_by_end_bar_index", "", None),
    ("extend_ledge_to_first_cross", "", None),
    ("sort_and_filter_ledges", "", None),
    ("clear_all_ledge", "", None),
    ("rebuild_ledge_from_most_recent_by_point", "close_avg_percent=None", (None,)),
    ("extend_ledge_to_first_cross_from_history", "", None),
    ("update_rebound", "trap_recover_window_threshold, search_range, low_above_ledge_threshold, "
                       "close_avg_percent", None),
    ("check_rebound", "close_avg_percent, close_above_ledge_threshold, trap_recover_window_threshold, "
                      "signal_window, close_above_low_threshold, bar_count_close_above_ledge_threshold", None),
    ("check_rebound_v3", "close_avg_percent, close_above_ledge_threshold, trap_recover_window_threshold, "
                         "signal_window, close_above_low_threshold, close_above_recover_low_threshold, "
                         "bar_count_close_above_ledge_threshold, vvip_ledge_min_by_point_count", None),
    ("commit_latest_rebound", "break_ledge_at_price", None),
    ("update", "is_ma_trending, close_avg_percent", None),
    ("get_success_by_vvip", "successes", None),
]

DESCRIPTIONS = {
    "remove_ledge_by_end_bar_index": "Removes Ledges from the beginning of the ledges list if their end_bar_index "
                                     "plus \nbar_count_to_by_point is less than the current bar_index.",
    "extend_ledge_to_first_cross": "Extends each Ledge object in the list to the first valid cross after extension.",
    "extend_ledge_to_first_cross_from_history": "Extend the high-low (Ledge) lines to the first cross from "
                                                "history, \nchecking for bar crosses and updating the Ledge "
                                                "status and lines.",
    "update_rebound": "Updates the rebounds for high-low (Ledge) based on specific thresholds.",
    "update": "Update method for the Lumaret class. Updates pivot points, constructs new Ledge objects, \nsorts "
              "and filters the Ledges, and extends them to the first cross.",
}
FREE_TEXT = {"check_rebound", "check_rebound_v3"}


def signature_line(name, params):
    return "Lumaret.%s(self%s)" % (name, ", " + params if params else "")


def test_module_globals_in_import_order(lm):
    names = [k for k in vars(lm) if not k.startswith("__")]
    assert names == ["math", "DataSeries", "BaseIndicator", "Settings", "Ledge", "Apex", "Rebound",
                     "ReboundResult", "ReboundFailure", "ReboundSuccess", "ReboundResultV2", "Lumaret"]
    import apex, ledge, math, rebound
    import backtrader
    assert lm.math is math and lm.DataSeries is backtrader.DataSeries
    assert lm.BaseIndicator is BaseIndicator and lm.Settings is Settings
    assert lm.Ledge is ledge.Ledge and lm.Apex is apex.Apex and lm.Rebound is rebound.Rebound
    assert lm.ReboundResultV2 is rebound.ReboundResultV2
    assert sys.modules["lumaret.dto.lumaret"] is lm


def test_class_is_made_like_a_class_statement(lm):
    cls = lm.Lumaret
    assert cls.__bases__ == (BaseIndicator,) and type(cls) is type(BaseIndicator)
    assert cls.__module__ == "lumaret.dto.lumaret" and cls.__qualname__ == cls.__name__ == "Lumaret"
    assert cls.__doc__ is None
    assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"] == [op[0] for op in OPERATIONS]


@pytest.mark.parametrize("name, params, defaults", OPERATIONS, ids=[op[0] for op in OPERATIONS])
def test_operation_names_defaults_and_docstrings(lm, name, params, defaults):
    f = vars(lm.Lumaret)[name]
    assert f.__name__ == name and f.__qualname__ == "Lumaret." + name
    assert f.__module__ == "lumaret.dto.lumaret"
    assert f.__defaults__ == defaults
    sig = signature_line(name, params)
    if name in DESCRIPTIONS:
        assert f.__doc__ == sig + "\n\n" + DESCRIPTIONS[name]
    elif name in FREE_TEXT:
        head, blank, rest = f.__doc__.partition("\n\n")
        assert head == sig and rest.strip()
    else:
        assert f.__doc__ == sig
    assert str(inspect.signature(f)) == "(self%s)" % (", " + params if params else "")


def test_operations_bind_as_methods(make_host, lm):
    ind = make_host([1.0]).ind
    assert lm.Lumaret.clear_all_ledge is vars(lm.Lumaret)["clear_all_ledge"]
    bound = ind.get_success_by_vvip
    assert bound.__self__ is ind and bound.__func__ is lm.Lumaret.get_success_by_vvip
    assert lm.Lumaret.get_success_by_vvip(ind, []) is None


ARGUMENT_ERRORS = [
    # call on the instance `ind` or the class `L`, expected message
    (lambda L, ind: L.__init__(ind, *range(19)), "__init__() takes at most 19 positional arguments (20 given)"),
    (lambda L, ind: L.__init__(ind, *range(9)), "__init__() takes at least 11 positional arguments (10 given)"),
    (lambda L, ind: L(*range(9)), "__init__() takes at least 11 positional arguments (10 given)"),
    # with keywords: the count is of the leading parameters supplied before the first missing one
    (lambda L, ind: L(*range(8), latest_rebounds={}), "__init__() takes at least 11 positional arguments (9 given)"),
    (lambda L, ind: L(*range(10), colour=1), "__init__() got an unexpected keyword argument 'colour'"),
    (lambda L, ind: L(*range(10), settings=1), "__init__() got multiple values for keyword argument 'settings'"),
    (lambda L, ind: ind.update(1), "update() takes exactly 3 positional arguments (2 given)"),
    (lambda L, ind: ind.clear_all_ledge(1), "clear_all_ledge() takes exactly 1 positional argument (2 given)"),
    (lambda L, ind: ind.rebuild_ledge_from_most_recent_by_point(1, 2),
     "rebuild_ledge_from_most_recent_by_point() takes at most 2 positional arguments (3 given)"),
    (lambda L, ind: L.update(), "update() takes exactly 3 positional arguments (0 given)"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS, ids=[m for _, m in ARGUMENT_ERRORS])
def test_argument_errors(make_host, lm, call, message):
    ind = make_host([1.0]).ind
    with pytest.raises(TypeError) as info:
        call(lm.Lumaret, ind)
    assert str(info.value) == message


def test_keyword_arguments_and_the_operation_not_run(make_host):
    host = make_host([1.0, 2.0])
    host.goto(1)
    host.ind.commit_latest_rebound(break_ledge_at_price=1.004)
    assert host.latest_rebounds == {1.0: 1}
    with pytest.raises(TypeError):
        host.ind.commit_latest_rebound(2.0, break_ledge_at_price=2.0)
    assert host.latest_rebounds == {1.0: 1}


class Recorder(BaseIndicator):
    """Records the base initializer's arguments and the order of attribute assignments."""

    def __init__(self, *args):
        object.__setattr__(self, "log", [("base", args)])
        super().__init__(*args)

    def __setattr__(self, name, value):
        self.log.append(name)
        object.__setattr__(self, name, value)


def test_constructor_stores_references_in_order(lm):
    class Ind(lm.Lumaret, Recorder):
        pass

    containers = [[], [], [], []]
    latest = {}
    ind = Ind("S", *containers, "nh", "nl", "th", "tl", latest)
    # super() in __init__ is Lumaret's: the next class in the subclass's MRO is Recorder.
    assert ind.log[0] == ("base", (None,) * 8)
    assert ind.log[1:9] == ["close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick"]
    assert ind.log[9:] == ["settings", "ledges", "vip_by_points", "new_vip_by_points", "rebounds",
                           "normal_high_by_point", "normal_low_by_point", "trending_high_by_point",
                           "trending_low_by_point", "latest_rebounds"]
    assert ind.ledges is containers[0] and ind.rebounds is containers[3] and ind.latest_rebounds is latest
    ind.clear_all_ledge()
    assert ind.ledges is containers[0]


def test_super_refers_to_lumaret_in_a_subclass(lm):
    calls = []

    class Sub(lm.Lumaret):
        def __init__(self, *args, **kwargs):
            calls.append("sub")
            super().__init__(*args, **kwargs)

    ind = Sub(Settings(), [], [], [], [], 1, 2, 3, 4, {}, close="c", mintick=0.5)
    assert calls == ["sub"]
    assert (ind.close, ind.open, ind.mintick, ind.normal_low_by_point) == ("c", None, 0.5, 2)
    with pytest.raises(TypeError):  # not an instance: super(Lumaret, obj) refuses it
        lm.Lumaret.__init__(object(), *range(10))


def test_base_initializer_error_stops_construction(lm):
    class Failing(BaseIndicator):
        def __init__(self, *args):
            raise ValueError("no")

    class Ind(lm.Lumaret, Failing):
        pass

    with pytest.raises(ValueError):
        Ind(*range(10))


def test_a_subclass_overriding_a_step_changes_update(make_host, lm):
    seen = []

    class Ind(lm.Lumaret):
        def add_new_by_points_to_pending(self, is_ma_trending, close_avg_percent):
            seen.append(("pending", is_ma_trending, close_avg_percent))
            return "found"

        def rebuild_ledge_from_most_recent_by_point(self, close_avg_percent=None):
            seen.append(("rebuild", close_avg_percent))

        def sort_and_filter_ledges(self):
            seen.append("sort")

        def extend_ledge_to_first_cross_from_history(self):
            seen.append("extend")

    host = make_host([1.0] * 3, cls=Ind)
    host.goto(2)
    assert host.ind.update("trend", 0.7) == "found"
    assert seen == [("pending", "trend", 0.7), ("rebuild", 0.7), "sort", "extend"]


def test_module_globals_are_looked_up_at_use(make_host, lm):
    made = []

    class CountingApex(lm.Apex):
        def __init__(self, *args, **kwargs):
            made.append(sorted(kwargs))
            super().__init__(*args, **kwargs)

    host = make_host([10.0, 11.0, 12.0, 11.0, 10.0], high_by_point_m=2,
                     pivots={"normal_high_by_point": [float("nan")] * 4 + [12.0]}, draw_from_recent=False)
    host.goto(4)
    saved = lm.Apex
    lm.Apex = CountingApex
    try:
        assert host.ind.update(host.trend, 1.5) is True
    finally:
        lm.Apex = saved
    assert type(host.new_vip_by_points[0]) is CountingApex and len(made) == 1


HOST_FILES = {
    "indicators/__init__.py": "",
    "indicators/common/__init__.py": "",
    "settings.py": "class Settings:\n    pass\n",
}


def write_host(tmp_path, base_source, settings_source=None):
    for rel, text in HOST_FILES.items():
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    (tmp_path / "indicators" / "common" / "base_indicator.py").write_text(textwrap.dedent(base_source))
    if settings_source is not None:
        (tmp_path / "settings.py").write_text(textwrap.dedent(settings_source))


def run_with_host(python, tmp_path, code):
    return python("import sys\nsys.path.insert(0, %r)\n" % str(tmp_path) + textwrap.dedent(code), check=False)


def test_class_creation_uses_the_base_metaclass_protocol(python, tmp_path):
    write_host(tmp_path, """
        calls = []

        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                calls.append(("prepare", name, bases))
                return {"prepared": True}

            def __new__(mcls, name, bases, ns):
                calls.append(("new", name, list(ns)))
                return super().__new__(mcls, name, bases, ns)

        class Real(metaclass=Meta):
            def __init__(self, *args):
                self.args = args

        class Alias:
            def __mro_entries__(self, bases):
                calls.append(("mro_entries", bases))
                return (Real,)

        BaseIndicator = Alias()
        """)
    proc = run_with_host(python, tmp_path, """
        from indicators.common import base_indicator as b
        import lumaret.dto.lumaret as lm
        L = lm.Lumaret
        assert type(L) is b.Meta and L.__bases__ == (b.Real,), (type(L), L.__bases__)
        assert L.__orig_bases__ == (b.BaseIndicator,)
        # the calls made for the Lumaret class statement (ledge's Ledge comes first)
        first = b.calls.index(("prepare", "Lumaret", (b.Real,)))
        assert b.calls[first - 1] == ("mro_entries", (b.BaseIndicator,))
        kind, name, keys = b.calls[first + 1]
        assert (kind, name) == ("new", "Lumaret")
        assert keys[:4] == ["prepared", "__module__", "__qualname__", "__init__"], keys
        assert keys[-2:] == ["get_success_by_vvip", "__orig_bases__"], keys
        ind = L(*range(10))
        assert ind.args == (None,) * 8
        print("ok")
        """)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def test_metaclass_conflict_fails_the_import(python, tmp_path):
    write_host(tmp_path, """
        class M1(type): pass
        class M2(type): pass
        class A(metaclass=M1): pass
        class B(metaclass=M2): pass

        class Alias:
            def __mro_entries__(self, bases):
                return (A, B)

        BaseIndicator = Alias()
        """)
    proc = run_with_host(python, tmp_path, """
        import sys
        try:
            import lumaret.dto.lumaret
        except TypeError as e:
            print(e)
        assert "lumaret.dto.lumaret" not in sys.modules
        """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ("metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                                   "subclass of the metaclasses of all its bases")


@pytest.mark.parametrize("settings_source, outcome", [
    ("X = 1\n", "ImportError: cannot import name Settings"),
    ("import sys, types\nsys.modules['settings.Settings'] = types.ModuleType('settings.Settings')\n", "ok"),
])
def test_missing_import_name_and_its_submodule_fallback(python, tmp_path, settings_source, outcome):
    write_host(tmp_path, "class BaseIndicator:\n    pass\n", settings_source)
    proc = run_with_host(python, tmp_path, """
        import sys
        try:
            import lumaret.dto.lumaret as lm
        except ImportError as e:
            print("ImportError:", e)
            assert "lumaret.dto.lumaret" not in sys.modules
        else:
            assert lm.Settings is sys.modules["settings.Settings"]
            print("ok")
        """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == outcome


HINT = ("which the host provides; call lumaret.reference_host.ensure_host_modules() first to use the "
        "package's own")


@pytest.mark.parametrize("files, name, message", [
    ({}, "indicators",
     "No module named 'indicators': lumaret.dto.lumaret imports BaseIndicator from "
     "indicators.common.base_indicator, " + HINT),
    ({"indicators/__init__.py": ""}, "indicators.common",
     "No module named 'indicators.common': lumaret.dto.lumaret imports BaseIndicator from "
     "indicators.common.base_indicator, " + HINT),
    ({"indicators/__init__.py": "", "indicators/common/__init__.py": "",
      "indicators/common/base_indicator.py": "class BaseIndicator:\n    pass\n"}, "settings",
     "No module named 'settings': lumaret.dto.lumaret imports Settings from settings, " + HINT),
    # A module that the host's own module lacks is the host's error, passed on as it is.
    ({"indicators/__init__.py": "", "indicators/common/__init__.py": "",
      "indicators/common/base_indicator.py": "import lumaret_absent_dependency\n"},
     "lumaret_absent_dependency", "No module named 'lumaret_absent_dependency'"),
])
def test_a_missing_host_module_is_named_with_the_way_to_the_packages_own(python, tmp_path, files, name, message):
    for rel, text in files.items():
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    proc = run_with_host(python, tmp_path, """
        import sys
        try:
            import lumaret.dto.lumaret
        except ModuleNotFoundError as e:
            print(e.name)
            print(e)
        assert "lumaret.dto.lumaret" not in sys.modules
        """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [name, message]

