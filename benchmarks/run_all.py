"""Runs every benchmark of the package and prints the BENCH table at the end.

    make bench                      # builds into .venv, then runs this script
    python benchmarks/run_all.py    # with the package already installed

Not part of ``make test``. Each line of the table is
``BENCH <name> native=<seconds or bytes> model=<...> ratio=<model/native>``;
medians of several repeats (see ``_bench.py``). ``--quick`` runs fewer repeats.
The instruction counts come last, each ``BENCH <name> native=<count> ...``: of the sealed run
and the bar-by-bar path (``bench_instructions.py``), then of each per-operation row
(``bench_ops.py --instructions``), under callgrind; without valgrind, or for a build without
symbols (the stripped release build of ``make bench``), each prints one ``SKIP`` line.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_backtrader  # noqa: E402
import bench_batch  # noqa: E402
import bench_instructions  # noqa: E402
import bench_memory  # noqa: E402
import bench_ops  # noqa: E402
import bench_pipeline  # noqa: E402
import bench_records  # noqa: E402
import bench_sweep  # noqa: E402


def main(argv):
    quick = "--quick" in argv
    start = time.perf_counter()
    lines = []
    for title, fn in (("records", bench_records.run),
                      ("operations", lambda: bench_ops.run(3 if quick else 7)),
                      ("pipeline", lambda: bench_pipeline.run(1 if quick else 3)),
                      ("memory", bench_memory.run),
                      ("batch", lambda: bench_batch.run(1 if quick else 3)),
                      ("backtrader", lambda: bench_backtrader.run(1 if quick else 3)),
                      ("sweep", lambda: bench_sweep.run(1 if quick else 3)),
                      ("instructions", bench_instructions.run),
                      ("operation instructions", bench_ops.run_instructions)):
        print("== %s" % title, flush=True)
        lines.extend(fn())
    print("== table (%.0f s)" % (time.perf_counter() - start))
    for line in lines:
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
