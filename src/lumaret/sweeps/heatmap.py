"""The heatmap of ``lumaret sweep``: excess forward return over the grid's two leading settings.

One panel per horizon. A cell pools every signal of its two setting values,
over all symbols and all values of the other settings: its excess is the
signal-weighted mean of the table's ``excess_h`` (each signal counts once),
printed in percent with the number of signals below it.
"""

__all__ = ["excess_grid", "write_heatmap"]


def excess_grid(table, names, h):
    """``(pooled excess, signal counts)`` as DataFrames: rows the first setting's values,
    columns the second's (one column when the grid sweeps one setting)."""
    frame = table.reset_index()
    rows = names[0] if names else None
    cols = names[1] if len(names) > 1 else None
    frame["_weighted"] = (frame["excess_%d" % h] * frame["n_%d" % h]).where(frame["n_%d" % h] > 0, 0.0)
    keys = [k for k in (rows, cols) if k is not None]
    if not keys:
        frame["_all"] = "all"
        keys = ["_all"]
    sums = frame.groupby(keys, sort=False)[["_weighted", "n_%d" % h]].sum()
    pooled = sums["_weighted"] / sums["n_%d" % h].where(sums["n_%d" % h] > 0)
    if len(keys) == 2:
        return pooled.unstack(keys[1]), sums["n_%d" % h].unstack(keys[1])
    return pooled.to_frame(" "), sums["n_%d" % h].to_frame(" ")


def write_heatmap(result, path, title=None):
    """Write the heatmap PNG of a walk-forward :class:`~lumaret.sweeps.SweepResult` to ``path``,
    a file name or a file open for binary writing."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.colors import TwoSlopeNorm

    names = result.setting_names
    horizons = result.horizons
    grids = [excess_grid(result.table, names, h) for h in horizons]
    values = np.concatenate([g[0].to_numpy(dtype=float).ravel() for g in grids])
    finite = values[np.isfinite(values)]
    span = float(np.abs(finite).max()) * 100 if finite.size else 1.0
    span = span or 1.0
    rows, cols = grids[0][0].shape
    width = max(4.5, 1.1 * cols + 1.5)
    digits = 2 if span >= 0.1 else 3
    size = (max(7.0, width * len(horizons)), 0.6 * rows + 2.4)
    fig, axes = plt.subplots(1, len(horizons), figsize=size,
                             squeeze=False, constrained_layout=True)
    norm = TwoSlopeNorm(vcenter=0.0, vmin=-span, vmax=span)
    image = None
    for ax, h, (excess, counts) in zip(axes[0], horizons, grids):
        pct = excess.to_numpy(dtype=float) * 100
        image = ax.imshow(np.ma.masked_invalid(pct), cmap="RdYlGn", norm=norm, aspect="auto")
        ax.set_xticks(range(excess.shape[1]), [str(c) for c in excess.columns])
        ax.set_yticks(range(excess.shape[0]), [str(r) for r in excess.index])
        ax.set_xlabel(names[1] if len(names) > 1 else "")
        ax.set_ylabel(names[0] if names else "")
        ax.set_title("%d bars ahead" % h)
        n = counts.to_numpy(dtype=float)
        for i in range(pct.shape[0]):
            for j in range(pct.shape[1]):
                if not np.isfinite(n[i, j]):
                    text = "not swept"
                elif not np.isfinite(pct[i, j]):
                    text = "n=0"
                else:
                    text = "%+.*f%%\nn=%d" % (digits, pct[i, j], n[i, j])
                ax.text(j, i, text, ha="center", va="center", fontsize=8)
    fig.colorbar(image, ax=list(axes[0]), label="excess forward return after a signal (%)",
                 shrink=0.9)
    count = len(result.symbols)
    fig.suptitle(title or "Excess forward return after a signal over the symbol's own\n"
                 "(%d symbol%s, pooled over signals)" % (count, "" if count == 1 else "s"))
    fig.savefig(path, dpi=100, format="png")
    plt.close(fig)
