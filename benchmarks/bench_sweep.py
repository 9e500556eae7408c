"""Sweeps (``lumaret.sweep``) on each engine: 2 symbols x 64 settings, walk-forward.

    python benchmarks/bench_sweep.py [--quick]

The whole orcl and nvda daily histories against a 4 x 4 x 4 grid, 128 runs.
Every figure is the wall time of one whole ``sweep`` call (what a user waits
for: the pool started and the bars sent to its workers included), the median
of several. In the ``BENCH sweep...`` lines:

* ``sweep_pool_N``: native = the process pool of N workers a user gets by
  default (its start method printed beside it), model = the serial loop;
  ratio = the speed-up, and the parallel efficiency (speed-up / N) is
  printed beside it, with the first sweep of a new default pool;
* ``sweep_ceiling_N``: the machine's own ceiling, with no package code: as
  many tasks of a fixed pure-Python loop (calibrated to take a serial run's
  time) on a warm pool of N forked processes, native = that fan-out, model =
  the same loops one after the other in this process; its efficiency is
  printed beside the pool's (``machine=``), which cannot beat it;
* ``sweep_spawn_N``: native = the pool under the spawn start method, model =
  the same pool under fork (ratio above 1/1.3 = 0.77 meets "within 1.3x");
  a spawned pool outlives its sweep for the next one, so its workers start
  and import the indicator at the first sweep only, printed apart
  (``first_sweep``);
* ``sweep_dask_N``: native = a Dask ``LocalCluster`` of N single-thread
  worker processes that have run one sweep before (a cluster outlives its
  sweeps; the cluster's start and that first sweep, whose workers import
  the indicator and freeze what they then hold, are printed apart, so
  neither is in the figure), model = the default pool of N;
* ``sweep_spawn_first_N`` (N = 8, or the cores where fewer): the first
  sweep of a new spawned pool against the fork pool, on 1, 2, 4 and 8
  copies of the symbols (each copy its own bars, sent to the workers
  like the rest), until the first comes within 1.3x of fork: a new
  spawned worker starts an interpreter and imports the indicator and
  backtrader before its first task, a fixed cost that a larger sweep
  spreads out. native and model are the figures of the last size
  measured; every size's ratio is printed beside them.

For each worker count the three engines run in turn, ``repeat`` times, so
that the load of a shared machine weighs on them alike. The measurements
run in an interpreter of their own whose main module is
this file, so that spawned workers re-import this script alone, as they
would a user's (from ``run_all.py`` too). Every engine's table is checked
against the serial one.
"""

import contextlib
import logging
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SHARED = os.path.join(ROOT, "..", "shared", "data")
SHIPPED = os.path.join(ROOT, "src", "lumaret", "data", "orcl-1995-2014.txt")

GRID = {"signal_window": [5, 10, 15, 20], "vvip_ledge_min_by_point_count": [2, 3, 4, 5],
        "close_above_ledge_threshold": [0.25, 0.5, 0.75, 1.0]}


def load_data():
    from lumaret.reference_host import load_csv

    orcl = os.path.join(SHARED, "orcl-1995-2014.txt")
    nvda = os.path.join(SHARED, "nvda-1999-2014.txt")
    if os.path.isfile(orcl) and os.path.isfile(nvda):
        return {"ORCL": load_csv(orcl), "NVDA": load_csv(nvda)}
    bars = load_csv(SHIPPED)  # without the shared files: the two halves of the shipped history
    half = len(bars) // 2
    return {"ORCL-1": bars.slice(0, half), "ORCL-2": bars.slice(half)}


def worker_counts():
    from lumaret.sweeps.engines import default_workers

    cores = default_workers()
    return sorted({n for n in (1, 2, 4, 8) if n <= cores} | {cores}), cores


def timed(fn, repeat):
    samples, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples), result


def line(name, native, model, note=""):
    out = "BENCH %s native=%.3g model=%.3g ratio=%.2f%s" % (
        name, native, model, model / native if native > 0 else float("inf"), note)
    print(out, flush=True)
    return out


#: The copies of the symbols over which ``sweep_spawn_first_N`` grows the sweep.
COPIES = (1, 2, 4, 8)


def copied(data, copies):
    """``data`` with every symbol ``copies`` times, each copy of new lists (bars pickled once
    per copy, as distinct symbols' would be); the first copy keeps the symbol's name."""
    return {(sym if k == 0 else "%s~%d" % (sym, k)): bars.slice()
            for k in range(copies) for sym, bars in data.items()}


def first_spawn_by_size(data, n):
    """The first sweep of a new spawned pool of ``n`` against a fork pool's, for growing copies
    of the symbols, until within 1.3x; each size measured once, fork first."""
    import lumaret
    from lumaret.sweeps import engines

    engines._kept_pools = _kept_pools = engines._KeptPools()
    seen = []
    for copies in COPIES:
        bigger = copied(data, copies)
        fork, expected = timed(lambda: lumaret.sweep(bigger, GRID, max_workers=n,
                                                     start_method="fork"), 1)
        _kept_pools.close()
        spawn, result = timed(lambda: lumaret.sweep(bigger, GRID, max_workers=n,
                                                    start_method="spawn"), 1)
        _kept_pools.close()
        if not (result.table.equals(expected.table) and result.signals.equals(expected.signals)):
            raise AssertionError("the first spawn sweep of %d copies differs from fork" % copies)
        seen.append((result.tasks, spawn, fork))
        if spawn <= 1.3 * fork:
            break
    runs, spawn, fork = seen[-1]
    within = ("within 1.3x from %d runs" % runs if spawn <= 1.3 * fork
              else "not within 1.3x up to %d runs" % runs)
    return line("sweep_spawn_first_%d" % n, spawn, fork, " first/fork by runs: %s (%s)" % (
        ", ".join("%d: %.2f" % (r, s / f) for r, s, f in seen), within))


def spin(loops):
    """Pure CPU work of no package: what the machine's cores do without the sweep."""
    total = 0
    for i in range(loops):
        total += i ^ (total & 1023)
    return total


def calibrated_loops(seconds):
    """The loops of :func:`spin` that take about ``seconds`` here."""
    loops = 100_000
    while True:
        start = time.perf_counter()
        spin(loops)
        took = time.perf_counter() - start
        if took > 0.02:
            return max(1, int(loops * seconds / took))
        loops *= 4


class Ceiling:
    """``tasks`` calls of :func:`spin` on a warm pool of ``n`` forked processes (their start
    not timed: it is the machine's fan-out of CPU work alone that this measures)."""

    def __init__(self, n, tasks, loops):
        import multiprocessing
        from concurrent.futures import ProcessPoolExecutor, wait

        self.tasks, self.loops = tasks, loops
        self.pool = ProcessPoolExecutor(n, mp_context=multiprocessing.get_context("fork"))
        wait([self.pool.submit(spin, 1) for _ in range(4 * n)])

    def __call__(self):
        futures = [self.pool.submit(spin, self.loops) for _ in range(self.tasks)]
        return [f.result() for f in futures]

    def close(self):
        self.pool.shutdown()


def measure(repeat):
    import lumaret
    from lumaret.sweeps.grid import expand_grid

    data = load_data()
    counts, cores = worker_counts()
    tasks = len(data) * len(expand_grid(GRID)[1])
    print("%d symbols (%s bars) x %d settings = %d runs; %d cores here, load average %.1f"
          % (len(data), "+".join(str(len(b)) for b in data.values()), tasks // len(data), tasks,
             cores, os.getloadavg()[0]), flush=True)
    serial, base = timed(lambda: lumaret.sweep(data, GRID, executor="serial"), repeat)
    print("serial: %.2f s (%.1f ms a run)" % (serial, 1000 * serial / tasks), flush=True)
    loops = calibrated_loops(serial / tasks)
    spin_serial, _ = timed(lambda: [spin(loops) for _ in range(tasks)], repeat)
    print("ceiling: %d loops of %d iterations, %.2f s one after the other"
          % (tasks, loops, spin_serial), flush=True)
    lines = []

    def check(result, what):
        if not (result.table.equals(base.table) and result.signals.equals(base.signals)):
            raise AssertionError("%s: the sweep differs from the serial one" % what)

    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("dask.distributed is not installed: no Dask figures (pip install 'lumaret[dask]')")
        Client = LocalCluster = None
    from lumaret.sweeps import engines

    # A pool is kept for the next sweep of the same start method and worker count, one at a
    # time: the default pool and the spawned one, timed in turn, each keep theirs here.
    slots = {"default": engines._KeptPools(), "spawn": engines._KeptPools()}

    def kept(kind, **kwargs):
        engines._kept_pools = slots[kind]
        return lumaret.sweep(data, GRID, **kwargs)

    runs = {"default": lambda n, client: kept("default", max_workers=n),
            "fork": lambda n, client: lumaret.sweep(data, GRID, max_workers=n, start_method="fork"),
            "spawn": lambda n, client: kept("spawn", max_workers=n, start_method="spawn"),
            "dask": lambda n, client: lumaret.sweep(data, GRID, executor=client)}
    from lumaret.sweeps.engines import default_start_method

    def close_pools():
        for slot in slots.values():
            slot.close()

    method = default_start_method()
    for n in counts:
        # The engines in turn, so that the load of the machine changes them alike.
        with contextlib.ExitStack() as stack:
            kinds = ["default", "fork", "spawn", "ceiling"]
            client = None
            stack.callback(close_pools)
            ceiling = Ceiling(n, tasks, loops)
            stack.callback(ceiling.close)
            runs["ceiling"] = lambda n, client: ceiling()
            if LocalCluster is not None:
                start = time.perf_counter()
                cluster = stack.enter_context(LocalCluster(
                    n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR))
                client = stack.enter_context(Client(cluster))
                client.wait_for_workers(n)
                started = time.perf_counter() - start
                cold, result = timed(lambda: runs["dask"](n, client), 1)
                check(result, "dask cluster of %d" % n)
                kinds.append("dask")
            # (after the cluster's start, which puts its scheduler's folder on sys.path: a kept
            # pool serves only sweeps under the import path its workers started with)
            close_pools()
            spawn_cold, result = timed(lambda: runs["spawn"](n, None), 1)
            check(result, "the first spawn sweep of %d" % n)
            close_pools()
            default_cold, result = timed(lambda: runs["default"](n, None), 1)
            check(result, "the first default sweep of %d" % n)
            samples = {kind: [] for kind in kinds}
            for _ in range(repeat):
                for kind in kinds:
                    seconds, result = timed(lambda: runs[kind](n, client), 1)
                    if kind != "ceiling":
                        check(result, "%s with %d workers" % (kind, n))
                    samples[kind].append(seconds)
        t = {kind: statistics.median(v) for kind, v in samples.items()}
        machine = 100 * spin_serial / (n * t["ceiling"])
        lines.append(line("sweep_ceiling_%d" % n, t["ceiling"], spin_serial,
                          " efficiency=%.0f%%" % machine))
        lines.append(line("sweep_pool_%d" % n, t["default"], serial,
                          " efficiency=%.0f%% machine=%.0f%% start_method=%s first_sweep=%.2fs"
                          " load=%.1f" % (100 * serial / (n * t["default"]), machine, method,
                                          default_cold, os.getloadavg()[0])))
        lines.append(line("sweep_spawn_%d" % n, t["spawn"], t["fork"],
                          " spawn/fork=%.2f first_sweep=%.2fs" % (t["spawn"] / t["fork"],
                                                                   spawn_cold)))
        if "dask" in t:
            lines.append(line("sweep_dask_%d" % n, t["dask"], t["default"],
                              " dask/pool=%.2f first_sweep=%.2fs cluster_start=%.1fs"
                              % (t["dask"] / t["default"], cold, started)))
    lines.append(first_spawn_by_size(data, min(8, cores)))
    print("load average at the end: %.1f" % os.getloadavg()[0])
    return lines


def run(repeat=3):
    """Runs :func:`measure` in an interpreter of its own; returns its BENCH lines."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--repeat", str(repeat)],
                          stdout=subprocess.PIPE, text=True, cwd=HERE)
    sys.stdout.write(proc.stdout)
    sys.stdout.flush()
    if proc.returncode != 0:
        raise RuntimeError("bench_sweep.py failed with exit status %d" % proc.returncode)
    return [ln for ln in proc.stdout.splitlines() if ln.startswith("BENCH ")]


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--repeat" in args:
        n = int(args[args.index("--repeat") + 1])
    else:
        n = 1 if "--quick" in args else 3
    measure(n)
