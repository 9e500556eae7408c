"""Where a sweep's tasks run: in this process, a process pool, a Dask cluster or Ray.

Every engine is handed the same things: the bars of every symbol, the tasks
as (symbol, settings) in order, the run's mode, and ``done(i, outcome)`` to
call in this process as task ``i`` finishes. Each sends every symbol's bars
to each worker once (the pool's initializer, Dask's ``scatter`` with
``broadcast``, Ray's ``put``) and each task as its symbol and settings
alone (on Dask a few tasks of one symbol go as one, see :func:`guided_chunks`).
Outcomes are told by the task's place in the list, whatever the order in
which they finish, so every engine gives what the serial loop gives.

The outcome of a task is the tuple :func:`~lumaret.sweeps.task.run_task`
returns; a task that could not even report (its worker died, its result was
lost) gets an ``"error"`` outcome of the same form.
"""

import os
import sys
import threading
from typing import Any, List

from . import task as _task

__all__ = ["ENGINES", "Engine", "default_start_method", "default_workers", "forkserver_context",
           "resolve"]

#: The engines by name.
ENGINES = ("serial", "process", "dask", "ray")


def default_workers():
    """The cores this process may run on."""
    count = getattr(os, "process_cpu_count", None)  # Python 3.13+
    if count is not None:
        return count() or 1
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def default_start_method():
    """The start method of the process pool a sweep uses when given none: ``forkserver``
    where there is one, else the platform's own (``spawn`` on Windows).

    A pool of such workers is kept from sweep to sweep (see :class:`_KeptPools`), and each
    worker is a small process of its own: a forked pool starts anew for every sweep, its
    workers forked one after the other from the caller, however large, and each writes to
    pages it shares with the caller, which the system then copies. The exception is a caller
    whose main module a new process cannot import (an interactive session, ``python -c``):
    what it defines exists only in that process, so its workers are forked from it, where
    forking is possible.
    """
    import multiprocessing

    methods = multiprocessing.get_all_start_methods()
    main = sys.modules.get("__main__")
    if "fork" in methods and getattr(main, "__file__", None) is None:
        return "fork"
    if "forkserver" in methods:
        return "forkserver"
    return multiprocessing.get_context().get_start_method()


def forkserver_context():
    """The ``forkserver`` context, its server started (if it is not yet) with what a task runs
    imported (see :mod:`.forkserver_preload`): a new pool's workers are then forked from a
    small process that holds them, and start at once.

    The server is this process's one fork server, which other users of the method share: the
    module is added to the modules it imports at its start, those set before are kept, and a
    server already running is used as it is. It is started with this process's import path,
    so that it finds the modules this process would; where it would find this package first
    somewhere else (a ``lumaret`` in the working folder, which leads a new interpreter's
    path) or the path cannot be handed over, it imports nothing of it.
    """
    import json
    import multiprocessing
    from multiprocessing import forkserver

    from . import forkserver_preload

    context = multiprocessing.get_context("forkserver")
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = list(sys.path)
    if (any(not isinstance(p, str) or os.pathsep in p for p in path)
            or _shadowed(os.getcwd(), package)):
        return context
    server = getattr(forkserver, "_forkserver", None)
    preload = list(getattr(server, "_preload_modules", None) or ["__main__"])
    if forkserver_preload.__name__ not in preload:
        context.set_forkserver_preload(preload + [forkserver_preload.__name__])
    with _caller_lock:
        pythonpath = os.environ.get("PYTHONPATH")
        os.environ[forkserver_preload.CALLER] = json.dumps(
            {"path": path, "package": package, "pythonpath": pythonpath})
        os.environ["PYTHONPATH"] = os.pathsep.join(p for p in path if p)
        try:
            forkserver.ensure_running()
        finally:
            del os.environ[forkserver_preload.CALLER]
            if pythonpath is None:
                del os.environ["PYTHONPATH"]
            else:
                os.environ["PYTHONPATH"] = pythonpath
    return context


def _shadowed(folder, package):
    """Whether ``folder`` holds a ``lumaret`` other than ``package``."""
    for name in ("lumaret", "lumaret.py"):
        found = os.path.join(folder, name)
        if os.path.exists(found):
            return os.path.normcase(os.path.realpath(found)) != os.path.normcase(
                os.path.realpath(package))
    return False


_caller_lock = threading.Lock()


def _lost(e):
    return ("error", type(e).__name__, str(e) or "the task's result was lost", "")


class Engine:
    """One way of running the tasks; :meth:`run` calls ``done(i, outcome)`` for each."""


    def __init__(self, max_workers=None, start_method=None):
        self.max_workers = max_workers
        self.start_method = start_method

    def connect(self):
        """Reach or start what the engine needs (before the bars are sent)."""

    def close(self):
        """Release what :meth:`connect` started."""

    def run(self, held, tasks, mode, indicator_class, done):
        raise NotImplementedError


class _Serial(Engine):

    def run(self, held, tasks, mode, indicator_class, done):
        for i, (symbol, settings) in enumerate(tasks):
            done(i, _task.run_task(held[symbol], settings, mode, indicator_class))


class _Process(Engine):

    def run(self, held, tasks, mode, indicator_class, done):
        import multiprocessing
        from concurrent.futures import as_completed
        from concurrent.futures.process import BrokenProcessPool

        workers = min(self.max_workers or default_workers(), len(tasks))
        method = self.start_method or default_start_method()
        context = (forkserver_context() if method == "forkserver"
                   else multiprocessing.get_context(method))
        forked = context.get_start_method() == "fork"
        stored = None
        pool = None
        reused = kept = False
        try:
            if forked:
                # The workers inherit the bars, and the modules a task runs.
                _task.load_runner()
                pool = _new_pool(context, workers, held)
            else:
                # Pickled once, into a file each worker reads at its first task of the sweep:
                # as an initializer argument it would be pickled again for each worker and
                # written down the pipe that starts it, which blocks until that worker's
                # interpreter is up to read it, so the workers would start one after the other.
                stored = _store(held)
                pool, reused, key = _kept_pools.take(context, workers)
            order = longest_first(held, tasks)

            def submit_all():
                return {pool.submit(_task.run_held, tasks[i][0], tasks[i][1], mode,
                                    indicator_class, stored): i for i in order}

            try:
                futures = submit_all()
            except BrokenProcessPool:  # a kept worker died while the pool waited
                if not reused:
                    raise
                pool.shutdown(wait=False)
                pool = None  # (not shut down twice should a new one fail to start)
                pool = _new_pool(context, workers)
                futures = submit_all()
            broken = False
            for future in as_completed(futures):
                try:
                    outcome = future.result()
                except Exception as e:  # a worker that died takes its pending tasks with it
                    broken = broken or isinstance(e, BrokenProcessPool)
                    outcome = _lost(e)
                done(futures[future], outcome)
            kept = not forked and not broken
        finally:
            if pool is not None:
                if kept:
                    _kept_pools.give_back(pool, key)
                else:
                    pool.shutdown(wait=True, cancel_futures=True)
            if stored is not None:
                os.remove(stored)


def _new_pool(context, workers, bars=None):
    from concurrent.futures import ProcessPoolExecutor

    return ProcessPoolExecutor(max_workers=workers, mp_context=context,
                               initializer=_task.init_worker, initargs=(bars,))


class _KeptPools:
    """A pool of spawned (or forkserver) workers outlives its sweep by :attr:`idle_seconds`.

    Such a worker is a new interpreter that imports the indicator (and backtrader with it):
    most of a second of start-up, each sweep again. The next sweep with the same start method
    and worker count, from the same folder and import path, takes the kept pool; its tasks
    name the file of their own sweep's bars, so nothing of the last sweep is used. A forked
    pool is never kept: its workers are copies of this process as it was when they started.
    A sweep takes the pool for itself, so two sweeps at once never share one; a pool whose
    worker died is not kept.
    """

    idle_seconds = 60.0

    def __init__(self):
        self._lock = threading.Lock()
        self._key = None
        self._pool = None
        self._timer = None

    @staticmethod
    def _key_of(context, workers):
        return (context.get_start_method(), workers, os.getcwd(), tuple(sys.path))

    def take(self, context, workers):
        key = self._key_of(context, workers)
        with self._lock:
            pool, old = (self._pool, None) if self._key == key else (None, self._pool)
            self._clear()
        if old is not None:
            old.shutdown(wait=False)
        if pool is not None:
            return pool, True, key
        return _new_pool(context, workers), False, key

    def give_back(self, pool, key):
        """Keep ``pool`` under the ``key`` :meth:`take` gave (that of the folder and import path
        its workers started in, whatever changed since)."""
        with self._lock:
            old = self._pool
            self._clear()
            self._key, self._pool = key, pool
            self._timer = threading.Timer(self.idle_seconds, self.close)
            self._timer.daemon = True
            self._timer.start()
        if old is not None:  # another sweep's, given back while this one ran
            old.shutdown(wait=False)

    def close(self):
        """Shut the kept pool down (after its idle time, or when asked)."""
        with self._lock:
            pool = self._pool
            self._clear()
        if pool is not None:
            pool.shutdown(wait=False)

    def _clear(self):
        if self._timer is not None:
            self._timer.cancel()
        self._key = self._pool = self._timer = None


_kept_pools = _KeptPools()


def longest_first(held, tasks):
    """The tasks' places, those over the most bars first: a run's time goes with its bars, and
    the last tasks to start decide how long the workers wait for the slowest. Outcomes are
    still told by place, so the order of the result does not change."""
    return sorted(range(len(tasks)), key=lambda i: -len(held[tasks[i][0]]))


#: The most tasks sent as one (outcomes, and the progress callback, come a run at a time).
CHUNK_MOST = 8


def guided_chunks(held, tasks, workers):
    """The places of the tasks, longest first, cut into runs of one symbol's tasks to send as
    one: each run as long as a ``2 * workers``-th of the tasks left and at most
    :data:`CHUNK_MOST`, so that the first runs are long (fewer round trips to the scheduler, each
    a few milliseconds a task) and the last are single tasks that even out the workers' ends."""
    order = longest_first(held, tasks)
    chunks = []
    i = 0
    while i < len(order):
        size = max(1, min(CHUNK_MOST, (len(order) - i) // (2 * workers)))
        symbol = tasks[order[i]][0]
        j = i + 1
        while j < len(order) and j - i < size and tasks[order[j]][0] == symbol:
            j += 1
        chunks.append(order[i:j])
        i = j
    return chunks


def _store(held):
    import pickle
    import tempfile
    import uuid

    # A name no sweep has had before (not only none that exists now): a kept worker tells a
    # sweep's bars from the last one's by the file's name.
    fd, path = tempfile.mkstemp(prefix="lumaret-sweep-%s-" % uuid.uuid4().hex, suffix=".pickle")
    try:
        with os.fdopen(fd, "wb") as f:
            pickle.dump(held, f, protocol=pickle.HIGHEST_PROTOCOL)
    except BaseException:
        os.remove(path)
        raise
    return path


class _Dask(Engine):

    def __init__(self, target=None, max_workers=None):
        super().__init__(max_workers)
        self.target = target  # None (a new local cluster), an address, or a Client
        self.client = None
        self._owned: List[Any] = []

    def connect(self):
        try:
            from distributed import Client, LocalCluster
        except ImportError:
            raise ImportError("the dask engine needs dask.distributed "
                              "(pip install 'lumaret[dask]')") from None
        if self.target is None:
            import logging

            import dask
            # on this machine only; the scheduler's web server on a free port (8787 is
            # often taken by another cluster). The cluster is the sweep's own and ends with it:
            # its workers go without the statistical profiler, a thread in each that takes the
            # running task's stack every 10 ms for a dashboard no one looks at, and takes the
            # interpreter from the task to do it.
            with dask.config.set({"distributed.worker.profile.enabled": False}):
                cluster = LocalCluster(n_workers=self.max_workers or default_workers(),
                                       threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0",
                                       silence_logs=logging.ERROR)
            self._owned.append(cluster)
            self.client = Client(cluster)
            self._owned.insert(0, self.client)
        elif isinstance(self.target, str):
            try:
                self.client = Client(self.target)
            except OSError as e:
                raise ConnectionError("cannot reach the Dask scheduler at %s: %s"
                                      % (self.target, e)) from None
            self._owned.append(self.client)
        else:
            self.client = self.target

    def close(self):
        for thing in self._owned:
            thing.close()
        self._owned.clear()

    def run(self, held, tasks, mode, indicator_class, done):
        from distributed import as_completed

        client = self.client
        symbols = list(held)
        stored = client.scatter([held[s] for s in symbols], broadcast=True, hash=False)
        by_symbol = dict(zip(symbols, stored))
        futures = {}
        try:
            # One graph for all the tasks (a submit each costs a message to the scheduler and a
            # wake-up of the client's loop: 2-3 ms a task, before the first can start). The
            # scheduler starts them in the order given.
            chunks = guided_chunks(held, tasks, max(1, sum(client.nthreads().values())))
            mapped = client.map(_task.run_chunk, [by_symbol[tasks[c[0]][0]] for c in chunks],
                                [[tasks[i][1] for i in c] for c in chunks], [mode] * len(chunks),
                                [indicator_class] * len(chunks), [os.getpid()] * len(chunks),
                                pure=False)
            futures = dict(zip(mapped, chunks))
            # Each result fetched as its task finishes, on the client's own event loop: a
            # future.result() per task would be a round trip from this thread to that loop, one
            # at a time, and with the cluster's scheduler in this process too the round trips
            # came to more time than the tasks themselves. On this client's loop, named: left to
            # itself it would take the default client's (another client of this process, whose
            # loop thread would then read this one's connections; or none at all).
            for future, outcomes in as_completed(futures, loop=client.loop, with_results=True,
                                                 raise_errors=False):
                chunk = futures[future]
                if future.status != "finished":
                    try:
                        future.result()  # its error, as the client raises it
                        lost = _lost(RuntimeError("the task ended as %s" % future.status))
                    except Exception as e:  # a worker lost over and over (KilledWorker), ...
                        lost = _lost(e)
                    outcomes = [lost] * len(chunk)
                for i, outcome in zip(chunk, outcomes):
                    done(i, outcome)
        finally:
            client.cancel(list(futures) + stored)


class _Ray(Engine):

    def __init__(self, max_workers=None):
        super().__init__(max_workers)
        self._started = False

    def connect(self):
        try:
            import ray
        except ImportError:
            raise ImportError("the ray engine needs ray (pip install 'lumaret[ray]')") from None
        if not ray.is_initialized():
            import logging
            ray.init(num_cpus=self.max_workers or default_workers(), include_dashboard=False,
                     log_to_driver=False, logging_level=logging.ERROR)
            self._started = True

    def close(self):
        if self._started:
            import ray
            ray.shutdown()
            self._started = False

    def run(self, held, tasks, mode, indicator_class, done):
        import ray

        remote = ray.remote(num_cpus=1, max_retries=0)(_task.run_task)
        stored = {symbol: ray.put(bars) for symbol, bars in held.items()}
        refs = {remote.remote(stored[tasks[i][0]], tasks[i][1], mode, indicator_class): i
                for i in longest_first(held, tasks)}
        pending = list(refs)
        try:
            while pending:
                ready, pending = ray.wait(pending, num_returns=1)
                for ref in ready:
                    try:
                        outcome = ray.get(ref)
                    except Exception as e:  # the worker died
                        outcome = _lost(e)
                    done(refs[ref], outcome)
        finally:
            for ref in pending:
                ray.cancel(ref, force=True)


def _is_dask_client(obj):
    distributed = sys.modules.get("distributed")
    return distributed is not None and isinstance(obj, distributed.Client)


def resolve(executor, max_workers=None, start_method=None) -> Engine:
    """The engine ``executor`` names: None or ``"process"`` (a process pool of
    ``max_workers``, default the cores), ``"serial"``, ``"dask"`` (a new local
    cluster of ``max_workers`` processes), a Dask scheduler's address
    (``"tcp://host:8786"``), a ``dask.distributed.Client``, or ``"ray"``."""
    if max_workers is not None and (isinstance(max_workers, bool) or
                                    not isinstance(max_workers, int) or max_workers < 1):
        raise ValueError("max_workers must be a whole number of at least 1, got %r" % (max_workers,))
    if start_method is not None and executor not in (None, "process"):
        raise ValueError("start_method is for the process pool, not the %r engine" % (executor,))
    if start_method is not None:
        import multiprocessing
        methods = multiprocessing.get_all_start_methods()
        if start_method not in methods:
            raise ValueError("unknown start_method %r (here: %s)" % (start_method, ", ".join(methods)))
    if executor is None or executor == "process":
        return _Process(max_workers, start_method)
    if executor == "serial":
        return _Serial()
    if executor == "dask":
        return _Dask(None, max_workers)
    if executor == "ray":
        return _Ray(max_workers)
    if isinstance(executor, str) and "://" in executor:
        return _Dask(executor)
    if _is_dask_client(executor):
        return _Dask(executor)
    raise ValueError("unknown executor %r: choose one of %s, a Dask scheduler address "
                     "(tcp://host:8786) or a dask.distributed.Client"
                     % (executor, ", ".join(map(repr, ENGINES))))
