"""Imported by the fork server that starts a sweep's workers, before it forks the first one.

It imports what a task runs (the batch runner and the indicator, with backtrader) once, in
the server, so that every worker forked from it starts with them instead of importing them
again. The server is a new interpreter, whose import path would not be its caller's (the
folder of the caller's script, entries the caller added): the caller starts it with its own
path in ``PYTHONPATH`` and hands it over whole in :data:`CALLER` (see
:func:`lumaret.sweeps.engines.forkserver_context`), and this module puts the server's
environment back as it was and imports under the caller's path.
"""

import json
import os
import signal
import sys

#: The environment variable through which the caller hands over its import path, the
#: folder of its own ``lumaret`` package and its own ``PYTHONPATH`` (None: unset).
CALLER = "LUMARET_SWEEP_CALLER"


def _preload():
    caller = os.environ.pop(CALLER, None)
    if caller is None:
        return
    try:
        caller = json.loads(caller)
        path, package, pythonpath = list(caller["path"]), caller["package"], caller["pythonpath"]
    except (ValueError, TypeError, KeyError):
        return
    if pythonpath is None:
        os.environ.pop("PYTHONPATH", None)
    else:
        os.environ["PYTHONPATH"] = pythonpath
    sys.path[:] = path
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if os.path.normcase(here) != os.path.normcase(package):
        return  # not the caller's package: its workers import their own modules
    # Ctrl-C meanwhile is the caller's (the server ignores it once it serves; the workers it
    # forks get the handler back, and ignore it from their initializer on).
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        from lumaret.sweeps import task

        task.load_runner()
    except Exception:  # a worker's tasks import again, and report what fails
        pass
    finally:
        signal.signal(signal.SIGINT, handler)


_preload()
