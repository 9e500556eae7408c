"""The demo's printed summary and its two tables, ``signals.csv`` and ``bars.csv``."""

import csv
import datetime as _dt
import math

from .levels import line_state, nearest_levels

__all__ = ["CSV_COLUMNS", "BAR_COLUMNS", "signal_rows", "write_signals_csv",
           "read_signals_csv", "bar_rows", "write_bars_csv", "summary", "is_daily",
           "format_bar_time"]

CSV_COLUMNS = ("bar_index", "date", "close", "break_price", "vvip", "line_pivots",
               "break_bar_index", "recover_bar_index")

BAR_COLUMNS = ("bar_index", "date", "open", "high", "low", "close", "signal", "vvip_signal",
               "break_price", "support", "support_pivots", "resistance", "resistance_pivots",
               "lines", "pivot_high", "pivot_low")

_EPOCH = _dt.datetime(1970, 1, 1)


def is_daily(bars):
    return all(t % 86400 == 0 for t in bars.time)


def format_bar_time(t, daily):
    dt = _EPOCH + _dt.timedelta(seconds=t)
    return dt.strftime("%Y-%m-%d") if daily else dt.strftime("%Y-%m-%d %H:%M")


def _cell(v):
    if v is None:
        return ""
    return repr(v) if isinstance(v, float) else v


def _write(f, columns, rows):
    w = csv.DictWriter(f, fieldnames=columns, lineterminator="\n")
    w.writeheader()
    for row in rows:
        w.writerow({k: _cell(v) for k, v in row.items()})


def signal_rows(outcome):
    """One dict per signal, keyed by :data:`CSV_COLUMNS`."""
    bars = outcome.bars
    daily = is_daily(bars)
    rows = []
    for r in outcome.signals:
        rebound = r.result.success.rebound
        rows.append({
            "bar_index": r.bar_index,
            "date": format_bar_time(bars.time[r.bar_index], daily),
            "close": bars.close[r.bar_index],
            "break_price": r.break_price,
            "vvip": int(r.is_vvip),
            "line_pivots": rebound.vip_by_point_count,
            "break_bar_index": rebound.break_ledge_at_bar_index,
            "recover_bar_index": rebound.recover_at_bar_index,
        })
    return rows


def write_signals_csv(outcome, f):
    """Write ``signals.csv`` to the open text file ``f``."""
    _write(f, CSV_COLUMNS, signal_rows(outcome))


def read_signals_csv(path):
    """The rows of a ``signals.csv`` with their values typed back (for checks and tests)."""
    with open(path, newline="", encoding="utf-8") as f:
        out = []
        for row in csv.DictReader(f):
            out.append({
                "bar_index": int(row["bar_index"]), "date": row["date"],
                "close": float(row["close"]), "break_price": float(row["break_price"]),
                "vvip": int(row["vvip"]), "line_pivots": int(row["line_pivots"]),
                "break_bar_index": int(row["break_bar_index"]),
                "recover_bar_index": int(row["recover_bar_index"]),
            })
        return out


def bar_rows(outcome):
    """One dict per bar, keyed by :data:`BAR_COLUMNS`, from the run's rows per bar
    (:meth:`lumaret.RunResult.bar_rows`): ``signal`` and ``vvip_signal`` are 1
    on a bar with a signal that is not vvip, and one that is; a price that the
    bar does not have (no signal, no line on that side, no pivot) is None."""
    bars = outcome.bars
    daily = is_daily(bars)
    price = lambda v: None if math.isnan(v) else v  # noqa: E731
    rows = []
    for r in outcome.bar_rows:
        i = r.bar
        rows.append({
            "bar_index": i,
            "date": format_bar_time(bars.time[i], daily),
            "open": bars.open[i], "high": bars.high[i], "low": bars.low[i],
            "close": bars.close[i],
            "signal": int(r.signal), "vvip_signal": int(r.vvip_signal),
            "break_price": price(r.break_price),
            "support": price(r.support), "support_pivots": r.support_pivots,
            "resistance": price(r.resistance), "resistance_pivots": r.resistance_pivots,
            "lines": r.lines,
            "pivot_high": price(r.pivot_high), "pivot_low": price(r.pivot_low),
        })
    return rows


def write_bars_csv(outcome, f):
    """Write ``bars.csv`` (one row per bar) to the open text file ``f``."""
    _write(f, BAR_COLUMNS, bar_rows(outcome))


def _price(v):
    return "%.4f" % v if abs(v) < 1000 else "%.2f" % v


def _level_table(levels, fmt, shown):
    width = len(fmt(0))
    out = ["  %-10s %8s %6s %6s  %-*s  %s" % ("price", "distance", "pivots", "age",
                                            2 * width + 4, "span (first .. last pivot)", "state")]
    for lv in levels[:shown]:
        line = lv.line
        state = line_state(line)
        if line.extended:  # the bar of the first cross is known
            first = fmt(line.extend_end_bar_index)
            state = ("crossed on %s" % first if state == "crossed" else
                     "violated (first crossed on %s)" % first)
        out.append("  %-10s %+7.2f%% %6d %6d  %s .. %s  %s" % (
            _price(lv.price), lv.distance, lv.pivots, lv.age, fmt(line.start_bar_index),
            fmt(line.end_bar_index), state))
    if len(levels) > shown:
        out.append("  ... %d more" % (len(levels) - shown))
    return out


def summary(outcome, source, shown_signals=12, shown_levels=5, layout=None):
    """The summary as a list of text lines.

    ``layout``: how the file was read, when that had to be inferred (one line).
    """
    bars = outcome.bars
    n = len(bars)
    daily = is_daily(bars)
    fmt = lambda i: format_bar_time(bars.time[i], daily)  # noqa: E731
    pivots = list(outcome.vip_by_points) + list(outcome.new_vip_by_points)
    highs = sum(1 for p in pivots if p.is_high)
    trending = sum(1 for p in pivots if p.is_trending)
    sigs = outcome.signals
    vvip = sum(1 for r in sigs if r.is_vvip)
    close = bars.close[n - 1]
    out = ["data:    %s" % source]
    if layout:
        out.append("read:    %s" % layout)
    out += [
        "bars:    %d, %s .. %s (%s); last close %s" % (
            n, fmt(0), fmt(n - 1), "daily" if daily else "intraday", _price(close)),
        "engine:  %s, %.2f s (%.0f bars/s)" % (
            outcome.engine, outcome.seconds, n / outcome.seconds if outcome.seconds > 0 else 0.0),
        "pivots:  %d; %d held at the last bar (%d high, %d low; %d found on trend)" % (
            len(pivots) + outcome.dropped_pivots, len(pivots), highs, len(pivots) - highs,
            trending),
    ]
    support, resistance = nearest_levels(outcome.ledges, close, n - 1)
    violated = sum(1 for line in outcome.ledges if line.violated)
    out.append("lines at the last bar: %d (%d above the close, %d at or below; %d violated); "
               "age in bars since the first pivot" % (len(outcome.ledges), len(resistance),
                                                     len(support), violated))
    for title, levels in (("resistance, nearest first", resistance),
                          ("support, nearest first", support)):
        if levels:
            out.append("%s:" % title)
            out += _level_table(levels, fmt, shown_levels)
    out.append("signals: %d (%d vvip, %d other)" % (len(sigs), vvip, len(sigs) - vvip))
    if sigs:
        shown = sigs[-shown_signals:]
        if len(sigs) > len(shown):
            out.append("  last %d:" % len(shown))
        out.append("  %-*s  %-10s  %-10s  %6s  %s" % (len(fmt(0)), "date", "break", "close",
                                                     "pivots", "vvip"))
        for r in shown:
            out.append("  %s  %-10s  %-10s  %6d  %s" % (
                fmt(r.bar_index), _price(r.break_price), _price(bars.close[r.bar_index]),
                r.result.success.rebound.vip_by_point_count, "yes" if r.is_vvip else "no"))
    return out

