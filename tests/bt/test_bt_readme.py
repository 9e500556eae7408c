"""The README's backtrader example, run as written on a real file, gives lumaret.run's signals."""

import os
import re
import sys
import types

import lumaret
from datafiles import data_path
from lumaret.reference_host import load_csv

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                      "README.md")


def example():
    text = open(README, encoding="utf-8").read()
    section = text.split("## Using the indicator in a backtrader strategy", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_example_gives_the_signals_of_lumaret_run(native, monkeypatch):
    path = data_path("orcl")
    code = example()
    assert code.count('"prices.csv"') == 1 and "cerebro.plot()" in code
    code = code.replace('"prices.csv"', repr(path)).replace("cerebro.plot()", "")
    module = types.ModuleType("readme_example")  # backtrader looks classes' modules up
    monkeypatch.setitem(sys.modules, module.__name__, module)
    exec(compile(code, "README.md", "exec"), module.__dict__)
    ind = module.cerebro.runstrats[0][0].lum
    expected = lumaret.run(load_csv(path), signal_window=15, vvip_ledge_min_by_point_count=3)
    got = [(r.bar_index, r.time, r.break_price.hex(), r.is_vvip) for r in ind.signal_results]
    assert got == [(s.bar, s.time, s.break_price.hex(), s.is_vvip) for s in expected.signals]
    assert len(got) > 100

