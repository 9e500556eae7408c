"""The settings of a sweep: a grid of values expanded into checked setting mappings.

A grid is either a mapping of setting names to lists of values, whose
product is swept (the last name varying fastest), or a list of setting
mappings, swept as given. Every combination is built into the package's
:class:`~lumaret.reference_host.Settings` here, in the caller, so that an
unknown name or a value the settings refuse fails before any work is sent
out.
"""

import itertools
from collections.abc import Iterable, Mapping
from typing import Any, Dict, List, Tuple

from lumaret.reference_host.settings import DEFAULTS, Settings

from .result import describe_settings

__all__ = ["expand_grid"]


def _plain(value):
    """numpy scalars as the Python numbers they hold (they index and pickle as such)."""
    item = getattr(value, "item", None)
    if type(value).__module__ == "numpy" and callable(item) and getattr(value, "ndim", 1) == 0:
        return item()
    return value


def _values(name, values):
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        return [_plain(values)]  # one value: the setting is fixed for the whole sweep
    out = [_plain(v) for v in values]
    if not out:
        raise ValueError("grid: setting %r has no values" % (name,))
    return out


def _checked(combo, where):
    try:
        Settings(**combo)
    except (TypeError, ValueError) as e:
        raise type(e)("grid%s: %s" % (where, e)) from None
    return combo


def expand_grid(grid) -> Tuple[List[str], List[Dict[str, Any]]]:
    """``(names, combos)``: the setting names of the grid in order, and one mapping of every
    name to its value per combination (a name a list entry leaves out takes its default).

    Raises ``TypeError`` for a grid that is neither form and for an unknown setting name,
    ``ValueError`` for an empty grid, a setting without values and two combinations that
    are the same settings, and whatever :class:`Settings` raises for a value, each naming
    the setting (and the entry of a list).
    """
    if isinstance(grid, Mapping):
        names = [str(n) for n in grid]
        if not names:
            raise ValueError("grid: the grid is empty (give each setting to sweep a list of values)")
        unknown = [n for n in names if n not in DEFAULTS]
        if unknown:  # Settings names them, with the nearest known name
            _checked(dict.fromkeys(unknown), "")
        lists = [_values(n, grid[n]) for n in grid]
        for name, values in zip(names, lists):  # each value once, not once per combination
            for v in values:
                _checked({name: v}, "")
        combos = [dict(zip(names, point)) for point in itertools.product(*lists)]
        where = "combinations"
    elif isinstance(grid, (str, bytes)) or not isinstance(grid, Iterable):
        raise TypeError("grid must be a mapping of setting names to lists of values or a list "
                        "of setting mappings, not %s" % type(grid).__name__)
    else:
        entries = []
        names = []
        for i, entry in enumerate(grid):
            if not isinstance(entry, Mapping):
                raise TypeError("grid entry %d: expected a mapping of setting names to values, "
                                "got %s" % (i, type(entry).__name__))
            given = _checked({str(k): _plain(v) for k, v in entry.items()}, " entry %d" % i)
            entries.append(given)
            names.extend(n for n in given if n not in names)
        if not entries:
            raise ValueError("grid: the grid is empty (no setting mappings)")
        combos = [{n: given[n] if n in given else DEFAULTS[n] for n in names} for given in entries]
        where = "entries"
    seen: Dict[tuple, int] = {}
    for i, combo in enumerate(combos):
        key = tuple((type(v), v) for v in combo.values())
        try:
            first = seen.setdefault(key, i)
        except TypeError:
            raise TypeError("grid: %s: every value must be a single number or flag"
                            % describe_settings(combo)) from None
        if first != i:
            raise ValueError("grid %s %d and %d are the same settings: %s"
                             % (where, first, i, describe_settings(combo)))
    return names, combos

