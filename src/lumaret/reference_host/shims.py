"""Top-level host modules for running the indicator outside a strategy project.

The indicator modules import ``BaseIndicator`` from
``indicators.common.base_indicator`` and ``Settings`` from ``settings``: names
that belong to the user's own strategy project. The folder ``toplevel`` next
to this file holds thin modules of those names that re-export
:class:`~lumaret.reference_host.BaseIndicator` and
:class:`~lumaret.reference_host.Settings`. It is never put on the module path
by importing this package; tests and the demo call :func:`ensure_host_modules`.
"""

import importlib
import os
import sys

__all__ = ["TOPLEVEL_DIR", "ensure_host_modules", "native_indicator_class"]

TOPLEVEL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "toplevel")

_HOST_MODULES = ("indicators.common.base_indicator", "settings")


def _importable(name):
    try:
        importlib.import_module(name)
    except ModuleNotFoundError as e:
        # Only a missing module of this very path counts as absent; a missing
        # module imported *by* the user's own host is the user's error.
        if e.name is not None and (name == e.name or name.startswith(e.name + ".")):
            return False
        raise
    return True


def ensure_host_modules():
    """Make ``indicators.common.base_indicator`` and ``settings`` importable.

    When either cannot be imported, appends :data:`TOPLEVEL_DIR` to the end of
    ``sys.path`` (once), so a host of the user's own, anywhere on the path,
    still wins. Returns True when the folder is on ``sys.path`` afterwards
    because of this call or an earlier one, False when the user's modules
    were found and nothing was added.
    """
    if TOPLEVEL_DIR in sys.path:
        return True
    if all(_importable(name) for name in _HOST_MODULES):
        return False
    sys.path.append(TOPLEVEL_DIR)
    importlib.invalidate_caches()
    return True


def native_indicator_class():
    """The native ``Lumaret`` class, with the host modules it imports made available first."""
    ensure_host_modules()
    from lumaret.dto.lumaret import Lumaret
    return Lumaret
