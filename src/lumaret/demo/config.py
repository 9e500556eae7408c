"""Settings files of ``lumaret demo``: TOML or JSON, one ``name = value`` per setting.

The file holds a flat table whose names are those of
:class:`lumaret.reference_host.Settings`; every name given overrides that
setting. Values must have the kind of the default: a boolean for a boolean
setting, an integer for an integer setting, an integer or a float for a
float setting. Window lengths must be at least 0 (pivot windows) or 1 (trend
and ``close_avg_percent`` windows), and ``mintick`` above 0.
"""

import difflib
import json
import math
import os

from lumaret.reference_host.settings import DEFAULTS, check_setting

__all__ = ["InputError", "load_settings_file", "check_settings", "read_settings_table"]


class InputError(Exception):
    """Bad input for the demo; the message is one line naming the file (and row)."""


_AT_LEAST = dict.fromkeys(
    ("high_by_point_n", "high_by_point_m", "low_by_point_n", "low_by_point_m",
     "high_by_point_n_on_trend", "high_by_point_m_on_trend", "low_by_point_n_on_trend",
     "low_by_point_m_on_trend"), 0)
_AT_LEAST.update(dict.fromkeys(
    ("trend_fast_window", "trend_slow_window", "trend_slope_window",
     "close_avg_percent_window"), 1))


def _parse(path):
    name = os.fspath(path)
    try:
        with open(name, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise InputError("%s: cannot read settings file: %s" % (name, e.strerror or e)) from None
    if name.lower().endswith(".json"):
        try:
            return json.loads(raw.decode("utf-8-sig"))
        except UnicodeDecodeError as e:
            raise InputError("%s: not UTF-8 text: %s" % (name, e)) from None
        except json.JSONDecodeError as e:
            raise InputError("%s: row %d: invalid JSON: %s" % (name, e.lineno, e.msg)) from None
    try:
        import tomllib as toml  # Python 3.11+
    except ImportError:
        try:
            import tomli as toml  # type: ignore[no-redef,import-not-found,unused-ignore]
        except ImportError:
            raise InputError("%s: reading TOML needs Python 3.11 or the tomli package "
                             "(pip install tomli); or give the settings as a .json file"
                             % name) from None
    try:
        return toml.loads(raw.decode("utf-8-sig"))
    except UnicodeDecodeError as e:
        raise InputError("%s: not UTF-8 text: %s" % (name, e)) from None
    except toml.TOMLDecodeError as e:
        raise InputError("%s: invalid TOML: %s" % (name, e)) from None


def _kind(default):
    if isinstance(default, bool):
        return "a boolean (true or false)"
    if isinstance(default, int):
        return "an integer"
    return "a number"


def _fits(value, default):
    if isinstance(default, bool):
        return isinstance(value, bool)
    if isinstance(value, bool):
        return False
    if isinstance(default, int):
        return isinstance(value, int)
    return isinstance(value, (int, float))


def check_settings(values, source):
    """Check a mapping of setting overrides; returns a new dict or raises :class:`InputError`."""
    if not isinstance(values, dict):
        raise InputError("%s: expected a table of settings (name = value), got %s"
                         % (source, type(values).__name__))
    out = {}
    for key, value in values.items():
        if key not in DEFAULTS:
            hint = difflib.get_close_matches(str(key), list(DEFAULTS), n=1)
            raise InputError("%s: unknown setting %r%s" % (
                source, key, " (did you mean %r?)" % hint[0] if hint else ""))
        default = DEFAULTS[key]
        if not _fits(value, default):
            raise InputError("%s: setting %r must be %s, got %r" % (
                source, key, _kind(default), value))
        if key in _AT_LEAST and value < _AT_LEAST[key]:
            raise InputError("%s: setting %r must be at least %d, got %r" % (
                source, key, _AT_LEAST[key], value))
        if key == "mintick" and not (value > 0 and math.isfinite(value)):
            raise InputError("%s: setting 'mintick' must be a finite number above 0, got %r"
                             % (source, value))
        try:  # and what Settings accepts
            out[key] = check_setting(key, value)
        except (TypeError, ValueError) as e:
            raise InputError("%s: %s" % (source, e)) from None
    return out


def load_settings_file(path):
    """Setting overrides read from a TOML or JSON file (JSON when the name ends in .json)."""
    return check_settings(_parse(path), os.fspath(path))


#: The parsed contents of a TOML or JSON file, unchecked (``lumaret sweep`` reads its grids so).
read_settings_table = _parse
