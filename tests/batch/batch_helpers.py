"""Helpers of the batch tests: bar streams, the bar-by-bar reference path, record snapshots."""

import math
import random

from datafiles import data_path
from lumaret.reference_host import Bars, ReferenceHost, load_csv


# Small windows: many pivots and lines per bar, and pivots dropped early in walk-forward.
SMALL = dict(bar_count_to_by_point=60, ledge_length_threshold=60, high_by_point_n=3,
             high_by_point_m=3, low_by_point_n=3, low_by_point_m=3, trend_slow_window=30,
             vvip_ledge_min_by_point_count=2)

FIELDS = {
    "Apex": ("n", "m", "price", "close_at_pivot", "bar_index_at_pivot", "bar_time_at_pivot",
             "is_high", "is_trending", "used", "close_avg_percent"),
    "Ledge": ("close", "open", "high", "low", "bar_index", "time", "last_bar_index", "mintick",
              "start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
              "ledge_accum_value", "by_point_values", "close_avg_percent", "bar_crosses",
              "violated", "extended", "extend_end_bar_index", "bar_crosses_post_extend",
              "historical_extend_bar_crosses_checked", "post_extend_end_bar_index"),
    "Rebound": ("break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                "break_ledge_extend_bar_cross", "bar_count_close_above_ledge",
                "vip_by_point_count", "recovered"),
    "ReboundFailure": ("close_above_low_and_ledge", "violate_extend_bar_cross",
                       "violate_recover_window", "violate_signal_window",
                       "violate_search_range_close_above_bar_count", "rebound"),
    "ReboundSuccess": ("has_signal", "is_vvip_signal", "signal_debug_line", "rebound"),
    "ReboundResultV2": ("failure", "success"),
}


def canon(v):
    """A comparable form of a value: floats by ``float.hex``, records field by field."""
    if isinstance(v, float):
        return ("float", v.hex())
    if v is None or isinstance(v, (bool, int, str)):
        return (type(v).__name__, v)
    if isinstance(v, (list, tuple)):
        return tuple(canon(x) for x in v)
    if isinstance(v, dict):
        return ("dict",) + tuple(sorted((canon(k), canon(x)) for k, x in v.items()))
    for cls in type(v).__mro__:
        if cls.__name__ in FIELDS:
            fields = tuple((f, canon_field(getattr(v, f))) for f in FIELDS[cls.__name__])
            # The instance dictionary's keys in order: what the initialisers and steps assigned.
            return (cls.__name__, tuple(getattr(v, "__dict__", ()))) + fields
    raise TypeError("no snapshot for %r" % (v,))


def canon_field(v):
    # A line's series attributes are the host's own objects; their identity is not compared.
    if type(v).__name__ in ("Series", "PySeries", "FeedSeries", "IntFeedSeries"):
        return ("series",)
    return canon(v)


def random_bars(seed, n, start=946684800):
    """A seeded random walk of daily bars, prices on a 0.01 grid (so equal highs happen)."""
    rnd = random.Random(seed)
    close = 20.0 + 10 * rnd.random()
    o, h, lo, c, t = [], [], [], [], []
    for i in range(n):
        op = round(close * math.exp(rnd.gauss(0, 0.006)), 2)
        close = round(max(0.5, close * math.exp(rnd.gauss(0.0003, 0.02))), 2)
        hi = round(max(op, close) * (1 + abs(rnd.gauss(0, 0.008))), 2)
        low = round(min(op, close) * (1 - abs(rnd.gauss(0, 0.008))), 2)
        o.append(op)
        h.append(hi)
        lo.append(low)
        c.append(close)
        t.append(start + 86400 * i)
    return Bars(o, h, lo, c, t)


def real_bars(name, start, stop):
    return load_csv(data_path(name)).slice(start, stop)


def bar_by_bar(bars, settings, cls, mode="walk-forward", drop=True, **host_kwargs):
    """The bar-by-bar path: the reference host driven from Python, as the demo did it.

    Returns ``(host, signal bar results, dropped pivots)``.
    """
    from lumaret.reference_host import drop_stale_pivots

    walk_forward = mode == "walk-forward"
    host = ReferenceHost(bars, settings, cls, walk_forward=walk_forward, **host_kwargs)
    found, dropped = [], []
    vips = host.vip_by_points
    for i in range(len(bars)):
        if walk_forward and drop:
            before = list(vips)
            dropped += before[:drop_stale_pivots(vips, i, host.settings)]
        r = host.run_bar()
        if r.has_signal:
            found.append(r)
    return host, found, dropped


def snapshot(signals, ledges, vips, new_vips, rebounds, latest, dropped):
    return {
        "signals": [(r.bar_index, r.time, canon(r.break_price), r.is_vvip, canon(r.found),
                     canon(r.result)) for r in signals],
        "ledges": canon(list(ledges)),
        "vip_by_points": canon(list(vips)),
        "new_vip_by_points": canon(list(new_vips)),
        "rebounds": canon(list(rebounds)),
        "latest_rebounds": canon(dict(latest)),
        "dropped": canon(list(dropped)),
    }


def host_snapshot(host, signals, dropped):
    return snapshot(signals, host.ledges, host.vip_by_points, host.new_vip_by_points,
                    host.rebounds, host.latest_rebounds, dropped)


def result_snapshot(result):
    return snapshot(result.bar_results(), result.ledges, result.vip_by_points,
                    result.new_vip_by_points, result.rebounds, result.latest_rebounds,
                    result.stale_pivots)
