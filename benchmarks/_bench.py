"""Timing helpers and a do-nothing indicator shared by the benchmark scripts.

Every measurement is the median over several repeats of a timed batch, reported per call.
Each script ends its report of a comparison with one line:
    BENCH <name> native=<seconds> model=<seconds> ratio=<model/native>
"""

import statistics
import time


def median_time(fn, number, repeat=7):
    """Median seconds per call of ``fn()`` over ``repeat`` batches of ``number`` calls."""
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def median_once(fn, repeat=5):
    """Median seconds of one call of ``fn()`` (for long runs), and the last result."""
    samples = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples), result


def bench_line(name, native, model):
    ratio = model / native if native > 0 else float("inf")
    line = "BENCH %s native=%.3g model=%.3g ratio=%.1f" % (name, native, model, ratio)
    print(line, flush=True)
    return line


class NullIndicator:
    """Takes the indicator's constructor arguments; every operation does nothing."""

    def __init__(self, *args):
        from lumaret.dto.rebound import ReboundResultV2
        self.result = ReboundResultV2()
        self.bar_index = self.last_bar_index = -1

    def update(self, is_ma_trending, close_avg_percent):
        return False

    def update_rebound(self, *args):
        return None

    def check_rebound_v3(self, *args):
        return self.result

    def commit_latest_rebound(self, price):
        return None
