"""Fixtures for the reference host tests."""

import os
from pathlib import Path

import pytest

DATA_DIR = Path(__file__).resolve().parents[2].parent / "shared" / "data"

DATA_FILES = {
    "orcl": "orcl-1995-2014.txt",
    "nvda": "nvda-1999-2014.txt",
    "intraday": "2006-min-005.txt",
}


@pytest.fixture
def data_path():
    """Path of one of the shared price files, by short name; skips when absent."""
    def get(name):
        path = DATA_DIR / DATA_FILES[name]
        if not path.is_file():
            pytest.skip("price data not found at %s" % path)
        return path
    return get


@pytest.fixture
def src_dir():
    """The directory holding the ``lumaret`` package (for subprocess tests)."""
    import lumaret
    return os.path.dirname(os.path.dirname(os.path.abspath(lumaret.__file__)))
