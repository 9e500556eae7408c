"""Record benchmarks: construction, copy, property access, pickling, size.

    python benchmarks/bench_records.py
"""

import pickle
import sys

from _bench import bench_line, median_time
from record_models import PyApex, PyRebound

from lumaret.dto.apex import Apex

try:
    from lumaret.dto.rebound import Rebound
except ImportError:  # not built
    Rebound = None

APEX_ARGS = (5, 5, 101.25, 100.5, 1234, 1700000000, True, False, 1.5)
N = 20000


def run():
    lines = []
    lines.append(bench_line("apex_construct", median_time(lambda: Apex(*APEX_ARGS), N),
                            median_time(lambda: PyApex(*APEX_ARGS), N)))
    a, pa = Apex(*APEX_ARGS), PyApex(*APEX_ARGS)
    lines.append(bench_line("apex_copy", median_time(a.copy, N), median_time(pa.copy, N)))

    def rw(r):
        def f():
            r.price = r.price + 1.0
            r.bar_index_at_pivot = r.bar_index_at_pivot
        return f
    lines.append(bench_line("apex_property_rw", median_time(rw(a), N), median_time(rw(pa), N)))

    natives = [Apex(*APEX_ARGS) for _ in range(10000)]
    models = [PyApex(*APEX_ARGS) for _ in range(10000)]
    lines.append(bench_line("apex_pickle_10000", median_time(lambda: pickle.loads(pickle.dumps(natives, 5)), 3),
                            median_time(lambda: pickle.loads(pickle.dumps(models, 5)), 3)))

    if Rebound is not None:
        lines.append(bench_line("rebound_construct", median_time(lambda: Rebound(101.5, 40, None, 1, 2, 3), N),
                                median_time(lambda: PyRebound(101.5, 40, None, 1, 2, 3), N)))
        r, pr = Rebound(101.5, 40, None, 1, 2, 3), PyRebound(101.5, 40, None, 1, 2, 3)
        lines.append(bench_line("rebound_copy", median_time(r.copy, N), median_time(pr.copy, N)))
        natives = [Rebound(101.5, i, None, 1, 2, 3) for i in range(10000)]
        models = [PyRebound(101.5, i, None, 1, 2, 3) for i in range(10000)]
        lines.append(bench_line("rebound_pickle_10000",
                                median_time(lambda: pickle.loads(pickle.dumps(natives, 5)), 3),
                                median_time(lambda: pickle.loads(pickle.dumps(models, 5)), 3)))

    print("sizeof Apex=%d PyApex=%d" % (sys.getsizeof(a), sys.getsizeof(pa)))
    if Rebound is not None:
        print("sizeof Rebound=%d PyRebound=%d" % (sys.getsizeof(Rebound(1.0, 1)), sys.getsizeof(PyRebound(1.0, 1))))
    return lines


if __name__ == "__main__":
    run()
