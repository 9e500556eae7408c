"""Bare-name imports of the sibling extension modules.

The indicator module imports its siblings as top-level modules (``from ledge import Ledge``,
``from apex import Apex``, ``from rebound import ...``). This finder resolves exactly those three
names to the extension files in ``lumaret/dto/``. It sits just before the path finder: a real
module of the same name that the user has on ``sys.path`` still wins, but a mere directory of
that name (which would otherwise import as an empty namespace package, e.g. a ``tests/ledge/``
folder) does not. Each extension creates its module once per process, so ``import apex`` and
``import lumaret.dto.apex`` give the same module object whichever comes first.

Installed by ``lumaret.dto`` and by the ``lumaret-toplevel.pth`` file at interpreter start-up.
"""

import importlib.machinery
import importlib.util
import os
import sys

SIBLINGS = ("apex", "ledge", "rebound")
_DTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dto")


class SiblingFinder:
    """Meta path finder for the bare names of the sibling extension modules."""

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if path is not None or fullname not in SIBLINGS:
            return None
        other = importlib.machinery.PathFinder.find_spec(fullname)
        if other is not None and other.origin not in (None, "namespace"):
            return None  # the user's own module of that name
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            filename = os.path.join(_DTO_DIR, fullname + suffix)
            if os.path.isfile(filename):
                loader = importlib.machinery.ExtensionFileLoader(fullname, filename)
                return importlib.util.spec_from_file_location(fullname, filename, loader=loader)
        return None


def install():
    """Puts the finder on ``sys.meta_path`` once, just before the path finder."""
    if any(getattr(f, "__name__", None) == "SiblingFinder" and getattr(f, "__module__", None) == __name__
           for f in sys.meta_path):
        return
    for i, finder in enumerate(sys.meta_path):
        if finder is importlib.machinery.PathFinder:
            sys.meta_path.insert(i, SiblingFinder)
            return
    sys.meta_path.append(SiblingFinder)
