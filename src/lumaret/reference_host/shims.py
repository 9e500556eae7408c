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
import importlib.util
import os
import sys
import types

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


_HOST_CLASSES = {"indicators.common.base_indicator": "BaseIndicator", "settings": "Settings"}


def _where(name):
    """The file that the top-level module ``name`` would be loaded from, or its name."""
    module = sys.modules.get(name)
    found = getattr(module, "__file__", None)
    if found is None:
        try:
            spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            spec = None
        found = getattr(spec, "origin", None)
    return found or name


def _unrelated(name):
    """True when ``name`` is not a host module of the user's: it cannot be imported (a folder or
    module of the same start that holds no such module) or has no class of the needed name."""
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name is not None and (name == e.name or name.startswith(e.name + ".")):
            return True
        raise _conflict(name, e) from e
    except Exception as e:
        raise _conflict(name, e) from e
    return not hasattr(module, _HOST_CLASSES[name])


def _conflict(name, error):
    return ImportError(
        "the indicator imports %s from the top-level module %r, and importing %s failed (%s: %s); "
        "that module is not a lumaret host: rename it or run from another folder (lumaret uses its "
        "own host modules when the names are free, see 'Host modules' in the README)"
        % (_HOST_CLASSES[name], name, _where(name), type(error).__name__, error))


def _lent_module(name):
    """A module of ``name`` that holds the package's own class of that name."""
    from . import base, settings
    module = types.ModuleType(name, "lumaret's own host module, lent while the indicator imports")
    module.BaseIndicator = base.BaseIndicator
    module.Settings = settings.Settings
    return module


def native_indicator_class():
    """The native ``Lumaret`` class, with the host modules it imports made available first.

    A host module of the user's (``settings``, ``indicators.common.base_indicator``
    anywhere on ``sys.path``) is used when it offers its class. A module of that name
    that does not (an unrelated ``settings.py`` in the working folder, say) is left as
    it is: the indicator imports the package's own class under that name, and the
    user's module is back in ``sys.modules`` afterwards. One that fails to import
    raises ``ImportError`` at once, naming its file and what to do.
    """
    loaded = sys.modules.get("lumaret.dto.lumaret")
    if loaded is not None and hasattr(loaded, "Lumaret"):
        return loaded.Lumaret
    lend = [name for name in _HOST_CLASSES if _unrelated(name)]  # a module that fails: at once
    if lend and ensure_host_modules():  # the package's own, where the names are free
        lend = [name for name in lend if _unrelated(name)]
    missing = object()
    before = {name: sys.modules.get(name, missing) for name in lend}
    try:
        for name in lend:
            sys.modules[name] = _lent_module(name)
        from lumaret.dto.lumaret import Lumaret
    finally:
        for name, module in before.items():
            if module is missing:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module
    return Lumaret
