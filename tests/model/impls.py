"""The implementations the model tests and the differential driver run.

``load_impl(name)`` returns a namespace with ``name``, ``Ledge``, ``Lumaret``,
``calculate_weighted_ledge_value``, ``swap`` and the record types ``Apex``,
``Rebound``, ``ReboundResult``, ``ReboundFailure``, ``ReboundSuccess``,
``ReboundResultV2`` that go with them.

* ``"model"``: the plain-Python model of this package (``ledge_model``,
  ``lumaret_model``).
* ``"native"``: the extension modules ``lumaret.dto.ledge`` and
  ``lumaret.dto.lumaret``; raises ``ImportError`` while they are not built.
"""

import importlib
import importlib.util
import sys
import types

from .host import ensure_host_modules

__all__ = ["load_impl", "IMPLEMENTATIONS"]

# Implementations known to load_impl; the test fixture chooses among them.
IMPLEMENTATIONS = ("model", "native")

_RECORD_NAMES = ("Apex", "Rebound", "ReboundResult", "ReboundFailure", "ReboundSuccess",
                 "ReboundResultV2")


def _namespace(name, ledge_module, lumaret_module):
    ns = types.SimpleNamespace(
        name=name,
        Ledge=ledge_module.Ledge,
        Lumaret=lumaret_module.Lumaret,
        calculate_weighted_ledge_value=ledge_module.calculate_weighted_ledge_value,
        swap=ledge_module.swap,
        ledge_module=ledge_module,
        lumaret_module=lumaret_module,
    )
    for record in _RECORD_NAMES:
        setattr(ns, record, getattr(lumaret_module, record))
    return ns


def _bind_shadowed_siblings():
    """Make the bare names apex, ledge, rebound the extension modules when they are shadowed.

    The indicator imports its siblings by bare name. With the test tree on
    sys.path, the test folders of the same names are namespace packages that
    the path finder returns before the package's own sibling finder is asked;
    the extension modules under lumaret.dto are the same module objects.
    """
    for name in ("apex", "ledge", "rebound"):
        current = sys.modules.get(name)
        if current is not None and getattr(current, "__file__", None):
            continue
        try:
            spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            spec = None
        if current is None and spec is not None and spec.origin not in (None, "namespace"):
            continue
        try:
            sys.modules[name] = importlib.import_module("lumaret.dto." + name)
        except ImportError:
            pass


def load_impl(name):
    ensure_host_modules()
    if name == "model":
        from . import ledge_model, lumaret_model
        return _namespace("model", ledge_model, lumaret_model)
    if name == "native":
        _bind_shadowed_siblings()
        ledge_module = importlib.import_module("lumaret.dto.ledge")
        lumaret_module = importlib.import_module("lumaret.dto.lumaret")
        return _namespace("native", ledge_module, lumaret_module)
    raise ValueError("unknown implementation %r (known: %s)" % (name, ", ".join(IMPLEMENTATIONS)))
