"""``lumaret demo``: run the indicator on a price history, print what it found, export it."""

import os
import sys

from lumaret.reference_host import Settings, load_csv

from . import engine as _engine
from .config import InputError, load_settings_file
from ..command_line import EXIT_FAILURE, Parser, Progress, run_command
from ..run_folder import OutputError, RunFolder
from .output import summary, write_bars_csv, write_signals_csv

__all__ = ["main", "build_parser", "min_bars"]

DEFAULT_OUT = "lumaret-demo"
CSV_NAME = "signals.csv"
BARS_NAME = "bars.csv"
CHART_NAME = "chart.png"
PAGE_NAME = "chart.html"
#: Every file the demo writes; only these are ever removed from the output folder.
OUTPUT_NAMES = (CSV_NAME, BARS_NAME, CHART_NAME, PAGE_NAME)
#: The list of the files the demo wrote last, in the output folder.
MANIFEST = ".lumaret-demo-files"
PROGRESS_MIN_BARS = 1000


def build_parser(prog="lumaret demo"):
    p = Parser(
        prog=prog,
        description="Run the lumaret indicator bar by bar over a price history, print the "
                    "support and resistance lines nearest the last close and the latest "
                    "signals, and write signals.csv, bars.csv and a chart PNG (and with "
                    "--html an interactive page). The output folder holds the files of one "
                    "run: all of them or, when the run fails, the earlier run's. Without "
                    "--data it runs on the daily sample history shipped with the package "
                    "(ORCL, 1995-2014).")
    p.add_argument("--data", metavar="FILE",
                   help="CSV price file: Date,Open,High,Low,Close[,Adj Close],Volume (daily) "
                        "or Date,Time,Open,High,Low,Close,Volume[,OpenInterest] (intraday; "
                        "also read when the header leaves out Time)")
    p.add_argument("--settings", metavar="FILE",
                   help="TOML or JSON (*.json) file of setting overrides, e.g. "
                        "signal_window = 20")
    p.add_argument("--out", metavar="DIR", default=DEFAULT_OUT,
                   help="output folder for %s (default: ./%s/)"
                        % (", ".join(OUTPUT_NAMES), DEFAULT_OUT))
    p.add_argument("--engine", choices=_engine.ENGINES, default=_engine.DEFAULT_ENGINE,
                   help="host that drives the indicator: 'reference' (plain Python, the "
                        "default: faster, same signals) or 'backtrader' (a Cerebro run with "
                        "lumaret.bt.LumaretIndicator)")
    p.add_argument("--chart-mode", action="store_true",
                   help="pass the real last bar as last_bar_index (lines and signals only "
                        "near the end) instead of walking forward")
    p.add_argument("--no-chart", action="store_true",
                   help="write no %s (the CSV files only)" % CHART_NAME)
    p.add_argument("--html", action="store_true",
                   help="also write %s, a page with zoomable candles, the lines and the "
                        "signals that opens in a browser without a network" % PAGE_NAME)
    return p


def min_bars(settings):
    """Fewest bars worth a run: enough for the first pivot and the trend test."""
    s = settings
    pivots = max(s.high_by_point_n + s.high_by_point_m, s.low_by_point_n + s.low_by_point_m,
                 s.high_by_point_n_on_trend + s.high_by_point_m_on_trend,
                 s.low_by_point_n_on_trend + s.low_by_point_m_on_trend) + 1
    trend = max(s.trend_fast_window, s.trend_slow_window + s.trend_slope_window)
    return max(pivots, trend)


def _load_bars(path, settings):
    try:
        bars = load_csv(path)
    except ValueError as e:  # the message names the file and the row
        raise InputError(str(e).splitlines()[0]) from None
    need = min_bars(settings)
    if len(bars) < need:
        raise InputError("%s: too few bars: %d data rows, the indicator needs at least %d "
                         "with these settings" % (path, len(bars), need))
    return bars


def _run(args, folder, out, err):
    overrides = load_settings_file(args.settings) if args.settings else {}
    settings = Settings(**overrides)
    if not args.no_chart:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise InputError("the chart needs matplotlib (pip install 'lumaret[demo]'), "
                             "or run with --no-chart") from None
    if args.data is not None:
        source = args.data
        title = os.path.basename(args.data)
        bars = _load_bars(args.data, settings)
    else:
        from lumaret.data import SAMPLE, sample_path
        with sample_path() as path:
            bars = _load_bars(path, settings)
        source = "%s (sample shipped with lumaret)" % SAMPLE
        title = SAMPLE

    try:
        cls = _engine._native()
    except ImportError as e:
        err.write("lumaret demo: the native extension modules are not available (%s); "
                  "build the package first (make install)\n" % e)
        return EXIT_FAILURE

    with folder:  # the folder is created and tried before the run
        progress = None
        if len(bars) >= PROGRESS_MIN_BARS and err.isatty():
            progress = Progress(err, "lumaret demo", "bars")
        try:
            outcome = _engine.run(bars, settings, args.engine, walk_forward=not args.chart_mode,
                                  progress=progress, indicator_class=cls)
        finally:
            if progress is not None:
                progress.close()

        folder.write(CSV_NAME, lambda f: write_signals_csv(outcome, f))
        folder.write(BARS_NAME, lambda f: write_bars_csv(outcome, f))
        if not args.no_chart:
            from .chart import write_chart
            folder.write(CHART_NAME, lambda f: write_chart(outcome, f, title), binary=True)
        if args.html:
            from .page import write_page
            folder.write(PAGE_NAME, lambda f: write_page(outcome, f, title))
        written = folder.commit(OUTPUT_NAMES)

    for line in summary(outcome, source, layout=bars.layout):
        out.write(line + "\n")
    out.write("wrote:   %s\n" % ", ".join(folder.target(name) for name in written))
    if args.no_chart:
        out.write("chart:   none (--no-chart)\n")
    for name in folder.removed:
        out.write("removed: %s (from an earlier run)\n" % folder.target(name))
    for name in folder.foreign:
        out.write("note:    %s is not from this run and was not written by lumaret demo; "
                  "left as it is\n" % folder.target(name))
    return 0


def main(argv=None, prog="lumaret demo"):
    """Entry point of ``lumaret demo``; returns the exit status."""
    args = build_parser(prog).parse_args(argv)
    out, err = sys.stdout, sys.stderr
    names = [CSV_NAME, BARS_NAME] + [CHART_NAME] * (not args.no_chart) + [PAGE_NAME] * args.html
    folder = RunFolder(args.out, MANIFEST, names)
    return run_command("lumaret demo", folder, lambda: _run(args, folder, out, err),
                       (InputError, OutputError))
