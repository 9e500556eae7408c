"""Test-side helpers: a market of bars and series, recording settings, field states."""

import math

from .host import Clock, Series, TracingSeries

INF = math.inf

# Settings used by the tests unless a test overrides them. Chosen so that each
# test states the values it depends on; draw_from_recent is off so that
# ``update`` only collects pivots unless a test turns it on.
BASE_SETTINGS = dict(
    allow_reuse_by_point=False,
    bar_count_to_by_point=100,
    bar_cross_threshold=5,
    by_point_weight=1,
    last_by_point_weight=3,
    second_last_by_point_weight=2,
    debug=False,
    debug_start_time=0,
    debug_end_time=2 ** 31 - 1,
    debug_start_price=0.0,
    debug_end_price=INF,
    draw_from_recent=False,
    high_by_point_n=2,
    low_by_point_n=2,
    high_by_point_n_on_trend=3,
    low_by_point_n_on_trend=3,
    high_by_point_m=2,
    low_by_point_m=2,
    high_by_point_m_on_trend=1,
    low_by_point_m_on_trend=1,
    ledge_extend_bar_cross_threshold=3,
    ledge_length_threshold=250,
    ledge_overlap_ca_percent_multiplier=1.0,
    only_body_cross=False,
)


class RecordingSettings:
    """A settings object that logs every attribute read (name, in order)."""

    __slots__ = ("_values", "reads")

    def __init__(self, **overrides):
        values = dict(BASE_SETTINGS)
        values.update(overrides)
        self._values = values
        self.reads = []

    def __getattr__(self, name):
        self.reads.append(name)
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name) from None

    def set(self, **values):
        self._values.update(values)


def make_settings(**overrides):
    return RecordingSettings(**overrides)


class Market:
    """Bars on one clock, with the series an indicator is built over.

    ``bars`` is a list of (open, high, low, close) tuples; ``closes`` alone
    makes flat bars (all four prices equal). Pivot lists and the trend list
    default to "no pivot" (NaN) and "not trending".
    """

    def __init__(self, bars=None, closes=None, times=None, normal_high=None,
                 normal_low=None, trending_high=None, trending_low=None, trend=None,
                 trace=False):
        if bars is None:
            bars = [(c, c, c, c) for c in closes]
        self.bars = list(bars)
        count = len(self.bars)
        nan = [math.nan] * count
        self.clock = Clock()
        self.clock.pos = count - 1
        self.log = []
        self.times = list(times) if times is not None else [1000 + 60 * i for i in range(count)]

        def series(values, name):
            s = Series(list(values), self.clock)
            return TracingSeries(s, name, self.log) if trace else s

        self.open = series([b[0] for b in self.bars], "open")
        self.high = series([b[1] for b in self.bars], "high")
        self.low = series([b[2] for b in self.bars], "low")
        self.close = series([b[3] for b in self.bars], "close")
        self.time = series(self.times, "time")
        self.normal_high = series(normal_high or nan, "normal_high")
        self.normal_low = series(normal_low or nan, "normal_low")
        self.trending_high = series(trending_high or nan, "trending_high")
        self.trending_low = series(trending_low or nan, "trending_low")
        self.trend = series(trend or [False] * count, "trend")

    def indicator(self, impl, settings=None, pos=None, last_bar_index=None, mintick=0.01,
                  cls=None, ledges=None, vip_by_points=None, new_vip_by_points=None,
                  rebounds=None, latest_rebounds=None):
        if pos is None:
            pos = len(self.bars) - 1
        self.clock.pos = pos
        cls = cls or impl.Lumaret
        return cls(
            settings if settings is not None else make_settings(),
            ledges if ledges is not None else [],
            vip_by_points if vip_by_points is not None else [],
            new_vip_by_points if new_vip_by_points is not None else [],
            rebounds if rebounds is not None else [],
            self.normal_high, self.normal_low, self.trending_high, self.trending_low,
            latest_rebounds if latest_rebounds is not None else {},
            self.close, self.open, self.high, self.low, pos, self.time,
            pos if last_bar_index is None else last_bar_index, mintick)

    def goto(self, indicator, pos, last_bar_index=None):
        """Move the clock and the indicator to bar ``pos``."""
        self.clock.pos = pos
        indicator.bar_index = pos
        indicator.last_bar_index = pos if last_bar_index is None else last_bar_index

    def line(self, impl, start, end, value, prices=None, cap=1.0, bar_index=None, **extra):
        """A Ledge over this market, spanning bars ``start``..``end`` at price ``value``."""
        return impl.Ledge(
            self.close, self.open, self.high, self.low,
            self.clock.pos if bar_index is None else bar_index,
            self.time, self.clock.pos, 0.01,
            start, end, self.times[start], self.times[end], value, value,
            [value] if prices is None else prices, cap, **extra)


LINE_FIELDS = ("start_bar_index", "end_bar_index", "start_time", "end_time", "ledge_value",
               "ledge_accum_value", "by_point_values", "close_avg_percent", "bar_crosses",
               "violated", "extended", "extend_end_bar_index", "bar_crosses_post_extend",
               "historical_extend_bar_crosses_checked", "post_extend_end_bar_index")

REBOUND_FIELDS = ("break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                  "break_ledge_extend_bar_cross", "bar_count_close_above_ledge",
                  "vip_by_point_count", "recovered")

APEX_FIELDS = ("n", "m", "price", "close_at_pivot", "bar_index_at_pivot", "bar_time_at_pivot",
               "is_high", "is_trending", "used", "close_avg_percent")


class LoggedList(list):
    """A list that logs its length reads, item reads and pops (`log`), each through the interpreter."""

    def __init__(self, items, log):
        super().__init__(items)
        self.log = log

    def __len__(self):
        self.log.append("len")
        return super().__len__()

    def __getitem__(self, k):
        self.log.append("get")
        return super().__getitem__(k)

    def pop(self, k=-1):
        self.log.append("pop")
        return super().pop(k)


def line_state(line):
    return {f: getattr(line, f) for f in LINE_FIELDS}


def rebound_state(rebound):
    return {f: getattr(rebound, f) for f in REBOUND_FIELDS}


def apex_state(apex):
    return {f: getattr(apex, f) for f in APEX_FIELDS}


def make_apex(impl, price, bar, time, cap=1.0, is_high=True):
    return impl.Apex(2, 2, price, price, bar, time, is_high, False, cap)
