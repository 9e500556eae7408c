"""Host package ``indicators`` of the lumaret reference host (a shim)."""
