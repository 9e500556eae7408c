"""Memory: ``sys.getsizeof`` of each record type, and the peak of a full run.

    python benchmarks/bench_memory.py

Sizes are of a record made with its default (or smallest) arguments, native
against the plain-Python records of ``record_models.py`` where there is one;
``Ledge`` is an ordinary class, so its figure is the instance plus its
``__dict__``. Peaks are ``tracemalloc`` peaks of one reference-host run (host
and indicator together), native against the model, for the runs of
``bench_pipeline.py``: all bars with ``draw_from_recent`` false, and the
whole-history run on its first bars.
"""

import sys
import tracemalloc

from _bench import bench_line
from _setup import Settings, implementations, load_bars
from bench_pipeline import WHOLE_BARS, reference_run
from record_models import PyApex, PyRebound


def record_sizes(native):
    from lumaret.dto.apex import Apex
    from lumaret.dto.rebound import (FlatternReboundResultV2, Rebound, ReboundFailure,
                                     ReboundResult, ReboundResultV2, ReboundSuccess)
    a = Apex(1, 2, 10.5, 10.25, 100, 5000, True, False, 0.5)
    r = Rebound(101.5, 40)
    lines = [bench_line("sizeof_Apex", sys.getsizeof(a), sys.getsizeof(PyApex(1, 2, 10.5, 10.25, 100, 5000, True, False, 0.5))),
             bench_line("sizeof_Rebound", sys.getsizeof(r), sys.getsizeof(PyRebound(101.5, 40)))]
    for cls in (ReboundResult, ReboundFailure, ReboundSuccess, ReboundResultV2):
        print("sizeof %s=%d" % (cls.__name__, sys.getsizeof(cls())))
    try:
        flat = FlatternReboundResultV2()
        print("sizeof FlatternReboundResultV2=%d" % sys.getsizeof(flat))
    except TypeError:
        pass
    return lines


def ledge_sizes(impls):
    out = {}
    for name, impl in impls.items():
        line = impl.Ledge(None, None, None, None, 1, None, 1, 0.01,  # the host's eight bar values
                          1, 1, 5000, 5000, 10.0, 10.0, [10.0], 0.5)
        out[name] = sys.getsizeof(line) + sys.getsizeof(line.__dict__)
    return bench_line("sizeof_Ledge_with_dict", out["native"], out["model"])


def peak(run):
    tracemalloc.start()
    try:
        run()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def run():
    impls = implementations()
    lines = record_sizes(True)
    lines.append(ledge_sizes(impls))
    bars = load_bars()
    off = Settings(draw_from_recent=False)
    lines.append(bench_line("peak_bytes_recent_off",
                            peak(reference_run(bars, off, impls["native"].Lumaret)),
                            peak(reference_run(bars, off, impls["model"].Lumaret))))
    whole = Settings(bar_count_to_by_point=10 ** 6)
    short = bars.slice(0, WHOLE_BARS)
    lines.append(bench_line("peak_bytes_whole_history_%d_bars" % WHOLE_BARS,
                            peak(reference_run(short, whole, impls["native"].Lumaret, walk_forward=False)),
                            peak(reference_run(short, whole, impls["model"].Lumaret, walk_forward=False))))
    return lines


if __name__ == "__main__":
    run()
