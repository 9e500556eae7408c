"""What a sweep computes (checked against single runs and plain arithmetic), the forms of its
grid and data, and the input it refuses before any work."""

import math
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import lumaret
from sweep_helpers import GRID, free_port

pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")

HORIZONS = (1, 20, 1300)  # 1300 bars: past the end of the 1200-bar history, not the 1500-bar one


def expected_row(df, settings, horizons):
    """One table row from a plain lumaret.run and forward returns in plain Python."""
    run = lumaret.run(df, **settings)
    close = list(df["Close"])
    n = len(close)
    bars = [s.bar for s in run.signals]
    row = {"signals": len(bars), "vvip_signals": sum(s.is_vvip for s in run.signals)}
    for h in horizons:
        returns = [close[b + h] / close[b] - 1 for b in bars if b + h < n]
        everywhere = [close[i + h] / close[i] - 1 for i in range(n - h)]
        base = math.fsum(everywhere) / len(everywhere) if everywhere else math.nan
        mean = math.fsum(returns) / len(returns) if returns else math.nan
        row.update({"n_%d" % h: len(returns), "return_%d" % h: mean,
                    "hit_rate_%d" % h: sum(r > 0 for r in returns) / len(returns) if returns
                    else math.nan,
                    "unconditional_%d" % h: base, "excess_%d" % h: mean - base})
    return row, run


def test_table_and_signals_against_single_runs(frames):
    result = lumaret.sweep(frames, GRID, executor="serial", horizons=HORIZONS)
    combos = [dict(zip(GRID, values)) for values in
              [(a, b) for a in GRID["signal_window"] for b in GRID["vvip_ledge_min_by_point_count"]]]
    assert list(result.table.index) == [(sym,) + tuple(c.values()) for sym in frames for c in combos]
    assert result.table.index.names == ["symbol", "signal_window", "vvip_ledge_min_by_point_count"]
    for sym, df in frames.items():
        for combo in combos:
            want, run = expected_row(df, combo, HORIZONS)
            got = result.table.loc[(sym,) + tuple(combo.values())]
            for column, value in want.items():
                if isinstance(value, float) and math.isnan(value):
                    assert math.isnan(got[column]), column
                else:
                    assert got[column] == pytest.approx(value, rel=1e-12, abs=1e-15), column
            sig = result.signals[(result.signals.symbol == sym)
                                 & (result.signals.signal_window == combo["signal_window"])
                                 & (result.signals.vvip_ledge_min_by_point_count
                                    == combo["vvip_ledge_min_by_point_count"])]
            assert list(sig.bar) == [s.bar for s in run.signals]
            assert list(sig.break_price) == [s.break_price for s in run.signals]
            assert list(sig.is_vvip) == [s.is_vvip for s in run.signals]
            assert list(sig.violate_signal_window) == [s.violate_signal_window for s in run.signals]
            assert list(sig.line_pivots) == [r.success.rebound.vip_by_point_count
                                             for r in run.signal_results]
            assert list(sig.label) == list(df.index[[s.bar for s in run.signals]])
    assert result.table.xs("NVDA", level="symbol").n_1300.eq(0).all()
    assert result.table.xs("ORCL", level="symbol").n_1300.gt(0).all()


def test_grid_forms_and_data_forms_agree(frames, price_files, serial):
    listed = [{"signal_window": a, "vvip_ledge_min_by_point_count": b}
              for a in GRID["signal_window"] for b in GRID["vvip_ledge_min_by_point_count"]]
    numpy_grid = {k: np.array(v) for k, v in GRID.items()}
    for grid in (listed, numpy_grid):
        assert lumaret.sweep(frames, grid, executor="serial").table.equals(serial.table)
    assert serial.table.index.get_level_values("signal_window").dtype == np.int64

    from_files = lumaret.sweep(price_files, GRID, executor="serial")
    assert from_files.table.equals(serial.table)
    assert list(from_files.signals.label) == list(serial.signals.time)

    long = pd.concat([df.reset_index().assign(Symbol=sym) for sym, df in frames.items()],
                     ignore_index=True)
    by_column = lumaret.sweep(long, GRID, executor="serial")
    assert by_column.table.equals(serial.table)
    assert by_column.symbols == ["ORCL", "NVDA"]  # in the order of first appearance
    starts = {"ORCL": 0, "NVDA": len(frames["ORCL"])}  # labels: the long frame's row labels
    assert list(by_column.signals.label) == [starts[s] + b for s, b in
                                             zip(by_column.signals.symbol, by_column.signals.bar)]
    by_level = lumaret.sweep(long.set_index(["Symbol", "Date"]), GRID, executor="serial")
    assert by_level.table.equals(serial.table)


def test_fixed_values_and_entries_that_leave_settings_out(frames, serial):
    fixed = lumaret.sweep(frames, dict(GRID, close_above_ledge_threshold=0.25), executor="serial")
    assert fixed.table.droplevel("close_above_ledge_threshold").equals(serial.table)
    listed = lumaret.sweep(frames, [{"signal_window": 20}, {"vvip_ledge_min_by_point_count": 2}],
                           executor="serial")
    # a name an entry leaves out takes its default (signal_window 10, the vvip count 3)
    assert list(listed.table.index) == [(sym, sw, v) for sym in frames
                                        for sw, v in ((20, 3), (10, 2))]


def test_chart_mode_counts_signals_and_refuses_forward_returns(frames):
    with pytest.raises(ValueError, match="only in walk-forward mode: chart mode repaints"):
        lumaret.sweep(frames, GRID, mode="chart", executor="serial")
    result = lumaret.sweep(frames, GRID, mode="chart", horizons=(), executor="serial")
    assert list(result.table.columns) == ["signals", "vvip_signals"]
    for (sym, window, vvip), row in result.table.iterrows():
        run = lumaret.run(frames[sym], mode="chart", signal_window=window,
                          vvip_ledge_min_by_point_count=vvip)
        assert row["signals"] == len(run.signals)
    with pytest.raises(ValueError, match="chart mode repaints"):
        result.rank()
    assert result.rank(by="signals").signals.is_monotonic_decreasing


def test_rank(serial):
    table = serial.table
    ranked = serial.rank()  # by excess_5, every row with a signal
    assert list(ranked.excess_5) == sorted(table.excess_5, reverse=True)
    cut = int(table.n_20.median())
    ranked = serial.rank(by="return_20", min_signals=cut)
    assert len(ranked) == (table.n_20 >= cut).sum() < len(table)
    assert ranked.return_20.is_monotonic_decreasing
    assert serial.rank(by="vvip_signals", ascending=True).vvip_signals.is_monotonic_increasing
    with pytest.raises(KeyError, match="no column 'excess_7'"):
        serial.rank(by="excess_7")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"grid": {"signal_windw": [5]}}, TypeError, "'signal_windw' (did you mean 'signal_window'?)"),
    ({"grid": [{"signal_window": 5}, {"x": 1}]}, TypeError, "grid entry 1: .*'x'"),
    ({"grid": {}}, ValueError, "the grid is empty"),
    ({"grid": []}, ValueError, "the grid is empty"),
    ({"grid": {"signal_window": []}}, ValueError, "setting 'signal_window' has no values"),
    ({"grid": {"signal_window": [5, 5]}}, ValueError, "combinations 0 and 1 are the same"),
    ({"grid": [{"signal_window": 10}, {}]}, ValueError, "entries 0 and 1 are the same"),
    ({"grid": "signal_window=5"}, TypeError, "grid must be a mapping"),
    ({"grid": [5]}, TypeError, "grid entry 0: expected a mapping"),
    ({"mode": "live"}, ValueError, "unknown mode 'live'"),
    ({"horizons": (5, 0)}, ValueError, "horizons: 0 is not"),
    ({"horizons": (True,)}, ValueError, "horizons: True is not"),
    ({"horizons": (2.5,)}, ValueError, "horizons: 2.5 is not"),
    ({"horizons": (5, 5)}, ValueError, "holds a horizon twice"),
    ({"executor": "threads"}, ValueError, "unknown executor 'threads'"),
    ({"executor": ThreadPoolExecutor(1)}, ValueError, "unknown executor"),
    ({"max_workers": 0}, ValueError, "max_workers must be"),
    ({"executor": "dask", "start_method": "spawn"}, ValueError, "start_method is for the process"),
    ({"start_method": "teleport"}, ValueError, "unknown start_method 'teleport'"),
    ({"data": []}, TypeError, "data must be a mapping"),
    ({"data": {}}, ValueError, "no symbols to sweep"),
    ({"data": "long-frame-without-symbol"}, ValueError, "needs a 'symbol' column"),
    ({"data": "long-frame-of-tickers"}, ValueError, "needs a 'symbol' column naming each row's "
     "symbol; or pass a mapping of symbols to bars; its 'Ticker' column may be it: rename it, "
     "df.rename(columns={'Ticker': 'symbol'})"),
    ({"data": {"ZZZ": "/nonexistent/zzz.csv"}}, ValueError, "/nonexistent/zzz.csv: cannot read"),
    ({"data": "frame-without-close"}, ValueError, "symbol 'ORCL': missing column 'close'"),
    ({"progress": "bar"}, TypeError, "progress must be a function progress(done, total) or None"),
    ({"indicator_class": "Lumaret"}, TypeError, "indicator_class must be the indicator's class"),
])
def test_bad_input_is_refused_before_any_work(frames, kwargs, error, message):
    kwargs = dict(kwargs)
    data = kwargs.pop("data", frames)
    if data == "long-frame-without-symbol":
        data = frames["ORCL"]
    elif data == "long-frame-of-tickers":
        data = frames["ORCL"].assign(Ticker="ORCL")
    elif data == "frame-without-close":
        data = {"ORCL": frames["ORCL"].drop(columns=["Close"])}
    started = []
    with pytest.raises(error, match=message if ".*" in message else re.escape(message)):
        lumaret.sweep(data, kwargs.pop("grid", GRID),
                      progress=kwargs.pop("progress", lambda d, t: started.append(d)), **kwargs)
    assert started == []


def test_unreachable_scheduler_is_a_connection_error(frames):
    dask = pytest.importorskip("dask", reason="dask is not installed (pip install 'lumaret[dask]')")
    pytest.importorskip("distributed")
    address = "tcp://127.0.0.1:%d" % free_port()
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        with pytest.raises(ConnectionError, match="cannot reach the Dask scheduler at " + address):
            lumaret.sweep(frames, GRID, executor=address)


def test_a_worker_imports_only_what_a_run_needs(price_files):
    """What a spawned pool worker loads: the runner and the indicator, no tables or engines."""
    code = textwrap.dedent("""
        import sys
        from lumaret.reference_host import load_csv
        from lumaret.sweeps import task
        task.init_worker({"ORCL": load_csv(%r)})
        status, rows = task.run_held("ORCL", {"signal_window": 5}, "walk-forward")
        assert status == "ok" and rows, (status, rows)
        print(sorted(m for m in ("pandas", "numpy", "distributed", "dask", "ray", "matplotlib")
                     if m in sys.modules))
    """ % price_files["ORCL"])
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[]"


@pytest.mark.parametrize("values, typecode", [
    ([True, False, True], "B"),
    ([1.5, -2.0, 1e300], "d"),
    ([3, -(2 ** 63), 2 ** 63 - 1], "q"),
    ([2 ** 63], None),            # past 64 bits
    ([True, 1], None),            # a bool and an int
    ([1, 2.0], None),
    ([None, 1], None),
    ([], None),
])
def test_a_column_travels_typed_only_when_it_reads_back_the_same(values, typecode):
    """A task's columns go back as typed arrays where that loses nothing, else as lists."""
    from lumaret.sweeps import result, task

    column = task.packed(values)
    if typecode is None:
        assert column is values
        return
    assert column.typecode == typecode
    back = np.frombuffer(column, dtype=result._DTYPES[typecode])
    assert back.tolist() == values
    assert [type(v) for v in back.tolist()] == [type(v) for v in values]
    assert back.dtype == np.asarray(values, dtype=np.int64 if typecode == "q" else None).dtype
