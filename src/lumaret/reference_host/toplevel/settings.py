"""Host module ``settings``: re-exports the reference host's class."""

from lumaret.reference_host.settings import Settings

__all__ = ["Settings"]
