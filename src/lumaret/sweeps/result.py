"""What a sweep gives back: :class:`SweepResult`, its tables, and :class:`SweepError`.

Forward returns are measured from a signal bar's close to the close
``h`` bars later (``close[i + h] / close[i] - 1``), for every horizon ``h``;
a signal closer than ``h`` bars to the end of its data has none at that
horizon. The symbol's unconditional forward return at ``h`` is the mean of
the same return over every bar of its data that has one, so that ``excess``
says what a signal adds over holding the symbol at any bar.
"""

from typing import Any, Dict, List, NamedTuple, Sequence

from .task import SIGNAL_FIELDS

__all__ = ["SweepError", "SweepFailure", "SweepResult", "horizon_columns"]


class SweepFailure(NamedTuple):
    """One task that raised: its ``symbol`` and ``settings``, the exception's type name
    (``error``) and ``message``, and the worker's ``traceback`` text."""

    symbol: Any
    settings: Dict[str, Any]
    error: str
    message: str
    traceback: str

    def describe(self):
        return "symbol %r with %s: %s: %s" % (self.symbol, _describe(self.settings), self.error,
                                              self.message)


def _describe(settings):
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

    def __init__(self, symbols, names, combos, tasks, outcomes, mode, horizons):
        self.symbols = list(symbols)
        self.setting_names = list(names)
        self.settings = list(combos)
        self.mode = mode
        self.horizons = tuple(horizons)
        self.tasks = len(tasks)
        self.failures: List[SweepFailure] = []
        self.table, self.signals = self._tables(symbols, tasks, outcomes)

    def _tables(self, symbols, tasks, outcomes):
        import numpy as np
        import pandas as pd

        names, combos, horizons = self.setting_names, self.settings, self.horizons
        forward = {sym: _forward_returns(np, held.bars.close, horizons)
                   for sym, held in symbols.items()}
        index, rows = [], []
        records: List[tuple] = []  # one per signal: the task's index, then the signal's fields
        times: List[Any] = []
        labels: List[Any] = []
        returns_at: Dict[int, List[Any]] = {h: [] for h in horizons}
        for (symbol, c), outcome in zip(tasks, outcomes):
            combo = combos[c]
            if outcome[0] != "ok":
                self.failures.append(SweepFailure(symbol, combo, *outcome[1:]))
                continue
            signals = outcome[1]
            key = (symbol,) + tuple(combo[n] for n in names)
            at = np.fromiter((s[0] for s in signals), dtype=np.int64, count=len(signals))
            row = [len(signals), sum(1 for s in signals if s[2])]
            for h in horizons:
                returns, unconditional = forward[symbol][h]
                r = returns[at]
                returns_at[h].append(r)
                r = r[~np.isnan(r)]
                n = len(r)
                mean = float(r.mean()) if n else float("nan")
                row += [n, mean, float((r > 0).mean()) if n else float("nan"), unconditional,
                        mean - unconditional]
            index.append(key)
            rows.append(row)
            held = symbols[symbol]
            records.extend(key + tuple(s) for s in signals)
            stamps = pd.to_datetime(np.asarray([held.bars.time[b] for b in at], dtype=np.int64),
                                    unit="s")
            times.append(stamps)
            labels.extend(stamps if held.labels is None else held.labels[at])

        level_names = ["symbol"] + names
        columns = ["signals", "vvip_signals"]
        for h in horizons:
            columns.extend(horizon_columns(h))
        mi = pd.MultiIndex.from_tuples(index, names=level_names) if index else \
            pd.MultiIndex.from_arrays([[] for _ in level_names], names=level_names)
        table = pd.DataFrame(rows, index=mi, columns=columns)
        for col in ["signals", "vvip_signals"] + ["n_%d" % h for h in horizons]:
            table[col] = table[col].astype("int64")

        sig = pd.DataFrame.from_records(records, columns=level_names + list(SIGNAL_FIELDS))
        sig["bar"] = sig["bar"].astype("int64")
        after_bar = sig.columns.get_loc("bar") + 1
        sig.insert(after_bar, "label",
                   pd.Series(labels, dtype=object).infer_objects() if labels else [])
        sig.insert(after_bar + 1, "time",
                   times[0].append(times[1:]) if times else pd.DatetimeIndex([]))
        for h in horizons:
            sig["return_%d" % h] = np.concatenate(returns_at[h]) if returns_at[h] else np.array([])
        return table, sig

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
