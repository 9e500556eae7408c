"""Shared set-up of the indicator benchmarks: the two implementations, the bars, a working state.

* :func:`implementations` gives the native modules and the plain-Python model
  (``tests/model``) as namespaces with ``Lumaret``, ``Ledge`` and the records;
* :func:`load_bars` reads the 5,036 daily bars of the package's sample data;
* :class:`OpState` builds, for one implementation, an indicator positioned on a
  bar of those data with about 200 pivots, 50 lines and 100 rebounds, and hands
  out independent copies of it (the operations change the containers in place).
"""

import copy
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(ROOT, "src", "lumaret", "data", "orcl-1995-2014.txt")

if os.path.join(ROOT, "tests") not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, "tests"))

from model.impls import load_impl  # noqa: E402

from lumaret.reference_host import ReferenceHost, Settings, load_csv  # noqa: E402


def implementations():
    """``{"native": ns, "model": ns}`` (see ``tests/model/impls.py``)."""
    return {"native": load_impl("native"), "model": load_impl("model")}


def load_bars(count=None):
    bars = load_csv(DATA)
    return bars if count is None else bars.slice(0, count)


#: Settings of the per-operation state: lines up to 2,000 bars long, kept as long.
OP_SETTINGS = dict(bar_count_to_by_point=2000, ledge_length_threshold=2000,
                   ledge_overlap_ca_percent_multiplier=1.5, bar_cross_threshold=10)


def median_fresh(make, op, number, repeat=7):
    """Median seconds per call of ``op(state)``, each call on its own ``make()`` (made untimed)."""
    import statistics
    import time
    samples = []
    for _ in range(repeat):
        states = [make() for _ in range(number)]
        start = time.perf_counter()
        for st in states:
            op(st)
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


class OpState:
    """An indicator of ``impl`` on bar ``bar`` of the sample data, in a realistic state.

    The host walks forward (``last_bar_index`` = ``bar_index``) to ``bar``;
    ``vip_by_points`` holds the last ``pivots`` pivots of the bars before it,
    the lines are refolded from them (with :data:`OP_SETTINGS`: long lines kept,
    a wider overlap band, so that about 50 lines stay), and
    ``rebounds`` gets ``rebounds`` records on those lines, half of them waiting
    for a recovery and half recovered.
    """

    def __init__(self, impl, bar, pivots=200, rebounds=100, settings=None):
        bars = load_bars()
        self.settings = settings or Settings(**OP_SETTINGS)
        host = self.host = ReferenceHost(bars, self.settings, impl.Lumaret, walk_forward=True)
        for _ in range(bar + 1):
            host.step()
        ind = host.indicator
        # Pivots of the bars before this one, as the intake records them.
        for pos in range(bar):
            host.clock.pos = pos
            ind.bar_index = ind.last_bar_index = pos
            ind.add_new_by_points_to_pending(host.is_ma_trending, host.close_avg_percent[0])
        host.clock.pos = bar
        ind.bar_index = ind.last_bar_index = bar
        pending = host.new_vip_by_points
        host.vip_by_points[:] = pending[len(pending) - pivots:] if pivots else []
        del pending[:]
        ind.rebuild_ledge_from_most_recent_by_point(host.close_avg_percent[0])
        ind.sort_and_filter_ledges()
        ind.extend_ledge_to_first_cross_from_history()
        ledges = host.ledges
        Rebound = impl.Rebound
        for i in range(rebounds):
            line = ledges[i % len(ledges)]
            at = bar - 1 - (i % 10)
            recovered = -1 if i % 2 == 0 else at + 1
            r = Rebound(line.ledge_value, at, recovered, 0, i % 3, len(line.by_point_values))
            host.rebounds.append(r)
        self.indicator = ind
        # Shared by every copy: the host's series, clock and settings, and the modules.
        self._shared = [self.settings, host.clock] + [
            getattr(host, name) for name in (
                "close", "open", "high", "low", "time", "normal_high_by_point",
                "normal_low_by_point", "trending_high_by_point", "trending_low_by_point",
                "is_ma_trending", "close_avg_percent")]

    def counts(self):
        h = self.host
        return {"pivots": len(h.vip_by_points), "lines": len(h.ledges), "rebounds": len(h.rebounds)}

    def fresh(self):
        """An independent copy of the indicator and its containers (series and settings shared)."""
        memo = {id(o): o for o in self._shared}
        return copy.deepcopy(self.indicator, memo)
