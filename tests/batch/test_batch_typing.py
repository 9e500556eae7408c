"""Type checkers see lumaret.run, its results and the settings as they are."""

import pytest

USE = '''
import concurrent.futures
from typing import List

import numpy as np
import pandas as pd

import lumaret
from lumaret import BarRow, RunResult, Settings, Signal


def study(df: pd.DataFrame) -> float:
    settings = Settings(signal_window=20, mintick=0.05)
    settings.search_range = 12
    window: int = settings.signal_window
    tick: float = settings.mintick
    result: RunResult = lumaret.run(df, settings, mode="chart", adjust=True)
    result = lumaret.run(df, {"signal_window": 20}, progress=lambda done, total: None)
    bars = result.per_bar()
    first: Signal = result.signals[0]
    rows: List[BarRow] = result.bar_rows()
    arrays = result.bar_arrays()
    with concurrent.futures.ProcessPoolExecutor() as pool:
        later: RunResult = pool.submit(lumaret.run, df).result()
    total = first.bar + rows[0].lines + rows[0].support_pivots + len(later.lines) + window
    return float(bars.support.iloc[-1]) + first.break_price + rows[0].support + tick + total + float(np.sum(arrays["lines"]))


def wrong(result: RunResult) -> None:
    result.signals[0].bar.upper()
    lumaret.run(result.bars, mode=3)
'''


def test_mypy_sees_run_results_and_settings(tmp_path):
    api = pytest.importorskip("mypy.api")
    pytest.importorskip("pandas")
    path = tmp_path / "study.py"
    path.write_text(USE)
    out, err, status = api.run([
        "--ignore-missing-imports", "--check-untyped-defs", "--no-error-summary",
        "--cache-dir", str(tmp_path / "cache"), str(path)])
    errors = [line for line in out.splitlines() if ": error:" in line]
    wrong = [str(USE.splitlines().index(text) + 1) for text in (
        "    result.signals[0].bar.upper()", "    lumaret.run(result.bars, mode=3)")]
    assert [line.split(":")[1] for line in errors] == wrong, out + err
    assert '"int" has no attribute "upper"' in errors[0]
    assert '"mode"' in errors[1] and '"str"' in errors[1]


def test_the_names_type_checkers_see_are_there_at_run_time():
    import lumaret
    from lumaret import batch, reference_host, sweeps
    assert [getattr(lumaret, name) for name in lumaret.__all__] == [
        batch.BarRow, batch.Line, batch.Pivot, batch.RunResult, reference_host.Settings,
        batch.Signal, sweeps.SweepError, sweeps.SweepResult, batch.run, sweeps.sweep]
    assert set(lumaret.__all__) <= set(dir(lumaret))
