"""Where the tests find the public price files.

Looked up in $LUMARET_DATA_DIR, then in the shared data folder beside the checkout
(../shared/data), then, for the ORCL history, in the copy the package ships. A test skips
when its file is on none of them.
"""

import os

import pytest

FILES = {"orcl": "orcl-1995-2014.txt", "nvda": "nvda-1999-2014.txt", "intraday": "2006-min-005.txt"}
SHARED_DIR = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data"))


def find_data(name):
    """Path of a price file, by short name (see FILES) or file name; None when absent."""
    filename = FILES.get(name, name)
    folders = [os.environ.get("LUMARET_DATA_DIR"), SHARED_DIR]
    try:
        import lumaret.data
        folders.append(os.path.dirname(lumaret.data.__file__))
    except ImportError:
        pass
    for folder in folders:
        if folder and os.path.isfile(os.path.join(folder, filename)):
            return os.path.join(folder, filename)
    return None


def data_path(name):
    """Path of a price file; skips the calling test when it is not on this machine."""
    path = find_data(name)
    if path is None:
        pytest.skip("price data %s not found (set LUMARET_DATA_DIR)" % FILES.get(name, name))
    return path
