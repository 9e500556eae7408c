"""What a sweep gives back: :class:`SweepResult`, its tables, and :class:`SweepError`.

Forward returns are measured from a signal bar's close to the close
``h`` bars later (``close[i + h] / close[i] - 1``), for every horizon ``h``;
a signal closer than ``h`` bars to the end of its data has none at that
horizon. The symbol's unconditional forward return at ``h`` is the mean of
the same return over every bar of its data that has one, so that ``excess``
says what a signal adds over holding the symbol at any bar.
"""

import array
from typing import Any, Dict, List, NamedTuple, Sequence

from .task import SIGNAL_FIELDS

# The numpy type of each typed column a task sends (lumaret.sweeps.task.TYPECODES).
_DTYPES = {"B": "bool", "d": "float64", "q": "int64"}

__all__ = ["SweepError", "SweepFailure", "SweepResult", "TableBuilder", "describe_settings",
           "horizon_columns"]


class SweepFailure(NamedTuple):
    """One task that raised: its ``symbol`` and ``settings``, the exception's type name
    (``error``) and ``message``, and the worker's ``traceback`` text."""

    symbol: Any
    settings: Dict[str, Any]
    error: str
    message: str
    traceback: str

    def describe(self):
        return "symbol %r with %s: %s: %s" % (self.symbol, describe_settings(self.settings),
                                              self.error, self.message)


def describe_settings(settings):
    """``{name=value, ...}`` of a mapping of settings (``the defaults`` when empty)."""
    return "{%s}" % ", ".join("%s=%r" % kv for kv in settings.items()) if settings else "the defaults"


class SweepError(RuntimeError):
    """Some tasks of a sweep raised. ``failures`` lists them (:class:`SweepFailure`);
    ``result`` is the :class:`SweepResult` of every task that finished."""

    def __init__(self, result):
        self.result = result
        self.failures = result.failures
        first = self.failures[0]
        super().__init__("%d of %d sweep tasks failed; the first: %s" % (
            len(self.failures), result.tasks, first.describe()))


def horizon_columns(h):
    """The table's columns for horizon ``h``, in order."""
    return ("n_%d" % h, "return_%d" % h, "hit_rate_%d" % h, "unconditional_%d" % h,
            "excess_%d" % h)


class SweepResult:
    """The outcome of :func:`lumaret.sweep`.

    * ``table``: a DataFrame indexed by ``symbol`` and the grid's settings
      (one row per finished task, in the order of the tasks): ``signals``,
      ``vvip_signals``, and for every horizon ``h`` of a walk-forward sweep
      ``n_h`` (signals with a forward return at ``h``), ``return_h`` (their
      mean forward return), ``hit_rate_h`` (the share above zero),
      ``unconditional_h`` (the symbol's mean forward return over all its
      bars) and ``excess_h`` (``return_h - unconditional_h``); NaN where
      ``n_h`` is 0;
    * ``signals``: a DataFrame of every signal: ``symbol``, the settings,
      ``bar`` (position in the symbol's bars), ``label`` (the bar's index
      label in the DataFrame given, else its time), ``time``,
      ``break_price``, ``is_vvip``, the result flags, ``line_pivots`` (the
      broken line's pivot count) and ``return_h`` per horizon;
    * ``failures``: a :class:`SweepFailure` for every task that raised;
    * ``settings`` (the grid's combinations), ``setting_names``,
      ``symbols``, ``mode``, ``horizons``, ``tasks`` (how many were run).
    """

    def __init__(self, table, signals, failures, symbols, names, combos, mode, horizons):
        self.table = table
        self.signals = signals
        self.failures: List[SweepFailure] = failures
        self.symbols = list(symbols)
        self.setting_names = list(names)
        self.settings = list(combos)
        self.mode = mode
        self.horizons = tuple(horizons)
        self.tasks = len(self.symbols) * len(self.settings)

    def rank(self, by=None, min_signals=1, ascending=False):
        """The table's rows with at least ``min_signals`` signals, best first.

        ``by``: a column of :attr:`table` (default ``excess_h`` of the first
        horizon). For a horizon's column the count is that horizon's ``n_h``,
        else ``signals``. Rows whose ``by`` is NaN go last.
        """
        if by is None:
            if not self.horizons:
                raise ValueError("this sweep measured no forward returns (%s); pass by= a "
                                 "column of the table, such as 'signals'"
                                 % ("chart mode repaints" if self.mode == "chart" else "horizons=()"))
            by = "excess_%d" % self.horizons[0]
        if by not in self.table.columns:
            raise KeyError("no column %r in the sweep table (columns: %s)"
                           % (by, ", ".join(self.table.columns)))
        count = "signals"
        for h in self.horizons:
            if by in horizon_columns(h):
                count = "n_%d" % h
        kept = self.table[self.table[count] >= min_signals]
        return kept.sort_values(by, ascending=ascending, na_position="last", kind="stable")

    def __repr__(self):
        return "<SweepResult %s: %d symbols x %d settings, %d tasks, %d failed, %d signals>" % (
            self.mode, len(self.symbols), len(self.settings), self.tasks, len(self.failures),
            len(self.signals))


def _forward_returns(np, close, horizons: Sequence[int]):
    """Per horizon: the forward return at every bar (NaN where the data ends first) and
    their mean (NaN when no bar has one)."""
    c = np.asarray(close, dtype=float)
    n = len(c)
    out = {}
    for h in horizons:
        r = np.full(n, np.nan)
        if n > h:
            r[:n - h] = c[h:] / c[:n - h] - 1.0
            out[h] = (r, float(r[:n - h].mean()))
        else:
            out[h] = (r, float("nan"))
    return out


class TableBuilder:
    """Builds a :class:`SweepResult` from the tasks' outcomes, each as it arrives.

    :meth:`add` does a task's share of the work (its table row, its
    signals' forward returns) while the other tasks still run; :meth:`result`
    joins the shares in task order, whatever the order they came in.
    """

    def __init__(self, symbols, names, combos, tasks, mode, horizons):
        import numpy as np
        import pandas  # noqa: F401 - at hand for result()

        self.np = np
        self.symbols = symbols
        self.names, self.combos, self.tasks = names, combos, tasks
        self.mode, self.horizons = mode, tuple(horizons)
        self.forward = {sym: _forward_returns(np, held.bars.close, self.horizons)
                        for sym, held in symbols.items()}
        self.times = {sym: np.asarray(held.bars.time, dtype=np.int64) for sym, held in symbols.items()}
        self.parts: List[Any] = [None] * len(tasks)

    def add(self, i, outcome):
        """Take the outcome of task ``i`` (see :func:`~lumaret.sweeps.task.run_task`)."""
        np = self.np
        symbol, c = self.tasks[i]
        if outcome[0] != "ok":
            self.parts[i] = SweepFailure(symbol, self.combos[c], *outcome[1:])
            return
        columns = [np.frombuffer(col, dtype=_DTYPES[col.typecode])
                   if isinstance(col, array.array) else np.asarray(col) for col in outcome[1]]
        at = columns[0].astype(np.int64)
        columns[0] = at
        row = [len(at), int(np.count_nonzero(columns[2]))]
        returns = []
        for h in self.horizons:
            forward, unconditional = self.forward[symbol][h]
            r = forward[at]
            returns.append(r)
            r = r[~np.isnan(r)]
            n = len(r)
            mean = float(r.mean()) if n else float("nan")
            row += [n, mean, float((r > 0).mean()) if n else float("nan"), unconditional,
                    mean - unconditional]
        times = self.times[symbol][at]
        self.parts[i] = (row, columns, returns, times)

    def result(self) -> "SweepResult":
        np = self.np
        import pandas as pd

        level_names = ["symbol"] + self.names
        keys, rows, parts, failures = [], [], [], []
        for (symbol, c), part in zip(self.tasks, self.parts):
            if isinstance(part, SweepFailure):
                failures.append(part)
                continue
            keys.append((symbol,) + tuple(self.combos[c][n] for n in self.names))
            rows.append(part[0])
            parts.append((symbol, part))
        columns = ["signals", "vvip_signals"]
        for h in self.horizons:
            columns.extend(horizon_columns(h))
        index = pd.MultiIndex.from_tuples(keys, names=level_names) if keys else \
            pd.MultiIndex.from_arrays([[] for _ in level_names], names=level_names)
        table = pd.DataFrame(rows, index=index, columns=columns)
        for col in ["signals", "vvip_signals"] + ["n_%d" % h for h in self.horizons]:
            table[col] = table[col].astype("int64")

        counts = [len(part[1][0]) for _, part in parts]
        # Each key's values take their type from the keys that have signals, as the repeated
        # column would: told once per key rather than once per signal.
        shown = [(k, n) for k, n in zip(keys, counts) if n]
        repeats = [n for _, n in shown]
        signals = pd.DataFrame({name: pd.Index([k[j] for k, _ in shown], dtype=object)
                                .infer_objects().repeat(repeats)
                                for j, name in enumerate(level_names)})

        def joined(pieces, dtype=None):
            return np.concatenate(pieces) if pieces else np.array([], dtype=dtype)

        signals["bar"] = joined([part[1][0] for _, part in parts], np.int64)
        times = pd.to_datetime(joined([part[3] for _, part in parts], np.int64), unit="s")
        labelled = [self.symbols[symbol].labels for symbol, _ in parts]
        if any(lab is not None for lab in labelled):
            pieces = [times[0:0]]
            start = 0
            for labels, (_, part) in zip(labelled, parts):
                n = len(part[1][0])
                pieces.append(times[start:start + n] if labels is None else labels[part[1][0]])
                start += n
            signals["label"] = pieces[0].append(pieces[1:])
        else:
            signals["label"] = times
        signals["time"] = times
        for k, name in enumerate(SIGNAL_FIELDS[1:], 1):
            signals[name] = joined([part[1][k] for _, part in parts],
                                   bool if name.startswith(("is_", "no_", "violate_")) else None)
        for k, h in enumerate(self.horizons):
            signals["return_%d" % h] = joined([part[2][k] for _, part in parts], float)
        return SweepResult(table, signals, failures, self.symbols, self.names, self.combos,
                           self.mode, self.horizons)
