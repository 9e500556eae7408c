"""``lumaret sweep``: the files it writes, its progress bar, and one line with exit status 2
for bad input, before any work and without an output folder."""

import io
import json
import os
import subprocess
import sys

import pytest

from sweep_helpers import GRID, free_port
from lumaret.sweeps import cli

pd = pytest.importorskip("pandas")

GRID_TOML = """\
signal_window = [5, 20]
vvip_ledge_min_by_point_count = [2, 3]
"""


@pytest.fixture
def grid_file(tmp_path):
    def make(text=GRID_TOML, name="grid.toml"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)
    return make


def run_cli(capsys, *argv):
    rc = cli.main(list(argv))
    out, err = capsys.readouterr()
    return rc, out, err


def test_writes_the_tables_and_the_heatmap(capsys, tmp_path, price_files, grid_file, serial):
    pytest.importorskip("matplotlib")
    out_dir = tmp_path / "out"
    rc, out, err = run_cli(capsys, "--data", price_files["ORCL"], "NVDA=" + price_files["NVDA"],
                           "--grid", grid_file(), "--engine", "serial", "--out", str(out_dir))
    assert rc == 0, err
    assert err == ""
    assert "2 symbols x 4 settings = 8 runs" in out
    assert sorted(os.listdir(out_dir)) == [".lumaret-sweep-files", "heatmap.png", "signals.csv",
                                           "table.csv"]
    table = pd.read_csv(out_dir / "table.csv", index_col=[0, 1, 2])
    assert table.index.names == serial.table.index.names
    pd.testing.assert_frame_equal(table, serial.table, check_exact=True)
    signals = pd.read_csv(out_dir / "signals.csv")
    assert list(signals.columns) == list(serial.signals.columns)
    assert list(signals.bar) == list(serial.signals.bar)
    assert list(signals.return_10) == pytest.approx(list(serial.signals.return_10), nan_ok=True,
                                                    rel=1e-15)
    with open(out_dir / "heatmap.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_json_list_grid_and_a_progress_bar_per_task(monkeypatch, tmp_path, price_files, grid_file):
    entries = [{"signal_window": 5}, {"signal_window": 20, "only_body_cross": True}]
    grid = grid_file(json.dumps({"settings": entries}), "grid.json")

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    err, out = Terminal(), io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(sys, "stdout", out)
    rc = cli.main(["--data", price_files["NVDA"], "--grid", grid, "--workers", "2",
                   "--horizons", "3,7", "--no-heatmap", "--out", str(tmp_path / "o")])
    assert rc == 0, err.getvalue()
    bars = err.getvalue().split("\r")
    assert [b.split("] ")[1] for b in bars if "tasks" in b] == ["1/2 tasks (50%)",
                                                                "2/2 tasks (100%)"]
    table = pd.read_csv(tmp_path / "o" / "table.csv")
    assert list(table.columns[:3]) == ["symbol", "signal_window", "only_body_cross"]
    assert list(table.only_body_cross) == [False, True]
    assert "excess_7" in table.columns and "excess_10" not in table.columns
    assert sorted(os.listdir(tmp_path / "o")) == [".lumaret-sweep-files", "signals.csv",
                                                  "table.csv"]


def test_a_run_without_the_heatmap_removes_the_earlier_one(capsys, tmp_path, price_files,
                                                           grid_file):
    pytest.importorskip("matplotlib")
    out_dir = tmp_path / "out"
    argv = ["--data", price_files["NVDA"], "--grid", grid_file(), "--engine", "serial", "--out",
            str(out_dir)]
    assert run_cli(capsys, *argv)[0] == 0
    (out_dir / "mine.txt").write_text("the user's\n")
    rc, out, err = run_cli(capsys, *argv, "--no-heatmap")
    assert rc == 0, err
    # A heatmap next to tables it was not drawn from would mislead; the user's file stays.
    assert "removed: %s (from an earlier run)" % (out_dir / "heatmap.png") in out
    assert sorted(os.listdir(out_dir)) == [".lumaret-sweep-files", "mine.txt", "signals.csv",
                                           "table.csv"]


@pytest.mark.parametrize("name, argv, status", [
    ("table.csv", ["--no-heatmap"], 2),  # one the run writes: refused before the work
    ("heatmap.png", ["--no-heatmap"], 0),  # one it does not: kept, and the summary says so
])
def test_a_file_of_the_users_is_never_replaced(capsys, tmp_path, price_files, grid_file, name,
                                               argv, status):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / name).write_text("the user's\n")
    rc, out, err = run_cli(capsys, "--data", price_files["NVDA"], "--grid", grid_file(),
                           "--engine", "serial", "--out", str(out_dir), *argv)
    assert rc == status, err
    assert (out_dir / name).read_text() == "the user's\n"
    if status == 2:
        assert out == "" and err == (
            "lumaret sweep: error: %s: a file of that name is in the output folder and is not "
            "from an earlier run (.lumaret-sweep-files does not list it); move it away or choose "
            "another output folder\n" % (out_dir / name))
        assert os.listdir(out_dir) == [name]
    else:
        assert "note:    %s is not from this run" % (out_dir / name) in out


def test_a_failed_write_keeps_the_earlier_run(capsys, tmp_path, price_files, grid_file,
                                              monkeypatch):
    out_dir = tmp_path / "out"
    argv = ["--data", price_files["NVDA"], "--grid", grid_file(), "--engine", "serial",
            "--no-heatmap", "--out", str(out_dir)]
    assert run_cli(capsys, *argv)[0] == 0
    before = {name: (out_dir / name).read_bytes() for name in os.listdir(out_dir)}

    def full_disk(*args, **kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(pd.DataFrame, "to_csv", full_disk)
    rc, out, err = run_cli(capsys, *argv)
    assert rc == 2 and "table.csv: cannot write: No space left on device" in err, err
    assert {name: (out_dir / name).read_bytes() for name in os.listdir(out_dir)} == before


def test_python_dash_m_entry(tmp_path, price_files, grid_file):
    proc = subprocess.run(
        [sys.executable, "-m", "lumaret", "sweep", "--data", price_files["NVDA"], "--grid",
         grid_file(), "--engine", "process", "--workers", "2", "--no-heatmap", "--out",
         str(tmp_path / "o")], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "1 symbols x 4 settings = 4 runs" in proc.stdout
    assert "wrote:" in proc.stdout


D = ["--data", "{orcl}"]
G = ["--grid", "{grid}"]
S = ["--engine", "serial"]
BAD = [
    ("unknown setting", D + ["--grid", "{bad_grid}"] + S, "signal_windw = [5]",
     "unknown setting 'signal_windw' (did you mean 'signal_window'?)"),
    ("empty grid", D + ["--grid", "{bad_grid}"] + S, "", "the grid is empty"),
    ("setting without values", D + ["--grid", "{bad_grid}"] + S, "signal_window = []",
     "has no values"),
    ("wrong kind of value", D + ["--grid", "{bad_grid}"] + S, 'signal_window = [5, "ten"]',
     "setting 'signal_window' must be an integer, got 'ten'"),
    ("invalid TOML", D + ["--grid", "{bad_grid}"] + S, "signal_window = [5", "invalid TOML"),
    ("missing grid file", D + ["--grid", "/nonexistent/grid.toml"] + S, None,
     "cannot read settings file"),
    ("missing data file", ["--data", "{orcl}", "/nonexistent/x.csv"] + G + S, None,
     "/nonexistent/x.csv: no such file"),
    ("data file a folder", ["--data", "{orcl}", "{folder}"] + G + S, None,
     "folder: is a folder, not a price file"),
    ("bad data row", ["--data", "{orcl}", "{bad_csv}"] + G + S, None,
     "row 3: column Close: cannot parse 'abc'"),
    ("one symbol twice", ["--data", "{orcl}", "{orcl}"] + G + S, None,
     "symbol 'ORCL' is given twice"),
    ("unreachable scheduler", D + G + ["--scheduler", "{scheduler}"], None,
     "cannot reach the Dask scheduler at tcp://127.0.0.1:"),
    ("output folder under a file", D + G + S + ["--out", "{bad_csv}/out"], None,
     "out: cannot create the output folder: Not a directory"),
    ("scheduler with another engine", D + G + S + ["--scheduler", "tcp://127.0.0.1:1"], None,
     "cannot go with --engine serial"),
    ("scheduler without scheme", D + G + ["--scheduler", "localhost:8786"], None,
     "expected an address such as tcp://host:8786"),
    ("no workers", D + G + ["--workers", "0"], None,
     "--workers: expected a whole number of at least 1"),
    ("bad horizons", D + G + S + ["--horizons", "5,x"], None, "--horizons: expected bar counts"),
    ("unknown engine", D + G + ["--engine", "threads"], None, "invalid choice: 'threads'"),
]


def exit_status(argv):
    try:
        return cli.main(argv)
    except SystemExit as e:  # the argument parser's errors
        return e.code


@pytest.mark.parametrize("case, argv, grid_text, message", BAD, ids=[b[0] for b in BAD])
def test_bad_input_one_line_exit_2_nothing_written(capsys, tmp_path, price_files, grid_file,
                                                   case, argv, grid_text, message):
    bad_csv = tmp_path / "bad.csv"
    bad_csv.write_text("Date,Open,High,Low,Close,Volume\n2020-01-02,1,2,0.5,1.5,10\n"
                       "2020-01-03,1,2,0.5,abc,10\n")
    (tmp_path / "folder").mkdir()
    fill = {"orcl": price_files["ORCL"], "grid": grid_file(), "bad_csv": str(bad_csv),
            "folder": str(tmp_path / "folder"),
            "scheduler": "tcp://127.0.0.1:%d" % free_port()}
    if grid_text is not None:
        fill["bad_grid"] = grid_file(grid_text, "bad.toml")
    out_dir = tmp_path / "out"
    argv = ["--out", str(out_dir)] + [a.format(**fill) for a in argv]  # a case may give its own
    if case == "unreachable scheduler":
        dask = pytest.importorskip("dask", reason="dask is not installed")
        pytest.importorskip("distributed", reason="dask.distributed is not installed")
        with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
            rc = exit_status(argv)
    else:
        rc = exit_status(argv)
    out, err = capsys.readouterr()
    assert (rc, out) == (2, "")
    assert err.count("\n") == 1 and message in err, err
    assert not out_dir.exists()


def test_heatmap_cells_pool_the_signals_of_their_two_settings(serial):
    from lumaret.sweeps.heatmap import excess_grid

    table = serial.table.reset_index()
    for h in serial.horizons:
        excess, counts = excess_grid(serial.table, serial.setting_names, h)
        for a in GRID["signal_window"]:
            for b in GRID["vvip_ledge_min_by_point_count"]:
                cell = table[(table.signal_window == a) & (table.vvip_ledge_min_by_point_count == b)]
                n = cell["n_%d" % h]
                assert counts.loc[a, b] == n.sum()
                assert excess.loc[a, b] == pytest.approx(
                    (cell["excess_%d" % h] * n).sum() / n.sum(), rel=1e-12)


def test_failed_runs_exit_1_after_writing_the_others(capsys, monkeypatch, tmp_path, price_files,
                                                     grid_file):
    from lumaret.sweeps import task

    real = task.run_task

    def failing(bars, settings, mode, indicator_class=None):
        if settings["signal_window"] == 20:
            return ("error", "ValueError", "no good", "Traceback ...")
        return real(bars, settings, mode, indicator_class)

    monkeypatch.setattr(task, "run_task", failing)
    out_dir = tmp_path / "out"
    rc, out, err = run_cli(capsys, "--data", price_files["NVDA"], "--grid", grid_file(),
                           "--engine", "serial", "--no-heatmap", "--out", str(out_dir))
    assert rc == 1
    assert err.splitlines() == [
        "lumaret sweep: failed: symbol 'NVDA' with {signal_window=20, "
        "vvip_ledge_min_by_point_count=%d}: ValueError: no good" % v for v in (2, 3)]
    table = pd.read_csv(out_dir / "table.csv")
    assert list(zip(table.signal_window, table.vvip_ledge_min_by_point_count)) == [(5, 2), (5, 3)]
