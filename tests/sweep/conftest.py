"""Fixtures of the sweep tests: short histories cut from the shared price files, a small grid,
its serial result, and a Dask cluster of separate processes on the loopback interface."""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from datafiles import data_path
from sweep_helpers import GRID, ROWS, free_port

HERE = os.path.dirname(os.path.abspath(__file__))

@pytest.fixture(scope="session")
def price_files(tmp_path_factory):
    """Symbol -> path of a CSV holding the first ROWS rows of its shared file."""
    folder = tmp_path_factory.mktemp("prices")
    out = {}
    for name, rows in ROWS.items():
        with open(data_path(name)) as f:
            lines = f.read().splitlines()[:rows + 1]
        path = folder / ("%s.csv" % name.upper())
        path.write_text("\n".join(lines) + "\n")
        out[name.upper()] = str(path)
    return out


@pytest.fixture(scope="session")
def frames(price_files):
    """Symbol -> DataFrame (a DatetimeIndex named Date) of the same bars."""
    pd = pytest.importorskip("pandas")
    return {sym: pd.read_csv(path, index_col="Date", parse_dates=True)
            for sym, path in price_files.items()}


@pytest.fixture(scope="session")
def serial(frames):
    """The serial sweep of GRID over the frames: what every engine must give."""
    import lumaret
    return lumaret.sweep(frames, GRID, executor="serial")


def _stop(procs, timeout=20):
    """SIGTERM each process group, SIGKILL what is left after `timeout` s; returns the
    groups that still had a process at the end."""
    for p in procs:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    for p in procs:
        try:
            p.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=10)
    left = []
    for p in procs:
        try:
            os.killpg(p.pid, 0)
            left.append(p.pid)
        except ProcessLookupError:
            pass
    return left


@pytest.fixture(scope="module")
def dask_cluster(tmp_path_factory):
    """A `dask scheduler` and two `dask worker` processes on 127.0.0.1; yields the address."""
    distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed "
                                      "(pip install 'lumaret[dask]')")
    dask = shutil.which("dask", path=os.path.dirname(sys.executable))
    if dask is None:
        pytest.skip("no dask command beside %s" % sys.executable)
    logs = tmp_path_factory.mktemp("dask")
    address = "tcp://127.0.0.1:%d" % free_port()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [HERE] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    commands = [[dask, "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                 "--no-dashboard", "--dashboard-address", "127.0.0.1:0"]]
    commands += [[dask, "worker", address, "--host", "127.0.0.1", "--nworkers", "1",
                  "--nthreads", "1", "--no-nanny", "--no-dashboard", "--death-timeout", "60",
                  "--name", "w%d" % i] for i in range(2)]
    procs = []
    try:
        for i, command in enumerate(commands):
            log = open(logs / ("%d.log" % i), "w")
            procs.append(subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, env=env,
                                          start_new_session=True))
            log.close()
        with distributed.Client(address, timeout=30) as client:
            client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        left = _stop(procs)
    assert not left, "dask processes left running: %s" % left
    assert [p.returncode for p in procs if p.returncode is None] == []
