"""What the package's commands (``lumaret demo``, ``lumaret sweep``) share on the terminal: a
parser whose usage errors end with exit status 2 in one line, a progress line, and the exit
statuses of a run into an output folder."""

import argparse
import os
import sys

__all__ = ["EXIT_BAD_INPUT", "EXIT_BROKEN_PIPE", "EXIT_FAILURE", "EXIT_INTERRUPTED", "Parser",
           "Progress", "run_command"]

EXIT_FAILURE = 1
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130
#: The reader of the output went away (``lumaret demo | head``): the status of a process
#: ended by SIGPIPE.
EXIT_BROKEN_PIPE = 141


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
    whether the run's files were written, and :data:`EXIT_INTERRUPTED`; an output whose reader
    went away in :data:`EXIT_BROKEN_PIPE`, without a word (the run's files are as it left
    them)."""
    try:
        status = run()
        sys.stdout.flush()  # a reader gone away is told here rather than at the exit
        return status
    except BrokenPipeError:
        # The rest of the output goes nowhere, also what the interpreter flushes at its exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError, AttributeError):  # a stream without a file descriptor
            pass
        return EXIT_BROKEN_PIPE
    except bad_input as e:
        sys.stderr.write("%s: error: %s\n" % (name, e))
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted; %s\n" % (name, (
            "the files of this run were written" if folder.committed else
            "no files written, %s is as it was" % folder.path)))
        return EXIT_INTERRUPTED
