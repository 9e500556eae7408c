"""The demo's interactive page: candles, the lines and the signals, zoomable, in one file.

The page needs no network: the bars, lines and signals are embedded as JSON
and drawn as SVG by the script in the page itself. The wheel zooms around the
pointer, dragging pans, a double click shows the whole history again; the
bar under the pointer is described in the header. Candles are merged so that
each is at least a few pixels wide (the open of the first bar, the highest
high, the lowest low and the close of the last). Lines are drawn as the
chart draws them (solid span, dashed extension once crossed, grey when
violated); the nearest support and resistance are marked across the plot.

Each bar's nearest support and resistance (the run's rows per bar) are drawn
as steps. After each drawing the ``svg`` element carries what it shows as
attributes (``data-lines``, ``data-signals``, ``data-candles``,
``data-levels``, ``data-view``); the root element carries ``data-errors``,
the number of script errors, and ``data-ready`` once the page has drawn.
"""

import json
import math

from .levels import extension_end, nearest_levels
from .output import is_daily

__all__ = ["page_data", "write_page"]


def page_data(outcome, title):
    """The JSON-ready content of the page."""
    bars = outcome.bars
    n = len(bars)
    close = bars.close[n - 1]
    support, resistance = nearest_levels(outcome.ledges, close, n - 1)
    nearest = {id(lv.line): lv.side for lv in (support[:1] + resistance[:1])}
    lines = []
    for line in outcome.ledges:
        ext = extension_end(line)
        lines.append({"price": line.ledge_value, "start": line.start_bar_index,
                      "end": line.end_bar_index, "ext": ext, "violated": bool(line.violated),
                      "pivots": len(line.by_point_values), "nearest": nearest.get(id(line))})
    signals = [{"bar": r.bar_index, "price": r.break_price, "vvip": bool(r.is_vvip),
                "from": r.result.success.rebound.break_ledge_at_bar_index}
               for r in outcome.signals]
    level = lambda v: None if math.isnan(v) else v  # noqa: E731
    return {"title": title, "daily": is_daily(bars), "time": list(bars.time),
            "open": list(bars.open), "high": list(bars.high), "low": list(bars.low),
            "close": list(bars.close), "lines": lines, "signals": signals,
            "support": [level(r.support) for r in outcome.bar_rows],
            "resistance": [level(r.resistance) for r in outcome.bar_rows]}


def _script_json(value):
    # Inside <script>, "</" could end the element and "<!--" open a comment: escape "<".
    return json.dumps(value, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")


def _html_text(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def write_page(outcome, f, title):
    """Write the page to the open text file ``f``."""
    f.write(_PAGE.replace("__TITLE__", _html_text(title))
            .replace("__DATA__", _script_json(page_data(outcome, title))))


_PAGE = r"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>__TITLE__: lumaret demo</title>
<script>
// Counted first, so that a fault anywhere below is seen.
document.documentElement.dataset.errors = "0";
window.addEventListener("error", function () {
  var root = document.documentElement;
  root.dataset.errors = String(Number(root.dataset.errors) + 1);
});
</script>
<style>
  body { font: 13px system-ui, sans-serif; margin: 0; color: #222; background: #fff; }
  header { padding: 8px 12px 4px; }
  h1 { font-size: 15px; margin: 0 0 2px; }
  #info, #legend { color: #555; min-height: 1.3em; }
  #chart { display: block; width: 100%; height: calc(100vh - 84px); min-height: 320px;
           cursor: grab; user-select: none; touch-action: none; }
  #chart.panning { cursor: grabbing; }
  .axis text { font-size: 11px; fill: #555; }
  .axis line { stroke: #e4e4e4; }
  .up { stroke: #2e7d32; fill: #2e7d32; }
  .down { stroke: #c62828; fill: #c62828; }
  .lm-line line { stroke: #1565c0; }
  .lm-line.violated line { stroke: #9e9e9e; }
  .lm-line .ext { stroke-dasharray: 5 4; }
  .lm-line circle { fill: #1565c0; }
  .lm-line.violated circle { fill: #9e9e9e; }
  .lm-nearest line { stroke-width: 1; stroke-dasharray: 2 3; }
  .lm-nearest.support line { stroke: #2e7d32; }
  .lm-nearest.resistance line { stroke: #c62828; }
  .lm-nearest text { font-size: 11px; font-weight: 600; paint-order: stroke;
                     stroke: #fff; stroke-width: 3px; stroke-linejoin: round; }
  .lm-nearest.support text { fill: #2e7d32; }
  .lm-nearest.resistance text { fill: #c62828; }
  .lm-level { fill: none; stroke-width: 1.2; opacity: 0.55; }
  .lm-level.support { stroke: #2e7d32; }
  .lm-level.resistance { stroke: #c62828; }
  .lm-signal { fill: darkorange; stroke: #7a4a00; stroke-width: 0.5; }
  .lm-signal.vvip { fill: #1b9e3b; stroke: #0b4d1b; }
</style>
</head>
<body>
<header>
  <h1>__TITLE__</h1>
  <div id="legend"></div>
  <div id="info">wheel: zoom &middot; drag: pan &middot; double click: whole history</div>
</header>
<svg id="chart" xmlns="http://www.w3.org/2000/svg"></svg>
<script type="application/json" id="lumaret-data">__DATA__</script>
<script>
(function () {
  "use strict";
  var D = JSON.parse(document.getElementById("lumaret-data").textContent);
  var svg = document.getElementById("chart");
  var info = document.getElementById("info");
  var N = D.close.length;
  var M = { left: 8, right: 78, top: 10, bottom: 26 };
  var MIN_BARS = 8;
  var view = { from: -0.5, to: N - 0.5 };

  function pad(v) { return v < 10 ? "0" + v : String(v); }
  function stamp(t) {
    var d = new Date(t * 1000);
    var day = d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate());
    return D.daily ? day : day + " " + pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes());
  }
  function price(v) { return Math.abs(v) < 1000 ? v.toFixed(4) : v.toFixed(2); }
  function niceStep(span, count) {
    var raw = span / count, mag = Math.pow(10, Math.floor(Math.log10(raw)));
    var steps = [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) { if (steps[i] * mag >= raw) { return steps[i] * mag; } }
    return 10 * mag;
  }

  var vvip = D.signals.filter(function (s) { return s.vvip; }).length;
  document.getElementById("legend").textContent =
    N + " bars, " + stamp(D.time[0]) + " .. " + stamp(D.time[N - 1]) + "; " +
    D.lines.length + " lines held at the last bar (solid: span, dashed: extension once " +
    "crossed, grey: violated; dotted: nearest support and resistance to the last close; " +
    "green and red steps: each bar's nearest support and resistance); " +
    D.signals.length + " signals (" + vvip + " vvip in green) at their break price";

  function clampView(from, to) {
    var span = Math.min(Math.max(to - from, MIN_BARS), N + 40);
    var lo = -20.5, hi = N + 19.5;
    if (from < lo) { from = lo; }
    if (from + span > hi) { from = hi - span; }
    view.from = from; view.to = from + span;
  }

  function draw() {
    var W = svg.clientWidth || 800, H = svg.clientHeight || 500;
    var pw = Math.max(W - M.left - M.right, 10), ph = Math.max(H - M.top - M.bottom, 10);
    var first = Math.max(0, Math.ceil(view.from)), last = Math.min(N - 1, Math.floor(view.to));
    var lo = Infinity, hi = -Infinity, i;
    for (i = first; i <= last; i++) {
      if (D.low[i] < lo) { lo = D.low[i]; }
      if (D.high[i] > hi) { hi = D.high[i]; }
    }
    if (!(hi >= lo)) { lo = 0; hi = 1; }
    var margin = (hi - lo) * 0.06 || Math.abs(hi) * 0.01 || 1;
    lo -= margin; hi += margin;
    var span = view.to - view.from;
    function X(bar) { return M.left + (bar - view.from) / span * pw; }
    function Y(v) { return M.top + (hi - v) / (hi - lo) * ph; }
    var out = [];
    out.push('<defs><clipPath id="plot"><rect x="' + M.left + '" y="' + M.top + '" width="' +
             pw + '" height="' + ph + '"/></clipPath></defs>');

    // Axes: prices on the right, times below.
    out.push('<g class="axis">');
    var step = niceStep(hi - lo, 6), decimals = 0;
    while (decimals < 8 && Math.abs(Math.round(step * Math.pow(10, decimals)) -
                                    step * Math.pow(10, decimals)) > 1e-6) { decimals++; }
    for (var k = Math.ceil(lo / step); k * step <= hi; k++) {
      var y = Y(k * step).toFixed(1);
      out.push('<line x1="' + M.left + '" x2="' + (M.left + pw) + '" y1="' + y + '" y2="' + y +
               '"/><text x="' + (M.left + pw + 6) + '" y="' + y + '" dy="4">' +
               (k * step).toFixed(decimals) + '</text>');
    }
    out.push('<text x="' + (M.left + pw + 6) + '" y="' + (M.top + 10) + '">price</text>');
    var tstep = Math.max(1, Math.round(span / Math.max(2, Math.floor(pw / 130))));
    for (i = Math.ceil(first / tstep) * tstep; i <= last; i += tstep) {
      var x = X(i).toFixed(1);
      out.push('<line x1="' + x + '" x2="' + x + '" y1="' + M.top + '" y2="' + (M.top + ph) +
               '"/><text x="' + x + '" y="' + (H - 8) + '" text-anchor="middle">' +
               stamp(D.time[i]) + '</text>');
    }
    out.push('</g><g clip-path="url(#plot)">');

    // Candles, merged so that each is at least 4 pixels wide.
    var per = Math.max(1, Math.ceil(4 * span / pw)), candles = 0;
    var body = Math.max(1, pw / span * per * 0.7);
    for (var g = Math.floor(first / per) * per; g <= last; g += per) {
      var a = Math.max(g, first), b = Math.min(g + per - 1, last);
      var o = D.open[a], c = D.close[b], h = -Infinity, l = Infinity;
      for (i = a; i <= b; i++) {
        if (D.high[i] > h) { h = D.high[i]; }
        if (D.low[i] < l) { l = D.low[i]; }
      }
      var cx = X((a + b) / 2), top = Y(Math.max(o, c)), bottom = Y(Math.min(o, c));
      out.push('<g class="candle ' + (c >= o ? "up" : "down") + '"><line x1="' + cx.toFixed(1) +
               '" x2="' + cx.toFixed(1) + '" y1="' + Y(h).toFixed(1) + '" y2="' + Y(l).toFixed(1) +
               '"/><rect x="' + (cx - body / 2).toFixed(1) + '" y="' + top.toFixed(1) +
               '" width="' + body.toFixed(1) + '" height="' + Math.max(1, bottom - top).toFixed(1) +
               '"/></g>');
      candles++;
    }

    // Lines as they are, then the nearest support and resistance across the plot.
    var lines = 0;
    D.lines.forEach(function (ln) {
      var reach = ln.ext === null ? ln.end : ln.ext;
      if (reach < view.from || ln.start > view.to) { return; }
      var y = Y(ln.price).toFixed(1), w = (1 + 0.4 * Math.min(ln.pivots, 5)).toFixed(1);
      var part = '<g class="lm-line' + (ln.violated ? " violated" : "") + '"><title>' +
        price(ln.price) + ": " + ln.pivots + " pivot(s), " + stamp(D.time[ln.start]) + " .. " +
        stamp(D.time[ln.end]) + (ln.ext === null ? ", not crossed" : ", crossed to " +
        stamp(D.time[ln.ext])) + (ln.violated ? ", violated" : "") + '</title>' +
        '<line class="span" x1="' + X(ln.start).toFixed(1) + '" x2="' + X(ln.end).toFixed(1) +
        '" y1="' + y + '" y2="' + y + '" stroke-width="' + w + '"/>' +
        '<circle cx="' + X(ln.start).toFixed(1) + '" cy="' + y + '" r="2.5"/>';
      if (ln.end !== ln.start) {
        part += '<circle cx="' + X(ln.end).toFixed(1) + '" cy="' + y + '" r="2.5"/>';
      }
      if (ln.ext !== null && ln.ext > ln.end) {
        part += '<line class="ext" x1="' + X(ln.end).toFixed(1) + '" x2="' + X(ln.ext).toFixed(1) +
          '" y1="' + y + '" y2="' + y + '" stroke-width="1"/>';
      }
      out.push(part + "</g>");
      lines++;
    });
    // The nearest support and resistance of every bar, as steps.
    var levels = 0;
    ["support", "resistance"].forEach(function (side) {
      var values = D[side], d = [], prev = null;
      for (var i = first; i <= last; i++) {
        var v = values[i];
        if (v === null) { prev = null; continue; }
        var x0 = X(i - 0.5).toFixed(1), x1 = X(i + 0.5).toFixed(1), y = Y(v).toFixed(1);
        d.push(v === prev ? "H" + x1 : "M" + x0 + "," + y + "H" + x1);  // no risers
        prev = v;
      }
      if (d.length) {
        out.push('<path class="lm-level ' + side + '" d="' + d.join("") + '"/>');
        levels++;
      }
    });
    out.push("</g>");
    D.lines.forEach(function (ln) {
      if (!ln.nearest) { return; }
      var y = Y(ln.price);
      if (y < M.top || y > M.top + ph) { return; }
      var pct = 100 * (ln.price - D.close[N - 1]) / D.close[N - 1];
      out.push('<g class="lm-nearest ' + ln.nearest + '"><line x1="' + M.left + '" x2="' +
               (M.left + pw) + '" y1="' + y.toFixed(1) + '" y2="' + y.toFixed(1) + '"/>' +
               '<text x="' + (M.left + pw - 4) + '" y="' + y.toFixed(1) + '" dy="' +
               (ln.nearest === "support" ? 13 : -4) + '" text-anchor="end">' + ln.nearest + " " +
               price(ln.price) + " (" + (pct >= 0 ? "+" : "") + pct.toFixed(2) + "%, " +
               ln.pivots + " pivots)</text></g>");
    });

    // Signals: triangles with their tip at the break price.
    var signals = 0, sz = 5;
    out.push('<g clip-path="url(#plot)">');
    D.signals.forEach(function (s) {
      if (s.bar < view.from || s.bar > view.to) { return; }
      var x = X(s.bar), y = Y(s.price);
      out.push('<path class="lm-signal' + (s.vvip ? " vvip" : "") + '" d="M' + x.toFixed(1) +
               "," + y.toFixed(1) + "l" + sz + "," + 2 * sz + "h" + (-2 * sz) + 'z"><title>' +
               (s.vvip ? "vvip signal " : "signal ") + stamp(D.time[s.bar]) + " at " +
               price(s.price) + "</title></path>");
      signals++;
    });
    out.push("</g>");
    svg.innerHTML = out.join("");
    svg.dataset.lines = String(lines);
    svg.dataset.signals = String(signals);
    svg.dataset.candles = String(candles);
    svg.dataset.levels = String(levels);
    svg.dataset.view = view.from.toFixed(3) + "," + view.to.toFixed(3);
  }

  function barAt(clientX) {
    var r = svg.getBoundingClientRect();
    var pw = Math.max(r.width - M.left - M.right, 10);
    return view.from + (clientX - r.left - M.left) / pw * (view.to - view.from);
  }

  svg.addEventListener("wheel", function (e) {
    e.preventDefault();
    var at = barAt(e.clientX), k = Math.exp(e.deltaY * 0.0015);
    clampView(at - (at - view.from) * k, at + (view.to - at) * k);
    draw();
  }, { passive: false });

  var drag = null;
  svg.addEventListener("pointerdown", function (e) {
    drag = { x: e.clientX, from: view.from, to: view.to };
    svg.classList.add("panning");
  });
  window.addEventListener("pointermove", function (e) {
    if (drag) {
      var r = svg.getBoundingClientRect();
      var per = (drag.to - drag.from) / Math.max(r.width - M.left - M.right, 10);
      clampView(drag.from - (e.clientX - drag.x) * per, drag.to - (e.clientX - drag.x) * per);
      draw();
      return;
    }
    var i = Math.round(barAt(e.clientX));
    if (i >= 0 && i < N && e.target instanceof Node && svg.contains(e.target)) {
      info.textContent = stamp(D.time[i]) + "  open " + price(D.open[i]) + "  high " +
        price(D.high[i]) + "  low " + price(D.low[i]) + "  close " + price(D.close[i]) +
        "  support " + (D.support[i] === null ? "none" : price(D.support[i])) +
        "  resistance " + (D.resistance[i] === null ? "none" : price(D.resistance[i]));
    }
  });
  window.addEventListener("pointerup", function () {
    drag = null;
    svg.classList.remove("panning");
  });
  svg.addEventListener("dblclick", function () { view.from = -0.5; view.to = N - 0.5; draw(); });
  window.addEventListener("resize", draw);
  draw();
  document.documentElement.dataset.ready = "1";
})();
</script>
</body>
</html>
"""
