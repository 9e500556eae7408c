"""Robustness tests: hostile hosts, reference-leak loops and fuzzing of the native modules.

Markers:
  sweep  the fault sweeps at every fault point of the indicator's operations (the default run
         takes every few fault points there; the line operations are swept in full always);
  leaks  the reference-leak loops at 10,000 iterations per case (the default run does 200).
`pytest -m sweep tests/robustness` and `pytest -m leaks tests/robustness` run the full forms;
LUMARET_ROBUST_FULL=1 makes the default run use them too.
"""

import os

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "sweep: fault sweeps at every fault point (slow)")
    config.addinivalue_line("markers", "leaks: reference-leak loops, 10,000 iterations per case when selected")


def _selected(config, marker):
    if os.environ.get("LUMARET_ROBUST_FULL") == "1":
        return True
    return marker in (config.getoption("-m", default="") or "")


@pytest.fixture(scope="session")
def sweep_stride(request):
    """1 (every fault point) in the sweep run, else a stride that keeps the default run short."""
    return 1 if _selected(request.config, "sweep") else 7


@pytest.fixture(scope="session")
def leak_iterations(request):
    return 10000 if _selected(request.config, "leaks") else 200


@pytest.fixture(autouse=True)
def _reset_injector():
    from robust_faults import INJ
    INJ.reset()
    yield
    INJ.reset()
