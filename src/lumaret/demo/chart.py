"""The demo chart: price, the lines the indicator holds at the last bar, and its signals.

Two panels, drawn with matplotlib's Agg backend (no screen needed):

* the whole history as a close line, with every signal marked (vvip signals
  as large green triangles, the others as orange ones) at its break price;
* the last bars as candles, with the lines as horizontal segments: solid over
  their span (first to last pivot), dashed over their extension (to the last
  accepted cross) once price has crossed them; violated lines in grey. Signals in that window are marked too, each with a
  short segment from the break bar at the break price.
"""

from .levels import extension_end
from .output import format_bar_time, is_daily

__all__ = ["write_chart"]


def _date_ticks(ax, bars, lo, hi, daily, count=8):
    step = max(1, (hi - lo) // count)
    ticks = list(range(lo, hi + 1, step))
    ax.set_xticks(ticks)
    ax.set_xticklabels([format_bar_time(bars.time[i], daily) for i in ticks],
                       rotation=30, ha="right", fontsize=8)


def write_chart(outcome, path, title, zoom_bars=250, dpi=90):
    import matplotlib
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt

    bars = outcome.bars
    n = len(bars)
    daily = is_daily(bars)
    sigs = outcome.signals
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(13, 9), gridspec_kw={"height_ratios": [1, 1.6]})
    try:
        # Whole history.
        top.plot(range(n), bars.close, color="#4a4a4a", linewidth=0.7, label="close")
        for vvip, color, size, label in ((True, "green", 60, "vvip signal"),
                                         (False, "darkorange", 25, "signal")):
            pts = [r for r in sigs if r.is_vvip == vvip]
            if pts:
                top.scatter([r.bar_index for r in pts], [r.break_price for r in pts],
                            marker="^", s=size, color=color, label="%s (%d)" % (label, len(pts)),
                            zorder=3)
        top.set_xlim(-1, n)
        _date_ticks(top, bars, 0, n - 1, daily)
        top.set_title("%s: %d bars, %d signals" % (title, n, len(sigs)), fontsize=11)
        top.legend(loc="upper left", fontsize=8)
        top.grid(alpha=0.25)

        # Last bars, candles and lines.
        lo = max(0, n - zoom_bars)
        hi = n - 1
        xs = range(lo, hi + 1)
        for i in xs:
            o, h, l, c = bars.open[i], bars.high[i], bars.low[i], bars.close[i]
            color = "#2e7d32" if c >= o else "#c62828"
            bottom.vlines(i, l, h, color=color, linewidth=0.7)
            bottom.bar(i, max(abs(c - o), (h - l) * 0.02), bottom=min(o, c), width=0.7,
                       color=color, linewidth=0)
        drawn = 0
        for line in outcome.ledges:
            start, end = line.start_bar_index, line.end_bar_index
            ext = extension_end(line)
            if (end if ext is None else ext) < lo:
                continue
            v = line.ledge_value
            color = "#9e9e9e" if line.violated else "#1565c0"
            width = 1.0 + 0.4 * min(len(line.by_point_values), 5)
            bottom.hlines(v, max(start, lo), max(end, lo), color=color, linewidth=width)
            if ext is not None and ext > end:
                bottom.hlines(v, max(end, lo), ext, color=color, linewidth=1.0, linestyles="dashed")
            drawn += 1
        for r in sigs:
            if r.bar_index < lo:
                continue
            rebound = r.result.success.rebound
            color = "green" if r.is_vvip else "darkorange"
            bottom.hlines(r.break_price, max(lo, rebound.break_ledge_at_bar_index), r.bar_index,
                          color=color, linewidth=1.2)
            bottom.scatter([r.bar_index], [r.break_price], marker="^",
                           s=90 if r.is_vvip else 45, color=color, zorder=3)
        bottom.set_xlim(lo - 1, hi + 2)
        _date_ticks(bottom, bars, lo, hi, daily)
        bottom.set_title("last %d bars: %d lines (solid: span, dashed: extension; grey: "
                         "violated), signals at their break price" % (hi - lo + 1, drawn),
                         fontsize=10)
        bottom.grid(alpha=0.25)
        fig.tight_layout()
        fig.savefig(path, dpi=dpi, format="png")
    finally:
        plt.close(fig)
