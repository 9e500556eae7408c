"""The native series of LumaretIndicator against the Python-level views, in the same backtests.

Each run puts both hosts (``series="native"`` and ``series="python"``) on the same feed in
one Cerebro and compares what the indicator read, every per-bar line value, every signal and
the final containers field by field (floats by ``float.hex``).
"""

import datetime
import math
import re
import warnings

import backtrader as bt
import pytest

import lumaret
from lumaret.bt import BarSeries, FeedSeries, IntFeedSeries, LumaretIndicator, bars_feed
from lumaret.reference_host import BarResult, compute
from lumaret.reference_host.series import Series

from batch_helpers import SMALL, canon, random_bars, snapshot

SERIES = ("close_series", "open_series", "high_series", "low_series", "time_series",
          "normal_high_by_point", "normal_low_by_point", "trending_high_by_point",
          "trending_low_by_point", "is_ma_trending", "close_avg_percent")
OUTPUT_LINES = LumaretIndicator.lines.getlinealiases()
BACK = 12  # offsets read per bar and series: 0 .. -(BACK - 1)


def reads(ind):
    """What each series shows now at offsets 0 .. -(BACK - 1), and as its current value."""
    return [(name, [canon(getattr(ind, name)[-k]) for k in range(BACK)],
             canon(getattr(ind, name) > 0.0))
            for name in SERIES]


def results_of(ind):
    def one(r):
        return tuple(canon(getattr(r, f)) for f in BarResult._fields)
    return [one(r) for r in ind.signal_results], one(ind.last_result)


def state_of(ind):
    return snapshot([], ind.ledges, ind.vip_by_points, ind.new_vip_by_points, ind.rebounds,
                    ind.latest_rebounds, [])


def lines_of(ind):
    return {name: [canon(v) for v in getattr(ind.lines, name).array[:len(ind)]]
            for name in OUTPUT_LINES}


def side_by_side(feeds, runonce=True, preload=True, replay=None, resample=None, on=0,
                 **params):
    """Runs both hosts on ``feeds[on]``; returns (native, python, per-bar reads of each)."""

    class Strategy(bt.Strategy):
        def __init__(self):
            data = self.datas[on]
            self.native = LumaretIndicator(data, **params)
            self.python = LumaretIndicator(data, series="python", **params)
            self.seen = {"native": [], "python": []}
            self.bars_seen = -1

        def next(self):
            # Reads of the bar as first delivered (a replayed bar comes again while it grows).
            if len(self.native) != self.bars_seen:
                self.bars_seen = len(self.native)
                self.seen["native"].append(reads(self.native))
                self.seen["python"].append(reads(self.python))

    cerebro = bt.Cerebro(stdstats=False, runonce=runonce, preload=preload)
    for feed in feeds:
        if replay is not None:
            cerebro.replaydata(feed, **replay)
        elif resample is not None:
            cerebro.resampledata(feed, **resample)
        else:
            cerebro.adddata(feed)
    cerebro.addstrategy(Strategy)
    strategy = cerebro.run()[0]
    return strategy.native, strategy.python, strategy.seen


def assert_same(native, python, seen, next_mode):
    assert {type(getattr(native, name)) for name in SERIES} == {Series}  # the native ones
    assert {type(getattr(python, name)) for name in SERIES} == {FeedSeries, IntFeedSeries}
    assert results_of(native) == results_of(python)
    assert lines_of(native) == lines_of(python)
    assert state_of(native) == state_of(python)
    assert native.dropped_pivots == python.dropped_pivots
    if next_mode:
        assert seen["native"] == seen["python"]
        assert len(seen["native"]) == len(native)


def orcl(load_bars):
    return load_bars("orcl", 1500, 1900)


@pytest.mark.parametrize("runonce, preload", [(True, True), (False, True), (False, False)])
@pytest.mark.parametrize("source, params", [
    ("orcl", {}),
    ("random 3", SMALL),
    ("random 17", dict(SMALL, only_body_cross=True, allow_reuse_by_point=True)),
    ("random 29", dict(SMALL, ledge_extend_bar_cross_threshold=7, bar_cross_threshold=12,
                       ledge_overlap_ca_percent_multiplier=2, close_avg_percent_window=5,
                       trend_fast_window=4, trend_slope_window=2, high_by_point_m_on_trend=1)),
])
def test_same_reads_lines_signals_and_containers(load_bars, native, source, params, runonce,
                                                 preload):
    bars = orcl(load_bars) if source == "orcl" else random_bars(int(source.split()[1]), 350)
    ind, py, seen = side_by_side([bars_feed(bars)], runonce=runonce, preload=preload, **params)
    assert_same(ind, py, seen, next_mode=not runonce)
    assert len(ind.signal_results) >= 3 and len(ind) == len(bars)


def test_same_in_chart_mode(load_bars, native):
    ind, py, seen = side_by_side([bars_feed(orcl(load_bars))], runonce=False,
                                 walk_forward=False)
    assert_same(ind, py, seen, next_mode=True)
    assert ind.signal_results and ind.dropped_pivots == 0


@pytest.mark.parametrize("how, runonce, preload", [
    ("replay", True, True), ("replay", False, True),  # replaying turns preloading off
    ("resample", True, True), ("resample", False, True), ("resample", False, False)])
def test_same_on_bars_built_by_backtrader(load_bars, native, how, runonce, preload):
    # 5-minute bars made into 30-minute bars; replay delivers each one six times as it grows.
    bars = load_bars("intraday")
    spec = dict(timeframe=bt.TimeFrame.Minutes, compression=30)
    kw = {how: spec}
    ind, py, seen = side_by_side([bars_feed(bars)], runonce=runonce, preload=preload, **kw)
    assert_same(ind, py, seen, next_mode=how == "replay" or not runonce)
    assert len(ind.signal_results) >= 3 and len(ind) < len(bars) / 5


@pytest.mark.parametrize("on", [0, 1])
@pytest.mark.parametrize("runonce", [True, False])
def test_several_feeds_with_the_indicator_on_either(load_bars, native, on, runonce):
    # Two feeds over different spans: the clock of the backtest is not the indicator's.
    feeds = [bars_feed(load_bars("orcl", 1500, 1900)), bars_feed(load_bars("nvda", 1600, 1850))]
    ind, py, seen = side_by_side(feeds, runonce=runonce, on=on, **SMALL)
    assert_same(ind, py, seen, next_mode=False)
    expected = lumaret.run(load_bars(*(("orcl", 1500, 1900), ("nvda", 1600, 1850))[on]), **SMALL)
    assert [(s.bar, s.break_price.hex()) for s in expected.signals] == \
        [(r.bar_index, r.break_price.hex()) for r in ind.signal_results]


class LiveFeed(bt.feed.DataBase):
    """A live feed: each bar comes only when it is asked for (no preloading, no runonce)."""

    params = (("bars", None),)

    def islive(self):
        return True

    def start(self):
        super().start()
        self._pos = 0

    def _load(self):
        bars = self.p.bars
        i = self._pos
        if i >= len(bars):
            return False
        self._pos = i + 1
        lines = self.lines
        lines.datetime[0] = bt.date2num(bars.datetime(i))
        lines.open[0] = bars.open[i]
        lines.high[0] = bars.high[i]
        lines.low[0] = bars.low[i]
        lines.close[0] = bars.close[i]
        lines.volume[0] = 0.0
        return True


def test_live_feed_one_bar_at_a_time(native):
    bars = random_bars(41, 300)
    ind, py, seen = side_by_side([LiveFeed(bars=bars)], **SMALL)
    assert_same(ind, py, seen, next_mode=True)
    assert len(ind) == len(bars) and ind.signal_results
    expected = lumaret.run(bars, **SMALL)
    assert [(s.bar, s.break_price.hex()) for s in expected.signals] == \
        [(r.bar_index, r.break_price.hex()) for r in ind.signal_results]


def test_live_feed_replayed_into_longer_bars(load_bars, native):
    # Each 30-minute bar comes again with every 5-minute bar that grows it.
    bars = load_bars("intraday", 0, 3000)
    ind, py, seen = side_by_side([LiveFeed(bars=bars)], replay=dict(
        timeframe=bt.TimeFrame.Minutes, compression=30), **SMALL)
    assert_same(ind, py, seen, next_mode=True)
    assert len(ind) < len(bars) / 5 and ind.signal_results


@pytest.mark.parametrize("runonce", [True, False])
def test_matches_lumaret_run_field_by_field(load_bars, run_cerebro, native, runonce):
    bars = load_bars("orcl", 0, 1500)
    ind = run_cerebro(bars, runonce=runonce)
    result = lumaret.run(bars)
    assert results_of(ind)[0] == [tuple(canon(getattr(r, f)) for f in BarResult._fields)
                                  for r in result.bar_results()]
    assert state_of(ind) == snapshot([], result.ledges, result.vip_by_points,
                                     result.new_vip_by_points, result.rebounds,
                                     result.latest_rebounds, [])
    # the level lines are the rows per bar of lumaret.run
    rows = result.bar_rows()
    assert sum(r.support_pivots > 1 for r in rows) > 100
    for line, column in (("support", "support"), ("resistance", "resistance"),
                         ("support_pivots", "support_pivots"),
                         ("resistance_pivots", "resistance_pivots"), ("line_count", "lines"),
                         ("pivot_high", "pivot_high"), ("pivot_low", "pivot_low")):
        assert [canon(v) for v in getattr(ind.lines, line).array[:len(ind)]] == \
            [canon(float(getattr(r, column))) for r in rows], line


def test_figure_windows_are_read_once(load_bars, native):
    # Windows changed on the settings during the run change neither host's figures.
    bars = random_bars(23, 300)
    feed = bars_feed(bars)

    class Strategy(bt.Strategy):
        def __init__(self):
            self.native = LumaretIndicator(self.data, **SMALL)
            self.python = LumaretIndicator(self.data, series="python", **SMALL)

        def next(self):
            if len(self) == 100:
                for ind in (self.native, self.python):
                    ind.settings.close_avg_percent_window = 3
                    ind.settings.trend_slow_window = 7
                    ind.settings.high_by_point_n_on_trend = 1

    cerebro = bt.Cerebro(stdstats=False, preload=False)  # the bars come one at a time
    cerebro.adddata(feed)
    cerebro.addstrategy(Strategy)
    strategy = cerebro.run()[0]
    assert_same(strategy.native, strategy.python, None, next_mode=False)
    caps = compute.close_avg_percent(bars.close, 20)
    assert [v.hex() for v in strategy.native.close_avg_percent.values] == [v.hex() for v in caps]


def run_recorded(native, feed, series, calls, params=SMALL, **cerebro_args):
    """Runs LumaretIndicator with ``params`` on ``feed``, appending to ``calls`` the bar of
    each call of its ``update``; returns the indicator."""

    class Rec(native):
        def update(self, *args):
            calls.append(self.bar_index)
            return native.update(self, *args)

    class S(bt.Strategy):
        def __init__(self):
            self.lum = LumaretIndicator(self.data, series=series, indicator_class=Rec, **params)
    cerebro = bt.Cerebro(stdstats=False, **cerebro_args)
    cerebro.adddata(feed)
    cerebro.addstrategy(S)
    return cerebro.run()[0].lum


@pytest.mark.parametrize("series", ["native", "python"])
@pytest.mark.parametrize("window, value, error", [
    ("high_by_point_n", -1, (ValueError, r"setting high_by_point_n=-1 is out of range: expected an integer >= 0")),
    ("trend_slope_window", 2.5, (TypeError, r"setting trend_slope_window=2.5: expected an integer >= 1")),
    ("close_avg_percent_window", 0, (ValueError, r"setting close_avg_percent_window=0 is out of range")),
])
def test_a_bad_window_is_refused_naming_it(native, series, window, value, error):
    calls = []
    with pytest.raises(error[0], match=error[1]):
        run_recorded(native, bars_feed(random_bars(1, 30)), series, calls, {window: value})
    assert calls == []


def test_reads_before_the_first_bar_are_the_fills(load_bars, native):
    ind, py, seen = side_by_side([bars_feed(load_bars("orcl", 0, 5))], runonce=False)
    first = dict((name, values) for name, values, _ in seen["native"][0])
    for name in SERIES:
        fill = ("float", "0x0.0p+0") if name == "is_ma_trending" else ("float", "nan")
        assert first[name][1:] == [fill] * (BACK - 1)
    assert seen["native"] == seen["python"]


class StampedFeed(bt.feed.DataBase):
    """The bars of ``bars``, with the datetimes of ``stamps`` ({bar: datetime}) in place of
    theirs (times that a :class:`Bars` refuses)."""

    params = (("bars", None), ("stamps", {}))

    def start(self):
        super().start()
        self._pos = 0

    def _load(self):
        bars, i = self.p.bars, self._pos
        if i >= len(bars):
            return False
        self._pos = i + 1
        lines = self.lines
        lines.datetime[0] = bt.date2num(self.p.stamps.get(i) or bars.datetime(i))
        for name in ("open", "high", "low", "close"):
            getattr(lines, name)[0] = getattr(bars, name)[i]
        return True


def bar_series(feed, settings=None):
    from lumaret.reference_host import Settings

    class Hold(bt.Indicator):
        lines = ("x",)

        def __init__(self):
            self.series = BarSeries(self.data, settings or Settings())

    class S(bt.Strategy):
        def __init__(self):
            self.hold = Hold(self.data)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(feed)
    cerebro.addstrategy(S)
    return cerebro.run()[0].hold.series


def test_a_bad_time_leaves_the_copy_unchanged():
    # A bar beyond the 32-bit time fields: the error names it and nothing was copied.
    series = bar_series(StampedFeed(bars=random_bars(5, 30),
                                    stamps={20: datetime.datetime(2038, 1, 20)}))
    with pytest.raises(ValueError, match=r"^bar 20: time \d+ .*32-bit"):
        series.load(0)
    assert len(series) == 0 and series.close.values == [] and series.clock.pos == -1


@pytest.mark.parametrize("runonce", [True, False])
def test_times_that_do_not_fit_are_refused_before_the_first_bar(native, runonce):
    bad = StampedFeed(bars=random_bars(5, 60), stamps={40: datetime.datetime(1901, 12, 1)})

    calls = []

    class Rec(native):
        def update(self, *args):
            calls.append(self.bar_index)
            return native.update(self, *args)

    with pytest.raises(ValueError, match="^bar 40: time"):
        side_by_side([bad], runonce=runonce, indicator_class=Rec)
    assert calls == []


def _set(column, bar, value):
    def spoil(bars):
        getattr(bars, column)[bar] = value(bars, bar) if callable(value) else value
    return spoil


#: Bar 40 of a daily feed made into what no bar can be, and what the error says of it.
BAD_BARS = {
    "close nan": (_set("close", 40, math.nan), r"close nan is not a finite number"),
    "high inf": (_set("high", 40, math.inf), r"high inf is not a finite number"),
    "low below 0": (_set("low", 40, -1.0), r"low -1.0 is not above 0"),
    "high below low": (_set("high", 40, lambda b, i: b.low[i] / 2), r"high [\d.]+ is below low"),
    "time repeated": (_set("time", 40, lambda b, i: b.time[i - 1]),
                      r"time 2000-02-09 00:00:00 is not after the bar before's "
                      r"\(2000-02-09 00:00:00\): times must increase; the feed's timeframe is days"),
    "time reversed": (_set("time", 40, lambda b, i: b.time[i - 1] - 86400),
                      r"time 2000-02-08 00:00:00 is not after the bar before's"),
}


def bad_feed(fault, also=None):
    bars = random_bars(5, 60)
    BAD_BARS[fault][0](bars)
    if also is not None:
        _set("close", also, math.nan)(bars)
    return bars_feed(bars, timeframe=bt.TimeFrame.Days)


@pytest.mark.parametrize("fault", sorted(BAD_BARS))
@pytest.mark.parametrize("series", ["native", "python"])
@pytest.mark.parametrize("runonce", [True, False])
def test_a_bad_bar_of_preloaded_data_is_refused_before_the_first_bar(native, fault, series,
                                                                       runonce):
    calls = []
    with pytest.raises(ValueError, match=r"^LumaretIndicator: bar 40 \(2000-02-\d\d 00:00:00\): "
                       + BAD_BARS[fault][1]):
        run_recorded(native, bad_feed(fault), series, calls, runonce=runonce)
    assert calls == []


# (an infinite price makes the indicator's own rounding raise the interpreter's OverflowError
# on a later bar, after the warning)
@pytest.mark.parametrize("fault", sorted(set(BAD_BARS) - {"high inf"}))
@pytest.mark.parametrize("series", ["native", "python"])
def test_a_bad_bar_that_comes_alone_is_taken_with_one_warning(native, fault, series):
    # Bars not preloaded come one at a time, as from a live feed: the strategy goes on.
    calls = []
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        ind = run_recorded(native, bad_feed(fault, also=50), series, calls, preload=False,
                           runonce=False)
    ours = [w for w in seen if "LumaretIndicator" in str(w.message)]
    assert [w.category for w in ours] == [RuntimeWarning]
    assert re.match(r"^LumaretIndicator: bar 40 \(2000-02-\d\d 00:00:00\): " + BAD_BARS[fault][1],
                    str(ours[0].message))
    assert "taken as it comes" in str(ours[0].message)
    assert len(ind) == 60 and calls[-1] == 59


class NoHigh(bt.Indicator):
    """Prices without a high line."""

    lines = ("open", "low", "close", "datetime")

    def next(self):
        for name in self.lines.getlinealiases():
            getattr(self.lines, name)[0] = getattr(self.data, name)[0]


@pytest.mark.parametrize("series", ["native", "python"])
@pytest.mark.parametrize("make, missing", [
    (lambda data: bt.indicators.SMA(data, period=3), "SMA has no 'open' line"),
    (NoHigh, "NoHigh has no 'high' line"),
])
def test_a_feed_without_a_price_line_is_refused(series, make, missing):
    class S(bt.Strategy):
        def __init__(self):
            LumaretIndicator(make(self.data), series=series)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bars_feed(random_bars(1, 20)))
    cerebro.addstrategy(S)
    with pytest.raises(TypeError, match="needs a price feed: %s" % missing):
        cerebro.run()


@pytest.mark.parametrize("series, exactbars, error", [
    ("native", 1, "the feed's 'open' line keeps only its last bars .*exactbars"),
    ("python", 1, "the feed's 'open' line keeps only its last bars .*exactbars"),
    ("python", -1, "time_series: the line keeps only its last bars .*exactbars"),
    ("native", -1, None),  # the feed is kept whole: the native series have what they need
])
def test_exactbars_is_refused_naming_the_line(native, series, exactbars, error):
    class S(bt.Strategy):
        def __init__(self):
            self.lum = LumaretIndicator(self.data, series=series, **SMALL)
    bars = random_bars(1, 300)
    cerebro = bt.Cerebro(stdstats=False, exactbars=exactbars)
    cerebro.adddata(bars_feed(bars))
    cerebro.addstrategy(S)
    if error is None:
        ind = cerebro.run()[0].lum
        expected = lumaret.run(bars, **SMALL)
        assert [(s.bar, s.break_price) for s in expected.signals] == \
            [(r.bar_index, r.break_price) for r in ind.signal_results] != []
    else:
        with pytest.raises(ValueError, match=error):
            cerebro.run()


@pytest.mark.parametrize("params, error, message", [
    ({"series": "numpy"}, ValueError, "unknown series 'numpy'"),
    ({"indicator_class": "Lumaret"}, TypeError,
     r"^LumaretIndicator: indicator_class must be the indicator's class .* or None, not str$"),
    ({"walk_forward": "no"}, TypeError,
     "^LumaretIndicator: walk_forward must be True or False, not str 'no'$"),
    ({"drop_stale_pivots": 1}, TypeError,
     "^LumaretIndicator: drop_stale_pivots must be True or False, not int 1$"),
])
def test_bad_params_are_refused(params, error, message):
    class S(bt.Strategy):
        def __init__(self):
            LumaretIndicator(self.data, **params)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bars_feed(random_bars(1, 5)))
    cerebro.addstrategy(S)
    with pytest.raises(error, match=message):
        cerebro.run()


@pytest.mark.parametrize("default, error", [
    (False, None),  # a subclass's own default is a param as any other
    ("no", "^LumaretIndicator: walk_forward must be True or False, not str 'no'$"),
])
def test_a_subclass_default_of_a_flag_is_checked(load_bars, default, error):
    class ChartLumaret(LumaretIndicator):
        params = (("walk_forward", default),)

    class S(bt.Strategy):
        def __init__(self):
            self.lum = ChartLumaret(self.data, **SMALL)
    bars = load_bars("orcl", 0, 400)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bars_feed(bars))
    cerebro.addstrategy(S)
    if error is not None:
        with pytest.raises(TypeError, match=error):
            cerebro.run()
        return
    ind = cerebro.run()[0].lum
    expected = lumaret.run(bars, mode="chart", **SMALL)
    assert [(r.bar_index, r.break_price) for r in ind.signal_results] == \
        [(s.bar, s.break_price) for s in expected.signals] != []


def test_plot_label_shows_the_params_that_differ():
    class S(bt.Strategy):
        def __init__(self):
            self.a = LumaretIndicator(self.data)
            self.b = LumaretIndicator(self.data, signal_window=15,
                                      vvip_ledge_min_by_point_count=2, walk_forward=False)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bars_feed(random_bars(1, 5)))
    cerebro.addstrategy(S)
    s = cerebro.run()[0]
    assert s.a.plotlabel() == "LumaretIndicator"
    assert s.b.plotlabel() == ("LumaretIndicator (signal_window=15, "
                               "vvip_ledge_min_by_point_count=2, walk_forward=False)")
