"""Differential driver: two implementations of the indicator in lockstep.

Both sides get the same seeded bar stream, the same settings values and the
same calls, each with its own indicator, containers, settings object and (in
trace mode) its own logging wrappers around the shared series. After every
call the driver compares:

* the return value, flattened to fields (floats by ``float.hex``), or the
  exception (type name and message);
* a snapshot of every container: every attribute of every line (in attribute
  order, with the sharing of ``by_point_values`` lists), every field of every
  pivot and rebound, ``latest_rebounds`` (keys and values, in order), and the
  identity of the host's containers;
* in trace mode, the sequence of series reads, series comparisons and
  products, and settings reads that the call made.

The first difference stops the stream and is reported with the seed, the bar,
the call and the first differing field.

Three paths of the indicator are reached:

* ``python``: the series are the reference host's pure-Python ones (wrapped
  for the access trace), so every series read is a call through the
  interpreter and the indicator runs its statements;
* ``native``: the series are the reference host's native ones and the
  settings a plain object, so the native indicator takes its C-value paths
  (no access trace: those paths read in place);
* ``sealed``: the stream's bars go through a reference host of their own, run
  as ``lumaret.run`` runs it (sealed when the host allows it, else the native
  bar loop), against the same host with the model indicator run bar by bar;
  every signal bar's result, the dropped pivots and the final containers are
  compared.

Settings are drawn over their whole domain, edges included: 0, negative and
huge counts and windows (``-2**70`` to ``2**70``), both values of every flag.
Where each series read is a call through the interpreter (the model on any
path, the native indicator on the Python series), a search range past the
bars is run as one just past them: every read further back is the series'
NaN fill, so the count is the same, and the statements would make as many
reads as the range says.

Soak run (from the repository root)::

    # the model against itself, from the source tree
    PYTHONPATH=src:tests python3 -m model.differential --streams 1000 --bars 500 --jobs 8
    # the model against the native modules on all three paths, with the package installed
    # in .venv (src is left off the path so that the installed package is imported)
    PYTHONPATH=tests .venv/bin/python -m model.differential --impl-b native --python \
        --native --sealed --streams 2000 --bars 500 --jobs 8

Options: ``--seed`` (first seed), ``--no-trace`` (compare values and states
only), ``--python``, ``--native``, ``--sealed`` (the paths; ``--python`` when
none is given). Progress goes to stderr every 100 streams; the last line
printed on stdout for each path is ``<path>: N streams, M bars, K calls, X
mismatches``.
"""

import argparse
import math
import random
import sys
import time as _time
import types

from .host import Clock, Series, TracingSeries, ensure_host_modules
from .impls import load_impl

try:
    from lumaret.reference_host.series import PyClock, PySeries
except ImportError:  # pragma: no cover - the doubles of model.host stand in
    from .host import ClockDouble as PyClock, SeriesDouble as PySeries

__all__ = ["Stream", "make_stream", "snapshot", "first_difference", "locate_difference",
           "run_lockstep", "run_sealed_lockstep", "Mismatch", "LockstepResult", "soak", "main",
           "PATHS"]

#: The paths of the indicator a lockstep run can take (see the module docstring).
PATHS = ("python", "native", "sealed")

# Edge values of the counts and windows, drawn now and then besides the common ones.
HUGE = (2 ** 31, 2 ** 60, sys.maxsize, 2 ** 70)
EDGES = (0, -1, -2 ** 70) + HUGE


def _with_edges(rng, common, edges=EDGES, rate=0.06):
    return rng.choice(edges) if rng.random() < rate else rng.choice(common)

NAN = math.nan

SETTING_NAMES = (
    "allow_reuse_by_point", "bar_count_to_by_point", "bar_cross_threshold", "by_point_weight",
    "last_by_point_weight", "second_last_by_point_weight", "debug", "debug_start_time",
    "debug_end_time", "debug_start_price", "debug_end_price", "draw_from_recent",
    "high_by_point_n", "low_by_point_n", "high_by_point_n_on_trend", "low_by_point_n_on_trend",
    "high_by_point_m", "low_by_point_m", "high_by_point_m_on_trend", "low_by_point_m_on_trend",
    "ledge_extend_bar_cross_threshold", "ledge_length_threshold",
    "ledge_overlap_ca_percent_multiplier", "only_body_cross")

# Pivot kinds: (series name, m setting, reads highs?)
PIVOT_KINDS = (
    ("normal_high", "high_by_point_m", True),
    ("normal_low", "low_by_point_m", False),
    ("trending_high", "high_by_point_m_on_trend", True),
    ("trending_low", "low_by_point_m_on_trend", False),
)


# ---------------------------------------------------------------------------
# Streams


class Stream:
    """One seeded stream: bar data, pivot and trend lists, settings and thresholds."""

    def __init__(self, seed, bars):
        self.seed = seed
        self.bars = bars
        self.open = []
        self.high = []
        self.low = []
        self.close = []
        self.time = []
        self.pivots = {}
        self.trend = []
        self.close_avg_percent = []
        self.settings = {}
        self.thresholds = {}
        self.mintick = 0.01
        self.walk_forward = True
        self.extra_rate = 0.0
        self.recovery = "v3"

    def describe(self):
        return ("seed %d: %d bars, tick %r, walk_forward %s, recovery %s, settings %r, "
                "thresholds %r" % (self.seed, self.bars, self.mintick, self.walk_forward,
                                   self.recovery, self.settings, self.thresholds))


def make_stream(seed, bars=200, table=False):
    """A stream whose hard cases are frequent.

    Prices lie on a tick grid (so closes, lows and highs often equal a line
    price exactly), pivots are prices of real bars ``m`` bars back or NaN, the
    trend flips in runs, and settings are drawn from their edge values.
    ``table``: bars a table of bars may hold (finite prices, increasing
    times), for the sealed path.
    """
    rng = random.Random(seed)
    s = Stream(seed, bars)
    tick = rng.choice([0.01, 0.05, 0.25, 0.5, 1.0, 1])
    s.walk_forward = rng.random() < 0.7
    s.extra_rate = rng.choice([0.0, 0.1, 0.3, 0.6])
    # Which recovery check the host runs each bar: v3, the first form, or both.
    s.recovery = rng.choice(["v3", "v3", "v3", "first", "both"])

    st = s.settings
    st["allow_reuse_by_point"] = rng.random() < 0.5
    if s.walk_forward:
        # Every bar is the last: lines are worked on every bar, and expire
        # bar_count_to_by_point bars after their last pivot.
        st["bar_count_to_by_point"] = rng.choice([1, 3, 5, 10, 20, 40, 5.0])
    else:
        # Lines are worked on in the last 2 * bar_count_to_by_point bars only.
        st["bar_count_to_by_point"] = rng.choice([2, 5, max(1, bars // 8), max(1, bars // 4),
                                                  max(1, bars // 2), bars, float(bars // 4)])
    if rng.random() < 0.04:
        st["bar_count_to_by_point"] = rng.choice(EDGES)
    st["bar_cross_threshold"] = _with_edges(rng, [0, 0, 1, 2, 5])
    last, second, other = rng.choice([(3, 2, 1), (3, 2, 1), (1, 1, 1), (1, -1, 0), (0, 0, 0),
                                      (2, 1, 1), (1, 0, -1), (0.5, 0.25, 1.0)])
    st["last_by_point_weight"] = last
    st["second_last_by_point_weight"] = second
    st["by_point_weight"] = other
    st["draw_from_recent"] = rng.random() < 0.8
    for name in ("high_by_point_n", "low_by_point_n", "high_by_point_n_on_trend",
                 "low_by_point_n_on_trend"):
        st[name] = rng.choice([1, 2, 3, 5])
    for name in ("high_by_point_m", "low_by_point_m", "high_by_point_m_on_trend",
                 "low_by_point_m_on_trend"):
        st[name] = rng.choice([0, 1, 1, 2, 3, 5])
    st["ledge_extend_bar_cross_threshold"] = _with_edges(rng, [0, 1, 2, 3])
    st["ledge_length_threshold"] = _with_edges(rng, [0, 3, 10, 50, 1000])
    st["ledge_overlap_ca_percent_multiplier"] = rng.choice([0, 0.25, 0.5, 1, 2, 5])
    st["only_body_cross"] = rng.random() < 0.5

    th = s.thresholds
    th["trap_recover_window_threshold"] = _with_edges(rng, [0, 1, 2, 3, 5, 10])
    th["search_range"] = (_with_edges(rng, [0, 1, 3, 10], EDGES + (bars + 3,), rate=0.3)
                          if rng.random() > 0.02 else 2.0)
    th["low_above_ledge_threshold"] = rng.choice([0, 0.5, 1, 3])
    th["close_above_ledge_threshold"] = rng.choice([0, 0.25, 0.5, 1])
    th["signal_window"] = _with_edges(rng, [0, 1, 3, 10])
    th["close_above_low_threshold"] = rng.choice([0, 0.5, 1])
    th["close_above_recover_low_threshold"] = rng.choice([0, 0.5, 1])
    th["bar_count_close_above_ledge_threshold"] = _with_edges(rng, [0, 1, 3, 5])
    th["vvip_ledge_min_by_point_count"] = _with_edges(rng, [1, 2, 3, 4])

    r = rng.random()
    s.mintick = tick if r < 0.9 else (0.01 if r < 0.99 else 0)

    # Bars: a random walk in ticks with trending regimes and gaps.
    level = rng.randint(200, 2000)
    drift = 0
    wick = rng.choice([0, 1, 2, 4])
    nan_rate = 0.0 if rng.random() < 0.9 else 0.01
    step = rng.choice([60, 86400])
    t = 1600000000
    for i in range(bars):
        if rng.random() < 0.08:
            drift = rng.choice([-2, -1, 0, 0, 1, 2])
        o = level + (rng.randint(-2, 2) if rng.random() < 0.2 else 0)
        c = max(1, o + drift + rng.randint(-3, 3))
        h = max(o, c) + rng.randint(0, wick)
        lo = max(1, min(o, c) - rng.randint(0, wick))
        level = c
        prices = [o * tick, h * tick, lo * tick, c * tick]
        if nan_rate and rng.random() < nan_rate:
            k = rng.randrange(4)
            if not table:
                prices[k] = NAN
        s.open.append(prices[0])
        s.high.append(prices[1])
        s.low.append(prices[2])
        s.close.append(prices[3])
        if i and rng.random() < 0.01 and not table:
            s.time.append(t)               # a repeated bar time
        else:
            t += step
            s.time.append(t)

    # Trend runs.
    flip = rng.choice([0.02, 0.1, 0.3])
    trending = rng.random() < 0.5
    for i in range(bars):
        if rng.random() < flip:
            trending = not trending
        s.trend.append(trending)

    # Pivots: the high or low m bars back, or NaN.
    rate = rng.choice([0.02, 0.05, 0.1, 0.15])
    for name, m_name, is_high in PIVOT_KINDS:
        m = st[m_name]
        source = s.high if is_high else s.low
        values = []
        for i in range(bars):
            if i >= m and rng.random() < rate:
                values.append(source[i - m] if rng.random() < 0.95
                              else rng.randint(1, 3000) * tick)
            else:
                values.append(NAN)
        s.pivots[name] = values

    cap_mode = rng.random()
    if cap_mode < 0.4:
        cap = rng.choice([0.0, 0.5, 1.0, 2.0])
        s.close_avg_percent = [cap] * bars
    else:
        s.close_avg_percent = [rng.choice([0.0, 0.3, 0.5, 1.0, 1.5, 3.0])
                               if rng.random() > 0.01 else NAN for _ in range(bars)]

    st["debug"] = rng.random() < 0.2
    st["debug_start_time"] = rng.choice([0, s.time[bars // 4]])
    st["debug_end_time"] = rng.choice([2 ** 31 - 1, s.time[(3 * bars) // 4]])
    st["debug_start_price"] = rng.choice([0.0, s.low[bars // 3]])
    st["debug_end_price"] = rng.choice([math.inf, s.high[(2 * bars) // 3]])
    return s


# ---------------------------------------------------------------------------
# Encoding and snapshots

RECORD_FIELDS = {
    "Apex": ("n", "m", "price", "close_at_pivot", "bar_index_at_pivot", "bar_time_at_pivot",
             "is_high", "is_trending", "used", "close_avg_percent"),
    "Rebound": ("break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                "break_ledge_extend_bar_cross", "bar_count_close_above_ledge",
                "vip_by_point_count", "recovered"),
    "ReboundResult": ("has_signal", "close_above_low_and_ledge", "violate_extend_bar_cross",
                      "violate_recover_window", "violate_signal_window",
                      "violate_search_range_close_above_bar_count", "rebound"),
    "ReboundFailure": ("close_above_low_and_ledge", "violate_extend_bar_cross",
                       "violate_recover_window", "violate_signal_window",
                       "violate_search_range_close_above_bar_count", "rebound"),
    "ReboundSuccess": ("has_signal", "is_vvip_signal", "signal_debug_line", "rebound"),
    "ReboundResultV2": ("failure", "success"),
}


class _Encoder:
    """Turns values into comparable plain data; objects of the side get labels."""

    def __init__(self, labels):
        self.labels = labels          # id(obj) -> label, for host objects
        self.lists = {}               # id(list) -> alias number, per snapshot

    def __call__(self, v):
        label = self.labels.get(id(v))
        if label is not None:
            return ("ref", label)
        if v is None:
            return None
        t = type(v)
        if t is bool:
            return ("bool", v)
        if t is int:
            return ("int", v)
        if t is float:
            return ("float", v.hex())
        if t is str:
            return ("str", v)
        if t is list:
            alias = self.lists.setdefault(id(v), len(self.lists))
            return ("list", alias, [self(x) for x in v])
        if t is tuple:
            return ("tuple", [self(x) for x in v])
        fields = RECORD_FIELDS.get(t.__name__)
        if fields is not None:
            return (t.__name__, [(f, self(getattr(v, f))) for f in fields])
        if hasattr(v, "ledge_value") and hasattr(v, "by_point_values"):
            return ("Ledge", [(k, self(x)) for k, x in vars(v).items()])
        return ("object", t.__name__)


def snapshot(indicator, labels=None, containers=None):
    """Every field of every pivot, line, rebound and ``latest_rebounds`` of ``indicator``.

    ``labels`` maps ``id()`` of host objects (series) to names, so that a
    line's series attributes are compared by role. ``containers`` are the
    host's own container objects, whose identity with the indicator's
    attributes is recorded.
    """
    enc = _Encoder(labels or {})
    snap = {
        "ledges": [enc(line) for line in indicator.ledges],
        "vip_by_points": [enc(p) for p in indicator.vip_by_points],
        "new_vip_by_points": [enc(p) for p in indicator.new_vip_by_points],
        "rebounds": [enc(r) for r in indicator.rebounds],
        "latest_rebounds": [(enc(k), enc(v)) for k, v in indicator.latest_rebounds.items()],
        "indicator_attributes": sorted(vars(indicator)),
    }
    if containers is not None:
        snap["containers_kept"] = [getattr(indicator, name) is obj
                                   for name, obj in sorted(containers.items())]
    return snap


def first_difference(a, b, path="$"):
    """The path of the first difference between two encoded values, else None.

    Paths name containers, indices and attributes, e.g.
    ``$.ledges[2].bar_crosses_post_extend``; a difference in which lists are
    shared is reported as ``...by_point_values (list sharing)``.
    """
    found = locate_difference(a, b, path)
    return found[0] if found else None


def locate_difference(a, b, path="$"):
    """(path, part of a, part of b) of the first difference, else None."""
    if type(a) is not type(b):
        return path, a, b
    if isinstance(a, dict):
        for key in a:
            if key not in b:
                return "%s.%s" % (path, key), a[key], None
            d = locate_difference(a[key], b[key], "%s.%s" % (path, key))
            if d:
                return d
        return None if len(a) == len(b) else (path, sorted(a), sorted(b))
    if isinstance(a, tuple) and a and a[0] in _SCALAR_TAGS:
        return None if a == b else (path, a, b)
    if isinstance(a, tuple) and len(a) == 2 and a[0] in _RECORD_TAGS:
        if a[0] != b[0] or len(b) != 2:
            return path, a, b
        return _fields_difference(a[1], b[1], path)
    if isinstance(a, tuple) and len(a) == 3 and a[0] == "list":
        if len(b) != 3 or b[0] != "list":
            return path, a, b
        d = _items_difference(a[2], b[2], path)
        if d:
            return d
        return None if a[1] == b[1] else (path + " (list sharing)", a, b)
    if isinstance(a, (list, tuple)):
        return _items_difference(a, b, path)
    return None if a == b else (path, a, b)


def _items_difference(a, b, path):
    for i, (x, y) in enumerate(zip(a, b)):
        d = locate_difference(x, y, "%s[%d]" % (path, i))
        if d:
            return d
    if len(a) == len(b):
        return None
    n = min(len(a), len(b))
    return "%s (length %d vs %d)" % (path, len(a), len(b)), a[n:n + 1], b[n:n + 1]


def _fields_difference(a, b, path):
    for (name_a, x), (name_b, y) in zip(a, b):
        if name_a != name_b:
            return "%s (attribute %r vs %r)" % (path, name_a, name_b), name_a, name_b
        d = locate_difference(x, y, "%s.%s" % (path, name_a))
        if d:
            return d
    if len(a) == len(b):
        return None
    n = min(len(a), len(b))
    return ("%s (%d vs %d attributes)" % (path, len(a), len(b)),
            [name for name, _ in a[n:]], [name for name, _ in b[n:]])


# Encoded scalars and references compare whole; records and lines by field.
_SCALAR_TAGS = frozenset(["ref", "bool", "int", "float", "str", "object"])
_RECORD_TAGS = frozenset(["Ledge"] + list(RECORD_FIELDS))


# ---------------------------------------------------------------------------
# Lockstep


class TracingSettings:
    """A settings object that logs each attribute read into ``log``."""

    __slots__ = ("_values", "_log")

    def __init__(self, values, log):
        self._values = values
        self._log = log

    def __getattr__(self, name):
        self._log.append(("settings", name))
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError("%r object has no attribute %r"
                                 % (type(self).__name__, name)) from None


class Mismatch:
    def __init__(self, seed, bar, call, what, path, a, b, names=("a", "b")):
        self.names = names
        self.seed = seed
        self.bar = bar
        self.call = call
        self.what = what
        self.path = path
        self.a = a
        self.b = b
        self.note = None

    def __str__(self):
        text = "seed %d, bar %d, call %s: %s differ at %s\n  %s: %s\n  %s: %s" % (
            self.seed, self.bar, self.call, self.what, self.path,
            self.names[0], _short(self.a), self.names[1], _short(self.b))
        if self.note:
            text += "\n  " + self.note
        return text

    __repr__ = __str__


def _short(value, limit=2000):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


class LockstepResult:
    def __init__(self, seed):
        self.seed = seed
        self.bars = 0
        self.calls = 0
        self.mismatch = None

    def __repr__(self):
        return "LockstepResult(seed=%d, bars=%d, calls=%d, mismatch=%r)" % (
            self.seed, self.bars, self.calls, self.mismatch)


def _statements_search_range(value, stream):
    """The search range a side whose series reads are calls through the interpreter runs with:
    one just past the bars stands for any larger one (see the module docstring)."""
    if type(value) is int and value > stream.bars + 3:
        return stream.bars + 3
    return value


class _Side:
    def __init__(self, impl, stream, base, trace, sized_by_bars=False):
        self.impl = impl
        self.stream = stream
        # Whether this side counts a search range by the bars there are (the native indicator on
        # the native series); any other runs a huge one as one just past the bars.
        self.sized_by_bars = sized_by_bars
        self.log = [] if trace else None
        labels = {}

        def wrap(series, name):
            labels_name = "series:" + name
            if trace:
                series = TracingSeries(series, name, self.log)
            labels[id(series)] = labels_name
            return series

        self.series = {name: wrap(s, name) for name, s in base.items()}
        values = dict(stream.settings)
        self.settings = (TracingSettings(values, self.log) if trace
                         else types.SimpleNamespace(**values))
        self.ledges = []
        self.vip_by_points = []
        self.new_vip_by_points = []
        self.rebounds = []
        self.latest_rebounds = {}
        sr = self.series
        self.indicator = impl.Lumaret(
            self.settings, self.ledges, self.vip_by_points, self.new_vip_by_points,
            self.rebounds, sr["normal_high"], sr["normal_low"], sr["trending_high"],
            sr["trending_low"], self.latest_rebounds, sr["close"], sr["open"], sr["high"],
            sr["low"], -1, sr["time"], -1, stream.mintick)
        self.labels = labels
        self.containers = dict(ledges=self.ledges, vip_by_points=self.vip_by_points,
                               new_vip_by_points=self.new_vip_by_points,
                               rebounds=self.rebounds, latest_rebounds=self.latest_rebounds,
                               settings=self.settings)

    def encode(self, value, extra=None):
        labels = self.labels
        if extra:
            labels = dict(labels)
            labels.update(extra)
        return _Encoder(labels)(value)

    def snapshot(self):
        return snapshot(self.indicator, self.labels, self.containers)

    def take_log(self):
        if self.log is None:
            return None
        enc = _Encoder(self.labels)
        log = [tuple(x if type(x) is str else enc(x) for x in entry) for entry in self.log]
        del self.log[:]
        return log


def _pipeline(stream, pos, recovery=None):
    """The host's calls of one bar (update, update_rebound, the recovery check)."""
    th = stream.thresholds
    cap = stream.close_avg_percent[pos]
    calls = [
        ("update", ("series:trend", cap)),
        ("update_rebound", (th["trap_recover_window_threshold"], th["search_range"],
                            th["low_above_ledge_threshold"], cap)),
    ]
    recovery = recovery or stream.recovery
    if recovery in ("first", "both"):
        calls.append(("check_rebound", (cap, th["close_above_ledge_threshold"],
                                        th["trap_recover_window_threshold"], th["signal_window"],
                                        th["close_above_low_threshold"],
                                        th["bar_count_close_above_ledge_threshold"])))
    if recovery in ("v3", "both"):
        calls.append(("check_rebound_v3", (cap, th["close_above_ledge_threshold"],
                                           th["trap_recover_window_threshold"],
                                           th["signal_window"], th["close_above_low_threshold"],
                                           th["close_above_recover_low_threshold"],
                                           th["bar_count_close_above_ledge_threshold"],
                                           th["vvip_ledge_min_by_point_count"])))
    return calls


def _extra_call(rng, stream, pos, line_count):
    """One random extra call: (name, args). A line argument is ("line", fraction)."""
    th = stream.thresholds
    cap = stream.close_avg_percent[pos]
    tick = stream.mintick or 0.01
    ops = ["extend_ledge_to_first_cross", "check_rebound", "sort_ledges_by_end_bar_index",
           "remove_ledge_by_end_bar_index", "sort_and_filter_ledges",
           "add_new_by_points_to_processed_array", "rebuild_ledge_from_most_recent_by_point",
           "extend_ledge_to_first_cross_from_history", "add_new_by_points_to_pending",
           "update", "update_rebound", "check_rebound_v3", "commit_latest_rebound",
           "get_success_by_vvip", "calculate_weighted_ledge_value", "swap", "clear_all_ledge"]
    if line_count:
        ops += ["overlap", "is_ledge_length_passed_if_merged",
                "is_ledge_bar_crosses_violated_if_merged", "not_equal", "round_to_mintick",
                "merge", "update_ledge_value"] * 2
    name = rng.choice(ops)
    if name == "clear_all_ledge" and rng.random() < 0.8:
        name = "sort_ledges_by_end_bar_index"
    weights = (stream.settings["last_by_point_weight"],
               stream.settings["second_last_by_point_weight"], stream.settings["by_point_weight"])

    def line():
        # Resolved when the call runs: earlier calls of the bar may change the lines.
        return ("line", rng.random())

    if name in ("update", "add_new_by_points_to_pending"):
        return name, ("series:trend", cap)
    if name == "rebuild_ledge_from_most_recent_by_point":
        return name, (rng.choice([None, cap, 1.0]),)
    if name in ("update_rebound", "check_rebound_v3", "check_rebound"):
        return name, dict(_pipeline(stream, pos, "both"))[name]
    if name == "commit_latest_rebound":
        price = stream.low[pos] if rng.random() < 0.5 else rng.randint(1, 3000) * tick
        return name, (price,)
    if name == "get_success_by_vvip":
        return name, (("successes", [rng.random() < 0.3 for _ in range(rng.randint(0, 4))]),)
    if name == "calculate_weighted_ledge_value":
        values = [rng.randint(1, 3000) * tick for _ in range(rng.randint(0, 5))]
        return name, (values,) + weights
    if name == "swap":
        return name, (rng.randint(-1, line_count), rng.randint(-1, line_count))
    if name == "overlap":
        return name, (line(), line(), rng.choice([0, 0.5, 1, cap]))
    if name == "is_ledge_length_passed_if_merged":
        return name, (line(), line(), rng.choice([0, 3, 10, 100]))
    if name == "is_ledge_bar_crosses_violated_if_merged":
        return name, (line(), line(), rng.choice([0, 1, 3])) + weights + (rng.choice([0, 1, 2]),)
    if name == "not_equal":
        return name, (line(), line())
    if name == "round_to_mintick":
        return name, (line(), rng.choice([stream.close[pos], rng.randint(1, 3000) * tick / 3]))
    if name == "merge":
        return name, (line(), line()) + weights + (rng.random() < 0.5,)
    if name == "update_ledge_value":
        return name, (line(),) + weights
    return name, ()


_LEDGE_METHODS = frozenset(["overlap", "is_ledge_length_passed_if_merged",
                            "is_ledge_bar_crosses_violated_if_merged", "not_equal",
                            "round_to_mintick", "merge", "update_ledge_value"])
_MODULE_FUNCTIONS = frozenset(["calculate_weighted_ledge_value", "swap"])


def _perform(side, name, args):
    """Run one call on a side: ("ok", encoded result) or ("raise", type, message)."""
    extra_labels = None
    if name == "update_rebound" and not side.sized_by_bars:
        args = (args[0], _statements_search_range(args[1], side.stream)) + tuple(args[2:])
    real = []
    for a in args:
        if a == "series:trend":
            real.append(side.series["trend"])
        elif isinstance(a, tuple) and a and a[0] == "line":
            if not side.ledges:
                return ("skipped",), None
            real.append(side.ledges[int(a[1] * len(side.ledges))])
        elif isinstance(a, tuple) and a and a[0] == "successes":
            successes = [side.impl.ReboundSuccess(has_signal=True, is_vvip_signal=flag)
                         for flag in a[1]]
            extra_labels = {id(s): "successes[%d]" % i for i, s in enumerate(successes)}
            real.append(successes)
        elif isinstance(a, list):
            real.append(list(a))
        else:
            real.append(a)
    try:
        if name in _LEDGE_METHODS:
            result = getattr(real[0], name)(*real[1:])
        elif name in _MODULE_FUNCTIONS:
            if name == "swap":
                result = side.impl.swap(side.ledges, *real)
            else:
                result = side.impl.calculate_weighted_ledge_value(*real)
        else:
            result = getattr(side.indicator, name)(*real)
    except Exception as exc:  # every exception is part of the observed behaviour
        return ("raise", type(exc).__name__, str(exc)), None
    return ("ok", side.encode(result, extra_labels)), result


def _base_series(stream, clock, series=Series):
    base = {name: series(stream.pivots[name], clock) for name, _, _ in PIVOT_KINDS}
    for name in ("open", "high", "low", "close", "time"):
        base[name] = series(getattr(stream, name), clock)
    base["trend"] = series(stream.trend, clock)
    return base


def run_lockstep(seed, impl_a, impl_b, bars=200, trace=True, pipeline_only=False,
                 stream=None, shrink=True, path="python"):
    """Run one stream on two implementations; returns a :class:`LockstepResult`.

    ``impl_a`` and ``impl_b`` are implementation namespaces (see
    :func:`model.impls.load_impl`) or their names. ``path`` is ``"python"``
    (the pure-Python series, with the access trace when ``trace``) or
    ``"native"`` (the native series, no trace); ``"sealed"`` runs
    :func:`run_sealed_lockstep`. On a mismatch, ``result.mismatch`` says
    where; with ``shrink`` the stream is re-run with the pipeline calls only,
    and the note says whether that still fails.
    """
    ensure_host_modules()
    if isinstance(impl_a, str):
        impl_a = load_impl(impl_a)
    if isinstance(impl_b, str):
        impl_b = load_impl(impl_b)
    if path == "sealed":
        return run_sealed_lockstep(seed, impl_a, impl_b, bars=bars, stream=stream)
    if path not in PATHS:
        raise ValueError("unknown path %r (choose from %s)" % (path, ", ".join(PATHS)))
    if stream is None:
        stream = make_stream(seed, bars)
    result = LockstepResult(seed)
    native = path == "native"
    clock = Clock() if native else PyClock()
    base = _base_series(stream, clock, Series if native else PySeries)
    trace = trace and not native
    a = _Side(impl_a, stream, base, trace, native and impl_a.name == "native")
    b = _Side(impl_b, stream, base, trace, native and impl_b.name == "native")
    calls_rng = random.Random(seed * 7919 + 1)
    last = stream.bars - 1
    for pos in range(stream.bars):
        clock.advance()
        for side in (a, b):
            side.indicator.bar_index = pos
            side.indicator.last_bar_index = pos if stream.walk_forward else last
        result.bars += 1
        calls = _pipeline(stream, pos)
        while not pipeline_only and calls_rng.random() < stream.extra_rate:
            calls.insert(calls_rng.randrange(len(calls) + 1),
                         _extra_call(calls_rng, stream, pos, len(a.ledges)))
        i = 0
        while i < len(calls):
            name, args = calls[i]
            i += 1
            out_a, value_a = _perform(a, name, args)
            out_b, value_b = _perform(b, name, args)
            result.calls += 1
            call = "%s%r" % (name, tuple(args))
            mismatch = _compare(seed, pos, call, a, b, out_a, out_b)
            if mismatch is not None:
                mismatch.names = (impl_a.name, impl_b.name)
                result.mismatch = mismatch
                if shrink and not pipeline_only:
                    again = run_lockstep(seed, impl_a, impl_b, stream=stream, trace=trace,
                                         pipeline_only=True, shrink=False, path=path)
                    mismatch.note = ("reproduces with the pipeline calls alone (bar %d)"
                                     % again.mismatch.bar if again.mismatch is not None
                                     else "needs the extra calls of this seed")
                return result
            if name == "check_rebound_v3" and out_a[0] == "ok" and value_a.success is not None:
                # The host takes the signal: commit its break price (on both sides).
                price_a = value_a.success.rebound.break_ledge_at_price
                calls.insert(i, ("commit_latest_rebound", (price_a,)))
    return result


def _table_run(impl, stream, sealed):
    """One whole run over a reference host of the stream's bars, as ``lumaret.run`` makes it:
    sealed when ``sealed`` and the host allows it, else the bar loop (run()'s own loop for an
    implementation other than the native one). Returns (host, outcome, signals, dropped,
    how): outcome ("ok",) or ("raise", type, message); how "sealed", "loop" or "python loop"."""
    from lumaret import batch
    from lumaret.reference_host import DEFAULTS, Bars, ReferenceHost

    # A host's own settings object: the indicator takes any values (the package's Settings
    # refuses those out of its ranges).
    values = dict(DEFAULTS, **stream.settings)
    values.update(stream.thresholds)
    values["mintick"] = stream.mintick
    if not sealed:
        values["search_range"] = _statements_search_range(values["search_range"], stream)
    bars = Bars(stream.open, stream.high, stream.low, stream.close, stream.time)
    host = ReferenceHost(bars, types.SimpleNamespace(**values), impl.Lumaret,
                         walk_forward=stream.walk_forward)
    dropped = []
    args = (host.indicator, host.clock, host.size, host.settings, host.is_ma_trending,
            host.close_avg_percent, host.vip_by_points,
            None if stream.walk_forward else host.size - 1, True, dropped, None)
    how = "python loop"
    try:
        out = None
        if sealed:
            batch._find_sealed()
            how = "sealed"
            out = (batch._run_sealed or batch._decline)(*args)
            if out is None:
                how = "loop"
                out = batch._run_bars(*args)
        else:
            out = batch._run_bars_python(*args)
    except Exception as exc:  # every exception is part of the observed behaviour
        return host, ("raise", type(exc).__name__, str(exc)), None, dropped, how
    return host, ("ok",), out[0], dropped, how


def run_sealed_lockstep(seed, impl_a, impl_b, bars=200, stream=None):
    """The sealed path: the stream's bars (made fit for a table) through a reference host run as
    ``lumaret.run`` runs it, the native side sealed where the host allows it, the other side run
    bar by bar. Compares each signal bar's row and result, the outcome, the dropped pivots and
    the final containers. ``result.sealed`` says whether the native side ran sealed."""
    if isinstance(impl_a, str):
        impl_a = load_impl(impl_a)
    if isinstance(impl_b, str):
        impl_b = load_impl(impl_b)
    if stream is None:
        stream = make_stream(seed, bars, table=True)
    result = LockstepResult(seed)
    result.bars = stream.bars
    result.calls = 1
    runs = [_table_run(impl, stream, impl.name == "native") for impl in (impl_a, impl_b)]
    result.sealed = any(how == "sealed" for _, _, _, _, how in runs)
    names = (impl_a.name, impl_b.name)
    encoded = []
    for host, outcome, signals, dropped, _how in runs:
        labels = {id(getattr(host, name)): "series:" + name
                  for name in ("close", "open", "high", "low", "time", "normal_high_by_point",
                               "normal_low_by_point", "trending_high_by_point",
                               "trending_low_by_point", "is_ma_trending", "close_avg_percent")}
        enc = _Encoder(labels)
        rows = None if signals is None else [
            (bar, enc(found), enc(res), is_vvip, enc(price)) for bar, found, res, is_vvip, price in signals]
        encoded.append((outcome, rows, [enc(p) for p in dropped],
                        snapshot(host.indicator, labels), host.indicator.bar_index))
    (out_a, rows_a, drop_a, snap_a, bar_a), (out_b, rows_b, drop_b, snap_b, bar_b) = encoded
    checks = [("results", "outcome", out_a, out_b), ("results", "stopped at bar", bar_a, bar_b)]
    if rows_a is not None and rows_b is not None:
        for k in range(max(len(rows_a), len(rows_b))):
            ra = rows_a[k] if k < len(rows_a) else None
            rb = rows_b[k] if k < len(rows_b) else None
            checks.append(("results", "signal #%d" % k, ra, rb))
    checks += [("states", "dropped pivots", drop_a, drop_b), ("states", "final state", snap_a, snap_b)]
    for what, where, x, y in checks:
        d = locate_difference(x, y, where)
        if d:
            bar = x[0] if where.startswith("signal") and x else (y[0] if where.startswith("signal") and y
                                                                 else stream.bars - 1)
            result.mismatch = Mismatch(seed, bar, "a whole run", what, *d, names=names)
            break
    return result


def _compare(seed, pos, call, a, b, out_a, out_b):
    d = locate_difference(out_a, out_b, "result")
    if d:
        return Mismatch(seed, pos, call, "results", *d)
    if a.log is not None:
        log_a, log_b = a.take_log(), b.take_log()
        if log_a != log_b:
            n = next((k for k, (x, y) in enumerate(zip(log_a, log_b)) if x != y),
                     min(len(log_a), len(log_b)))
            return Mismatch(seed, pos, call, "host accesses", "access #%d" % n,
                            log_a[max(0, n - 3):n + 3], log_b[max(0, n - 3):n + 3])
    d = locate_difference(a.snapshot(), b.snapshot(), "state")
    if d:
        return Mismatch(seed, pos, call, "states", *d)
    return None


# ---------------------------------------------------------------------------
# Soak


def _soak_one(job):
    seed, impl_a, impl_b, bars, trace, path = job
    r = run_lockstep(seed, impl_a, impl_b, bars=bars, trace=trace, path=path)
    return r.seed, r.bars, r.calls, (str(r.mismatch) if r.mismatch else None)


def soak(streams, bars, first_seed=0, impl_a="model", impl_b="model", trace=True, jobs=1,
         out=None, path="python"):
    """Run ``streams`` seeds on ``path``; print each mismatch and the totals line; return the
    totals."""
    if out is None:
        out = sys.stdout
    jobs_list = [(seed, impl_a, impl_b, bars, trace, path)
                 for seed in range(first_seed, first_seed + streams)]
    totals = [0, 0, 0, 0]
    if jobs > 1:
        import multiprocessing
        with multiprocessing.Pool(jobs) as pool:
            results = pool.imap_unordered(_soak_one, jobs_list)
            for item in results:
                _tally(totals, item, out)
    else:
        for job in jobs_list:
            _tally(totals, _soak_one(job), out)
    print(path + ": %d streams, %d bars, %d calls, %d mismatches" % tuple(totals), file=out)
    return tuple(totals)


def _tally(totals, item, out):
    seed, bars, calls, mismatch = item
    totals[0] += 1
    totals[1] += bars
    totals[2] += calls
    if mismatch:
        totals[3] += 1
        print(mismatch, file=out)
        out.flush()
    if totals[0] % 100 == 0:
        print("... %d streams, %d mismatches so far" % (totals[0], totals[3]), file=sys.stderr)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m model.differential",
                                     description="Run indicator implementations in lockstep.")
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--bars", type=int, default=500)
    parser.add_argument("--seed", type=int, default=0, help="first seed")
    parser.add_argument("--impl-a", default="model")
    parser.add_argument("--impl-b", default="model")
    parser.add_argument("--no-trace", action="store_true",
                        help="do not compare the host accesses (series and settings reads)")
    parser.add_argument("--jobs", type=int, default=1)
    for path in PATHS:
        parser.add_argument("--" + path, action="store_true",
                            help="run the %s path (see the module docstring)" % path)
    args = parser.parse_args(argv)
    paths = [path for path in PATHS if getattr(args, path)] or ["python"]
    failed = 0
    for path in paths:
        start = _time.time()
        totals = soak(args.streams, args.bars, args.seed, args.impl_a, args.impl_b,
                      trace=not args.no_trace, jobs=args.jobs, path=path)
        print("%s: elapsed %.1f s" % (path, _time.time() - start), file=sys.stderr)
        failed += totals[3]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
