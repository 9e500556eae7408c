"""Sample price data shipped with the package.

``orcl-1995-2014.txt``: 5,036 daily bars of a large-cap stock, 1995-01-03 to
2014-12-31, in the layout ``Date,Open,High,Low,Close,Adj Close,Volume``
(public sample data). :func:`sample_path` gives a file system path to it.
"""

import contextlib
import os

__all__ = ["SAMPLE", "sample_path"]

SAMPLE = "orcl-1995-2014.txt"


@contextlib.contextmanager
def sample_path(name=SAMPLE):
    """Context manager yielding a path to the shipped file ``name``."""
    try:
        from importlib.resources import as_file, files
    except ImportError:  # pragma: no cover - Python 3.8 and older
        yield os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
        return
    with as_file(files(__name__) / name) as path:
        yield os.fspath(path)
