"""The two ways the demo runs the indicator over bars.

* ``reference``: :func:`lumaret.run`, the package's own host
  (:class:`lumaret.reference_host.ReferenceHost`) with every bar run in one
  native call (the faster of the two);
* ``backtrader``: a backtrader ``Cerebro`` with :class:`lumaret.bt.LumaretIndicator`
  on a :func:`lumaret.bt.bars_feed` of the same bars.

Both drive the indicator with the same per-bar sequence and give the same
signals; :func:`run` returns what the demo reports, whichever ran. The rows
per bar (nearest support and resistance, lines held, pivots) are recorded by
:func:`lumaret.run`; the backtrader indicator has no lines for them, so with
that engine they come from a :func:`lumaret.run` over the same bars and
settings (not counted in the engine's time).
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
    ``bar_rows``: a :class:`lumaret.batch.BarRow` per bar; ``bar_rows_from``: the
    host that recorded them.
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
    bar_rows_from: str


def _native():
    from lumaret.reference_host import native_indicator_class
    return native_indicator_class()


def _run_batch(bars, settings, indicator_class, walk_forward, progress=None):
    from lumaret.batch import run as run_batch

    return run_batch(bars, settings, "walk-forward" if walk_forward else "chart",
                     indicator_class=indicator_class, progress=progress)


def _run_reference(bars, settings, indicator_class, walk_forward, progress):
    result = _run_batch(bars, settings, indicator_class, walk_forward, progress)
    return (result.bar_results(), result.ledges, result.vip_by_points, result.new_vip_by_points,
            result.dropped_pivots), result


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
            ind.dropped_pivots), None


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
    (found, ledges, vips, new_vips, dropped), result = runner(bars, settings, cls, walk_forward,
                                                              progress)
    seconds = _time.perf_counter() - start
    rows_from = "the run"
    if result is None:
        result = _run_batch(bars, settings, cls, walk_forward)
        rows_from = "lumaret.run over the same bars"
    return RunOutcome(engine, bars, settings, list(found), ledges, vips, new_vips, dropped,
                      seconds, result.bar_rows(), rows_from)
