"""Per-operation benchmarks of the indicator, native against the plain-Python model.

    python benchmarks/bench_ops.py

Each implementation gets the same state (see ``_setup.OpState``): the sample
data's bars up to bar 3000 walked forward, about 200 pivots, 50 lines and 100
rebounds. Every timed call runs on its own deep copy of that state, made
outside the timing, because the operations change the containers in place.

* ``update_pivot_bar``: ``update`` on a bar that reports a pivot: intake,
  refold of every pivot into lines, sort and filter, historical extension;
* ``update_plain_bar``: ``update`` on a bar without a pivot;
* ``extend_from_history``: ``extend_ledge_to_first_cross_from_history()``;
* ``rebuild``: ``rebuild_ledge_from_most_recent_by_point`` with one pending pivot;
* ``update_rebound`` and ``check_rebound_v3`` with the host's thresholds.
"""

import math

from _bench import bench_line
from _setup import OpState, implementations, median_fresh

START = 3000


def _pivot_bars(state):
    """First bar from START on which the intake records a pivot, and first that reports none."""
    h = state.host
    series = (h.normal_high_by_point, h.normal_low_by_point,
              h.trending_high_by_point, h.trending_low_by_point)
    pivot = plain = None
    pos = START
    while pivot is None or plain is None:
        h.clock.pos = pos
        has = any(not math.isnan(s[0]) for s in series)
        if has and pivot is None:
            ind = state.fresh()
            ind.bar_index = ind.last_bar_index = pos
            if ind.add_new_by_points_to_pending(h.is_ma_trending, h.close_avg_percent[0]):
                pivot = pos
        if not has and plain is None:
            plain = pos
        pos += 1
    return pivot, plain


def _ops(state):
    h = state.host
    s = state.settings

    def update(ind):
        return ind.update(h.is_ma_trending, h.close_avg_percent[0])

    def update_rebound(ind):
        return ind.update_rebound(s.trap_recover_window_threshold, s.search_range,
                                  s.low_above_ledge_threshold, h.close_avg_percent[0])

    def check_v3(ind):
        return ind.check_rebound_v3(
            h.close_avg_percent[0], s.close_above_ledge_threshold, s.trap_recover_window_threshold,
            s.signal_window, s.close_above_low_threshold, s.close_above_recover_low_threshold,
            s.bar_count_close_above_ledge_threshold, s.vvip_ledge_min_by_point_count)

    def rebuild(ind):
        return ind.rebuild_ledge_from_most_recent_by_point(h.close_avg_percent[0])

    def extend(ind):
        return ind.extend_ledge_to_first_cross_from_history()

    return {"update": update, "update_rebound": update_rebound, "check_rebound_v3": check_v3,
            "rebuild": rebuild, "extend_from_history": extend}


# name: (which bar, operation, calls per timed batch)
CASES = (
    ("update_pivot_bar", "pivot", "update", 3),
    ("update_plain_bar", "plain", "update", 20),
    ("extend_from_history", "plain", "extend_from_history", 20),
    ("rebuild", "pivot_pending", "rebuild", 3),
    ("update_rebound", "plain", "update_rebound", 50),
    ("check_rebound_v3", "plain", "check_rebound_v3", 50),
)


def _states(impl):
    probe = OpState(impl, START, pivots=0, rebounds=0)
    pivot, plain = _pivot_bars(probe)
    states = {"pivot": OpState(impl, pivot), "plain": OpState(impl, plain)}
    # One pending pivot (the last one before the bar), the rest processed.
    st = OpState(impl, pivot)
    h = st.host
    h.new_vip_by_points.append(h.vip_by_points.pop())
    states["pivot_pending"] = st
    return states, pivot, plain


def run(repeat=7):
    impls = implementations()
    built = {name: _states(impl) for name, impl in impls.items()}
    states, pivot, plain = built["native"]
    print("state: %s; pivot bar %d, plain bar %d" % (states["plain"].counts(), pivot, plain))
    lines = []
    for name, which, op, number in CASES:
        times = {}
        for impl_name in ("native", "model"):
            st = built[impl_name][0][which]
            fn = _ops(st)[op]
            times[impl_name] = median_fresh(st.fresh, fn, number, repeat)
        lines.append(bench_line("op_" + name, times["native"], times["model"]))
    return lines


if __name__ == "__main__":
    run()
