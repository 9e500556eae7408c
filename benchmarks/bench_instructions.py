"""Instructions per bar of the sealed run and of the bar-by-bar path over the whole orcl
history, counted by callgrind.

    python benchmarks/bench_instructions.py [--bars N] [--keep FILE]

On a shared machine an instruction count is the one figure that does not drift between runs,
so this is the yardstick for the native run's cost per bar. The script runs
``lumaret.run`` walking forward (the defaults, the package's own host: the run is sealed)
in a child interpreter under ``valgrind --tool=callgrind --collect-atstart=no
--toggle-collect=<the sealed loop>``: only the instructions of the native sealed loop
(``__run_sealed__`` and everything it calls) are counted, from its entry to its return;
interpreter start-up, imports, reading the bars and building the host's series are not.
The child runs with a fixed hash seed, so the count is the same run after run. Without
valgrind (Debian's ``valgrind`` package) it prints one ``SKIP`` line and returns; so it does
for a build without symbols (the stripped release build that ``pip install`` and
``make bench`` make), where callgrind cannot find the sealed loop.

It prints

* ``BENCH instructions_per_bar``: the count divided by the bars;
* the cost of each operation of a bar (``BENCH instructions_per_bar.<operation>``, per bar
  and as a share of the run): the inclusive cost of the C++ function that does it, read
  with ``callgrind_annotate --inclusive=yes``. The operations the sealed loop calls
  (:data:`OPERATIONS`) divide the run between them, and ``other`` is the rest (the loop
  itself, the per-bar row, the stale pivots dropped); the costs in :data:`WITHIN` are parts
  of those (the merge tests within the rebuild) or run through all of them (attribute and
  settings reads through ``getattr``). This needs the functions' symbols: build with
  ``LUMARET_BUILD_TYPE=RelWithDebInfo tools/dev-install NAME``. An operation the
  compiler has folded into its caller is shown as ``inlined`` and counted in ``other``;
  the profiling build keeps every one of them apart (its count is within about 0.5% of the
  same build without the option)::

      LUMARET_BUILD_TYPE=RelWithDebInfo LUMARET_EXTRA_CONFIG=-Ccmake.define.LUMARET_PROFILE=ON \\
          tools/dev-install prof
      build/venv-prof/bin/python benchmarks/bench_instructions.py

* ``BENCH bars_scanned_per_bar``: the bars the history scan goes through per bar (each bar a
  line's scan looks at, summed over the lines) against the lines alive per bar:

  - ``sealed``: what the sealed scan went through, counted by the profiling build's scan
    itself (``__bars_scanned__``; ``n/a`` in any other build);
  - ``documented``: what the documented statements go through over the same lines, worked
    out from each line's fields at each call of ``extend_ledge_to_first_cross_from_history``
    (a line whose crosses are already checked looks at the current bar only, any other at the
    bars from the one after its end to the current one), in a bar-by-bar run of the same
    bars (the package's ``Lumaret`` subclassed to count, so not sealed and not under
    valgrind; its lines are the sealed run's, bar for bar);
  - ``live_lines``: the mean of the ``lines`` column of the sealed run's rows per bar
    (``RunResult.bar_rows``), the lines alive after each bar's calls.

* ``BENCH instructions_per_bar_bar_by_bar``: the same bars run bar by bar, the way the
  backtrader host and ``ReferenceHost.run_bar`` run them (the host's native series, each bar's
  operations called one by one from Python through :func:`~lumaret.reference_host.bar_calls`,
  walking forward with the stale pivots dropped before each bar, as ``lumaret.run`` does),
  counted with ``--toggle-collect`` on the operations the host calls
  (:data:`HOST_CALLS`): everything they do, the operations ``update`` calls through the
  instance included, and nothing of the host's Python code between them. Printed beside the
  sealed figure with their ratio, then operation by operation
  (``BENCH instructions_per_bar_bar_by_bar.<operation>``), with ``other`` the rest (``update``'s
  own statements, the calls' argument matching within it).

``--bars N`` runs the first N bars only; ``--keep FILE`` keeps callgrind's output of the sealed run
there (FILE.bar_by_bar that of the bar-by-bar run; open them with
``callgrind_annotate --inclusive=yes FILE`` or kcachegrind).
"""

import json
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from _callgrind import (annotate, carries_symbols, cost_of, function_pattern, inclusive_costs,  # noqa: E402
                        program_total, run_counted, tools)

#: What callgrind counts: the sealed loop from its entry to its return.
SEALED_LOOP = function_pattern("run_sealed")

#: The operations of a sealed bar, each the inclusive cost of the function of the indicator
#: module that does it (keep the names in step with the C++); they divide the run between
#: them ("other": the rest).
OPERATIONS = (
    ("update/intake", "sealed_intake"),
    ("rebuild", "sealed_rebuild"),
    ("sort/expiry", "sealed_sort_and_filter"),
    ("history scan", "sealed_scan_lines"),
    ("update_rebound", "sealed_update_rebound"),
    ("check_rebound_v3", "check_rebound_v3"),
    ("commit_latest_rebound", "op_commit_latest_rebound"),
)

#: The operations a host calls bar by bar (the bar-by-bar count toggles on each: none of them
#: calls another of them, so each call is counted once, from its entry to its return).
HOST_CALLS = ("op_update", "op_update_rebound", "op_check_rebound_v3", "op_commit_latest_rebound")

#: The operations of a bar-by-bar bar, in the order and under the labels of OPERATIONS: the
#: operations' own native functions, as the host and ``update`` call them (a tuple: the sum of
#: those functions). Where ``update`` rebuilds with the package's own steps, the rebuild sorts
#: and filters the lines it made before it makes them (``rebuild_then_sort_and_filter``): that
#: bar's sort and expiry is counted in the rebuild.
BAR_BY_BAR_OPERATIONS = (
    ("update/intake", "op_add_new_by_points_to_pending"),
    ("rebuild", ("op_rebuild_ledge_from_most_recent_by_point", "rebuild_then_sort_and_filter")),
    ("sort/expiry", "op_sort_and_filter_ledges"),
    ("history scan", "op_extend_ledge_to_first_cross_from_history"),
    ("update_rebound", "op_update_rebound"),
    ("check_rebound_v3", "op_check_rebound_v3"),
    ("commit_latest_rebound", "op_commit_latest_rebound"),
)

#: Costs within the operations above, or through all of them.
WITHIN = (
    ("merge tests (in rebuild)", "c_merge_tests"),
    ("attribute/settings reads (getattr)", "PyObject_GetAttr"),
    ("plain attribute reads (instance dict)", "read_plain"),
)

def breakdown(costs, total, operations=OPERATIONS):
    """``[(label, instructions or None, part of the partition)]`` of one profile."""
    rows = []
    counted = 0
    for label, name in operations:
        found = [cost_of(costs, n) for n in (name if isinstance(name, tuple) else (name,))]
        c = sum(x for x in found if x is not None) if any(x is not None for x in found) else None
        counted += c or 0
        rows.append((label, c, True))
    rows.append(("other", total - counted, True))
    rows.extend((label, cost_of(costs, name), False) for label, name in WITHIN)
    return rows


def load_bars(count=None):
    from bench_batch import load_bars as load
    bars = load()
    return bars if count is None else bars.slice(0, count)


def child(count, out):
    """Runs in the child under callgrind: one sealed run, whose loop alone is counted."""
    import lumaret
    from lumaret import batch
    from lumaret.reference_host import native_indicator_class

    bars = load_bars(count)
    native_indicator_class()  # the host's names in place, so that the sealed loop imports
    batch._find_sealed()
    sealed_loop = batch._run_sealed
    taken = []

    def sealed(*args):
        out = sealed_loop(*args) if sealed_loop else None
        taken.append(out is not None)
        return out

    batch._run_sealed = sealed
    result = lumaret.run(bars)
    module = sys.modules["lumaret.dto.lumaret"]
    scanned = getattr(module, "__bars_scanned__", None)
    with open(out, "w") as f:
        json.dump({"bars": len(bars), "signals": len(result.signals), "sealed": taken == [True],
                   "scanned": scanned() if scanned else None}, f)


def child_bar_by_bar(count, out):
    """Runs in the child under callgrind: the bars one by one through the host, whose
    operations alone are counted."""
    from bench_batch import bar_by_bar
    from lumaret.reference_host import native_indicator_class

    bars = load_bars(count)
    signals = bar_by_bar(bars, native_indicator_class())
    with open(out, "w") as f:
        json.dump({"bars": len(bars), "signals": signals}, f)


def profile(count=None, keep=None, bar_by_bar=False):
    """Runs the child under callgrind, the sealed run or (``bar_by_bar``) the bar-by-bar one;
    returns (facts of the run, annotate output)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = keep or os.path.join(tmp, "callgrind.out")
        facts = os.path.join(tmp, "facts.json")
        functions = [function_pattern(name) for name in HOST_CALLS] if bar_by_bar else [SEALED_LOOP]
        run_counted([sys.executable, os.path.abspath(__file__),
                     "--child-bar-by-bar" if bar_by_bar else "--child", str(count if count is not None else -1),
                     facts], out, functions)
        with open(facts) as f:
            run = json.load(f)
        text = annotate(out)
    return run, text


def scan_counts(count=None):
    """(bars the documented statements scan, lines alive summed over the bars), without valgrind."""
    import lumaret
    from lumaret.reference_host import native_indicator_class

    bars = load_bars(count)
    scanned = [0]

    class Counting(native_indicator_class()):
        def extend_ledge_to_first_cross_from_history(self):
            bar = self.bar_index
            for line in self.ledges:
                checked = line.historical_extend_bar_crosses_checked
                scanned[0] += 1 if checked else max(bar - line.end_bar_index - 1, 0) + 1
            return super().extend_ledge_to_first_cross_from_history()

    documented = lumaret.run(bars, indicator_class=Counting)
    sealed = lumaret.run(bars)
    live = [row.lines for row in sealed.bar_rows()]
    if documented.signals != sealed.signals or [row.lines for row in documented.bar_rows()] != live:
        raise RuntimeError("the bar-by-bar run and the sealed run disagree")
    return scanned[0], sum(live)


_STRIPPED = ("SKIP bench_instructions: callgrind finds no sealed loop to count, the native "
             "modules carry no symbols (a stripped release build); build with symbols: "
             "LUMARET_BUILD_TYPE=RelWithDebInfo tools/dev-install NAME")


def run(count=None, keep=None):
    """Prints the figures; returns the BENCH lines (none without valgrind)."""
    if tools() is None:
        print("SKIP bench_instructions: valgrind and callgrind_annotate are needed "
              "(Debian: apt-get install valgrind)", flush=True)
        return []
    if carries_symbols() is False:
        print(_STRIPPED, flush=True)
        return []
    run_facts, text = profile(count, keep)
    if not run_facts["sealed"]:
        raise RuntimeError("the run was not sealed (is the package's native build installed?)")
    total = program_total(text)
    if not total:
        print(_STRIPPED, flush=True)
        return []
    costs = inclusive_costs(text)
    bars = run_facts["bars"]
    lines = []

    def out(line):
        print(line, flush=True)
        lines.append(line)

    out("BENCH instructions_per_bar native=%.0f bars=%d signals=%d total=%d"
        % (total / bars, bars, run_facts["signals"], total))
    for label, c, partition in breakdown(costs, total):
        name = "instructions_per_bar." + re.sub(r"\W+", "_", label.split(" (")[0]).strip("_")
        if c is None:
            out("BENCH %s native=inlined" % name)
        else:
            out("BENCH %s native=%.0f share=%.1f%%%s" % (name, c / bars, 100.0 * c / total,
                                                         "" if partition else " (within)"))
    documented, live = scan_counts(count)
    sealed = run_facts["scanned"]
    out("BENCH bars_scanned_per_bar sealed=%s documented=%.1f live_lines=%.1f ratio=%s"
        % ("n/a" if sealed is None else "%.1f" % (sealed / bars), documented / bars, live / bars,
           "n/a" if sealed is None or not live else "%.1f" % (sealed / live)))

    step_facts, step_text = profile(count, keep and keep + ".bar_by_bar", bar_by_bar=True)
    if step_facts["bars"] != bars or step_facts["signals"] != run_facts["signals"]:
        raise RuntimeError("the bar-by-bar run and the sealed run disagree")
    step_total = program_total(step_text)
    out("BENCH instructions_per_bar_bar_by_bar native=%.0f sealed=%.0f ratio=%.2f total=%d"
        % (step_total / bars, total / bars, step_total / total, step_total))
    sealed_rows = {label: c for label, c, _ in breakdown(costs, total)}
    for label, c, partition in breakdown(inclusive_costs(step_text), step_total, BAR_BY_BAR_OPERATIONS):
        if not partition:
            continue
        name = "instructions_per_bar_bar_by_bar." + re.sub(r"\W+", "_", label).strip("_")
        sealed_c = sealed_rows.get(label)
        out("BENCH %s native=%s sealed=%s ratio=%s"
            % (name, "inlined" if c is None else "%.0f" % (c / bars),
               "inlined" if sealed_c is None else "%.0f" % (sealed_c / bars),
               "%.2f" % (c / sealed_c) if c and sealed_c else "n/a"))
    return lines


def main(argv):
    if argv[:1] in (["--child"], ["--child-bar-by-bar"]):
        count = int(argv[1])
        (child if argv[0] == "--child" else child_bar_by_bar)(None if count < 0 else count, argv[2])
        return
    count = keep = None
    if "--bars" in argv:
        count = int(argv[argv.index("--bars") + 1])
    if "--keep" in argv:
        keep = os.path.abspath(argv[argv.index("--keep") + 1])
    run(count, keep)


if __name__ == "__main__":
    main(sys.argv[1:])
