"""Executable plain-Python model of the line and indicator logic, its tests and the differential driver.

Importing the package makes the host modules the model imports
(``indicators.common.base_indicator``, ``settings``) available: the reference
host's when it provides them, else the doubles of :mod:`model.host`.
"""

from .host import ensure_host_modules as _ensure_host_modules

_ensure_host_modules()
