"""The series views the native indicator reads, inside real backtrader runs."""

import math

import backtrader as bt
import pytest

from lumaret.bt import FeedSeries, IntFeedSeries, bars_feed


class Probe(bt.Indicator):
    """Records, on every bar, what the views of the data's close and low lines show."""

    lines = ("dummy",)

    def __init__(self):
        self.close_s = FeedSeries(self.data.close)
        self.low_s = FeedSeries(self.data.low)
        self.seen = []

    def next(self):
        c, lo = self.close_s, self.low_s
        self.seen.append(dict(
            now=c[0], back1=c[-1], back3=c[-3], len=len(c),
            gt=c > 10.0, lt=c < 10.0, eq=c == c[0], ne=c != c[0],
            mul=c * 2.0, rmul=2.0 * c, reflected=lo[-1] < lo, min_is_series=min(c, lo),
            float=float(c)))


def run(bars, runonce):
    class S(bt.Strategy):
        def __init__(self):
            self.probe = Probe(self.data)
    cerebro = bt.Cerebro(stdstats=False, runonce=runonce)
    cerebro.adddata(bars_feed(bars))
    cerebro.addstrategy(S)
    return cerebro.run()[0].probe


@pytest.mark.parametrize("runonce", [True, False])
def test_views_follow_the_current_bar_and_never_read_ahead(load_bars, runonce):
    bars = load_bars("orcl", 0, 40)
    seen = run(bars, runonce).seen
    assert len(seen) == len(bars)
    for i, row in enumerate(seen):
        assert row["now"] == bars.close[i]
        assert row["len"] == i + 1
        # Before the first bar the view gives NaN; a raw line would wrap to the end of
        # its preloaded buffer, i.e. to future bars.
        for key, k in (("back1", 1), ("back3", 3)):
            if i - k >= 0:
                assert row[key] == bars.close[i - k]
            else:
                assert math.isnan(row[key])
        assert row["gt"] is (bars.close[i] > 10.0) and row["lt"] is (bars.close[i] < 10.0)
        assert row["eq"] is True and row["ne"] is False
        assert row["mul"] == row["rmul"] == bars.close[i] * 2.0
        assert row["float"] == bars.close[i]
        if i >= 1:
            assert row["reflected"] is (bars.low[i - 1] < bars.low[i])
        assert isinstance(row["min_is_series"], FeedSeries)


def test_index_errors_and_int_view(load_bars):
    bars = load_bars("orcl", 0, 5)
    feed = bars_feed(bars)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(feed)
    cerebro.addstrategy(bt.Strategy)
    cerebro.run()
    line = feed.lines.close
    line.home()
    line.advance(3)
    s = FeedSeries(line)
    assert s[0] == bars.close[2] and s[-2] == bars.close[0]
    with pytest.raises(IndexError):
        s[1]
    for bad in (0.0, "0", None, slice(0, 1)):
        with pytest.raises(TypeError):
            s[bad]
    i = IntFeedSeries(line)
    assert i[0] == int(bars.close[2]) and type(i[0]) is int and type(i[-1]) is int
    assert i < 10 ** 6
    with pytest.raises(TypeError):
        hash(s)


def test_bounded_line_is_refused():
    line = bt.linebuffer.LineBuffer()
    line.qbuffer(5)
    with pytest.raises(ValueError, match="exactbars"):
        FeedSeries(line)
