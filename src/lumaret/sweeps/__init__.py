"""Sweeps: the indicator over many symbols and many settings, on every core or a cluster.

:func:`sweep` runs :func:`lumaret.run` once per (symbol, settings) pair and
gathers the signals, their forward returns and their excess over each
symbol's unconditional return into a :class:`SweepResult`. The engines are
in :mod:`.engines`, the worker's side in :mod:`.task`, the grid in
:mod:`.grid`, the symbols' bars in :mod:`.inputs` and the tables in
:mod:`.result`; ``lumaret sweep`` is :mod:`.cli`.
"""

import operator
from typing import Any, Callable, Optional, Sequence

from lumaret.batch import INDICATOR_CLASS_FORM, PROGRESS_FORM, check_callable

from . import engines as _engines
from .grid import expand_grid
from .inputs import read_symbols
from .result import SweepError, SweepFailure, SweepResult, TableBuilder

__all__ = ["SweepError", "SweepFailure", "SweepResult", "sweep"]

_MODES = ("walk-forward", "chart")


def _horizons(horizons, mode):
    try:
        out = tuple(horizons)
    except TypeError:
        raise TypeError("horizons must be a sequence of bar counts, got %r" % (horizons,)) from None
    for h in out:
        index = getattr(type(h), "__index__", None)
        if isinstance(h, bool) or index is None or index(h) < 1:
            raise ValueError("horizons: %r is not a whole number of bars of at least 1" % (h,))
    out = tuple(operator.index(h) for h in out)
    if len(set(out)) != len(out):
        raise ValueError("horizons: %r holds a horizon twice" % (horizons,))
    if out and mode == "chart":
        raise ValueError("forward returns are measured only in walk-forward mode: chart mode "
                         "repaints (every bar sees the lines of the finished data), so returns "
                         "after its signals would look ahead; pass horizons=() to count chart "
                         "signals")
    return out


def sweep(data, grid, mode: str = "walk-forward", executor: Any = None,
          max_workers: Optional[int] = None, horizons: Sequence[int] = (5, 10, 20),
          progress: Optional[Callable[[int, int], None]] = None, *,
          start_method: Optional[str] = None, indicator_class: Any = None) -> SweepResult:
    """Run the indicator over every symbol of ``data`` with every settings of ``grid``.

    ``data``: a mapping of symbols to bars (a pandas DataFrame, a path of a
    CSV file, a mapping of arrays or a ``Bars``), or one long DataFrame
    with a ``symbol`` column. ``grid``: a mapping of setting names to lists
    of values (their product is swept, the last name varying fastest; a
    single value fixes that setting) or a list of setting mappings.

    Everything is checked here, before any work is sent out: the grid (each
    combination built into the package's ``Settings``, so an unknown name
    or a refused value raises ``TypeError`` or ``ValueError`` naming it),
    the mode and horizons, the engine, and every symbol's bars (as
    :func:`lumaret.run` checks them; a ``ValueError`` names the symbol or
    file and the row).

    ``executor``: where the tasks run: None or ``"process"`` (a process
    pool of ``max_workers`` processes, default the cores this process may
    use; ``start_method`` picks ``"fork"``, ``"spawn"`` or
    ``"forkserver"``, default ``"forkserver"`` where there is one (else
    the platform's, ``"spawn"`` on Windows), and ``"fork"`` for a caller
    whose main module a new process cannot import, such as an interactive
    session; a pool of spawned or forkserver workers is kept for a minute
    for the next sweep with the same worker count), ``"serial"`` (this
    process), ``"dask"`` (a new Dask ``LocalCluster`` of ``max_workers``
    processes), a Dask scheduler's address (``"tcp://host:8786"``, an
    unreachable one raises ``ConnectionError``), a
    ``dask.distributed.Client``, or ``"ray"`` (the running Ray, or a local
    one of ``max_workers`` CPUs). Each worker receives every symbol's bars
    once; a task carries only its symbol and settings. The result is the
    same on every engine: tasks are ordered by symbol (in the order of
    ``data``) and then settings (in the order of ``grid``).

    ``mode``: as for :func:`lumaret.run`. Forward returns at ``horizons``
    (bar counts) are measured in walk-forward mode only; chart mode
    repaints, so it requires ``horizons=()`` and counts signals alone.

    ``progress(done, total)`` is called in this process as each task
    finishes. ``indicator_class`` (a subclass of the native ``Lumaret``,
    importable by the workers) is passed on to :func:`lumaret.run`.

    Returns a :class:`SweepResult`. When tasks raise, every other task still
    runs, and a :class:`SweepError` names the first failure's symbol and
    settings and carries the result of the rest (``error.result``).
    """
    try:
        import numpy  # noqa: F401
        import pandas  # noqa: F401
    except ImportError:
        raise ImportError("lumaret.sweep needs pandas for its tables "
                          "(pip install 'lumaret[sweep]')") from None
    if mode not in _MODES:
        raise ValueError("unknown mode %r (choose from %s)" % (mode, ", ".join(map(repr, _MODES))))
    horizons = _horizons(horizons, mode)
    check_callable("progress", progress, PROGRESS_FORM)
    check_callable("indicator_class", indicator_class, INDICATOR_CLASS_FORM)
    names, combos = expand_grid(grid)
    engine = _engines.resolve(executor, max_workers, start_method)
    symbols = read_symbols(data)
    tasks = [(symbol, c) for symbol in symbols for c in range(len(combos))]
    held = {symbol: s.bars for symbol, s in symbols.items()}
    tables = TableBuilder(symbols, names, combos, tasks, mode, horizons)
    total = len(tasks)
    finished = [0]

    def done(i, outcome):
        tables.add(i, outcome)
        finished[0] += 1
        if progress is not None:
            progress(finished[0], total)

    engine.connect()
    try:
        engine.run(held, [(symbol, combos[c]) for symbol, c in tasks], mode, indicator_class, done)
    finally:
        engine.close()
    result = tables.result()
    if result.failures:
        raise SweepError(result)
    return result
