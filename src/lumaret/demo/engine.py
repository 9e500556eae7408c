"""The two ways the demo runs the indicator over bars.

* ``reference``: :func:`lumaret.run`, the package's own host
  (:class:`lumaret.reference_host.ReferenceHost`) with every bar run in one
  native call (the faster of the two);
* ``backtrader``: a backtrader ``Cerebro`` with :class:`lumaret.bt.LumaretIndicator`
  on a :func:`lumaret.bt.bars_feed` of the same bars.

Both drive the indicator with the same per-bar sequence and give the same
signals and the same rows per bar (nearest support and resistance, lines held,
pivots): :func:`lumaret.run` records them, the backtrader indicator has them
as its lines. :func:`run` returns what the demo reports, whichever ran.
"""

import time as _time
from typing import Any, Callable, List, NamedTuple, Optional

__all__ = ["ENGINES", "DEFAULT_ENGINE", "RunOutcome", "run"]

ENGINES = ("reference", "backtrader")
DEFAULT_ENGINE = "reference"


class RunOutcome(NamedTuple):
    """What a run produced.

    ``signals``: the :class:`~lumaret.reference_host.BarResult` of every
    signal bar, in bar order; ``ledges``, ``vip_by_points``,
    ``new_vip_by_points``: the containers after the last bar;
    ``dropped_pivots``: pivots dropped on the way as no longer usable
    (:func:`lumaret.reference_host.drop_stale_pivots`); ``seconds``: wall time of the run;
    ``bar_rows``: a :class:`lumaret.batch.BarRow` per bar.
    """

    engine: str
    bars: Any
    settings: Any
    signals: List[Any]
    ledges: List[Any]
    vip_by_points: List[Any]
    new_vip_by_points: List[Any]
    dropped_pivots: int
    seconds: float
    bar_rows: List[Any]


def _native():
    from lumaret.reference_host import native_indicator_class
    return native_indicator_class()


def _run_reference(bars, settings, indicator_class, walk_forward, progress):
    from lumaret.batch import run as run_batch

    result = run_batch(bars, settings, "walk-forward" if walk_forward else "chart",
                       indicator_class=indicator_class, progress=progress)
    return (result.bar_results(), result.ledges, result.vip_by_points, result.new_vip_by_points,
            result.dropped_pivots, result.bar_rows())


def _rows_of_lines(ind, bars):
    """The :class:`lumaret.batch.BarRow` of every bar, read from the backtrader
    indicator's lines."""
    from lumaret.batch import BarRow

    def line(name):
        return getattr(ind.lines, name).array

    columns = zip(line("signal"), line("vvip_signal"), line("break_price"), line("support"),
                  line("resistance"), line("support_pivots"), line("resistance_pivots"),
                  line("line_count"), line("pivot_high"), line("pivot_low"))
    return [BarRow(i, t, bool(signal), bool(vvip), price, support, resistance,
                   int(support_pivots), int(resistance_pivots), int(lines), high, low)
            for i, (t, (signal, vvip, price, support, resistance, support_pivots,
                        resistance_pivots, lines, high, low))
            in enumerate(zip(bars.time, columns))]


def _run_backtrader(bars, settings, indicator_class, walk_forward, progress):
    import backtrader as bt

    from lumaret.bt import LumaretIndicator, bars_feed

    n = len(bars)

    class _Indicator(LumaretIndicator):
        def next(self):
            LumaretIndicator.next(self)
            if progress is not None:
                progress(len(self), n)

    params = dict(settings.as_dict(), walk_forward=walk_forward, indicator_class=indicator_class)

    class _Strategy(bt.Strategy):
        def __init__(self):
            self.lumaret = _Indicator(self.data, **params)

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bars_feed(bars))
    cerebro.addstrategy(_Strategy)
    ind = cerebro.run()[0].lumaret
    return (ind.signal_results, ind.ledges, ind.vip_by_points, ind.new_vip_by_points,
            ind.dropped_pivots, _rows_of_lines(ind, bars))


def run(bars, settings, engine=DEFAULT_ENGINE, walk_forward=True,
        progress: Optional[Callable[[int, int], None]] = None, indicator_class=None):
    """Run the indicator over ``bars`` with ``settings``; returns a :class:`RunOutcome`.

    ``progress(done, total)`` is called after every bar. ``indicator_class``
    defaults to the native ``Lumaret``.
    """
    if engine not in ENGINES:
        raise ValueError("unknown engine %r (choose from %s)" % (engine, ", ".join(ENGINES)))
    cls = indicator_class if indicator_class is not None else _native()
    start = _time.perf_counter()
    runner = _run_reference if engine == "reference" else _run_backtrader
    found, ledges, vips, new_vips, dropped, rows = runner(bars, settings, cls, walk_forward,
                                                          progress)
    seconds = _time.perf_counter() - start
    return RunOutcome(engine, bars, settings, list(found), ledges, vips, new_vips, dropped,
                      seconds, rows)
