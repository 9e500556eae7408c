"""``lumaret sweep``: symbols x a grid of settings, on every core or a Dask cluster."""

import argparse
import os
import sys
import time

from lumaret.command_line import EXIT_FAILURE, Parser, Progress, run_command
from lumaret.demo.config import InputError, check_settings, read_settings_table
from lumaret.run_folder import OutputError, RunFolder

from . import engines as _engines
from .grid import expand_grid

__all__ = ["main", "build_parser", "read_grid_file"]

DEFAULT_OUT = "lumaret-sweep"
TABLE_NAME = "table.csv"
SIGNALS_NAME = "signals.csv"
HEATMAP_NAME = "heatmap.png"
#: Every file the sweep writes; only these are ever removed from the output folder.
OUTPUT_NAMES = (TABLE_NAME, SIGNALS_NAME, HEATMAP_NAME)
#: The list of the files the sweep wrote last, in the output folder.
MANIFEST = ".lumaret-sweep-files"


def _workers(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError("expected a whole number of at least 1, got %r" % text)
    return n


def _horizons(text):
    try:
        out = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        out = []
    if not out or min(out) < 1:
        raise argparse.ArgumentTypeError("expected bar counts of at least 1 separated by commas "
                                         "(e.g. 5,10,20), got %r" % text)
    return tuple(out)


def build_parser(prog="lumaret sweep"):
    p = Parser(
        prog=prog,
        description="Run the lumaret indicator walking forward over every price file with "
                    "every combination of a grid of settings, and measure the forward return "
                    "after its signals against each symbol's own. Writes %s (one row per "
                    "symbol and settings), %s (every signal) and %s (excess return over the "
                    "grid's two leading settings)." % (TABLE_NAME, SIGNALS_NAME, HEATMAP_NAME))
    p.add_argument("--data", metavar="FILE", nargs="+", required=True,
                   help="CSV price files (the demo's layouts); the symbol is the file's name "
                        "without its extension, or give SYMBOL=FILE")
    p.add_argument("--grid", metavar="FILE", required=True,
                   help="TOML or JSON (*.json) grid: a table of setting names to lists of "
                        "values (their product is swept), e.g. signal_window = [5, 10, 20], or "
                        "a list of setting tables under 'settings' ([[settings]] in TOML)")
    p.add_argument("--workers", metavar="N", type=_workers,
                   help="worker processes (default: the cores; for --engine process, dask, ray)")
    p.add_argument("--engine", choices=_engines.ENGINES,
                   help="where the runs go: serial (this process), process (a process pool, "
                        "the default), dask (a local Dask cluster, or the one at --scheduler), "
                        "ray")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a running Dask scheduler, e.g. tcp://host:8786 (implies --engine dask)")
    p.add_argument("--horizons", metavar="H,...", type=_horizons, default=(5, 10, 20),
                   help="forward-return horizons in bars (default: 5,10,20)")
    p.add_argument("--out", metavar="DIR", default=DEFAULT_OUT,
                   help="output folder (default: ./%s/)" % DEFAULT_OUT)
    p.add_argument("--no-heatmap", action="store_true", help="write the CSV files only")
    return p


def read_grid_file(path):
    """The grid of a grid file, every value checked as a settings file's would be and every
    combination built into settings (see :func:`~lumaret.sweeps.grid.expand_grid`)."""
    raw = read_settings_table(path)
    name = os.fspath(path)
    entries = raw.get("settings") if isinstance(raw, dict) else raw
    if isinstance(entries, list):
        grid = [check_settings(entry, "%s: entry %d" % (name, i)) for i, entry in enumerate(entries)]
    elif isinstance(raw, dict):
        grid = {}
        for key, values in raw.items():
            listed = values if isinstance(values, list) else [values]
            grid[key] = [check_settings({key: v}, name)[key] for v in listed]
    else:
        raise InputError("%s: expected a table of setting names to lists of values, or a list "
                         "of setting tables" % name)
    try:
        expand_grid(grid)
    except (TypeError, ValueError) as e:
        raise InputError("%s: %s" % (name, e)) from None
    return grid


def _data_files(args):
    files = {}
    for arg in args:
        symbol, sep, path = arg.partition("=")
        if not sep or os.path.exists(arg) or not symbol or os.sep in symbol:
            path = arg
            symbol = os.path.splitext(os.path.basename(arg))[0]
        if os.path.isdir(path):
            raise InputError("%s: is a folder, not a price file (give its files, e.g. %s)"
                             % (path, os.path.join(path, "*.csv")))
        if not os.path.isfile(path):
            raise InputError("%s: no such file" % path)
        if symbol in files:
            raise InputError("symbol %r is given twice (%s and %s); name them as SYMBOL=FILE"
                             % (symbol, files[symbol], path))
        files[symbol] = path
    return files


def _read_data(files):
    from lumaret.reference_host import load_csv

    out = {}
    for symbol, path in files.items():
        try:
            out[symbol] = load_csv(path)
        except ValueError as e:  # the message names the file and the row
            raise InputError(str(e).splitlines()[0]) from None
    return out


def _engine_of(args):
    if args.scheduler is not None:
        if args.engine not in (None, "dask"):
            raise InputError("--scheduler is a Dask scheduler's address; it cannot go with "
                             "--engine %s" % args.engine)
        if "://" not in args.scheduler:
            raise InputError("--scheduler %r: expected an address such as tcp://host:8786"
                             % args.scheduler)
        return args.scheduler, "dask at %s" % args.scheduler
    engine = args.engine or "process"
    return engine, engine


def _run(args, folder, out, err):
    from lumaret.sweeps import SweepError, sweep

    grid = read_grid_file(args.grid)
    files = _data_files(args.data)
    executor, engine_name = _engine_of(args)
    if not args.no_heatmap:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise InputError("the heatmap needs matplotlib (pip install 'lumaret[demo]'), or "
                             "run with --no-heatmap") from None
    data = _read_data(files)

    with folder:  # the folder is created and tried before the work
        progress = Progress(err, "lumaret sweep", "tasks") if err.isatty() else None
        workers = args.workers if executor != "serial" else None
        start = time.perf_counter()
        failed = None
        try:
            result = sweep(data, grid, executor=executor, max_workers=workers,
                           horizons=args.horizons, progress=progress)
        except SweepError as e:
            failed = e
            result = e.result
        except (ConnectionError, ImportError) as e:
            raise InputError(str(e)) from None
        finally:
            if progress is not None:
                progress.close()
        seconds = time.perf_counter() - start

        folder.write(TABLE_NAME, result.table.to_csv)
        folder.write(SIGNALS_NAME, lambda f: result.signals.to_csv(f, index=False))
        if not args.no_heatmap and len(result.table):
            from .heatmap import write_heatmap
            folder.write(HEATMAP_NAME, lambda f: write_heatmap(result, f), binary=True)
        written = folder.commit(OUTPUT_NAMES)
    # (nothing printed before the files are in place: an output that cannot be written, its
    # reader gone, must not cost them)
    out.write("swept:   %d symbols x %d settings = %d runs in %.1f s (%s)\n" % (
        len(result.symbols), len(result.settings), result.tasks, seconds, engine_name))
    _summary(result, out)
    out.write("wrote:   %s\n" % ", ".join(folder.target(name) for name in written))
    for name in folder.removed:
        out.write("removed: %s (from an earlier run)\n" % folder.target(name))
    for name in folder.foreign:
        out.write("note:    %s is not from this run and was not written by lumaret sweep; "
                  "left as it is\n" % folder.target(name))
    if failed is not None:
        for f in failed.failures[:5]:
            err.write("lumaret sweep: failed: %s\n" % f.describe())
        if len(failed.failures) > 5:
            err.write("lumaret sweep: ... and %d more failed runs\n" % (len(failed.failures) - 5))
        return EXIT_FAILURE
    return 0


def _summary(result, out, rows=5):
    if not result.horizons or not len(result.table):
        return
    h = result.horizons[0]
    best = result.rank(min_signals=1).head(rows)
    out.write("best:    by excess return %d bars after a signal (signals, mean, excess):\n" % h)
    for key, row in best.iterrows():
        key = key if isinstance(key, tuple) else (key,)
        label = " ".join("%s=%s" % kv for kv in zip(result.table.index.names[1:], key[1:]))
        out.write("  %-10s %s  %5d  %+.3f%%  %+.3f%%\n" % (
            key[0], label, row["n_%d" % h], 100 * row["return_%d" % h],
            100 * row["excess_%d" % h]))


def main(argv=None, prog="lumaret sweep"):
    """Entry point of ``lumaret sweep``; returns the exit status."""
    args = build_parser(prog).parse_args(argv)
    out, err = sys.stdout, sys.stderr
    folder = RunFolder(args.out, MANIFEST, [TABLE_NAME, SIGNALS_NAME]
                       + [HEATMAP_NAME] * (not args.no_heatmap))
    return run_command("lumaret sweep", folder, lambda: _run(args, folder, out, err),
                       (InputError, OutputError))
