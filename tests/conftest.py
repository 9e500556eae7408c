"""Shared test set-up: the reference host on the module path, and a subprocess helper."""

import os
import subprocess
import sys
import textwrap

import pytest

try:
    from lumaret.reference_host import ensure_host_modules
except ImportError:  # the reference host is not built yet
    ensure_host_modules = None

if ensure_host_modules is not None:
    ensure_host_modules()


def run_python(code, check=True):
    """Runs `code` in a fresh interpreter of this environment (outside the test directory)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=os.path.dirname(sys.executable),
    )
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed:\n" + proc.stdout + proc.stderr)
    return proc


@pytest.fixture
def python():
    return run_python
