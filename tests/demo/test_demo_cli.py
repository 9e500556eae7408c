"""``lumaret demo``: what it prints and writes, and how it refuses bad input."""

import io
import json
import os
import subprocess
import sys

import pytest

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
    assert "\rlumaret demo: bar 120/120 (100%)" in tty.getvalue()


def test_shipped_sample_is_found():
    from lumaret.data import SAMPLE, sample_path
    with sample_path() as path:
        assert os.path.basename(path) == SAMPLE
        bars = load_csv(path)
    assert len(bars) == 5036


GOOD = "1995-01-03,2.18,2.19,2.11,2.11,1.88,36301200"


@pytest.mark.parametrize("case, make, expect", [
    ("missing file", lambda pf, d: ["--data", str(d / "nope.csv")],
     ["nope.csv", "cannot read"]),
    ("wrong columns", lambda pf, d: ["--data", pf(header="Date,Open,High,Close,Volume")],
     ["row 1", "missing column Low"]),
    ("unparsable row", lambda pf, d: ["--data", pf(lines=[GOOD, "1995-01-04,2.1,2.2,abc,2.1,"
                                                               "1.9,100"])],
     ["row 3", "Low", "'abc'"]),
    ("bad date", lambda pf, d: ["--data", pf(lines=[GOOD, "04/01/1995,2.1,2.2,2.0,2.1,1.9,1"])],
     ["row 3", "date"]),
    ("short row", lambda pf, d: ["--data", pf(lines=[GOOD, "1995-01-04,2.1,2.2"])],
     ["row 3", "fields"]),
    ("too few bars", lambda pf, d: ["--data", pf(rows=30)], ["too few bars", "30"]),
    ("unknown setting", lambda pf, d: ["--settings", write(d / "s.toml", "signal_windw = 3\n")],
     ["s.toml", "signal_windw", "did you mean 'signal_window'"]),
    ("setting of the wrong kind", lambda pf, d: ["--settings", write(d / "s.json",
                                                                     '{"debug": 1}')],
     ["s.json", "'debug'", "boolean"]),
    ("window below its minimum", lambda pf, d: ["--settings", write(d / "s.toml",
                                                                    "trend_slow_window = 0\n")],
     ["s.toml", "trend_slow_window", "at least 1"]),
    ("bad TOML", lambda pf, d: ["--settings", write(d / "s.toml", "signal_window = [\n")],
     ["s.toml", "invalid TOML"]),
    ("bad JSON", lambda pf, d: ["--settings", write(d / "s.json", '{\n"signal_window": }')],
     ["s.json", "row 2", "invalid JSON"]),
    ("missing settings file", lambda pf, d: ["--settings", str(d / "none.toml")],
     ["none.toml", "cannot read"]),
    ("unknown option", lambda pf, d: ["--frobnicate"], ["--frobnicate"]),
])
def test_bad_input_gives_one_line_and_status_2(capsys, tmp_path, price_file, case, make,
                                               expect):
    argv = make(price_file, tmp_path) + ["--out", str(tmp_path / "out")]
    try:
        rc = cli.main(argv)
    except SystemExit as e:  # argparse's own errors
        rc = e.code
    out, err = capsys.readouterr()
    assert rc == 2, (case, err)
    assert out == ""
    assert err.count("\n") == 1 and "Traceback" not in err
    for text in expect:
        assert text in err, (case, err)
    assert not (tmp_path / "out" / "signals.csv").exists()


def test_console_entry_reports_bad_input_without_traceback(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "lumaret", "demo", "--data",
                           str(tmp_path / "missing.csv")], capture_output=True, text=True,
                          cwd=str(tmp_path))
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr.splitlines() == [
        "lumaret demo: error: %s: cannot read file: No such file or directory"
        % (tmp_path / "missing.csv")]


def write(path, text):
    path.write_text(text)
    return str(path)
