"""The symbols of a sweep: every symbol's bars read and checked in the caller.

``data`` is a mapping of symbols to bars (a pandas DataFrame, a path of a
CSV file, a mapping of arrays or a :class:`~lumaret.reference_host.Bars`),
or one long DataFrame with a ``symbol`` column (or index level) holding
every symbol's bars one after another. Each symbol's bars are checked as
:func:`lumaret.run` checks them, before any work is sent out, and held as
plain :class:`~lumaret.reference_host.Bars` (what the workers receive).
"""

import os
import sys
from collections.abc import Mapping
from typing import Any, Dict, NamedTuple, Optional

from lumaret.batch import as_bars
from lumaret.reference_host.data import Bars, load_csv

__all__ = ["SymbolBars", "read_symbols"]


class SymbolBars(NamedTuple):
    """One symbol's checked ``bars`` and the ``labels`` of its bars (the DataFrame's index
    labels; None when the bars came without one, and their times stand for them)."""

    bars: Bars
    labels: Optional[Any]


def _long_frame(df, pd):
    cols = {str(c).strip().lower(): c for c in df.columns}
    if "symbol" not in cols and "symbol" in [str(n).lower() for n in df.index.names if n]:
        level = next(n for n in df.index.names if n and str(n).lower() == "symbol")
        df = df.reset_index(level=level)
        cols = {str(c).strip().lower(): c for c in df.columns}
    if "symbol" not in cols:
        hint = ""
        if "ticker" in cols:
            hint = ("; its %r column may be it: rename it, df.rename(columns={%r: 'symbol'})"
                    % (cols["ticker"], cols["ticker"]))
        raise ValueError("data: a single DataFrame needs a 'symbol' column naming each row's "
                         "symbol; or pass a mapping of symbols to bars%s" % hint)
    key = cols["symbol"]
    if df[key].isna().any():
        raise ValueError("data: column %r: %d rows have no symbol" % (key, int(df[key].isna().sum())))
    return {sym: part.drop(columns=[key]) for sym, part in df.groupby(key, sort=False)}


def _one(symbol, value):
    pd = sys.modules.get("pandas")
    if isinstance(value, (str, bytes, os.PathLike)):
        return SymbolBars(load_csv(value), None)  # its errors start with the path
    try:
        bars = as_bars(value)
    except (TypeError, ValueError) as e:
        raise type(e)("symbol %r: %s" % (symbol, e)) from None
    labels = value.index if pd is not None and isinstance(value, pd.DataFrame) else None
    return SymbolBars(bars, labels)


def read_symbols(data) -> Dict[Any, SymbolBars]:
    """Every symbol's bars, checked, in the order the data gives the symbols."""
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(data, pd.DataFrame):
        data = _long_frame(data, pd)
    elif not isinstance(data, Mapping):
        raise TypeError("data must be a mapping of symbols to bars (DataFrames, CSV paths, "
                        "mappings of arrays) or a DataFrame with a 'symbol' column, not %s"
                        % type(data).__name__)
    if not data:
        raise ValueError("data: no symbols to sweep")
    return {symbol: _one(symbol, value) for symbol, value in data.items()}
