"""Fixtures of the model tests.

The tests are written against the fixture ``impl``: a namespace with ``Ledge``,
``Lumaret``, ``calculate_weighted_ledge_value``, ``swap`` and the record types
(see :mod:`model.impls`). They state the expected behaviour of every
implementation, so the native modules are checked by the same tests.
"""

import os

import pytest

from .host import ensure_host_modules

ensure_host_modules()

from .impls import load_impl  # noqa: E402  (needs the host modules)

# Implementations the tests run against; LUMARET_MODEL_IMPLS=model runs the model alone.
IMPL_PARAMS = os.environ.get("LUMARET_MODEL_IMPLS", "model,native").split(",")


@pytest.fixture(params=IMPL_PARAMS, scope="session")
def impl(request):
    try:
        return load_impl(request.param)
    except ImportError as exc:  # pragma: no cover - only before the build
        pytest.skip("%s implementation not importable: %s" % (request.param, exc))
