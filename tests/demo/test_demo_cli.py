"""``lumaret demo``: what it prints and writes, and how it refuses bad input."""

import csv
import io
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from datafiles import data_path
from lumaret.demo import cli
from lumaret.demo.output import read_signals_csv
from lumaret.reference_host import ReferenceHost, Settings, load_csv


def run_demo(capsys, *argv):
    rc = cli.main(list(argv))
    out, err = capsys.readouterr()
    return rc, out, err


def expected_rows(path, native, **overrides):
    """Signals of a plain reference-host run over the whole file, as CSV rows."""
    bars = load_csv(path)
    host = ReferenceHost(bars, Settings(**overrides), native)
    rows = []
    for r in host.run():
        if r.has_signal:
            rebound = r.result.success.rebound
            rows.append((r.bar_index, bars.close[r.bar_index], r.break_price, int(r.is_vvip),
                         rebound.vip_by_point_count, rebound.break_ledge_at_bar_index,
                         rebound.recover_at_bar_index))
    return rows


def csv_rows(path):
    return [(r["bar_index"], r["close"], r["break_price"], r["vvip"], r["line_pivots"],
             r["break_bar_index"], r["recover_bar_index"]) for r in read_signals_csv(path)]


@pytest.mark.parametrize("engine", ["reference", "backtrader"])
def test_csv_holds_the_signals_the_indicator_returned(capsys, tmp_path, price_file, native,
                                                     engine):
    path = price_file(rows=800)
    out_dir = tmp_path / "out"
    rc, out, err = run_demo(capsys, "--data", path, "--out", str(out_dir), "--engine", engine)
    assert rc == 0 and err == ""  # no progress output when stderr is not a terminal
    expected = expected_rows(path, native)
    assert len(expected) >= 20
    assert csv_rows(out_dir / "signals.csv") == expected
    dates = [r["date"] for r in read_signals_csv(out_dir / "signals.csv")]
    bars = load_csv(path)
    assert dates == [bars.datetime(row[0]).strftime("%Y-%m-%d") for row in expected]
    with open(out_dir / "chart.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert "bars:    800, 1995-01-03 .. " in out
    assert "signals: %d (%d vvip" % (len(expected), sum(r[3] for r in expected)) in out
    assert "engine:  %s" % engine in out


@pytest.mark.parametrize("suffix, text", [
    (".toml", "signal_window = 25\nvvip_ledge_min_by_point_count = 2\nlow_by_point_m = 4\n"),
    (".json", json.dumps({"signal_window": 25, "vvip_ledge_min_by_point_count": 2,
                          "low_by_point_m": 4})),
])
def test_settings_file_overrides(capsys, tmp_path, price_file, native, suffix, text):
    path = price_file(rows=500)
    settings = tmp_path / ("s" + suffix)
    settings.write_text(text)
    out_dir = tmp_path / "out"
    rc, _, err = run_demo(capsys, "--data", path, "--settings", str(settings), "--out",
                          str(out_dir), "--no-chart")
    assert rc == 0, err
    expected = expected_rows(path, native, signal_window=25, vvip_ledge_min_by_point_count=2,
                             low_by_point_m=4)
    assert expected != expected_rows(path, native)
    assert csv_rows(out_dir / "signals.csv") == expected
    assert not (out_dir / "chart.png").exists()


def test_intraday_file(capsys, tmp_path, price_file, native):
    path = price_file("2006-min-005.txt", rows=700)
    rc, out, _ = run_demo(capsys, "--data", path, "--out", str(tmp_path), "--no-chart")
    assert rc == 0
    assert "(intraday)" in out
    dates = [r["date"] for r in read_signals_csv(tmp_path / "signals.csv")]
    assert dates and all(len(d) == len("2006-01-02 09:05") for d in dates)


def test_progress_only_on_a_terminal(capsys, monkeypatch, tmp_path, price_file, native):
    class Tty(io.StringIO):
        def isatty(self):
            return True
    path = price_file(rows=120)
    monkeypatch.setattr(cli, "PROGRESS_MIN_BARS", 100)
    tty = Tty()
    monkeypatch.setattr(sys, "stderr", tty)
    rc = cli.main(["--data", path, "--out", str(tmp_path), "--no-chart"])
    assert rc == 0
    assert "] 120/120 bars (100%)" in tty.getvalue()
    assert tty.getvalue().startswith("\rlumaret demo: [")


def test_shipped_sample_is_found():
    from lumaret.data import SAMPLE, sample_path
    with sample_path() as path:
        assert os.path.basename(path) == SAMPLE
        bars = load_csv(path)
    assert len(bars) == 5036


GOOD = "1995-01-03,2.18,2.19,2.11,2.11,1.88,36301200"
EARLIER = {"signals.csv": "from the earlier run\n", "chart.png": "from the earlier run\n",
           ".lumaret-demo-files": "signals.csv\nchart.png\n", "mine.txt": "the user's\n"}


def snapshot(folder):
    """Name -> bytes of every file in ``folder`` (None when there is no such folder)."""
    if not folder.is_dir():
        return None if not folder.exists() else folder.read_bytes()
    return {p.name: "folder" if p.is_dir() else p.read_bytes() for p in sorted(folder.iterdir())}


def rows_file(pf, *rows):
    return ["--data", pf(lines=[GOOD] + list(rows))]


def limit_file_size(limit):
    """preexec_fn: files larger than ``limit`` bytes fail to write with EFBIG."""
    def apply():
        import resource
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("case, make, expect", [
    ("missing file", lambda pf, d: ["--data", str(d / "nope.csv")],
     ["nope.csv", "cannot read"]),
    ("wrong columns", lambda pf, d: ["--data", pf(header="Date,Open,High,Close,Volume")],
     ["row 1", "missing column Low"]),
    ("unparsable row", lambda pf, d: rows_file(pf, "1995-01-04,2.1,2.2,abc,2.1,1.9,100"),
     ["row 3", "Low", "'abc'"]),
    ("bad date", lambda pf, d: rows_file(pf, "04/01/1995,2.1,2.2,2.0,2.1,1.9,1"),
     ["row 3", "date"]),
    ("short row", lambda pf, d: rows_file(pf, "1995-01-04,2.1,2.2"), ["row 3", "fields"]),
    ("header one short, a row without the time",
     lambda pf, d: ["--data", pf("2006-min-005.txt", header="Date,Open,High,Low,Close,Volume,"
                                 "OpenInterest", lines=["2006-01-02,09:05:00,3578.73,3587.88,"
                                                        "3578.73,3582.99,0,0",
                                                        "2006-01-02,3583.01,3588.40,3583.01,"
                                                        "3588.03,0,0"])],
     ["row 3", "expected 8 fields, found 7"]),
    ("digit separator", lambda pf, d: rows_file(pf, "1995-01-04,2.1,2.2,2.0,2.1,1.9,1_000"),
     ["row 3", "column Volume", "'1_000'", "digit separator"]),
    ("high below low", lambda pf, d: rows_file(pf, "1995-01-04,2.1,2.0,2.2,2.1,1.9,100"),
     ["row 3", "high 2.0 is below low 2.2", "open 2.1"]),
    ("open above high", lambda pf, d: rows_file(pf, "1995-01-04,2.5,2.2,2.0,2.1,1.9,100"),
     ["row 3", "open 2.5 is outside [low, high] = [2.0, 2.2]"]),
    ("close below low", lambda pf, d: rows_file(pf, "1995-01-04,2.1,2.2,2.0,1.9,1.9,100"),
     ["row 3", "close 1.9 is outside [low, high] = [2.0, 2.2]"]),
    ("price not above 0", lambda pf, d: rows_file(pf, "1995-01-04,0,2.2,0,2.1,1.9,100"),
     ["row 3", "open 0.0 is not above 0"]),
    ("non-finite price", lambda pf, d: rows_file(pf, "1995-01-04,2.1,inf,2.0,2.1,1.9,100"),
     ["row 3", "column High", "'inf' is not a finite number"]),
    ("time not increasing", lambda pf, d: rows_file(pf, "1995-01-02,2.1,2.2,2.0,2.1,1.9,100"),
     ["row 3", "1995-01-02 00:00:00 is not after the previous row's 1995-01-03"]),
    ("too few bars", lambda pf, d: ["--data", pf(rows=30)], ["too few bars", "30"]),
    ("unknown setting", lambda pf, d: ["--settings", write(d / "s.toml", "signal_windw = 3\n")],
     ["s.toml", "signal_windw", "did you mean 'signal_window'"]),
    ("setting of the wrong kind", lambda pf, d: ["--settings", write(d / "s.json",
                                                                     '{"debug": 1}')],
     ["s.json", "'debug'", "boolean"]),
    ("window below its minimum", lambda pf, d: ["--settings", write(d / "s.toml",
                                                                    "trend_slow_window = 0\n")],
     ["s.toml", "trend_slow_window", "at least 1"]),
    ("count below its minimum", lambda pf, d: ["--settings", write(d / "s.toml",
                                                                   "signal_window = -5\n")],
     ["s.toml", "signal_window=-5", "expected an integer >= 0"]),
    ("bad TOML", lambda pf, d: ["--settings", write(d / "s.toml", "signal_window = [\n")],
     ["s.toml", "invalid TOML"]),
    ("bad JSON", lambda pf, d: ["--settings", write(d / "s.json", '{\n"signal_window": }')],
     ["s.json", "row 2", "invalid JSON"]),
    ("missing settings file", lambda pf, d: ["--settings", str(d / "none.toml")],
     ["none.toml", "cannot read"]),
    ("unknown option", lambda pf, d: ["--frobnicate"], ["--frobnicate"]),
    ("output folder is a file", lambda pf, d: ["--data", pf(rows=300), "--out",
                                               write(d / "plain", "x")],
     ["plain: cannot create the output folder"]),
    ("output folder under a file", lambda pf, d: ["--data", pf(rows=300), "--out",
                                                  os.path.join(write(d / "plain", "x"), "sub")],
     ["sub: cannot create the output folder", "Not a directory"]),
    ("a folder in the way", lambda pf, d: ["--data", pf(rows=300), "--no-chart", "--out",
                                           mkdirs(d / "busy" / "bars.csv")],
     ["bars.csv: cannot put the file in place: a folder of that name is in the way"]),
    ("a file of the user's in the way", lambda pf, d: ["--data", pf(rows=300), "--no-chart",
                                                       "--out", holding(d / "mine", "bars.csv")],
     ["mine/bars.csv: a file of that name is in the output folder and is not from an earlier "
      "run (.lumaret-demo-files does not list it)"]),
    # bars.csv of 300 bars is about 33 kB: signals.csv fits, bars.csv does not
    ("write error", lambda pf, d: ["--data", pf(rows=300), "--no-chart", "--preexec",
                                   limit_file_size(12000)],
     ["bars.csv: cannot write: File too large"]),
])
@pytest.mark.parametrize("earlier", [True, False], ids=["earlier-run", "no-folder"])
def test_bad_input_gives_one_line_status_2_and_leaves_the_folder(tmp_path, price_file, case,
                                                                 make, expect, earlier):
    out_dir = tmp_path / "out"
    if earlier:
        out_dir.mkdir()
        for name, text in EARLIER.items():
            (out_dir / name).write_text(text)
    argv = make(price_file, tmp_path)
    preexec = None
    if "--preexec" in argv:
        at = argv.index("--preexec")
        preexec = argv[at + 1]
        del argv[at:at + 2]
    if "--out" not in argv:
        argv += ["--out", str(out_dir)]
    watched = pathlib.Path(argv[argv.index("--out") + 1])
    before = snapshot(watched)
    proc = subprocess.run([sys.executable, "-m", "lumaret", "demo"] + argv, capture_output=True,
                          text=True, cwd=str(tmp_path), preexec_fn=preexec, timeout=120)
    assert proc.returncode == 2, (case, proc.stderr)
    assert proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr, proc.stderr
    for text in expect:
        assert text in proc.stderr, (case, proc.stderr)
    assert snapshot(watched) == before


def test_console_entry_reports_bad_input_without_traceback(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "lumaret", "demo", "--data",
                           str(tmp_path / "missing.csv")], capture_output=True, text=True,
                          cwd=str(tmp_path))
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.splitlines() == [
        "lumaret demo: error: %s: cannot read file: No such file or directory"
        % (tmp_path / "missing.csv")]


@pytest.mark.parametrize("command, written", [
    (["demo", "--no-chart"], ["bars.csv", "signals.csv"]),
    (["sweep", "--grid", "grid.toml", "--engine", "serial", "--no-heatmap"],
     ["signals.csv", "table.csv"]),
])
def test_output_read_by_a_reader_that_went_away(tmp_path, price_file, command, written):
    # `lumaret demo | head -1`: the files are written, the rest of the output goes nowhere
    (tmp_path / "grid.toml").write_text("signal_window = [5, 10]\n")
    proc = subprocess.Popen([sys.executable, "-m", "lumaret"] + command
                            + ["--data", price_file(rows=300), "--out", "out"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(tmp_path))
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=120) == 141, err
    assert err == ""
    assert sorted(p.name for p in (tmp_path / "out").iterdir() if p.suffix) == written


def write(path, text):
    path.write_text(text)
    return str(path)


def test_a_run_replaces_the_earlier_runs_files_and_only_those(capsys, tmp_path, price_file,
                                                              native):
    path = price_file(rows=400)
    out_dir = tmp_path / "out"
    rc, out, _ = run_demo(capsys, "--data", path, "--out", str(out_dir))
    assert rc == 0
    assert sorted(p.name for p in out_dir.iterdir()) == [
        ".lumaret-demo-files", "bars.csv", "chart.png", "signals.csv"]
    assert all(oct(p.stat().st_mode & 0o777) == oct(0o666 & ~current_umask())
               for p in out_dir.iterdir())
    (out_dir / "mine.txt").write_text("the user's\n")

    rc, out, _ = run_demo(capsys, "--data", path, "--out", str(out_dir), "--no-chart")
    assert rc == 0
    assert "chart:   none (--no-chart)\n" in out
    assert "removed: %s (from an earlier run)\n" % (out_dir / "chart.png") in out
    assert sorted(p.name for p in out_dir.iterdir()) == [
        ".lumaret-demo-files", "bars.csv", "mine.txt", "signals.csv"]

    # a chart.png the demo did not write stays, and the summary says so
    (out_dir / "chart.png").write_text("the user's own picture\n")
    rc, out, _ = run_demo(capsys, "--data", path, "--out", str(out_dir), "--no-chart")
    assert rc == 0
    assert "note:    %s is not from this run" % (out_dir / "chart.png") in out
    assert (out_dir / "chart.png").read_text() == "the user's own picture\n"
    assert (out_dir / "mine.txt").read_text() == "the user's\n"


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("fault, status, line", [
    (KeyboardInterrupt, 130, "lumaret demo: interrupted; no files written, %s is as it was"),
    (OSError(28, "No space left on device"), 2,
     "lumaret demo: error: %s/chart.png: cannot write: No space left on device"),
])
def test_a_run_stopped_while_writing_leaves_the_earlier_files(capsys, monkeypatch, tmp_path,
                                                               price_file, native, fault,
                                                               status, line):
    path = price_file(rows=400)
    out_dir = tmp_path / "out"
    assert run_demo(capsys, "--data", path, "--out", str(out_dir))[0] == 0
    before = snapshot(out_dir)

    from lumaret.demo import chart

    def broken_chart(outcome, f, title):
        f.write(b"\x89PNG partial")
        raise fault
    monkeypatch.setattr(chart, "write_chart", broken_chart)
    rc, out, err = run_demo(capsys, "--data", price_file(rows=500), "--out", str(out_dir))
    assert (rc, out, err) == (status, "", (line % out_dir) + "\n")
    assert snapshot(out_dir) == before


def test_ctrl_c_exits_130_and_writes_nothing(tmp_path):
    out_dir = tmp_path / "out"
    proc = subprocess.Popen([sys.executable, "-m", "lumaret", "demo", "--engine", "backtrader",
                             "--data", data_path("orcl"), "--out", str(out_dir), "--html"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            # Ctrl-C as at a terminal, even where this test runs with it ignored
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 60
        while not out_dir.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)  # the folder is made just before the bars run
        assert out_dir.exists(), "the run did not start"
        proc.send_signal(signal.SIGINT)  # during the run or while the files are written
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, err
    assert (out, err) == ("", "lumaret demo: interrupted; no files written, %s is as it was\n"
                          % out_dir)
    assert not out_dir.exists()


def read_bars_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_bars_csv_has_a_row_per_bar_with_signals_and_nearest_lines(capsys, tmp_path, price_file,
                                                                   native):
    path = price_file(rows=1500)
    runs = {}
    for engine in ("reference", "backtrader"):
        rc, out, _ = run_demo(capsys, "--data", path, "--out", str(tmp_path / engine),
                              "--no-chart", "--engine", engine)
        assert rc == 0
        runs[engine] = (out, read_bars_csv(tmp_path / engine / "bars.csv"))
    rows = runs["reference"][1]
    # Recorded by lumaret.run, and read from the backtrader indicator's lines: the same rows.
    assert runs["backtrader"][1] == rows

    bars = load_csv(path)
    assert [(int(r["bar_index"]), float(r["open"]), float(r["high"]), float(r["low"]),
             float(r["close"])) for r in rows] == \
        list(zip(range(len(bars)), bars.open, bars.high, bars.low, bars.close))
    signals = {r["bar_index"]: r for r in read_signals_csv(tmp_path / "reference" / "signals.csv")}
    assert len(signals) >= 20 and any(s["vvip"] for s in signals.values())
    for r in rows:
        s = signals.get(int(r["bar_index"]))
        assert (r["signal"], r["vvip_signal"]) == (
            ("0", "0") if s is None else ("0", "1") if s["vvip"] else ("1", "0"))
        assert r["break_price"] == (repr(s["break_price"]) if s else "")
        close = float(r["close"])
        for side, present in (("support", lambda v: v <= close), ("resistance", lambda v: v > close)):
            if r[side]:
                assert present(float(r[side])) and int(r[side + "_pivots"]) >= 1
            else:
                assert r[side + "_pivots"] == "0"
        assert int(r["lines"]) >= bool(r["support"]) + bool(r["resistance"])
    assert sum(bool(r["support"]) for r in rows) > len(rows) // 2
    assert sum(bool(r["pivot_high"]) for r in rows) >= 20 and sum(bool(r["pivot_low"]) for r in rows) >= 20

    # the last row's nearest lines are the summary's (two ways of finding them)
    out = runs["reference"][0]
    last = rows[-1]
    assert printed_levels(out, "support, nearest first")[0][0] == float("%.4f" % float(last["support"]))
    assert printed_levels(out, "resistance, nearest first")[0][0] == \
        float("%.4f" % float(last["resistance"]))


def printed_levels(out, title):
    """(price, distance, pivots, age) of the rows of one of the summary's level tables."""
    lines = out.splitlines()
    at = lines.index(title + ":") + 2
    rows = []
    while at < len(lines) and lines[at].startswith("  ") and not lines[at].startswith("  ..."):
        price, distance, pivots, age = lines[at].split()[:4]
        rows.append((float(price), float(distance.rstrip("%")), int(pivots), int(age)))
        at += 1
    return rows


@pytest.mark.parametrize("name, rows", [("orcl-1995-2014.txt", 2500), ("nvda-1999-2014.txt", 4012)])
def test_summary_shows_the_lines_nearest_the_last_close(capsys, tmp_path, price_file, native,
                                                        name, rows):
    import lumaret
    path = price_file(name, rows=rows)
    rc, out, _ = run_demo(capsys, "--data", path, "--out", str(tmp_path), "--no-chart")
    assert rc == 0
    bars = load_csv(path)
    close, last = bars.close[-1], len(bars) - 1
    lines = lumaret.run(bars, indicator_class=native).lines
    below = sorted((ln for ln in lines if ln.ledge_value <= close),
                   key=lambda ln: (-ln.ledge_value, -len(ln.by_point_values)))
    above = sorted((ln for ln in lines if ln.ledge_value > close),
                   key=lambda ln: (ln.ledge_value, -len(ln.by_point_values)))
    assert below and above
    for title, side in (("support, nearest first", below),
                        ("resistance, nearest first", above)):
        want = [(float("%.4f" % ln.ledge_value),
                 round(100 * (ln.ledge_value - close) / close, 2),
                 len(ln.by_point_values), last - ln.start_bar_index) for ln in side[:5]]
        assert printed_levels(out, title) == want
    assert "last close %.4f" % close in out


def test_minute_file_with_the_time_unnamed_in_the_header(capsys, tmp_path, price_file, native):
    """The header names seven columns, the rows hold eight: read, and said how."""
    short = price_file("2006-min-005.txt", rows=900,
                       header="Date,Open,High,Low,Close,Volume,OpenInterest")
    os.rename(short, tmp_path / "short.csv")
    full = price_file("2006-min-005.txt", rows=900)
    rc, out, _ = run_demo(capsys, "--data", str(tmp_path / "short.csv"), "--out",
                          str(tmp_path / "a"), "--no-chart")
    assert rc == 0
    assert ("read:    read as Date,Time,Open,High,Low,Close,Volume,OpenInterest: the header "
            "names 7 columns, the rows hold 8 fields with the time of day after the date\n") in out
    rc, plain, _ = run_demo(capsys, "--data", full, "--out", str(tmp_path / "b"), "--no-chart")
    assert "read:" not in plain
    assert read_signals_csv(tmp_path / "a" / "signals.csv") == \
        read_signals_csv(tmp_path / "b" / "signals.csv")


@pytest.mark.parametrize("name, extra", [
    ("orcl-1995-2014.txt", []),  # 388 signals: drawn as ticks under the overview
    ("2006-min-005.txt", []),    # 127 signals: drawn as triangles
    ("nvda-1999-2014.txt", ["--chart-mode"]),
])
def test_chart_of_a_whole_history(capsys, tmp_path, native, name, extra):
    rc, out, _ = run_demo(capsys, "--data", data_path(name), "--out", str(tmp_path), *extra)
    assert rc == 0
    with open(tmp_path / "chart.png", "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
    assert (width, height) == (13 * 90, int(9.5 * 90))


def test_ctrl_c_while_the_files_are_put_in_place_is_held_until_they_are(capsys, monkeypatch,
                                                                         tmp_path, price_file,
                                                                         native, request):
    # Ctrl-C as an interactive interpreter has it (one started in the background ignores it)
    started_with = signal.signal(signal.SIGINT, signal.default_int_handler)
    request.addfinalizer(lambda: signal.signal(signal.SIGINT, started_with))
    path = price_file(rows=400)
    out_dir = tmp_path / "out"
    assert run_demo(capsys, "--data", path, "--out", str(out_dir), "--no-chart")[0] == 0
    earlier = snapshot(out_dir)
    replace = os.replace

    def replace_with_ctrl_c(src, dst):
        signal.raise_signal(signal.SIGINT)  # as if the user pressed Ctrl-C right now
        replace(src, dst)
    monkeypatch.setattr(os, "replace", replace_with_ctrl_c)
    rc, out, err = run_demo(capsys, "--data", price_file(rows=500), "--out", str(out_dir),
                            "--no-chart")
    monkeypatch.undo()
    assert (rc, out, err) == (130, "", "lumaret demo: interrupted; the files of this run were "
                                       "written\n")
    now = snapshot(out_dir)
    assert now.keys() == earlier.keys()
    assert (earlier["bars.csv"].count(b"\n"), now["bars.csv"].count(b"\n")) == (401, 501)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def holding(folder, name):
    """``folder``, made to hold a file ``name`` of the user's."""
    folder.mkdir()
    (folder / name).write_text("the user's\n")
    return str(folder)


def mkdirs(path):
    path.mkdir(parents=True)
    return str(path.parent)
