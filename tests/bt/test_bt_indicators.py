"""The pivot, trend, close_avg_percent and time series agree with the reference host's."""

import backtrader as bt
import pytest

from lumaret.bt import (BarTime, CloseAvgPercent, MaTrending, PivotHigh, PivotLow, bars_feed,
                        bars_timeframe)
from lumaret.reference_host import compute


def run(bars, runonce, **windows):
    class S(bt.Strategy):
        def __init__(self):
            d = self.data
            self.ind = dict(
                ph=PivotHigh(d, n=windows["n"], m=windows["m"]),
                pl=PivotLow(d, n=windows["n"], m=windows["m"]),
                tr=MaTrending(d, fast=windows["fast"], slow=windows["slow"],
                              slope=windows["slope"]),
                cap=CloseAvgPercent(d, window=windows["window"]),
                time=BarTime(d))
    cerebro = bt.Cerebro(stdstats=False, runonce=runonce)
    cerebro.adddata(bars_feed(bars))
    cerebro.addstrategy(S)
    ind = cerebro.run()[0].ind
    return {k: list(v.lines[0].array) for k, v in ind.items()}


def same(a, b):
    assert len(a) == len(b)
    for i, (x, y) in enumerate(zip(a, b)):
        assert x == y or (x != x and y != y), "bar %d: %r != %r" % (i, x, y)


@pytest.mark.parametrize("runonce", [True, False])
@pytest.mark.parametrize("windows", [
    dict(n=5, m=5, fast=20, slow=50, slope=5, window=20),
    dict(n=2, m=0, fast=3, slow=7, slope=1, window=1),
    dict(n=0, m=3, fast=9, slow=4, slope=6, window=35),
])
def test_series_equal_the_reference_computation(load_bars, runonce, windows):
    bars = load_bars("nvda", 300, 700)  # includes flat stretches and sharp moves
    got = run(bars, runonce, **windows)
    w = windows
    same(got["ph"], compute.pivot_highs(bars.high, w["n"], w["m"]))
    same(got["pl"], compute.pivot_lows(bars.low, w["n"], w["m"]))
    same(got["tr"], [1.0 if v else 0.0 for v in
                     compute.ma_trending(bars.close, w["fast"], w["slow"], w["slope"])])
    same(got["cap"], compute.close_avg_percent(bars.close, w["window"]))
    assert got["time"] == [float(t) for t in bars.time]


@pytest.mark.parametrize("name, timeframe", [("orcl", bt.TimeFrame.Days),
                                             ("intraday", bt.TimeFrame.Minutes)])
def test_bar_times_are_those_of_the_file(load_bars, name, timeframe):
    bars = load_bars(name, 0, 300)
    assert bars_timeframe(bars)[0] == timeframe
    got = run(bars, True, n=1, m=1, fast=1, slow=1, slope=1, window=1)["time"]
    assert got == [float(t) for t in bars.time]


def test_daily_bars_of_a_stock_feed_get_their_date_at_midnight(tmp_path, load_bars):
    # backtrader stamps daily bars with the session end (23:59:59.999990); the time
    # series keeps the date alone, as the reference host's CSV reader does.
    bars = load_bars("orcl", 0, 30)
    path = tmp_path / "d.csv"
    with open(path, "w") as f:
        f.write("Date,Open,High,Low,Close,Adj Close,Volume\n")
        for i in range(len(bars)):
            f.write("%s,%r,%r,%r,%r,%r,1000\n" % (
                bars.datetime(i).strftime("%Y-%m-%d"), bars.open[i], bars.high[i],
                bars.low[i], bars.close[i], bars.close[i]))

    class S(bt.Strategy):
        def __init__(self):
            self.t = BarTime(self.data)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bt.feeds.YahooFinanceCSVData(dataname=str(path), adjclose=False))
    cerebro.addstrategy(S)
    got = list(cerebro.run()[0].t.lines.time.array)
    assert got == [float(t) for t in bars.time]
