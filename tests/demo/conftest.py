"""Fixtures for the demo tests: price files cut from the shared data, the native class."""

import importlib.util
import os
import sys

import pytest

DATA_DIR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared",
                                         "data"))


def _bind_sibling_names():
    """Bind the bare names ``apex``, ``ledge``, ``rebound`` to the extension modules.

    The rootdir conftest puts ``tests/`` on ``sys.path``, where ``tests/apex``,
    ``tests/ledge`` and ``tests/rebound`` are namespace packages of those names, found
    before the package's sibling finder at the end of ``sys.meta_path``.
    """
    from lumaret._toplevel import SIBLINGS, SiblingFinder
    for name in SIBLINGS:
        module = sys.modules.get(name)
        if module is not None and getattr(module, "__file__", None):
            continue
        spec = SiblingFinder.find_spec(name)
        if spec is None:  # not built
            continue
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)


_bind_sibling_names()


@pytest.fixture
def price_file(tmp_path):
    """price_file(name, rows, lines=None): a CSV of the header and `rows` rows of a shared file.

    ``lines`` replaces the data rows (a list of strings) to make bad files.
    """
    def make(name="orcl-1995-2014.txt", rows=600, lines=None, header=None):
        src = os.path.join(DATA_DIR, name)
        if not os.path.isfile(src):
            pytest.skip("price data not found at %s" % src)
        with open(src) as f:
            all_lines = f.read().splitlines()
        out = tmp_path / ("slice-%s" % name)
        body = all_lines[1:rows + 1] if lines is None else lines
        out.write_text("\n".join([header or all_lines[0]] + body) + "\n")
        return str(out)
    return make


@pytest.fixture(scope="session")
def native():
    from lumaret.bt.indicator import native_indicator_class
    try:
        return native_indicator_class()
    except ImportError as e:
        pytest.skip("native modules not built: %s" % e)
