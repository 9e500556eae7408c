"""What the package's commands (``lumaret demo``, ``lumaret sweep``) share on the terminal: a
parser whose usage errors end with exit status 2 in one line, a progress line, and the exit
statuses of a run into an output folder."""

import argparse
import sys

__all__ = ["EXIT_BAD_INPUT", "EXIT_FAILURE", "EXIT_INTERRUPTED", "Parser", "Progress", "run_command"]

EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130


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


def run_command(name, folder, run, bad_input):
    """``run()``'s exit status, for the command ``name`` writing into ``folder`` (a
    :class:`~lumaret.run_folder.RunFolder`): an exception of the classes ``bad_input`` ends in
    one line ``NAME: error: ...`` and :data:`EXIT_BAD_INPUT`; an interrupt in one line saying
    whether the run's files were written, and :data:`EXIT_INTERRUPTED`."""
    try:
        return run()
    except bad_input as e:
        sys.stderr.write("%s: error: %s\n" % (name, e))
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted; %s\n" % (name, (
            "the files of this run were written" if folder.committed else
            "no files written, %s is as it was" % folder.path)))
        return EXIT_INTERRUPTED
