"""``lumaret demo --html``: the page, opened in a real headless Chromium."""

import os

import pytest

import lumaret
from demo_browser import Browser, find_chromium
from lumaret.demo import cli
from lumaret.reference_host import load_csv


@pytest.fixture(scope="module")
def browser():
    path = find_chromium()
    if path is None:
        if os.environ.get("CI"):
            pytest.fail("Chromium is not installed (.ci/run installs Debian's chromium)")
        pytest.skip("Chromium is not installed (apt-get install chromium)")
    with Browser(path) as b:
        yield b


def chart_state(b):
    return b.evaluate("""(() => {
        const svg = document.getElementById("chart"), root = document.documentElement;
        const view = svg.dataset.view.split(",").map(Number);
        return {ready: root.dataset.ready, errors: root.dataset.errors, from: view[0], to: view[1],
                lines: Number(svg.dataset.lines), signals: Number(svg.dataset.signals),
                candles: Number(svg.dataset.candles), levels: Number(svg.dataset.levels),
                level_nodes: Array.from(svg.querySelectorAll("path.lm-level"),
                                        p => p.classList[1]),
                line_nodes: svg.querySelectorAll("g.lm-line").length,
                signal_nodes: svg.querySelectorAll("path.lm-signal").length,
                vvip_nodes: svg.querySelectorAll("path.lm-signal.vvip").length,
                nearest: Array.from(svg.querySelectorAll("g.lm-nearest"), g => g.textContent),
                fetched: performance.getEntriesByType("resource").length,
                box: svg.getBoundingClientRect().toJSON()};
    })()""")


@pytest.mark.parametrize("name, rows", [("orcl-1995-2014.txt", 5036),
                                        ("2006-min-005.txt", 2142)])
def test_page_draws_every_line_and_signal_and_zooms_and_pans(capsys, tmp_path, price_file, native,
                                                            browser, name, rows):
    path = price_file(name, rows=rows)
    out = tmp_path / "out"
    assert cli.main(["--data", path, "--out", str(out), "--html", "--no-chart"]) == 0
    capsys.readouterr()
    result = lumaret.run(load_csv(path), indicator_class=native)
    signal_bars = [s.bar for s in result.signals]
    assert len(result.lines) >= 5 and len(signal_bars) >= 50

    browser.open((out / "chart.html").as_uri())
    state = chart_state(browser)
    assert (state["ready"], state["errors"], state["fetched"]) == ("1", "0", 0)
    assert state["lines"] == state["line_nodes"] == len(result.lines)
    assert state["signals"] == state["signal_nodes"] == len(signal_bars)
    assert state["vvip_nodes"] == sum(s.is_vvip for s in result.signals)
    assert [t.split()[0] for t in state["nearest"]] == ["support", "resistance"]
    assert state["level_nodes"] == ["support", "resistance"] and state["levels"] == 2
    assert 0 < state["candles"] <= rows

    box = state["box"]
    x, y = box["x"] + box["width"] / 2, box["y"] + box["height"] / 2
    browser.mouse("mouseWheel", x, y, deltaX=0, deltaY=-800)
    zoomed = chart_state(browser)
    span = zoomed["to"] - zoomed["from"]
    assert 8 <= span < 0.5 * rows
    assert zoomed["signals"] == zoomed["signal_nodes"] == sum(
        zoomed["from"] <= bar <= zoomed["to"] for bar in signal_bars)

    browser.mouse("mouseMoved", x, y)  # the bar under the pointer, with its levels
    info = browser.evaluate("document.getElementById('info').textContent").split()
    stamp = " ".join(info[:info.index("open")])
    daily = name.startswith("orcl")
    bar = [result.bars.datetime(i).strftime("%Y-%m-%d" if daily else "%Y-%m-%d %H:%M")
           for i in range(rows)].index(stamp)
    assert zoomed["from"] <= bar <= zoomed["to"]
    row = result.bar_rows()[bar]
    shown = lambda v: "%.4f" % v if abs(v) < 1000 else "%.2f" % v  # noqa: E731
    assert info[info.index("close") + 1] == shown(result.bars.close[bar])
    assert info[info.index("support") + 1] == shown(row.support)
    assert info[info.index("resistance") + 1] == shown(row.resistance)

    browser.mouse("mousePressed", x, y, button="left", buttons=1, clickCount=1)
    browser.mouse("mouseMoved", x + 200, y, button="left", buttons=1)
    browser.mouse("mouseReleased", x + 200, y, button="left", buttons=0, clickCount=1)
    panned = chart_state(browser)
    assert panned["to"] - panned["from"] == pytest.approx(span)
    assert panned["from"] < zoomed["from"]  # dragged right: earlier bars come into view

    browser.mouse("mousePressed", x, y, button="left", buttons=1, clickCount=2)
    browser.mouse("mouseReleased", x, y, button="left", buttons=0, clickCount=2)
    whole = chart_state(browser)
    assert (whole["from"], whole["to"]) == (-0.5, rows - 0.5)
    assert whole["signals"] == len(signal_bars)
    assert whole["errors"] == "0" and browser.errors == []


def test_page_shows_a_hostile_file_name_as_text(capsys, tmp_path, price_file, native, browser):
    name = 'a<!--<script><b onmouseover="x">&amp;\'.csv'
    path = tmp_path / name
    os.rename(price_file(rows=400), path)
    out = tmp_path / "out"
    assert cli.main(["--data", str(path), "--out", str(out), "--html", "--no-chart"]) == 0
    capsys.readouterr()
    browser.open((out / "chart.html").as_uri())
    assert browser.evaluate("document.title") == name + ": lumaret demo"
    assert browser.evaluate("document.querySelector('h1').textContent") == name
    assert browser.evaluate("document.querySelectorAll('b').length") == 0
    assert chart_state(browser)["errors"] == "0" and browser.errors == []
