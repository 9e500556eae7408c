"""The native modules' type stubs against the modules themselves, by mypy's stubtest: every name,
signature and class property (a record class is a disjoint base) the stubs declare is the
module's, and the stubs leave out nothing the module holds."""

import subprocess
import sys

import pytest

MODULES = ("lumaret.dto.apex", "lumaret.dto.rebound", "lumaret.dto.ledge", "lumaret.dto.lumaret")

# The line and indicator modules import the host's base class: the package's own host supplies it.
STUBTEST = """\
import sys
from lumaret.reference_host import ensure_host_modules
ensure_host_modules()
from mypy.stubtest import main
sys.argv = ["stubtest", *sys.argv[1:]]
sys.exit(main())
"""


def test_stubs_match_the_modules(tmp_path):
    pytest.importorskip("mypy.stubtest")
    done = subprocess.run([sys.executable, "-c", STUBTEST, *MODULES], cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    assert "Success: no issues found in %d modules" % len(MODULES) in done.stdout
