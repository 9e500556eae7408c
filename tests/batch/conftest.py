"""Fixtures for the batch tests."""

import pytest


@pytest.fixture(scope="session")
def lumaret_class():
    from lumaret.reference_host import native_indicator_class
    try:
        return native_indicator_class()
    except ImportError as e:
        pytest.skip("native modules not built: %s" % e)
