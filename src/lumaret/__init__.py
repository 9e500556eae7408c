"""lumaret: a native price indicator of pivot lines and rebound signals for backtrader strategies."""

from typing import TYPE_CHECKING

__version__ = "0.1.0"

# `lumaret.run`, its result types and the settings, imported at first use so that `import lumaret`
# stays cheap; type checkers and IDEs see them through the imports below.
_BATCH_NAMES = ("run", "RunResult", "Signal", "Line", "Pivot", "BarRow")
_SETTINGS_NAMES = ("Settings",)
# `lumaret.sweep` and its result types, likewise.
_SWEEP_NAMES = ("sweep", "SweepResult", "SweepError")

if TYPE_CHECKING:
    from lumaret.batch import BarRow, Line, Pivot, RunResult, Signal, run
    from lumaret.reference_host.settings import Settings
    from lumaret.sweeps import SweepError, SweepResult, sweep

__all__ = ["BarRow", "Line", "Pivot", "RunResult", "Settings", "Signal", "SweepError",
           "SweepResult", "run", "sweep"]


def __getattr__(name):
    if name in _BATCH_NAMES:
        from lumaret import batch as module
    elif name in _SETTINGS_NAMES:
        from lumaret.reference_host import settings as module
    elif name in _SWEEP_NAMES:
        from lumaret import sweeps as module
    else:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_BATCH_NAMES) | set(_SETTINGS_NAMES) | set(_SWEEP_NAMES))
