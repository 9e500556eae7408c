"""The ledge module at import: its bindings, the class made through the base's metaclass, failures."""

import math

import backtrader

import lumaret.dto.ledge as ledge_module
from lumaret.dto.ledge import Ledge
from lumaret.reference_host import BaseIndicator

METHODS = ["__init__", "round_to_mintick", "not_equal", "update_ledge_value", "overlap",
           "is_ledge_length_passed_if_merged", "is_ledge_bar_crosses_violated_if_merged", "merge"]


def test_module_binds_its_names_in_order():
    names = [n for n in vars(ledge_module) if not n.startswith("__")]
    assert names == ["math", "DataSeries", "BaseIndicator", "calculate_weighted_ledge_value", "Ledge", "swap"]
    assert ledge_module.math is math
    assert ledge_module.DataSeries is backtrader.DataSeries
    assert ledge_module.BaseIndicator is BaseIndicator


def test_ledge_is_an_ordinary_class_derived_from_the_base():
    assert Ledge.__bases__ == (BaseIndicator,)
    assert type(Ledge) is type(BaseIndicator)
    assert (Ledge.__module__, Ledge.__qualname__, Ledge.__name__) == ("lumaret.dto.ledge", "Ledge", "Ledge")
    assert list(vars(Ledge))[:1 + len(METHODS)] == ["__module__"] + METHODS  # type() takes __qualname__ out
    line = Ledge(*range(16))
    assert type(line).__mro__ == (Ledge, BaseIndicator, object)
    line.anything = 1  # an ordinary instance dictionary


HOST = '''
import sys
BACKTRADER_FIRST = "backtrader" in sys.modules
CALLS = []

class Namespace(dict):
    def __init__(self):
        super().__init__()
        self.order = []

    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        CALLS.append(("prepare", name, bases))
        return Namespace()

    def __new__(mcls, name, bases, namespace, **kwargs):
        CALLS.append(("new", name, bases, type(namespace).__name__, list(namespace.order)))
        return super().__new__(mcls, name, bases, dict(namespace))

class BaseIndicator(metaclass=Meta):
    def __init__(self, *args, **kwargs):
        self.base_args = (args, kwargs)
'''


def test_class_is_made_by_the_metaclass_of_a_hosts_base(tmp_path, python):
    package = tmp_path / "indicators" / "common"
    package.mkdir(parents=True)
    (tmp_path / "indicators" / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    (package / "base_indicator.py").write_text(HOST)
    python("""
        import sys
        sys.path.insert(0, %r)
        import lumaret.dto.ledge as m
        from indicators.common import base_indicator as host
        assert host.BACKTRADER_FIRST  # backtrader is imported before the host's base class
        calls = [c for c in host.CALLS if c[1] == "Ledge"]
        assert calls[0] == ("prepare", "Ledge", (host.BaseIndicator,)), calls
        assert calls[1] == ("new", "Ledge", (host.BaseIndicator,), "Namespace",
                            ["__module__", "__qualname__"] + %r), calls
        assert type(m.Ledge) is host.Meta and m.BaseIndicator is host.BaseIndicator

        class Sub(m.Ledge):
            pass

        line = Sub(*range(16))
        assert line.base_args == (tuple(range(8)), {}), line.base_args
        assert line.post_extend_end_bar_index == 0
    """ % (str(tmp_path), METHODS))


def test_import_fails_without_its_imports_and_succeeds_later(python):
    python("""
        import sys
        sys.modules["backtrader"] = None  # blocks the import
        from lumaret.reference_host import ensure_host_modules
        ensure_host_modules()
        try:
            import lumaret.dto.ledge
        except ImportError as e:
            assert "backtrader" in str(e), e
        else:
            raise AssertionError("imported without backtrader")
        assert "lumaret.dto.ledge" not in sys.modules
        del sys.modules["backtrader"]
        import lumaret.dto.ledge, ledge
        assert ledge is lumaret.dto.ledge
        assert ledge.Ledge(*range(16)).close_avg_percent == 15
    """)


def test_import_fails_without_the_hosts_base_class(python):
    proc = python("""
        import sys
        import lumaret.dto.ledge
    """, check=False)
    assert proc.returncode != 0
    assert ("ModuleNotFoundError: No module named 'indicators': lumaret.dto.ledge imports BaseIndicator from "
            "indicators.common.base_indicator, which the host provides; call "
            "lumaret.reference_host.ensure_host_modules() first to use the package's own") in proc.stderr
