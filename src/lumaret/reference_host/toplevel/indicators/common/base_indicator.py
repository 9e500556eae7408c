"""Host module ``indicators.common.base_indicator``: re-exports the reference host's class."""

from lumaret.reference_host.base import BaseIndicator

__all__ = ["BaseIndicator"]
