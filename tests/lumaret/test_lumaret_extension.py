"""Extension of lines to their first cross and the watch after it (current bar and history scan)."""

import pytest

PRICE = 10.0
#        open  close  high  low
BARS = [(9.0, 9.5, 9.6, 8.9),     # 0
        (9.0, 9.5, 9.6, 8.9),     # 1  the line's last pivot
        (9.0, 9.8, 10.0, 8.9),    # 2  high equal to the price: no cross
        (9.5, 9.8, 10.5, 9.4),    # 3  wick cross: the first cross, extension
        (9.5, 9.8, 9.9, 9.4),     # 4  no cross
        (9.5, 10.5, 10.6, 9.4),   # 5  body cross: opens the watch
        (9.5, 9.8, 10.2, 9.4),    # 6  wick cross
        (10.5, 9.5, 10.6, 9.4)]   # 7  body cross

STATE = ("extended", "extend_end_bar_index", "historical_extend_bar_crosses_checked",
         "post_extend_end_bar_index", "bar_crosses_post_extend", "violated")


def state(line):
    return tuple(getattr(line, k) for k in STATE)


def host_for(make_host, bars=BARS, **settings):
    o, c, h, l = zip(*bars)
    return make_host(list(c), open=list(o), high=list(h), low=list(l), **settings)


# After each bar from 2 to 7, called once per bar:
#   (extended, extend_end, checked, post_end, count, violated)
PHASES = {
    # only_body_cross, threshold
    (False, 1): [(False, 0, False, 0, 0, False), (True, 3, False, 0, 0, False), (True, 3, False, 0, 0, False),
                 (True, 3, True, 5, 1, False), (True, 3, True, 5, 2, True), (True, 3, True, 5, 3, True)],
    (True, 1): [(False, 0, False, 0, 0, False), (True, 3, False, 0, 0, False), (True, 3, False, 0, 0, False),
                (True, 3, True, 5, 1, False), (True, 3, True, 6, 1, False), (True, 3, True, 6, 2, True)],
    (False, 0): [(False, 0, False, 0, 0, False), (True, 3, False, 0, 0, False), (True, 3, False, 0, 0, False),
                 (True, 3, True, 5, 1, False), (True, 3, True, 5, 2, True), (True, 3, True, 5, 3, True)],
    (True, 3): [(False, 0, False, 0, 0, False), (True, 3, False, 0, 0, False), (True, 3, False, 0, 0, False),
                (True, 3, True, 5, 1, False), (True, 3, True, 6, 1, False), (True, 3, True, 7, 2, False)],
}
METHODS = ["extend_ledge_to_first_cross_from_history", "extend_ledge_to_first_cross"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("body, threshold", list(PHASES))
def test_three_phases_bar_by_bar(make_host, method, body, threshold):
    host = host_for(make_host, only_body_cross=body, ledge_extend_bar_cross_threshold=threshold)
    host.goto(1)
    line = host.ledge(PRICE, 0, 1)
    host.ledges.append(line)
    seen = []
    for bar in range(2, 8):
        host.goto(bar)
        getattr(host.ind, method)()
        seen.append(state(line))
    assert seen == PHASES[body, threshold]


@pytest.mark.parametrize("body, threshold", list(PHASES))
def test_one_history_scan_carries_a_line_through_every_phase(make_host, body, threshold):
    host = host_for(make_host, only_body_cross=body, ledge_extend_bar_cross_threshold=threshold)
    host.goto(7)
    line = host.ledge(PRICE, 0, 1)
    host.ledges.append(line)
    assert host.ind.extend_ledge_to_first_cross_from_history() is True
    assert state(line) == PHASES[body, threshold][-1]
    # a watched line is examined on the current bar only: calling again counts bar 7 once more
    host.ind.extend_ledge_to_first_cross_from_history()
    assert line.bar_crosses_post_extend == PHASES[body, threshold][-1][4] + 1


def test_rescan_of_an_unwatched_line_reproduces_its_state(make_host):
    host = host_for(make_host)
    host.goto(4)
    line = host.ledge(PRICE, 0, 1)
    host.ledges.append(line)
    host.ind.extend_ledge_to_first_cross_from_history()
    first = state(line)
    host.ind.extend_ledge_to_first_cross_from_history()
    assert state(line) == first == (True, 3, False, 0, 0, False)


def test_no_extension_until_a_bar_after_the_line_time(make_host):
    host = host_for(make_host)
    host.goto(7)
    # a line whose time is that of bar 4 (as when its pivot was reported on bar 4)
    line = host.ledge(PRICE, 0, 1, end_time=host.time.values[4])
    host.ledges.append(line)
    host.ind.extend_ledge_to_first_cross_from_history()
    assert (line.extended, line.extend_end_bar_index) == (True, 5)
    # current bar form: a bar with the line's own time never extends it
    host = host_for(make_host)
    host.goto(3)
    line = host.ledge(PRICE, 0, 1, end_time=host.time.values[3])
    host.ledges.append(line)
    host.ind.extend_ledge_to_first_cross()
    assert line.extended is False


def test_current_bar_form_extends_again_on_the_extension_bar(make_host):
    host = host_for(make_host)
    host.goto(3)
    line = host.ledge(PRICE, 0, 1)
    host.ledges.append(line)
    assert host.ind.extend_ledge_to_first_cross() is None
    line.extend_end_bar_index = 3.0  # equal to the bar index, and told apart from what a write stores
    host.ind.extend_ledge_to_first_cross()
    assert state(line) == (True, 3, False, 0, 0, False) and type(line.extend_end_bar_index) is int
    # the history scan leaves the same line alone on that bar
    line.extend_end_bar_index = 3.0
    host.ind.extend_ledge_to_first_cross_from_history()
    assert state(line) == (True, 3, False, 0, 0, False) and type(line.extend_end_bar_index) is float


@pytest.mark.parametrize("method", METHODS)
def test_no_lines(make_host, method):
    host = host_for(make_host)
    host.goto(3)
    result = getattr(host.ind, method)()
    assert result is (True if method.endswith("history") else None)


def write_log_ledge(lm):
    class LoggingLedge(lm.Ledge):
        def __setattr__(self, name, value):
            if "log" in self.__dict__:
                self.log.append(name)
            object.__setattr__(self, name, value)
    return LoggingLedge


@pytest.mark.parametrize("method, extension, opening", [
    ("extend_ledge_to_first_cross", ["extended", "extend_end_bar_index"],
     ["bar_crosses_post_extend", "historical_extend_bar_crosses_checked", "post_extend_end_bar_index"]),
    ("extend_ledge_to_first_cross_from_history", ["extend_end_bar_index", "extended"],
     ["bar_crosses_post_extend", "post_extend_end_bar_index", "historical_extend_bar_crosses_checked"]),
])
def test_order_of_writes(make_host, lm, method, extension, opening):
    host = host_for(make_host)
    host.goto(1)
    cls = write_log_ledge(lm)
    line = cls(*[getattr(host.ind, k) for k in ("close", "open", "high", "low", "bar_index", "time",
                                                 "last_bar_index", "mintick")],
               0, 1, 1000, 1010, PRICE, PRICE, [PRICE], 1.0)
    line.__dict__["log"] = []
    host.ledges.append(line)
    host.goto(3)
    getattr(host.ind, method)()
    assert line.log == extension
    line.log.clear()
    host.goto(5)
    getattr(host.ind, method)()
    assert line.log == opening


def test_errors_propagate_with_earlier_lines_updated(make_host):
    host = host_for(make_host)
    host.goto(3)
    good = host.ledge(PRICE, 0, 1)
    bad = host.ledge(PRICE, 0, 1)
    bad.end_bar_index = 1.5  # a float bar count: range() refuses it
    host.ledges.extend([good, bad])
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        host.ind.extend_ledge_to_first_cross_from_history()
    assert good.extended is True



def subclassed(series):
    """The series as an instance of a subclass of its type: the scan then runs as the statements."""
    cls = type(series)
    return type("Sub" + cls.__name__, (cls,), {"__slots__": ()})(series.values, series.clock, series.fill)


@pytest.mark.parametrize("in_place", [True, False], ids=["in-place series", "subclassed series"])
@pytest.mark.parametrize("extend_end", [None, "3"])
def test_extended_line_compares_its_extension_bar_on_every_bar(make_host, in_place, extend_end):
    # No bar after the line's end crosses it, yet each compares b > extend_end_bar_index, which
    # raises for a value that is no number, on every path.
    host = host_for(make_host)
    host.goto(7)
    if not in_place:
        host.ind.close = subclassed(host.close)
    line = host.ledge(50.0, 0, 1)
    line.extended = True
    line.extend_end_bar_index = extend_end
    host.ledges.append(line)
    with pytest.raises(TypeError, match="'>' not supported"):
        host.ind.extend_ledge_to_first_cross_from_history()
    assert state(line) == (True, extend_end, False, 0, 0, False)
