"""One row per bar from lumaret.run: the nearest lines, their strength, the bar's pivots and signal.

The rows are recorded inside the run; here they are checked against the reference host driven
bar by bar and read from Python after every bar, on the three loops (sealed, run_bars, the Python
fallback), for walk-forward runs that never repaint, and through pickling.
"""

import concurrent.futures
import math
import pickle

import pytest

import lumaret
from lumaret import batch
from lumaret.reference_host import ReferenceHost, Settings, drop_stale_pivots

from batch_helpers import SMALL, random_bars, real_bars, result_snapshot
from datafiles import data_path

pd = pytest.importorskip("pandas")


def frame_of(name):
    df = pd.read_csv(data_path(name), index_col="Date", parse_dates=True)
    return df


def expected_rows(bars, settings, cls, mode):
    """Every bar's row read off the host's containers after the bar, as a strategy would."""
    walk_forward = mode == "walk-forward"
    host = ReferenceHost(bars, settings, cls, walk_forward=walk_forward)
    rows = []
    for i in range(len(bars)):
        if walk_forward:
            drop_stale_pivots(host.vip_by_points, i, host.settings)
        before = len(host.vip_by_points) + len(host.new_vip_by_points)
        r = host.run_bar()
        close = bars.close[i]
        below = [(ln.ledge_value, len(ln.by_point_values)) for ln in host.ledges if ln.ledge_value <= close]
        above = [(ln.ledge_value, len(ln.by_point_values)) for ln in host.ledges if ln.ledge_value > close]
        # nearest price first, then the most pivots
        support = max(below, key=lambda v: (v[0], v[1]), default=(math.nan, 0))
        resistance = min(above, key=lambda v: (v[0], -v[1]), default=(math.nan, 0))
        new = (host.vip_by_points + host.new_vip_by_points)[before:]
        highs = [p.price for p in new if p.is_high]
        lows = [p.price for p in new if not p.is_high]
        rows.append((i, bars.time[i], r.has_signal and not r.is_vvip, r.has_signal and r.is_vvip,
                     r.break_price, support[0], resistance[0], support[1], resistance[1],
                     len(host.ledges), highs[0] if highs else math.nan, lows[0] if lows else math.nan))
    return rows


def exact(row):
    return tuple("nan" if isinstance(v, float) and math.isnan(v) else v for v in row)


def same_rows(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert exact(g) == exact(e), g.bar


LOOPS = {
    "sealed": {},
    "run_bars": {"_run_sealed": batch._decline},
    "python loop": {"_run_sealed": batch._decline, "_run_bars": batch._run_bars_python},
}


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("mode", ["walk-forward", "chart"])
@pytest.mark.parametrize("name, start, stop, settings", [
    ("orcl-1995-2014.txt", 0, 1200, {}),
    ("nvda-1999-2014.txt", 1500, 2300, SMALL),
    ("2006-min-005.txt", 0, 900, dict(SMALL, allow_reuse_by_point=True)),
])
def test_rows_are_what_the_host_holds_after_each_bar(monkeypatch, lumaret_class, loop, mode, name,
                                                     start, stop, settings):
    bars = real_bars(name, start, stop)
    for attr, value in LOOPS[loop].items():
        monkeypatch.setattr(batch, attr, value)
    result = lumaret.run(bars, Settings(**settings), mode)
    rows = result.bar_rows()
    same_rows(rows, expected_rows(bars, Settings(**settings), lumaret_class, mode))
    # the rows carry levels, not only blanks, on these files
    assert sum(r.lines > 0 for r in rows) > 50
    assert any(r.support_pivots > 0 for r in rows) and any(r.resistance_pivots > 0 for r in rows)
    assert sum(r.signal or r.vvip_signal for r in rows) == len(result.signals)


@pytest.mark.parametrize("zone", ["America/New_York", None])
def test_frame_on_the_callers_index_with_its_types(zone):
    df = frame_of("orcl")
    df.index = df.index.tz_localize(zone)
    df.index.name = "when"
    result = lumaret.run(df)
    frame = result.per_bar()
    assert frame.index.equals(df.index) and frame.index.name == "when"
    assert frame.index.tz == df.index.tz
    # the signal and pivot tables tell the times as the index does
    signals = result.to_dataframe()
    assert list(signals["datetime"]) == list(df.index[signals["bar"]]) != []
    pivots = result.pivots_dataframe()
    # (a pivot's time is that of the bar that recorded it, m bars after the pivot bar)
    assert list(pivots["datetime"]) == list(df.index[pivots["bar_index_at_pivot"] + pivots["m"]]) != []
    assert list(frame.columns) == ["signal", "vvip_signal", "break_price"] + list(batch.BAR_FIELDS)
    assert {c: str(t) for c, t in frame.dtypes.items()} == {
        "signal": "bool", "vvip_signal": "bool", "break_price": "float64", "support": "float64",
        "resistance": "float64", "support_pivots": "int64", "resistance_pivots": "int64",
        "lines": "int64", "pivot_high": "float64", "pivot_low": "float64"}
    signal_bars = frame.signal | frame.vvip_signal
    assert list(frame.index.get_indexer(frame.index[signal_bars])) == [s.bar for s in result.signals]
    assert frame.break_price.notna().equals(signal_bars)
    assert list(frame.vvip_signal[signal_bars]) == [s.is_vvip for s in result.signals]
    # every pivot recorded shows on the bar that recorded it (m bars after the pivot bar)
    recorded = {(p.bar_index_at_pivot + p.m, p.is_high): p.price for p in result.pivots}
    column = {True: frame.pivot_high.to_numpy(), False: frame.pivot_low.to_numpy()}
    assert {(int(b), high): column[high][b] for high in (True, False)
            for b in (~pd.isna(column[high])).nonzero()[0]} == recorded
    # the frame joins to the prices
    joined = df.join(frame)
    assert (joined.support.dropna() <= joined.Close[joined.support.notna()]).all()
    assert (joined.resistance.dropna() > joined.Close[joined.resistance.notna()]).all()
    arrays = result.bar_arrays()
    assert list(arrays["time"][:2]) == [int(t.timestamp()) for t in df.index[:2]]
    assert not arrays["support"].flags.writeable


def test_a_mapping_gets_a_range_index():
    bars = random_bars(3, 300)
    table = {"open": bars.open, "high": bars.high, "low": bars.low, "close": bars.close,
             "time": bars.time}
    frame = lumaret.run(table, **SMALL).per_bar()
    assert isinstance(frame.index, pd.RangeIndex) and len(frame) == 300
    assert frame.equals(lumaret.run(bars, **SMALL).per_bar())


@pytest.mark.parametrize("name", ["orcl", "nvda", "intraday"])
def test_walking_forward_never_repaints(name):
    df = (frame_of(name) if name != "intraday"
          else pd.read_csv(data_path(name)))
    whole = lumaret.run(df).per_bar()
    for k in (1, 97, 1000, 2000, len(df) - 1):
        part = lumaret.run(df.iloc[:k]).per_bar()
        pd.testing.assert_frame_equal(part, whole.iloc[:k])


def test_chart_mode_repaints():
    df = frame_of("nvda")
    whole = lumaret.run(df, mode="chart").per_bar()
    part = lumaret.run(df.iloc[:3000], mode="chart").per_bar()
    assert not part.equals(whole.iloc[:3000])


def test_without_rows():
    result = lumaret.run(random_bars(4, 100), per_bar=False)
    with pytest.raises(ValueError, match="recorded no rows"):
        result.per_bar()


@pytest.mark.parametrize("sealed", [True, False])
def test_progress_every_4096_bars_keeps_the_run_sealed(monkeypatch, sealed):
    bars = random_bars(8, 9000)
    if sealed:
        def not_sealed(*args):
            raise AssertionError("the run was declined")
        monkeypatch.setattr(batch, "_run_bars", not_sealed)
    else:
        monkeypatch.setattr(batch, "_run_sealed", batch._decline)
    seen = []
    result = lumaret.run(bars, progress=lambda done, total: seen.append((done, total)))
    assert seen == [(4096, 9000), (8192, 9000), (9000, 9000)]
    assert result_snapshot(result) == result_snapshot(lumaret.run(bars))


def test_a_result_pickles_without_its_host():
    df = frame_of("orcl").iloc[:2500]
    result = lumaret.run(df)
    back = pickle.loads(pickle.dumps(result))
    assert back.host is back.indicator is back.ledges is None
    assert back.signals == result.signals and back.lines == result.lines
    assert back.pivots == result.pivots and back.latest_rebounds == result.latest_rebounds
    pd.testing.assert_frame_equal(back.per_bar(), result.per_bar())
    pd.testing.assert_frame_equal(back.to_dataframe(), result.to_dataframe())
    assert [r.bar_index for r in back.bar_results()] == [s.bar for s in result.signals]
    assert back.settings.as_dict() == result.settings.as_dict()


def test_runs_in_a_process_pool():
    df = frame_of("nvda")
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(lumaret.run, df.iloc[:n], signal_window=20) for n in (1500, 4012)]
        results = [f.result(timeout=120) for f in futures]
    for n, got in zip((1500, 4012), results):
        here = lumaret.run(df.iloc[:n], signal_window=20)
        assert got.signals == here.signals and got.lines == here.lines
        pd.testing.assert_frame_equal(got.per_bar(), here.per_bar())


@pytest.mark.parametrize("loop", ["run_bars", "sealed"])
@pytest.mark.parametrize("per_bar, error, message", [
    ("rows", TypeError, r"per_bar must be None or a tuple \(rows, closes, ledges, new_vip_by_points\)"),
    ((bytearray(8 * 7 * 49), "closes", [], []), TypeError, "per_bar needs closes, a list of the 50 closes"),
    ((bytearray(8 * 7 * 49), None, [], []), TypeError, "per_bar needs closes"),
    ((bytearray(8 * 7 * 49), [1.0] * 50, [], []), ValueError, "per_bar holds fewer than 50 rows of 7 doubles"),
    ((bytes(8 * 7 * 50), [1.0] * 50, [], []), BufferError, "not writable"),
    ((bytearray(8 * 7 * 50), [1] * 50, [], []), TypeError, "closes must hold floats"),
])
def test_bad_row_buffers_are_refused_before_the_first_bar(lumaret_class, loop, per_bar, error, message):
    from lumaret.dto.lumaret import __run_sealed__
    from lumaret.reference_host._native import run_bars
    bars = random_bars(9, 50)
    host = ReferenceHost(bars, Settings(), lumaret_class)
    function = run_bars if loop == "run_bars" else __run_sealed__
    with pytest.raises(error, match=message):
        function(host.indicator, host.clock, host.size, host.settings, host.is_ma_trending,
                 host.close_avg_percent, host.vip_by_points, None, True, [], None, per_bar)
    assert host.clock.pos == -1 and host.vip_by_points == [] and host.new_vip_by_points == []
