"""Constants and helpers shared by the sweep tests and their fixtures."""

import socket

#: Rows of each file the tests sweep over: long enough for lines and signals, short to run.
ROWS = {"orcl": 1500, "nvda": 1200}

#: 2 x 2 settings; together with the two symbols, eight tasks.
GRID = {"signal_window": [5, 20], "vvip_ledge_min_by_point_count": [2, 3]}


def free_port():
    """A TCP port of the loopback interface that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def imported(names):
    """Which of the modules ``names`` the process running this has imported (run in a worker)."""
    import sys

    return {name: name in sys.modules for name in names}
