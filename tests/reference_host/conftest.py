"""Fixtures for the reference host tests."""

import os
from pathlib import Path

import pytest

import datafiles


@pytest.fixture
def data_path():
    """Path of one of the public price files, by short name; skips when absent."""
    return lambda name: Path(datafiles.data_path(name))


@pytest.fixture
def src_dir():
    """The directory holding the ``lumaret`` package (for subprocess tests)."""
    import lumaret
    return os.path.dirname(os.path.dirname(os.path.abspath(lumaret.__file__)))
