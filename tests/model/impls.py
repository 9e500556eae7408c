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


def load_impl(name):
    ensure_host_modules()
    if name == "model":
        from . import ledge_model, lumaret_model
        return _namespace("model", ledge_model, lumaret_model)
    if name == "native":
        ledge_module = importlib.import_module("lumaret.dto.ledge")
        lumaret_module = importlib.import_module("lumaret.dto.lumaret")
        return _namespace("native", ledge_module, lumaret_module)
    raise ValueError("unknown implementation %r (known: %s)" % (name, ", ".join(IMPLEMENTATIONS)))
