"""Every engine gives the serial result: the process pool (fork, spawn, forkserver), a Dask
cluster of separate processes by address and by Client, a Dask LocalCluster, and Ray."""

import gc
import multiprocessing
import os
import signal
import sys
import time

import pytest

import lumaret
from sweep_helpers import GRID
from faulty_indicator import FAULT_SIGNAL_WINDOW, DyingLumaret, FaultyLumaret


def assert_same(result, serial):
    assert result.table.equals(serial.table)
    assert result.signals.equals(serial.signals)
    assert result.failures == []


@pytest.mark.parametrize("start_method", [None] + [m for m in ("fork", "spawn", "forkserver")
                                               if m in multiprocessing.get_all_start_methods()])
def test_process_pool_equals_serial(frames, serial, start_method):
    done = []
    result = lumaret.sweep(frames, GRID, max_workers=3, start_method=start_method,
                           progress=lambda d, t: done.append((d, t)))
    assert_same(result, serial)
    assert done == [(i, 8) for i in range(1, 9)]


def test_dask_cluster_by_address_and_by_client(frames, serial, dask_cluster):
    from distributed import Client

    assert_same(lumaret.sweep(frames, GRID, executor=dask_cluster), serial)
    with Client(dask_cluster, timeout=30) as client:
        assert_same(lumaret.sweep(frames, GRID, executor=client), serial)
        # each worker froze what it held after its first task's imports
        assert all(n > 0 for n in client.run(gc.get_freeze_count).values())
        # the bars scattered for the sweep are released when it ends (the scheduler forgets
        # them a moment later)
        deadline = time.monotonic() + 20
        while any(client.who_has().values()) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not any(client.who_has().values())


@pytest.mark.parametrize("another_default", [False, True])
def test_dask_client_that_is_not_the_default_one(frames, serial, dask_cluster, another_default):
    # its results are fetched on its own loop: with no default client there is no other, and
    # another client's loop thread would read this client's connections
    from distributed import Client

    with Client(dask_cluster, timeout=30, set_as_default=False) as client:
        if another_default:
            with Client(dask_cluster, timeout=30) as other:
                assert other.loop is not client.loop
                assert_same(lumaret.sweep(frames, GRID, executor=client), serial)
        else:
            assert_same(lumaret.sweep(frames, GRID, executor=client), serial)


def test_dask_workers_in_this_process_leave_its_collector_alone(frames, serial):
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed "
                                      "(pip install 'lumaret[dask]')")
    import logging

    frozen = gc.get_freeze_count()
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address="127.0.0.1:0",
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        assert_same(lumaret.sweep(frames, GRID, executor=client), serial)
    assert gc.get_freeze_count() == frozen


def test_dask_local_cluster(frames, serial):
    pytest.importorskip("distributed", reason="dask.distributed is not installed "
                        "(pip install 'lumaret[dask]')")
    import dask

    profiled = dask.config.get("distributed.worker.profile.enabled")
    assert_same(lumaret.sweep(frames, GRID, executor="dask", max_workers=2), serial)
    # the settings of the sweep's own cluster are not left behind in the caller's
    assert dask.config.get("distributed.worker.profile.enabled") == profiled


def test_ray(frames, serial):
    pytest.importorskip("ray", reason="ray is not installed (pip install 'lumaret[ray]')")
    assert_same(lumaret.sweep(frames, GRID, executor="ray", max_workers=2), serial)




@pytest.mark.parametrize("engine", ["serial", "process", "spawn", "dask-cluster"])
def test_a_failing_task_names_its_symbol_and_settings_and_keeps_the_rest(
        frames, serial, engine, request):
    executor, start_method = {"serial": ("serial", None), "process": ("process", None),
                              "spawn": ("process", "spawn")}.get(engine, (None, None))
    if engine == "dask-cluster":
        executor = request.getfixturevalue("dask_cluster")
    with pytest.raises(lumaret.SweepError) as caught:
        lumaret.sweep(frames, GRID, executor=executor, start_method=start_method,
                      max_workers=None if executor == "serial" or engine == "dask-cluster" else 2,
                      indicator_class=FaultyLumaret)
    e = caught.value
    assert [(f.symbol, f.settings, f.error) for f in e.failures] == [
        (sym, {"signal_window": FAULT_SIGNAL_WINDOW, "vvip_ledge_min_by_point_count": v},
         "ZeroDivisionError") for sym in frames for v in (2, 3)]
    assert "4 of 8 sweep tasks failed" in str(e)
    assert "'ORCL'" in str(e) and "signal_window=20" in str(e) and "bar 700" in str(e)
    assert "faulty_indicator.py" in e.failures[0].traceback
    # the other tasks' results: the serial rows of signal_window 5
    kept = serial.table.xs(5, level="signal_window", drop_level=False)
    assert e.result.table.equals(kept)


# A death takes the tasks its worker held with it: a pool breaks; a Dask task whose worker died
# fails, and so do tasks whose symbol's scattered bars died with every worker that held them.
@pytest.mark.parametrize("engine, error, message, others", [
    ("process", "BrokenProcessPool", "terminated abruptly", set()),
    ("spawn", "BrokenProcessPool", "terminated abruptly", set()),
    ("dask", "KilledWorker", "died", {"FutureCancelledError"}),
])
def test_a_worker_that_dies_fails_its_tasks_and_the_finished_ones_are_kept(
        frames, serial, engine, error, message, others, kept_pools):
    import contextlib

    start_method = None
    if engine == "spawn":
        engine, start_method = "process", "spawn"
    retries = contextlib.nullcontext()
    if engine == "dask":
        dask = pytest.importorskip("dask", reason="dask.distributed is not installed "
                                   "(pip install 'lumaret[dask]')")
        pytest.importorskip("distributed")
        # the cluster's scheduler runs in this process: a task whose worker died fails at once
        retries = dask.config.set({"distributed.scheduler.allowed-failures": 0})
    with retries, pytest.raises(lumaret.SweepError) as caught:
        lumaret.sweep(frames, GRID, executor=engine, max_workers=2, indicator_class=DyingLumaret,
                      start_method=start_method)
    assert kept_pools._pool is None  # a broken pool is not kept for the next sweep
    e = caught.value
    failed = {(f.symbol, f.settings["signal_window"], f.settings["vvip_ledge_min_by_point_count"])
              for f in e.failures}
    assert error in {f.error for f in e.failures} <= {error} | others
    died = next(f for f in e.failures if f.settings["signal_window"] == FAULT_SIGNAL_WINDOW)
    assert (died.symbol, died.error) == ("ORCL", error) and message in died.message
    kept = e.result.table
    assert len(kept) + len(failed) == 8 and not failed & set(kept.index)
    # (under load the death can take every task with it: an empty table has no dtypes to compare)
    assert kept.empty or kept.equals(serial.table.loc[kept.index])


# A pool of spawned workers outlives its sweep for the next one.

@pytest.fixture
def kept_pools():
    from lumaret.sweeps import engines

    engines._kept_pools.close()
    yield engines._kept_pools
    engines._kept_pools.close()


def _spawned(data, **kwargs):
    return lumaret.sweep(data, GRID, max_workers=2, start_method="spawn", **kwargs)


@pytest.mark.skipif("spawn" not in multiprocessing.get_all_start_methods(), reason="no spawn here")
def test_a_kept_pool_runs_the_next_sweep_on_that_sweeps_bars(frames, serial, kept_pools):
    # the same symbols over other bars first: a worker that kept them would give their signals
    other = {sym: df.iloc[150:] for sym, df in frames.items()}
    assert_same(_spawned(other), lumaret.sweep(other, GRID, executor="serial"))
    workers = set(kept_pools._pool._processes)
    assert_same(_spawned(frames), serial)
    assert set(kept_pools._pool._processes) == workers  # the same processes served both


@pytest.mark.skipif("spawn" not in multiprocessing.get_all_start_methods(), reason="no spawn here")
def test_a_kept_pool_whose_workers_died_while_idle_is_replaced(frames, serial, kept_pools):
    _spawned(frames)
    pool = kept_pools._pool
    for pid in list(pool._processes):
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 20
    while not pool._broken and time.monotonic() < deadline:
        time.sleep(0.05)
    assert pool._broken
    assert_same(_spawned(frames), serial)


@pytest.mark.skipif("spawn" not in multiprocessing.get_all_start_methods(), reason="no spawn here")
def test_a_kept_pool_ends_after_its_idle_time_and_a_forked_one_is_not_kept(
        frames, kept_pools, monkeypatch):
    monkeypatch.setattr(kept_pools, "idle_seconds", 0.5)
    _spawned(frames)
    processes = list(kept_pools._pool._processes.values())
    deadline = time.monotonic() + 20
    while any(p.is_alive() for p in processes) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert kept_pools._pool is None and not any(p.is_alive() for p in processes)
    if "fork" in multiprocessing.get_all_start_methods():
        lumaret.sweep(frames, GRID, max_workers=2, start_method="fork")
        assert kept_pools._pool is None


@pytest.mark.parametrize("start_method", [m for m in ("forkserver", "spawn")
                                          if m in multiprocessing.get_all_start_methods()])
def test_ctrl_c_is_left_to_the_caller_by_a_kept_pools_workers(frames, serial, kept_pools,
                                                              start_method):
    # A terminal sends Ctrl-C to every process of its group: the caller stops the sweep and
    # shuts its pool down; a kept pool's worker, idle, neither ends on it with a traceback nor
    # takes the pool down for the next sweep.
    lumaret.sweep(frames, GRID, max_workers=2, start_method=start_method)
    workers = set(kept_pools._pool._processes)
    for pid in workers:
        os.kill(pid, signal.SIGINT)
    time.sleep(0.5)
    assert_same(lumaret.sweep(frames, GRID, max_workers=2, start_method=start_method), serial)
    assert set(kept_pools._pool._processes) == workers


def test_ctrl_c_while_the_fork_server_imports_the_indicator_is_the_callers():
    import subprocess
    import textwrap

    code = textwrap.dedent("""
        import json, os, signal, sys
        import lumaret
        from lumaret.sweeps import forkserver_preload, task

        def interrupted():  # Ctrl-C while the server imports what a task runs
            os.kill(os.getpid(), signal.SIGINT)
        task.load_runner = interrupted
        os.environ[forkserver_preload.CALLER] = json.dumps({
            "path": sys.path, "package": os.path.dirname(lumaret.__file__), "pythonpath": None})
        forkserver_preload._preload()
        print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True\n", "")


@pytest.mark.parametrize("main_file, expected", [
    ("/some/script.py", "forkserver"),  # a script: its workers can import it again
    (None, "fork"),  # an interactive session: what it defines exists in this process alone
])
def test_the_default_start_method(main_file, expected, monkeypatch):
    import types
    from lumaret.sweeps.engines import default_start_method

    if not {"fork", "forkserver"} <= set(multiprocessing.get_all_start_methods()):
        pytest.skip("no fork or forkserver here")
    main = types.ModuleType("__main__")
    if main_file is not None:
        main.__file__ = main_file
    monkeypatch.setitem(sys.modules, "__main__", main)
    assert default_start_method() == expected


@pytest.mark.skipif("forkserver" not in multiprocessing.get_all_start_methods(),
                    reason="no forkserver here")
def test_the_default_pool_is_kept_for_the_next_sweep(frames, serial, kept_pools):
    assert_same(lumaret.sweep(frames, GRID, max_workers=2), serial)
    pool = kept_pools._pool
    assert pool is not None and pool._mp_context.get_start_method() == "forkserver"
    workers = set(pool._processes)
    assert_same(lumaret.sweep(frames, GRID, max_workers=2), serial)
    assert set(kept_pools._pool._processes) == workers


@pytest.mark.skipif("forkserver" not in multiprocessing.get_all_start_methods(),
                    reason="no forkserver here")
def test_a_new_default_pool_starts_with_the_indicator_and_the_caller_keeps_its_environment():
    from concurrent.futures import ProcessPoolExecutor
    from lumaret.sweeps.engines import forkserver_context
    from sweep_helpers import imported

    before = dict(os.environ)
    context = forkserver_context()
    assert dict(os.environ) == before
    # a worker forked from the server, before any task or initializer of a sweep has run
    with ProcessPoolExecutor(1, mp_context=context) as pool:
        modules = pool.submit(imported, ["backtrader", "lumaret.dto.lumaret"]).result()
    assert modules == {"backtrader": True, "lumaret.dto.lumaret": True}


@pytest.mark.parametrize("lengths, per_symbol, workers", [
    ((5036, 4012), 64, 8), ((5036, 4012), 64, 1), ((300,), 5, 4), ((10, 20, 10), 7, 3)])
def test_tasks_sent_as_one_hold_one_symbol_and_end_in_single_tasks(lengths, per_symbol, workers):
    from lumaret.sweeps.engines import CHUNK_MOST, guided_chunks, longest_first

    held = {"S%d" % k: [0] * n for k, n in enumerate(lengths)}
    tasks = [(symbol, c) for symbol in held for c in range(per_symbol)]
    chunks = guided_chunks(held, tasks, workers)
    # every task once, in the order the engines start them
    assert [i for c in chunks for i in c] == longest_first(held, tasks)
    assert all(len({tasks[i][0] for i in c}) == 1 and 1 <= len(c) <= CHUNK_MOST for c in chunks)
    # fewer tasks left than twice the workers: single tasks, to even out the workers' ends
    tail = min(2 * workers - 1, len(tasks))
    assert all(len(c) == 1 for c in chunks[-tail:])
    assert len(chunks) < len(tasks) or len(tasks) < 2 * workers
