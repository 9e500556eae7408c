"""Host package ``indicators.common`` of the lumaret reference host (a shim)."""
