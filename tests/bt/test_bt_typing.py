"""Type checkers see LumaretIndicator's call as backtrader makes it: the data, then params."""

import ast
import inspect

import pytest

from lumaret.bt import LumaretIndicator, indicator

USE = '''
import backtrader as bt
from lumaret.bt import LumaretIndicator


class Strategy(bt.Strategy):
    def __init__(self) -> None:
        self.lum = LumaretIndicator(self.data, signal_window=15, vvip_ledge_min_by_point_count=3)
        LumaretIndicator(self.data, walk_forward=False, series="python", mintick=0.05)
        LumaretIndicator(self.data, signal_windw=15)
        LumaretIndicator(self.data, signal_window="15")
'''


def checked_signature():
    """The keyword parameters of the ``__init__`` that type checkers read, with annotations."""
    tree = ast.parse(inspect.getsource(indicator))
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "LumaretIndicator")
    branch = next(n for n in cls.body if isinstance(n, ast.If)
                  and ast.unparse(n.test) == "TYPE_CHECKING")
    init = next(n for n in branch.body if isinstance(n, ast.FunctionDef))
    return {a.arg: ast.unparse(a.annotation) for a in init.args.kwonlyargs}


def test_the_checked_signature_names_every_param_with_its_type():
    params = dict(LumaretIndicator.params._getitems())
    signature = checked_signature()
    assert list(signature) == list(params)
    for name, default in params.items():
        if default is not None:
            assert signature[name] == type(default).__name__, name


def test_mypy_accepts_the_documented_call_and_reports_misspelt_params(tmp_path):
    api = pytest.importorskip("mypy.api")
    path = tmp_path / "strategy.py"
    path.write_text(USE)
    out, err, status = api.run([
        "--ignore-missing-imports", "--check-untyped-defs", "--no-error-summary",
        "--cache-dir", str(tmp_path / "cache"), str(path)])
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["10", "11"], out + err
    assert 'Unexpected keyword argument "signal_windw"' in errors[0]
    assert '"signal_window"' in errors[1] and '"int"' in errors[1]
