"""The instruction benchmarks read callgrind's output right: on real short runs under callgrind,
the sealed count is the sealed loop's alone, the bar-by-bar count the host's calls of the
operations alone, and the operations divide each without counting anything twice; the count of
each per-operation row holds that operation's calls alone, one by one.
"""

import json
import os
import re
import shutil
import sys

import pytest

BENCHMARKS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "benchmarks")
if BENCHMARKS not in sys.path:
    sys.path.insert(0, BENCHMARKS)

import bench_instructions as bench  # noqa: E402
import bench_ops  # noqa: E402

pytestmark = pytest.mark.skipif(bench.tools() is None, reason="valgrind is not installed")


def _can_count():
    if bench.carries_symbols() is False:  # known without the minute under callgrind
        pytest.skip("the native modules carry no symbols (a stripped release build)")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # The sanitizer runs (make test-asan) preload its runtime, which valgrind cannot run under.
        pytest.skip("valgrind cannot run an interpreter with the address sanitizer preloaded")


def _short_run(tmp_path_factory, bar_by_bar):
    _can_count()
    keep = str(tmp_path_factory.mktemp("callgrind") / "callgrind.out")
    facts, text = bench.profile(200, keep, bar_by_bar=bar_by_bar)
    if not bench.program_total(text):
        pytest.skip("the native modules carry no symbols (a stripped release build)")
    with open(keep) as f:
        totals = [int(line.split()[1]) for line in f if line.startswith("totals:")]
    return facts, text, totals


@pytest.fixture(scope="module")
def short_run(tmp_path_factory):
    return _short_run(tmp_path_factory, False)


@pytest.fixture(scope="module")
def short_bar_by_bar_run(tmp_path_factory):
    return _short_run(tmp_path_factory, True)


def test_the_count_is_the_sealed_loop_alone(short_run):
    facts, text, totals = short_run
    total = bench.program_total(text)
    assert facts["bars"] == 200 and facts["sealed"]
    assert totals == [total]
    costs = bench.inclusive_costs(text)
    # Everything counted happened inside the sealed loop: nothing of start-up or imports.
    assert bench.cost_of(costs, "run_sealed") == total
    assert bench.cost_of(costs, "PyImport_ImportModuleLevelObject") is None


def test_the_bar_by_bar_count_is_the_host_calls_alone(short_run, short_bar_by_bar_run):
    facts, text, totals = short_bar_by_bar_run
    total = bench.program_total(text)
    assert facts["bars"] == 200 and facts["signals"] == short_run[0]["signals"]
    assert totals == [total]
    costs = bench.inclusive_costs(text)
    # The four calls of a bar are all that is counted (none calls another), each once.
    assert sum(bench.cost_of(costs, name) or 0 for name in bench.HOST_CALLS) == total
    assert bench.cost_of(costs, "run_sealed") is None
    assert bench.cost_of(costs, "PyImport_ImportModuleLevelObject") is None


@pytest.mark.parametrize("bar_by_bar", [False, True])
def test_the_operations_divide_the_run(short_run, short_bar_by_bar_run, bar_by_bar):
    _, text, _ = short_bar_by_bar_run if bar_by_bar else short_run
    operations = bench.BAR_BY_BAR_OPERATIONS if bar_by_bar else bench.OPERATIONS
    total = bench.program_total(text)
    rows = bench.breakdown(bench.inclusive_costs(text), total, operations)
    parts = {label: cost for label, cost, partition in rows if partition}
    assert set(parts) == {label for label, _ in operations} | {"other"}
    # The compiler may fold an operation called once into the loop (None: counted in "other");
    # these two are entry points of their own in every build.
    found = {label: cost for label, cost in parts.items() if cost is not None}
    assert {"update/intake", "check_rebound_v3"} <= set(found)
    for label, cost in found.items():
        if label != "other":
            assert 0 < cost < total, label
    # "other" is what the operations leave of the run: never below nothing (nothing counted twice).
    assert 0 <= parts["other"] < total
    within = {label: cost for label, cost, partition in rows if not partition}
    if parts["rebuild"] is not None:
        assert 0 < within["merge tests (in rebuild)"] < parts["rebuild"]


def test_a_function_listed_per_source_file_is_counted_once():
    # callgrind_annotate lists a function once per source file its code comes from; the entry point's
    # file carries the whole inclusive cost. Clones are functions of their own, but the cold part.
    text = "\n".join([
        "1,000 (100.0%)  PROGRAM TOTALS",
        "  600 (60.00%)  src/x.cpp:(anonymous namespace)::rebuild(Sealed&) [/x.so]",
        "   50 ( 5.00%)  /usr/include/c++/12/bits/stl_vector.h:(anonymous namespace)::rebuild(Sealed&)",
        "   30 ( 3.00%)  src/x.cpp:(anonymous namespace)::rebuild(Sealed&) [clone .constprop.0] [/x.so]",
        "   10 ( 1.00%)  src/x.cpp:(anonymous namespace)::rebuild(Sealed&) [clone .cold] [/x.so]",
        "   20 ( 2.00%)  src/x.cpp:(anonymous namespace)::rebuild_all(Sealed&) [/x.so]",
        "   70 ( 7.00%)  ???:PyObject_GetAttr [/lib/libpython3.so]",
        # A function that exists only as a clone: the code inlined into it from another file is a
        # part of the clone's cost, not a function of its own.
        "  300 (30.00%)  src/x.cpp:(anonymous namespace)::scan(Line&) [clone .isra.0] [/x.so]",
        "  120 (12.00%)  src/y.cpp:(anonymous namespace)::scan(Line&) [clone .isra.0]",
    ])
    costs = bench.inclusive_costs(text)
    assert bench.program_total(text) == 1000
    assert bench.cost_of(costs, "rebuild") == 630
    assert bench.cost_of(costs, "scan") == 300
    assert bench.cost_of(costs, "PyObject_GetAttr") == 70
    assert bench.cost_of(costs, "missing") is None


def test_a_function_that_only_names_another_is_not_it():
    # A sort given a lambda of the operation names the operation in its template arguments, and
    # the lambda has the operation as its scope: both are within the operation's inclusive cost.
    text = "\n".join([
        "1,000 (100.0%)  PROGRAM TOTALS",
        "  500 (50.00%)  src/x.cpp:(anonymous namespace)::sort_lines((anonymous namespace)::Sealed&, long) [/x.so]",
        "  300 (30.00%)  /usr/include/c++/12/bits/stl_algo.h:void std::__merge_sort<__gnu_cxx::__ops::_Iter_comp_iter"
        "<(anonymous namespace)::sort_lines((anonymous namespace)::Sealed&, long)::{lambda(auto:1 const&)#1}> >(int*)",
        "   40 ( 4.00%)  src/x.cpp:(anonymous namespace)::sort_lines((anonymous namespace)::Sealed&, long)"
        "::{lambda(auto:1 const&)#1}::operator()(int const&) const [/x.so]",
        "  200 (20.00%)  src/x.cpp:tk::Ref lumaret_host::run<(anonymous namespace)::Bars>(Bars&) [/x.so]",
    ])
    costs = bench.inclusive_costs(text)
    assert bench.cost_of(costs, "sort_lines") == 500
    assert bench.cost_of(costs, "run") == 200
    assert bench.cost_of(costs, "Bars") is None


def test_the_printed_lines(short_run, short_bar_by_bar_run, monkeypatch, capsys):
    monkeypatch.setattr(bench, "profile", lambda count, keep, bar_by_bar=False:
                        (short_bar_by_bar_run if bar_by_bar else short_run)[:2])
    lines = bench.run(200)
    assert lines == capsys.readouterr().out.splitlines()
    first = re.fullmatch(r"BENCH instructions_per_bar native=(\d+) bars=200 signals=\d+ total=(\d+)", lines[0])
    assert first and int(first.group(1)) == round(int(first.group(2)) / 200)
    scanned = [k for k, line in enumerate(lines) if line.startswith("BENCH bars_scanned_per_bar ")]
    assert len(scanned) == 1
    assert re.fullmatch(r"BENCH bars_scanned_per_bar sealed=(n/a|[\d.]+) documented=[\d.]+ live_lines=[\d.]+ "
                        r"ratio=(n/a|[\d.]+)", lines[scanned[0]])
    step = re.fullmatch(r"BENCH instructions_per_bar_bar_by_bar native=(\d+) sealed=(\d+) ratio=([\d.]+) "
                        r"total=(\d+)", lines[scanned[0] + 1])
    assert step and step.group(2) == first.group(1)
    assert int(step.group(1)) == round(int(step.group(4)) / 200)
    assert abs(float(step.group(3)) - int(step.group(4)) / int(first.group(2))) < 0.01
    per_operation = lines[scanned[0] + 2:]
    assert [line.split()[1] for line in per_operation] == [
        "instructions_per_bar_bar_by_bar." + name
        for name in ("update_intake", "rebuild", "sort_expiry", "history_scan", "update_rebound",
                     "check_rebound_v3", "commit_latest_rebound", "other")]


@pytest.fixture(scope="module")
def ops_run(tmp_path_factory):
    _can_count()
    keep = tmp_path_factory.mktemp("ops")
    lines = bench_ops.run_instructions([sys.executable], calls=3, keep=str(keep))
    if not lines:
        pytest.skip("the native modules carry no symbols (a stripped release build)")
    return lines, keep


def test_the_operation_rows_are_printed_in_order(ops_run):
    lines, _ = ops_run
    assert [line.split()[1] for line in lines] == ["instructions_per_call.op_" + case[0] for case in bench_ops.CASES]
    for line in lines:
        m = re.fullmatch(r"BENCH \S+ native=(\d+) calls=3 spread=([\d.]+)%", line)
        assert m and int(m.group(1)) > 0, line


@pytest.mark.parametrize("group, call", [("update-update_rebound-check_rebound_v3", 0), ("rebuild", 0)])
def test_a_profile_holds_one_call_of_its_operation_alone(ops_run, group, call):
    _, keep = ops_run
    out = str(keep / ("%s.native.out" % group))
    with open(out[:-len(".out")] + ".json") as f:
        facts = json.load(f)
    # The profile dumped at the entry of call k + 1 (from 0, counting those that made the state).
    k = facts["first"] + call
    text = bench.annotate("%s.%d" % (out, k + 2))
    total = bench.program_total(text)
    costs = bench.inclusive_costs(text)
    function = bench_ops.NATIVE[group.split("-")[0]]
    assert total and bench.cost_of(costs, function) == total
    for outside in ("PyImport_ImportModuleLevelObject", "gc_collect_main"):
        assert bench.cost_of(costs, outside) is None
    # The operation's other calls are in profiles of their own: each the same order of count.
    row = next(name for name, _, op, _ in bench_ops.CASES if op == group.split("-")[0])
    counts = bench_ops.call_totals(out)[facts["first"]:facts["first"] + 3]
    line = next(line for line in ops_run[0] if line.split()[1] == "instructions_per_call.op_" + row)
    assert int(re.search(r"native=(\d+)", line).group(1)) == sorted(counts)[1]
    assert counts[0] == total


def test_two_builds_side_by_side(monkeypatch, capsys):
    # Two builds' counts, each row's median and their ratio on one line; states that differ are refused.
    facts = {"bars": [3009, 3000], "states": {"plain": {"lines": 53}}}
    rows = [case[0] for case in bench_ops.CASES]
    counts = {"a": {name: [100, 90, 110] for name in rows}, "b": {name: [120, 99, 130] for name in rows}}
    monkeypatch.setattr(bench_ops, "carries_symbols", lambda python: True)
    monkeypatch.setattr(bench_ops, "count_build", lambda python, calls, workdir, label: (facts, counts[label]))
    lines = bench_ops.run_instructions(["/a/python", "/b/python"], calls=3)
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["a: /a/python", "b: /b/python"]
    assert lines == out[3:]
    assert lines == ["BENCH instructions_per_call.op_%s a=100 b=120 ratio=1.2000" % name for name in rows]
    other = dict(facts, bars=[3009, 3001])
    monkeypatch.setattr(bench_ops, "count_build", lambda python, calls, workdir, label:
                        (facts if label == "a" else other, counts[label]))
    with pytest.raises(RuntimeError, match="different states"):
        bench_ops.run_instructions(["/a/python", "/b/python"], calls=3)
