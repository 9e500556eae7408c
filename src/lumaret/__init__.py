"""lumaret: a native price indicator of pivot lines and rebound signals for backtrader strategies."""

__version__ = "0.1.0"

# `lumaret.run` and its result types, imported at first use so that `import lumaret` stays cheap.
_BATCH_NAMES = ("run", "RunResult", "Signal", "Line", "Pivot")


def __getattr__(name):
    if name in _BATCH_NAMES:
        from . import batch
        value = getattr(batch, name)
        globals()[name] = value
        return value
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def __dir__():
    return sorted(set(globals()) | set(_BATCH_NAMES))
