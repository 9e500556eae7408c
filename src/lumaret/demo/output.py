"""The demo's printed summary and its ``signals.csv``."""

import csv
import datetime as _dt
import os

__all__ = ["CSV_COLUMNS", "signal_rows", "write_signals_csv", "read_signals_csv", "summary",
           "line_extension_end", "is_daily", "format_bar_time"]

CSV_COLUMNS = ("bar_index", "date", "close", "break_price", "vvip", "line_pivots",
               "break_bar_index", "recover_bar_index")

_EPOCH = _dt.datetime(1970, 1, 1)


def is_daily(bars):
    return all(t % 86400 == 0 for t in bars.time)


def format_bar_time(t, daily):
    dt = _EPOCH + _dt.timedelta(seconds=t)
    return dt.strftime("%Y-%m-%d") if daily else dt.strftime("%Y-%m-%d %H:%M")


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


def write_signals_csv(outcome, path):
    rows = signal_rows(outcome)
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=CSV_COLUMNS, lineterminator="\n")
        w.writeheader()
        for row in rows:
            w.writerow({k: repr(v) if isinstance(v, float) else v for k, v in row.items()})
    return rows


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


def line_extension_end(line, last_bar):
    """Last bar a line reaches: its last accepted cross once extended, else the last bar."""
    if line.extended or line.historical_extend_bar_crosses_checked:
        return max(line.end_bar_index, line.extend_end_bar_index, line.post_extend_end_bar_index)
    return last_bar


def _price(v):
    return "%.4f" % v if abs(v) < 1000 else "%.2f" % v


def summary(outcome, source, shown_signals=12, shown_lines=15):
    """The summary as a list of text lines."""
    bars = outcome.bars
    n = len(bars)
    daily = is_daily(bars)
    fmt = lambda i: format_bar_time(bars.time[i], daily)  # noqa: E731
    pivots = list(outcome.vip_by_points) + list(outcome.new_vip_by_points)
    highs = sum(1 for p in pivots if p.is_high)
    trending = sum(1 for p in pivots if p.is_trending)
    sigs = outcome.signals
    vvip = sum(1 for r in sigs if r.is_vvip)
    out = [
        "data:    %s" % source,
        "bars:    %d, %s .. %s (%s)" % (n, fmt(0), fmt(n - 1), "daily" if daily else "intraday"),
        "engine:  %s, %.2f s (%.0f bars/s)" % (
            outcome.engine, outcome.seconds, n / outcome.seconds if outcome.seconds > 0 else 0.0),
        "pivots:  %d; %d held at the last bar (%d high, %d low; %d found on trend)" % (
            len(pivots) + outcome.dropped_pivots, len(pivots), highs, len(pivots) - highs,
            trending),
    ]
    ledges = sorted(outcome.ledges, key=lambda line: -line.ledge_value)
    out.append("lines at the last bar: %d" % len(ledges))
    if ledges:
        out.append("  %-10s %6s  %-*s  %-*s  %s" % (
            "price", "pivots", 2 * len(fmt(0)) + 4, "span", len(fmt(0)) + 4, "extended", "violated"))
        for line in ledges[:shown_lines]:
            span = "%s .. %s" % (fmt(line.start_bar_index), fmt(line.end_bar_index))
            if line.extended:
                ext = "to %s" % fmt(line_extension_end(line, n - 1))
            else:
                ext = "no"
            out.append("  %-10s %6d  %s  %-*s  %s" % (
                _price(line.ledge_value), len(line.by_point_values), span,
                len(fmt(0)) + 4, ext, "yes" if line.violated else "no"))
        if len(ledges) > shown_lines:
            out.append("  ... %d more" % (len(ledges) - shown_lines))
    out.append("signals: %d (%d vvip, %d other)" % (len(sigs), vvip, len(sigs) - vvip))
    if sigs:
        shown = sigs[-shown_signals:]
        if len(sigs) > len(shown):
            out.append("  last %d:" % len(shown))
        out.append("  %-*s  %-10s  %s" % (len(fmt(0)), "date", "price", "vvip"))
        for r in shown:
            out.append("  %s  %-10s  %s" % (fmt(r.bar_index), _price(r.break_price),
                                            "yes" if r.is_vvip else "no"))
    return out


def ensure_dir(path):
    os.makedirs(path, exist_ok=True)
