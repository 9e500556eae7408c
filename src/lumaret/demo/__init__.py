"""``lumaret demo``: the indicator on a real price history, with a summary, a CSV and a chart.

:func:`main` is the command (``lumaret demo``, ``python -m lumaret demo``);
:func:`lumaret.demo.engine.run` runs the indicator with either host;
:mod:`lumaret.demo.output` writes the summary and ``signals.csv``,
:mod:`lumaret.demo.chart` the chart.
"""

from .cli import main

__all__ = ["main"]
