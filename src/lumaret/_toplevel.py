"""Bare-name imports of the sibling extension modules.

The indicator module imports its siblings as top-level modules (``from ledge import Ledge``,
``from apex import Apex``, ``from rebound import ...``). This finder resolves exactly those three
names to the extension files in ``lumaret/dto/``. It sits just before the path finder: a real
module of the same name that the user has on ``sys.path`` still wins, but a mere directory of
that name (which would otherwise import as an empty namespace package, e.g. a ``tests/ledge/``
folder) does not. Each extension creates its module once per process, so ``import apex`` and
``import lumaret.dto.apex`` give the same module object whichever comes first.

Installed by ``lumaret.dto``. At interpreter start-up the ``lumaret-toplevel.pth`` file puts a
stub finder (``STUB_NAME``) in the same place, which imports nothing and costs nothing until
one of the three names is imported; it then loads this module, which takes the stub's place.
"""

import importlib.machinery
import os
import sys

SIBLINGS = ("apex", "ledge", "rebound")
# The class name of the start-up stub that lumaret-toplevel.pth defines.
STUB_NAME = "LumaretSiblingStub"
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
                found = importlib.machinery.ModuleSpec(fullname, loader, origin=filename)
                found.has_location = True
                return found
        return None


def find_spec_for_stub(fullname, path=None, target=None):
    """The start-up stub's lookup: puts the finder in the stub's place, then finds as it does."""
    install()
    return SiblingFinder.find_spec(fullname, path, target)


def _is_ours(finder):
    return getattr(finder, "__name__", None) == "SiblingFinder" and getattr(finder, "__module__", None) == __name__


def install():
    """Puts the finder on ``sys.meta_path`` once: in the stub's place, else just before the path finder."""
    if any(_is_ours(f) for f in sys.meta_path):
        return
    for i, finder in enumerate(sys.meta_path):
        if getattr(finder, "__name__", None) == STUB_NAME:
            sys.meta_path[i] = SiblingFinder
            return
    for i, finder in enumerate(sys.meta_path):
        if finder is importlib.machinery.PathFinder:
            sys.meta_path.insert(i, SiblingFinder)
            return
    sys.meta_path.append(SiblingFinder)
