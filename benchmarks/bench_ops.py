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

Instructions per call, the figure that does not drift on a shared machine::

    python benchmarks/bench_ops.py --instructions [--calls N] [--keep DIR] [PYTHON [PYTHON_B]]

counts each row's native calls under callgrind (``valgrind --tool=callgrind``; without it one
``SKIP`` line). Child interpreters of ``PYTHON`` (default: this one), one for each group of
operations in :data:`GROUPS`, build the native state as above and make a fresh copy for each
of the row's ``N`` calls (default 5); callgrind counts each call from the entry of the
operation's native function to its return (``--toggle-collect``), nothing of the copies or of
the Python code around it, and dumps what it counted at each entry (``--dump-before``), which
gives the count of each call apart. The collector runs before each call, uncounted, so that
every call starts with none of the copies' objects in its youngest generation. The first call
of a row can cost more than the others (what the module keeps from call to call is made
then), so a row's figure is the median of its calls. Each row prints
``BENCH instructions_per_call.op_<row> native=<median> calls=N spread=<(max - min) / median>``.
The counts need a build whose modules carry their symbols (``tools/dev-install NAME``, or
the profile build of ``bench_instructions.py``; not the stripped release build, which gets a
``SKIP`` line). Given two interpreters (two builds, e.g. the ``build/venv-NAME/bin/python``
of two checkouts), both are counted at once, on the same state (checked), and each row
prints ``BENCH instructions_per_call.op_<row> a=<PYTHON's> b=<PYTHON_B's> ratio=<b/a>``.
``--keep DIR`` keeps callgrind's profiles there: ``DIR/<group>.<build>.out.<k>`` holds the
(k-1)-th call of the child (from 1: the profile dumped at the first call's entry is empty,
and the last call's is ``DIR/<group>.<build>.out``), the first ``first`` of them the calls
that made the state, then the rows' calls in the order of ``DIR/<group>.<build>.json``;
open one with ``callgrind_annotate --inclusive=yes``.
"""

import gc
import json
import math
import os
import statistics
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from _bench import bench_line
from _callgrind import (call_totals, carries_symbols, dumps_made, full_names, function_pattern, module_file,
                        run_counted, tools)
from _setup import OpState, implementations, load_impl, median_fresh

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


def _states(impl, which=("pivot", "plain", "pivot_pending")):
    probe = OpState(impl, START, pivots=0, rebounds=0)
    pivot, plain = _pivot_bars(probe)
    states = {}
    if "pivot" in which:
        states["pivot"] = OpState(impl, pivot)
    if "plain" in which:
        states["plain"] = OpState(impl, plain)
    if "pivot_pending" in which:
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


#: The native function of each operation, whose calls callgrind counts.
NATIVE = {"update": "op_update", "update_rebound": "op_update_rebound",
          "check_rebound_v3": "op_check_rebound_v3", "rebuild": "op_rebuild_ledge_from_most_recent_by_point",
          "extend_from_history": "op_extend_ledge_to_first_cross_from_history"}

#: The operations counted by one child interpreter: none of a group's may call another, whose
#: entry would switch the count off (update calls the rebuild and the history scan).
GROUPS = (("update", "update_rebound", "check_rebound_v3"), ("extend_from_history",), ("rebuild",))


def count_child(group, calls, out, facts):
    """Runs in the child under callgrind: ``calls`` calls of each row of the operations of
    ``group``, each on a fresh copy of its state; callgrind dumps a profile at the entry of each."""
    impl = load_impl("native")
    cases = [case for case in CASES if case[2] in group]
    states, pivot, plain = _states(impl, {which for _, which, _, _ in cases})
    first = dumps_made(out)  # the profiles of the operations' calls that made the states
    rows = []
    for name, which, op, _ in cases:
        st = states[which]
        fn = _ops(st)[op]
        copies = [st.fresh() for _ in range(calls)]
        for ind in copies:
            gc.collect()
            fn(ind)
        rows.append([name, calls])
    with open(facts, "w") as f:
        json.dump({"bars": [pivot, plain], "states": {k: st.counts() for k, st in states.items()},
                   "first": first, "rows": rows}, f)


def count_build(python, calls, workdir, label):
    """``(facts, {row: [instructions of each call]})`` of the build ``python`` imports, its
    groups counted in children at the same time; None when its module lacks the functions'
    symbols."""
    module = module_file(python)
    if module is None:
        raise RuntimeError("%s finds no indicator module (lumaret.dto.lumaret)" % python)
    names = full_names(module, list(NATIVE.values()))
    if len(names) != len(NATIVE):
        return None

    def one(group):
        name = "-".join(group)
        out = os.path.join(workdir, "%s.%s.out" % (name, label))
        facts = os.path.join(workdir, "%s.%s.json" % (name, label))
        run_counted([python, os.path.abspath(__file__), "--count-child", ",".join(group), str(calls), out, facts],
                    out, [function_pattern(NATIVE[op]) for op in group],
                    per_call=[names[NATIVE[op]] for op in group])
        with open(facts) as f:
            found = json.load(f)
        totals = call_totals(out)
        expected = found["first"] + sum(n for _, n in found["rows"])
        if len(totals) != expected:
            raise RuntimeError("callgrind counted %d calls of %s, the child made %d"
                               % (len(totals), name, expected))
        counts, at = {}, found["first"]
        for row, n in found["rows"]:
            counts[row] = totals[at:at + n]
            at += n
        return found, counts

    with ThreadPoolExecutor(len(GROUPS)) as pool:
        done = list(pool.map(one, GROUPS))
    facts = {"bars": done[0][0]["bars"], "states": {}}
    counts = {}
    for found, c in done:
        if found["bars"] != facts["bars"]:
            raise RuntimeError("the children of %s found other bars: %s, %s" % (python, found["bars"], facts["bars"]))
        facts["states"].update(found["states"])
        counts.update(c)
    return facts, {name: counts[name] for name, _, _, _ in CASES}


_STRIPPED = ("SKIP bench_ops --instructions: the native modules of %s carry no symbols (a stripped "
             "release build); build with symbols: tools/dev-install NAME")


def run_instructions(pythons=(), calls=5, keep=None):
    """Prints the instructions per call of each row (the median of ``calls`` calls) of the build
    of each interpreter of ``pythons`` (at most two; default: this one), side by side; returns
    the BENCH lines (none without valgrind or symbols). ``keep``: a folder for the profiles."""
    pythons = list(pythons) or [sys.executable]
    if len(pythons) > 2:
        raise ValueError("at most two interpreters, got %d" % len(pythons))
    if tools() is None:
        print("SKIP bench_ops --instructions: valgrind and callgrind_annotate are needed "
              "(Debian: apt-get install valgrind)", flush=True)
        return []
    for python in pythons:
        if carries_symbols(python) is False:  # known without the minutes under callgrind
            print(_STRIPPED % python, flush=True)
            return []
    labels = ["a", "b"] if len(pythons) == 2 else ["native"]
    with tempfile.TemporaryDirectory() as tmp:
        workdir = keep or tmp
        os.makedirs(workdir, exist_ok=True)
        with ThreadPoolExecutor(len(pythons)) as pool:
            built = list(pool.map(lambda args: count_build(args[0], calls, workdir, args[1]), zip(pythons, labels)))
    for python, found in zip(pythons, built):
        if found is None or not all(all(found[1][name]) for name, _, _, _ in CASES):
            print(_STRIPPED % python, flush=True)
            return []
    facts = built[0][0]
    if any(found[0] != facts for found in built):
        raise RuntimeError("the builds made different states: %s against %s" % (built[1][0], facts))
    for python, label in zip(pythons, labels):
        if len(pythons) == 2:
            print("%s: %s" % (label, python))
    states = "; ".join("%s %s" % item for item in sorted(facts["states"].items()))
    print("states: %s; pivot bar %d, plain bar %d; %d calls a row" % (states, facts["bars"][0], facts["bars"][1], calls))
    lines = []
    for name, _, _, _ in CASES:
        per_call = [found[1][name] for found in built]
        medians = [statistics.median(c) for c in per_call]
        if len(pythons) == 1:
            c = per_call[0]
            line = "BENCH instructions_per_call.op_%s native=%.0f calls=%d spread=%.2f%%" % (
                name, medians[0], len(c), 100.0 * (max(c) - min(c)) / medians[0])
        else:
            line = "BENCH instructions_per_call.op_%s a=%.0f b=%.0f ratio=%.4f" % (
                name, medians[0], medians[1], medians[1] / medians[0])
        print(line, flush=True)
        lines.append(line)
    return lines


def main(argv):
    if argv[:1] == ["--count-child"]:
        count_child(tuple(argv[1].split(",")), int(argv[2]), argv[3], argv[4])
        return
    if "--instructions" not in argv:
        run()
        return
    argv = [a for a in argv if a != "--instructions"]
    options = {}
    for flag in ("--calls", "--keep"):
        if flag in argv:
            k = argv.index(flag)
            options[flag] = argv[k + 1]
            del argv[k:k + 2]
    keep = options.get("--keep")
    run_instructions(argv, int(options.get("--calls", 5)), keep and os.path.abspath(keep))


if __name__ == "__main__":
    main(sys.argv[1:])
