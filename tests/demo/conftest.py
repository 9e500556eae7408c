"""Fixtures for the demo tests: price files cut from the shared data, the native class."""

import pytest

from datafiles import data_path


@pytest.fixture
def price_file(tmp_path):
    """price_file(name, rows, lines=None): a CSV of the header and `rows` rows of a shared file.

    ``lines`` replaces the data rows (a list of strings) to make bad files.
    """
    def make(name="orcl-1995-2014.txt", rows=600, lines=None, header=None):
        with open(data_path(name)) as f:
            all_lines = f.read().splitlines()
        out = tmp_path / ("slice-%s" % name)
        body = all_lines[1:rows + 1] if lines is None else lines
        out.write_text("\n".join([header or all_lines[0]] + body) + "\n")
        return str(out)
    return make


@pytest.fixture(scope="session")
def native():
    from lumaret.reference_host import native_indicator_class
    try:
        return native_indicator_class()
    except ImportError as e:
        pytest.skip("native modules not built: %s" % e)
