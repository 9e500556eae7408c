"""What the package's commands (``lumaret demo``, ``lumaret sweep``) share on the terminal: a
parser whose usage errors end with exit status 2 in one line, and a progress line."""

import argparse
import sys

__all__ = ["EXIT_BAD_INPUT", "Parser", "Progress"]

EXIT_BAD_INPUT = 2


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line, ``PROG: error: ... (see --help)``."""

    def error(self, message):
        sys.stderr.write("%s: error: %s (see --help)\n" % (self.prog, message))
        sys.exit(EXIT_BAD_INPUT)


class Progress:
    """Progress(stream, prog, unit): ``PROG: [####......] done/total UNIT (pct%)``, redrawn in
    place on ``stream`` when the bar or the percentage moves; :meth:`close` clears it."""

    def __init__(self, stream, prog, unit, width=30):
        self.stream = stream
        self.prog = prog
        self.unit = unit
        self.width = width
        self.shown = None  # the (bar, percent) on screen

    def __call__(self, done, total):
        full = self.width * done // total
        pct = 100 * done // total
        if (full, pct) == self.shown and done != total:
            return
        self.stream.write("\r%s: [%s%s] %d/%d %s (%d%%)" % (
            self.prog, "#" * full, "." * (self.width - full), done, total, self.unit, pct))
        self.stream.flush()
        self.shown = (full, pct)

    def close(self):
        if self.shown is not None:
            self.stream.write("\r\033[K")
            self.stream.flush()
