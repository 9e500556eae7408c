"""What a sweep's worker runs: one (symbol, settings) task over bars it already holds.

This module is what a worker process imports, so it imports nothing at load
time beyond the standard library; the first task imports the batch runner
(and with it the indicator), nothing of pandas or of the engines. A task
returns a small tuple of plain values, never the run's objects, so that any
engine can send it back:

* ``("ok", columns)``: one column per field of :data:`SIGNAL_FIELDS`, one item a signal:
  an ``array.array`` when every value is a plain bool, float or int (see :func:`packed`),
  else a list;
* ``("error", type_name, message, traceback_text)`` when the run raised.
"""

import array
import atexit
import gc
import os
import signal
import traceback

__all__ = ["SIGNAL_FIELDS", "init_worker", "load_runner", "packed", "run_chunk", "run_held", "run_task",
           "settle"]

#: The fields of a signal, as a task returns them.
SIGNAL_FIELDS = (
    "bar", "break_price", "is_vvip", "is_ledge_satisfied", "is_vvip_signal",
    "is_non_vvip_signal", "no_signal_but_close_above", "violate_extended_bar_cross",
    "violate_search_range_close_above_bar_count", "violate_recover_window",
    "violate_signal_window", "line_pivots")

_FROM_SIGNAL = SIGNAL_FIELDS[:-1]  # the fields of lumaret.batch.Signal of the same names

#: The typed array of a column whose values are all of one of these types.
TYPECODES = {bool: "B", float: "d", int: "q"}

_held: dict = {}  # symbol -> Bars, set once per worker process by init_worker
_held_from = None  # the file they were read from, if any


def load_runner():
    """Import what a task runs (the batch runner and the indicator module, which imports
    backtrader: most of a worker's start-up). A parent that forks its workers calls it first,
    so that they inherit the modules instead of each importing them again."""
    from lumaret.batch import run
    from lumaret.reference_host.shims import native_indicator_class

    native_indicator_class()
    return run


def init_worker(bars_by_symbol=None):
    """Pool initializer: keep every symbol's bars for the tasks that follow; given a mapping,
    or the path of a file holding its pickle (written by this process's parent), or nothing
    for a pool whose tasks name the file of their sweep's bars (see :func:`run_held`)."""
    # A worker started by spawn ends as an interpreter does, and the last collection of an
    # interpreter that imported backtrader goes through its classes' reference cycles: a
    # quarter of a second a worker, at the end of every sweep. Frozen at exit, the objects are
    # left to the process's end like any other: exit handlers registered later still run first,
    # those of the modules imported before still run after.
    atexit.register(gc.freeze)
    # Ctrl-C is the caller's: a terminal sends it to every process of the group, and the caller
    # stops the sweep and shuts its pool down (a worker of a kept pool, waiting for the next
    # sweep, would otherwise end on it with a traceback of its own).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if isinstance(bars_by_symbol, str):
        _load(bars_by_symbol)
    elif bars_by_symbol is not None:
        _keep(bars_by_symbol, None)
    try:
        load_runner()
    except Exception:  # reported by each task, as it runs
        pass
    # What the worker holds now (its modules, and a forked worker's copy of its parent's
    # objects) lives as long as the worker: frozen, the collector no longer goes through it
    # at each collection of the oldest generation, nor writes to the pages a forked worker
    # shares with its parent.
    gc.freeze()


def _load(path):
    import pickle

    with open(path, "rb") as f:
        _keep(pickle.load(f), path)


def _keep(bars_by_symbol, source):
    global _held_from
    _held.clear()
    _held.update(bars_by_symbol)
    _held_from = source


def packed(values):
    """``values`` as an ``array.array`` when all of them are of one type of :data:`TYPECODES`
    (a block of bytes to send and to read back, where a list is an object a value), else as
    they are."""
    if values:
        kind = type(values[0])
        code = TYPECODES.get(kind)
        if code is not None and all(type(v) is kind for v in values):
            try:
                return array.array(code, values)
            except OverflowError:  # an int past 64 bits
                pass
    return values


def run_held(symbol, settings, mode, indicator_class=None, stored=None):
    """One task on the bars :func:`init_worker` left in this process, or, given ``stored``,
    on those of that file (a pool kept from sweep to sweep: each sweep writes its bars to a
    file of its own, which a worker reads at its first task of the sweep)."""
    if stored is not None and stored != _held_from:
        _load(stored)
    return run_task(_held[symbol], settings, mode, indicator_class)


def run_chunk(bars, settings_list, mode, indicator_class=None, caller=None):
    """:func:`run_task` for each settings of ``settings_list`` in turn: tasks sent as one (a
    cluster's task; the first of them in a process other than the ``caller``'s, a process id,
    settles it, see :func:`settle`: a cluster's workers may be threads of the caller, whose
    collector is its own)."""
    if not _settled and caller != os.getpid():
        settle()
    return [run_task(bars, settings, mode, indicator_class) for settings in settings_list]


_settled = False


def settle():
    """Once in a process that runs tasks it did not start with (a cluster's worker): import
    what a task runs, collect, and freeze what the process then holds, as a pool's worker does
    after its imports (see :func:`init_worker`). Such a worker holds its own framework (its
    server, its event loop, its modules) for as long as it lives: left in the collector, each
    collection of the oldest generation goes through all of it again, in the middle of a run.
    Garbage is collected first, so that none of it is frozen with the rest; what is frozen is
    still freed when its last reference goes."""
    global _settled
    _settled = True
    try:
        load_runner()
    except Exception:  # reported by each task, as it runs
        pass
    gc.collect()
    gc.freeze()


def run_task(bars, settings, mode, indicator_class=None):
    """One run of the indicator over ``bars`` with the setting overrides ``settings``."""
    try:
        run = load_runner()
        from lumaret.reference_host.settings import Settings

        result = run(bars, Settings(**settings), mode, indicator_class=indicator_class)
        signals = result.signals
        columns = [[getattr(signal, name) for signal in signals] for name in _FROM_SIGNAL]
        columns.append([outcome.success.rebound.vip_by_point_count
                        for outcome in result.signal_results])
        return ("ok", tuple(packed(column) for column in columns))
    except Exception as e:  # sent back as text: the exception itself may not pickle
        return ("error", type(e).__name__, str(e), traceback.format_exc())
