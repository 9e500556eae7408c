"""The demo chart: price, the lines the indicator holds at the last bar, and its signals.

Two panels, drawn with matplotlib's Agg backend (no screen needed):

* the whole history as a close line with the signals: up to
  :data:`MARKED_SIGNALS` of them as triangles at their break price (vvip
  signals large and green, the others orange), more as thin ticks in two rows
  along the foot of the panel (vvip above, the others below), so that a long
  intraday history stays readable; the title says how many and how they are
  shown; the stretch of the lower panel is shaded;
* the last bars as candles, with the lines as they are: solid over their span
  (first to last pivot, dots at both ends), dashed over their extension once
  price has crossed them (to the last accepted cross), grey once violated. The
  nearest support and resistance to the last close are marked across the panel
  and labelled with price, distance and pivot count. Signals in that window are
  marked too, each with a short segment from the break bar at the break price.
"""

from matplotlib.lines import Line2D

from .levels import extension_end, nearest_levels
from .output import format_bar_time, is_daily

__all__ = ["MARKED_SIGNALS", "write_chart"]

#: Most signals drawn as triangles on the overview; more are drawn as ticks.
MARKED_SIGNALS = 150

_UP, _DOWN = "#2e7d32", "#c62828"
_LINE, _VIOLATED = "#1565c0", "#9e9e9e"
_VVIP, _OTHER = "#1b9e3b", "darkorange"
_SUPPORT, _RESISTANCE = "#2e7d32", "#c62828"


def _price(v):
    return "%.4f" % v if abs(v) < 1000 else "%.2f" % v


def _date_ticks(ax, bars, lo, hi, daily, count=8):
    step = max(1, (hi - lo) // count)
    ticks = list(range(lo, hi + 1, step))
    ax.set_xticks(ticks)
    ax.set_xticklabels([format_bar_time(bars.time[i], daily) for i in ticks],
                       rotation=30, ha="right", fontsize=8)


def _overview(ax, rug, bars, sigs, title, lo, hi, daily):
    n = len(bars)
    ax.plot(range(n), bars.close, color="#4a4a4a", linewidth=0.7, label="close")
    groups = ((True, _VVIP, 60, "vvip signal"), (False, _OTHER, 25, "signal"))
    vvip = sum(1 for r in sigs if r.is_vvip)
    if rug is None:
        for flag, color, size, label in groups:
            pts = [r for r in sigs if bool(r.is_vvip) == flag]
            if pts:
                ax.scatter([r.bar_index for r in pts], [r.break_price for r in pts], marker="^",
                           s=size, color=color, label="%s (%d)" % (label, len(pts)), zorder=3)
        shown = "at their break price"
    else:
        # One thin tick a signal in a strip of its own: the price line stays clear.
        for (flag, color, _, label), row in zip(groups, (1, 0)):
            xs = [r.bar_index for r in sigs if bool(r.is_vvip) == flag]
            if xs:
                rug.vlines(xs, row + 0.1, row + 0.9, color=color, linewidth=0.6, alpha=0.8)
                ax.plot([], [], color=color, linewidth=1.5, label="%s (%d)" % (label, len(xs)))
        rug.set_ylim(0, 2)
        rug.set_yticks([0.5, 1.5])
        rug.set_yticklabels(["other", "vvip"], fontsize=8)
        rug.set_xlim(-1, n)
        rug.tick_params(axis="x", labelbottom=False)
        rug.grid(axis="x", alpha=0.25)
        shown = "as ticks in the strip below"
    ax.axvspan(lo - 0.5, hi + 0.5, color="#1565c0", alpha=0.06, linewidth=0,
               label="lower panel")
    ax.set_xlim(-1, n)
    _date_ticks(ax if rug is None else rug, bars, 0, n - 1, daily)
    if rug is not None:
        rug.tick_params(axis="x", labelbottom=True)
        ax.tick_params(axis="x", labelbottom=False)
    ax.set_title("%s: %d bars, %d signals (%d vvip) %s" % (title, n, len(sigs), vvip, shown),
                 fontsize=11)
    ax.set_ylabel("price")
    ax.legend(loc="upper left", fontsize=8)
    ax.grid(alpha=0.25)


def _candles(ax, bars, lo, hi):
    for i in range(lo, hi + 1):
        o, h, l, c = bars.open[i], bars.high[i], bars.low[i], bars.close[i]
        color = _UP if c >= o else _DOWN
        ax.vlines(i, l, h, color=color, linewidth=0.7)
        ax.bar(i, max(abs(c - o), (h - l) * 0.02), bottom=min(o, c), width=0.7, color=color,
               linewidth=0)


def _lines(ax, ledges, lo):
    drawn = 0
    for line in ledges:
        start, end = line.start_bar_index, line.end_bar_index
        ext = extension_end(line)
        if (end if ext is None else ext) < lo:
            continue
        v = line.ledge_value
        color = _VIOLATED if line.violated else _LINE
        width = 1.0 + 0.4 * min(len(line.by_point_values), 5)
        if end >= lo:
            ax.hlines(v, max(start, lo), end, color=color, linewidth=width)
            ends = [b for b in {start, end} if b >= lo]
            ax.plot(ends, [v] * len(ends), "o", color=color, markersize=2.5)
        if ext is not None and ext > end:
            ax.hlines(v, max(end, lo), ext, color=color, linewidth=1.0, linestyles="dashed")
        drawn += 1
    return drawn


def _nearest(ax, levels):
    handles = []
    for lv, color in levels:
        ax.axhline(lv.price, color=color, linewidth=1.1, linestyle=":", zorder=1)
        handles.append(Line2D([], [], color=color, linestyle=":", label="nearest %s %s "
                              "(%+.2f%%, %d pivot%s)" % (lv.side, _price(lv.price), lv.distance,
                                                          lv.pivots,
                                                          "" if lv.pivots == 1 else "s")))
    return handles


def write_chart(outcome, f, title, zoom_bars=250, dpi=90):
    """Draw the chart of ``outcome`` as PNG into the open binary file ``f``."""
    import matplotlib
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    bars = outcome.bars
    n = len(bars)
    daily = is_daily(bars)
    sigs = outcome.signals
    lo, hi = max(0, n - zoom_bars), n - 1
    fig = plt.figure(figsize=(13, 9.5))
    outer = fig.add_gridspec(2, 1, height_ratios=[1, 1.6], hspace=0.28)
    if len(sigs) <= MARKED_SIGNALS:
        top, rug = fig.add_subplot(outer[0]), None
    else:  # a strip of ticks right under the overview, on its time axis
        inner = outer[0].subgridspec(2, 1, height_ratios=[1, 0.13], hspace=0.04)
        top = fig.add_subplot(inner[0])
        rug = fig.add_subplot(inner[1], sharex=top)
    bottom = fig.add_subplot(outer[1])
    try:
        _overview(top, rug, bars, sigs, title, lo, hi, daily)

        _candles(bottom, bars, lo, hi)
        drawn = _lines(bottom, outcome.ledges, lo)
        for r in sigs:
            if r.bar_index < lo:
                continue
            rebound = r.result.success.rebound
            color = _VVIP if r.is_vvip else _OTHER
            bottom.hlines(r.break_price, max(lo, rebound.break_ledge_at_bar_index), r.bar_index,
                          color=color, linewidth=1.2)
            bottom.scatter([r.bar_index], [r.break_price], marker="^",
                           s=90 if r.is_vvip else 45, color=color, zorder=3)
        # The price range of the window, widened to show the nearest support and resistance.
        prices = bars.low[lo:hi + 1] + bars.high[lo:hi + 1]
        support, resistance = nearest_levels(outcome.ledges, bars.close[hi], hi)
        marked = [(side[0], color) for side, color in (
            (resistance, _RESISTANCE), (support, _SUPPORT)) if side]
        prices += [lv.price for lv, _ in marked]
        pad = 0.04 * (max(prices) - min(prices) or abs(max(prices)) or 1.0)
        bottom.set_ylim(min(prices) - pad, max(prices) + pad)
        nearest = _nearest(bottom, marked)
        bottom.set_xlim(lo - 1, hi + 2)
        _date_ticks(bottom, bars, lo, hi, daily)
        bottom.set_ylabel("price")
        bottom.set_title("last %d bars: %d of the %d lines held at the last bar, signals at "
                         "their break price" % (hi - lo + 1, drawn, len(outcome.ledges)),
                         fontsize=10)
        bottom.legend(handles=[
            Line2D([], [], color=_LINE, linewidth=2, label="line: span (first to last pivot)"),
            Line2D([], [], color=_LINE, linestyle="dashed", label="extension once crossed"),
            Line2D([], [], color=_VIOLATED, linewidth=2, label="violated"),
            Line2D([], [], color=_OTHER, marker="^", linestyle="none", label="signal"),
            Line2D([], [], color=_VVIP, marker="^", linestyle="none", label="vvip signal"),
        ] + nearest, loc="upper left", fontsize=7, ncol=3, framealpha=0.85)
        bottom.grid(alpha=0.25)
        fig.subplots_adjust(left=0.075, right=0.985, top=0.965, bottom=0.075)
        fig.savefig(f, dpi=dpi, format="png")
    finally:
        plt.close(fig)
