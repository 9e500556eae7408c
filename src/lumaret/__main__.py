"""Command line: ``lumaret demo|sweep [options]`` (also ``python -m lumaret ...``)."""

import sys

USAGE = """usage: lumaret [--version] COMMAND [options]

commands:
  demo    run the indicator on a price history; print the pivots, lines and
          signals it found and write signals.csv and a chart (lumaret demo --help)
  sweep   run the indicator over symbols x a grid of settings on every core or
          a Dask cluster; write table.csv, signals.csv and a heatmap
          (lumaret sweep --help)
"""


def main(argv=None):
    """Entry point of the ``lumaret`` command; returns the exit status."""
    args = list(sys.argv[1:] if argv is None else argv)
    if not args or args[0] in ("-h", "--help", "help"):
        sys.stdout.write(USAGE)
        return 0 if args else 2
    if args[0] == "--version":
        from lumaret import __version__
        sys.stdout.write("lumaret %s\n" % __version__)
        return 0
    if args[0] == "demo":
        from lumaret.demo import main as demo_main
        return demo_main(args[1:])
    if args[0] == "sweep":
        from lumaret.sweeps.cli import main as sweep_main
        return sweep_main(args[1:])
    sys.stderr.write("lumaret: error: unknown command %r (try: lumaret demo, lumaret sweep)\n" % args[0])
    return 2


def _entry():
    try:
        return main()
    except BrokenPipeError:  # output piped into a pager or head that quit early
        return 1


if __name__ == "__main__":
    sys.exit(_entry())
