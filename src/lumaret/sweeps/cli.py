"""``lumaret sweep``: symbols x a grid of settings, on every core or a Dask cluster."""

import argparse
import os
import sys
import time

from lumaret.demo.config import InputError, check_settings, read_settings_table

from . import engines as _engines
from .grid import expand_grid

__all__ = ["main", "build_parser", "read_grid_file"]

DEFAULT_OUT = "lumaret-sweep"
TABLE_NAME = "table.csv"
SIGNALS_NAME = "signals.csv"
HEATMAP_NAME = "heatmap.png"

EXIT_BAD_INPUT = 2
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("%s: error: %s (see --help)\n" % (self.prog, message))
        sys.exit(EXIT_BAD_INPUT)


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
    p = _Parser(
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


class _Progress:
    def __init__(self, stream, width=30):
        self.stream = stream
        self.width = width
        self.shown = False

    def __call__(self, done, total):
        full = self.width * done // total
        self.stream.write("\rlumaret sweep: [%s%s] %d/%d tasks" % (
            "#" * full, "." * (self.width - full), done, total))
        self.stream.flush()
        self.shown = True

    def close(self):
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()


def _write(path, write):
    """Write through a temporary name, so that a failed write leaves no partial file."""
    base, ext = os.path.splitext(path)
    tmp = "%s.part%s" % (base, ext)
    try:
        write(tmp)
        os.replace(tmp, path)
    except OSError as e:
        raise InputError("%s: cannot write: %s" % (path, e.strerror or e)) from None
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    return path


def _check_out_dir(path):
    """Refuse, before the work, an output folder that could not be made or written; it is
    made only when there is something to write."""
    folder = os.path.abspath(path)
    while not os.path.exists(folder):
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        raise InputError("%s: cannot create the output folder: %s is not a folder" % (path, folder))
    if not os.access(folder, os.W_OK | os.X_OK):
        raise InputError("%s: cannot create the output folder: %s is not writable" % (path, folder))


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


def _run(args, out, err):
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
    _check_out_dir(args.out)

    progress = _Progress(err) if err.isatty() else None
    workers = args.workers if executor != "serial" else None
    start = time.perf_counter()
    failed = None
    try:
        result = sweep(data, grid, executor=executor, max_workers=workers, horizons=args.horizons,
                       progress=progress)
    except SweepError as e:
        failed = e
        result = e.result
    except (ConnectionError, ImportError) as e:
        raise InputError(str(e)) from None
    finally:
        if progress is not None:
            progress.close()
    seconds = time.perf_counter() - start

    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as e:
        raise InputError("%s: cannot create the output folder: %s" % (args.out, e.strerror or e)) \
            from None
    out.write("swept:   %d symbols x %d settings = %d runs in %.1f s (%s)\n" % (
        len(result.symbols), len(result.settings), result.tasks, seconds, engine_name))
    written = [_write(os.path.join(args.out, TABLE_NAME), result.table.to_csv),
               _write(os.path.join(args.out, SIGNALS_NAME),
                      lambda p: result.signals.to_csv(p, index=False))]
    if not args.no_heatmap and len(result.table):
        from .heatmap import write_heatmap
        written.append(_write(os.path.join(args.out, HEATMAP_NAME),
                              lambda p: write_heatmap(result, p)))
    _summary(result, out)
    out.write("wrote:   %s\n" % ", ".join(written))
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
    try:
        return _run(args, out, err)
    except InputError as e:
        err.write("lumaret sweep: error: %s\n" % e)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        err.write("lumaret sweep: interrupted\n")
        return EXIT_INTERRUPTED
