"""Counting instructions with callgrind, shared by the benchmarks that count them.

* :func:`tools` finds valgrind and callgrind_annotate (Debian's ``valgrind`` package);
* :func:`carries_symbols` tells a stripped build apart without importing it, and
  :func:`full_names` finds a function's whole name in a module's symbols;
* :func:`run_counted` runs a command under callgrind, counting only inside the functions given
  (``--collect-atstart=no --toggle-collect=...``), with a fixed hash seed so that the count is
  the same run after run; with ``per_call`` callgrind writes one profile at each entry to
  those functions, from which :func:`call_totals` reads the instructions of each call;
* :func:`annotate`, :func:`program_total`, :func:`inclusive_costs` and :func:`cost_of` read
  ``callgrind_annotate --inclusive=yes`` output.
"""

import glob
import os
import re
import shutil
import subprocess

_ANNOTATE_LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$")


def tools():
    """(valgrind, callgrind_annotate) paths, or None when either is missing."""
    found = shutil.which("valgrind"), shutil.which("callgrind_annotate")
    return found if all(found) else None


def module_file(python=None):
    """The file of the indicator module that ``python`` (default: this interpreter) imports,
    found without importing it; None when there is none."""
    if python is None:
        import importlib.util
        found = importlib.util.find_spec("lumaret.dto.lumaret")
        return found.origin if found is not None and found.origin else None
    done = subprocess.run(
        [python, "-c", "import importlib.util as u; s = u.find_spec('lumaret.dto.lumaret'); "
                       "print(s.origin if s and s.origin else '')"],
        capture_output=True, text=True)
    return done.stdout.strip() or None if done.returncode == 0 else None


def carries_symbols(python=None):
    """False when the indicator module that ``python`` (default: this interpreter) imports is
    an ELF file without a symbol table (the stripped release build, where callgrind can count
    nothing by function); True or None (cannot tell: not ELF, not found) otherwise."""
    origin = module_file(python)
    if not origin:
        return None
    with open(origin, "rb") as f:
        image = f.read()
    if not image.startswith(b"\x7fELF"):
        return None
    return b".symtab\0" in image


def full_names(path, names):
    """``{name: the function's whole name as callgrind shows it}`` for each of ``names`` that
    the module ``path`` defines (its symbols read with ``nm -C``; a clone of it left out)."""
    done = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True, check=True)
    found = {}
    for line in done.stdout.splitlines():
        symbol = line.split(" ", 2)[-1]
        if "[clone " in symbol:
            continue
        for name in names:
            if re.search(r"(?:^|::)%s\(" % re.escape(name), symbol):
                found[name] = symbol
    return found


def function_pattern(name):
    """callgrind's pattern of the function ``name`` (the trailing ")" keeps out the compiler's
    ``[clone .cold]`` part, which is jumped to, not called)."""
    return "*%s(*)" % name


def run_counted(argv, out, functions, per_call=()):
    """Runs ``argv`` under callgrind, writing its profile to ``out``, counting from each entry
    of one of ``functions`` (callgrind patterns) to its return; none of them may call another,
    or the inner call would switch the count off. ``per_call``: the whole names (see
    :func:`full_names`) of those functions at whose entries callgrind also dumps what it
    counted so far (``out.1``, ``out.2``, ...; see :func:`call_totals`). Raises RuntimeError
    when the run fails."""
    valgrind, _ = tools()
    toggles = ["--toggle-collect=" + f for f in functions]
    # At the entry, not after the return: a function left by a jump to another is never seen
    # returning by callgrind. By whole name: callgrind applies one pattern with a wildcard to a
    # function, so a second one would leave either the count or the dumps out.
    dumps = ["--dump-before=" + f for f in per_call]
    cmd = [valgrind, "--tool=callgrind", "--callgrind-out-file=" + out, "--collect-atstart=no",
           *toggles, *dumps, *argv]
    # A fixed hash seed: the same dictionary layouts, so the same count, run after run.
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError("the run under callgrind failed:\n" + done.stderr[-4000:])


def _totals(path):
    with open(path) as f:
        found = [int(line.split()[1]) for line in f if line.startswith("totals:")]
    return found[0] if found else 0


def dumps_made(out):
    """How many profiles callgrind has dumped for ``out`` so far (callable in the run itself)."""
    return len(glob.glob(glob.escape(out) + ".[0-9]*"))


def call_totals(out):
    """The instructions of each counted call of a ``per_call`` run, in order: the profile dumped
    at the entry of a call holds the call before it (the first, nothing), the one written at
    the end of the run the last call."""
    def number(path):
        return int(path.rsplit(".", 1)[1])
    dumped = sorted(glob.glob(glob.escape(out) + ".[0-9]*"), key=number)
    if not dumped:
        return []
    return [_totals(path) for path in dumped[1:]] + [_totals(out)]


def annotate(out):
    """``callgrind_annotate --inclusive=yes`` of the profile ``out``."""
    _, annotate_tool = tools()
    return subprocess.run([annotate_tool, "--inclusive=yes", "--threshold=100", "--auto=no", out],
                          capture_output=True, text=True, check=True).stdout


def function_name(entry):
    """The function of one ``file:function [object]`` entry of callgrind_annotate (a clone's
    ``[clone ...]`` kept: only the entry point's file names the object)."""
    _, sep, rest = entry.partition(":")
    if not sep:
        return entry
    return re.sub(r" \[(?!clone )[^\]]*\]$", "", rest)


def inclusive_costs(annotate_text):
    """``{function: inclusive instructions}`` from ``callgrind_annotate --inclusive=yes`` output.

    callgrind_annotate lists a function once per source file its instructions come from
    (code inlined from a header shows as ``header:function``); the entry of the file that
    holds the function's entry point carries the cost of every call to it, which is the
    function's whole inclusive cost, and the largest. That one is kept.
    """
    costs = {}
    for line in annotate_text.splitlines():
        m = _ANNOTATE_LINE.match(line)
        if not m or m.group(2).startswith("PROGRAM TOTALS"):
            continue
        name = function_name(m.group(2))
        cost = int(m.group(1).replace(",", ""))
        costs[name] = max(cost, costs.get(name, 0))
    return costs


def program_total(annotate_text):
    """The instructions counted (0 when callgrind counted none: it prints ``.`` then)."""
    for line in annotate_text.splitlines():
        if line.split()[1:3] == ["PROGRAM", "TOTALS"] and line.split()[0] == ".":
            return 0
        m = _ANNOTATE_LINE.match(line)
        if m and m.group(2).startswith("PROGRAM TOTALS"):
            return int(m.group(1).replace(",", ""))
    raise ValueError("callgrind_annotate printed no PROGRAM TOTALS line")


def without_template_arguments(function):
    """The function's signature with its template arguments left out."""
    out, depth = [], 0
    for ch in function:
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif not depth:
            out.append(ch)
    return "".join(out)


def cost_of(costs, name):
    """The inclusive cost of the functions called ``name`` (every clone of it the compiler
    made, each a function of its own, but the ``.cold`` part of one: the function jumps there,
    and callgrind counts it within), or None when there is none (folded into its caller).
    A function that only names it, in its template arguments (a sort given a lambda of
    ``name``) or as its scope (that lambda itself), is another function, counted within."""
    pattern = re.compile(r"(?:^|::|\s)%s(?:\((?:[^()]|\([^()]*\))*\)(?: const)?)?(?: \[clone [^\]]*\])*$"
                         % re.escape(name))
    found = [c for f, c in costs.items()
             if pattern.search(without_template_arguments(f)) and "[clone .cold]" not in f]
    return sum(found) if found else None
