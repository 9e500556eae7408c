"""Line extension: the history scan and the current-bar form."""

import pytest

from .support import Market, make_settings

PRICE = 100.0

# Bar shapes around a line at 100.0, as (open, high, low, close):
SHAPES = {
    "-": (50.0, 50.0, 50.0, 50.0),       # far away
    "X": (99.0, 101.5, 98.5, 101.0),     # body straddles the line: a counted cross
    "W": (100.5, 101.5, 99.0, 101.0),    # only the wick crosses
    "L": (100.5, 101.0, 100.0, 100.5),   # low exactly on the line: no cross
    "H": (99.5, 100.0, 99.0, 99.5),      # high exactly on the line: no cross
}


def _market(pattern):
    return Market(bars=[SHAPES[c] for c in pattern])


class _Writes:
    """Mixed into a line class to log attribute writes after construction."""

    def __setattr__(self, name, value):
        log = self.__dict__.get("write_log")
        if log is not None:
            log.append(name)
        object.__setattr__(self, name, value)


def _line(impl, mk, end, log_writes=False, **fields):
    if log_writes:
        cls = type("LoggedLedge", (_Writes, impl.Ledge), {})
        line = cls(mk.close, mk.open, mk.high, mk.low, mk.clock.pos, mk.time, mk.clock.pos,
                   0.01, end, end, mk.times[end], mk.times[end], PRICE, PRICE, [PRICE], 1.0)
    else:
        line = mk.line(impl, end, end, PRICE)
    for name, value in fields.items():
        setattr(line, name, value)
    if log_writes:
        line.__dict__["write_log"] = []
    return line


def _phase(line):
    return (line.extended, line.extend_end_bar_index, line.historical_extend_bar_crosses_checked,
            line.post_extend_end_bar_index, line.bar_crosses_post_extend, line.violated)


def _history(impl, mk, lines, **settings):
    ind = mk.indicator(impl, ledges=lines, settings=make_settings(**settings))
    return ind.extend_ledge_to_first_cross_from_history()


def _current(impl, mk, lines, **settings):
    ind = mk.indicator(impl, ledges=lines, settings=make_settings(**settings))
    return ind.extend_ledge_to_first_cross()


@pytest.mark.parametrize("only_body, threshold, expected", [
    # extended at 3, watch opened at 4 (no threshold test there), then 5 and 7.
    (False, 3, (True, 3, True, 7, 3, False)),
    (False, 2, (True, 3, True, 5, 3, True)),
    (False, 0, (True, 3, True, 4, 3, True)),
    (True, 3, (True, 3, True, 7, 2, False)),     # the wick-only bar 5 is not counted ...
    (True, 1, (True, 3, True, 5, 2, True)),      # ... but still moves the end while in limit
])
def test_history_scan_runs_all_three_phases(impl, only_body, threshold, expected):
    mk = _market("---XXW-X--")
    line = _line(impl, mk, 2)
    assert _history(impl, mk, [line], only_body_cross=only_body,
                    ledge_extend_bar_cross_threshold=threshold) is True
    assert _phase(line) == expected


@pytest.mark.parametrize("pattern", ["---LHLH---", "----------"])
def test_touching_bars_do_not_cross(impl, pattern):
    mk = _market(pattern)
    line = _line(impl, mk, 2)
    _history(impl, mk, [line])
    assert _phase(line) == (False, 0, False, 0, 0, False)


def test_extension_needs_a_later_time_than_the_lines_end(impl):
    mk = _market("---XX-----")
    line = _line(impl, mk, 2, end_time=mk.times[3])
    _history(impl, mk, [line])
    assert (line.extended, line.extend_end_bar_index) == (True, 4)


@pytest.mark.parametrize("end, extended", [
    (8, True),     # ends on the previous bar: the current bar is examined
    (9, False),    # ends on the current bar: examined, but its time is not later
    (15, True),    # ends "after" the current bar (time kept earlier): current bar only
])
def test_short_span_examines_the_current_bar_alone(impl, end, extended):
    mk = _market("XXXXXXXXXX")
    line = _line(impl, mk, min(end, 9), end_bar_index=end,
                 end_time=mk.times[min(end, 9)] if end <= 9 else mk.times[5])
    _history(impl, mk, [line])
    assert (line.extended, line.extend_end_bar_index) == ((True, 9) if extended else (False, 0))


def test_extension_bar_itself_never_opens_the_watch(impl):
    mk = _market("-----X----")
    line = _line(impl, mk, 2, extended=True, extend_end_bar_index=5)
    _history(impl, mk, [line])
    assert _phase(line) == (True, 5, False, 0, 0, False)
    mk = _market("-----XX---")
    line = _line(impl, mk, 2, extended=True, extend_end_bar_index=5)
    _history(impl, mk, [line])
    assert _phase(line) == (True, 5, True, 6, 1, False)


@pytest.mark.parametrize("pattern, expected", [
    ("-XXXXXXXX-", (True, 3, True, 0, 0, False)),     # past crosses are not looked at
    ("-XXXXXXXXX", (True, 3, True, 9, 1, False)),
])
def test_watched_line_examines_only_the_current_bar(impl, pattern, expected):
    mk = _market(pattern)
    line = _line(impl, mk, 2, extended=True, extend_end_bar_index=3,
                 historical_extend_bar_crosses_checked=True)
    _history(impl, mk, [line])
    assert _phase(line) == expected


def test_history_scan_order_of_writes(impl):
    mk = _market("---XX-----")
    line = _line(impl, mk, 2, log_writes=True)
    _history(impl, mk, [line])
    assert line.write_log == ["extend_end_bar_index", "extended", "bar_crosses_post_extend",
                              "post_extend_end_bar_index",
                              "historical_extend_bar_crosses_checked"]


def test_history_scan_with_no_lines(impl):
    mk = _market("XXXX")
    assert _history(impl, mk, []) is True


def test_history_scan_leaves_other_lines_alone(impl):
    mk = _market("---XX-----")
    far = mk.line(impl, 2, 2, 500.0)
    near = _line(impl, mk, 2)
    _history(impl, mk, [far, near])
    assert _phase(far) == (False, 0, False, 0, 0, False)
    assert _phase(near) == (True, 3, True, 4, 1, False)


# The current-bar form: clock on the last bar of the pattern.

def test_current_bar_with_no_lines(impl):
    mk = _market("XX")
    assert _current(impl, mk, []) is None


@pytest.mark.parametrize("pattern, fields, expected", [
    # Unextended: a range cross at a time other than end_time extends.
    ("---------X", {}, (True, 9, False, 0, 0, False)),
    ("--------X-", {}, (False, 0, False, 0, 0, False)),      # past bars are not examined
    ("---------L", {}, (False, 0, False, 0, 0, False)),
    ("---------H", {}, (False, 0, False, 0, 0, False)),
    # Extended at the current bar: extended again, not watched.
    ("---------X", dict(extended=True, extend_end_bar_index=9), (True, 9, False, 0, 0, False)),
    # Extended earlier: the watch opens without a threshold test.
    ("---------X", dict(extended=True, extend_end_bar_index=4), (True, 4, True, 9, 1, False)),
    ("---------W", dict(extended=True, extend_end_bar_index=4), (True, 4, True, 9, 1, False)),
    # Watched: count, then the threshold test.
    ("---------X", dict(extended=True, extend_end_bar_index=4,
                        historical_extend_bar_crosses_checked=True, bar_crosses_post_extend=3,
                        post_extend_end_bar_index=6), (True, 4, True, 6, 4, True)),
    ("---------X", dict(extended=True, extend_end_bar_index=4,
                        historical_extend_bar_crosses_checked=True, bar_crosses_post_extend=2,
                        post_extend_end_bar_index=6), (True, 4, True, 9, 3, False)),
])
def test_current_bar_transitions(impl, pattern, fields, expected):
    mk = _market(pattern)
    line = _line(impl, mk, 2, **fields)
    _current(impl, mk, [line], ledge_extend_bar_cross_threshold=3)
    assert _phase(line) == expected


def test_current_bar_needs_a_different_time(impl):
    mk = _market("---------X")
    line = _line(impl, mk, 2, end_time=mk.times[9])
    _current(impl, mk, [line])
    assert line.extended is False


@pytest.mark.parametrize("threshold, expected", [
    (0, (True, 4, True, 6, 1, True)),     # the count (1) is already beyond 0
    (1, (True, 4, True, 9, 1, False)),
])
def test_current_bar_wick_only_moves_the_end_without_counting(impl, threshold, expected):
    mk = _market("---------W")
    line = _line(impl, mk, 2, extended=True, extend_end_bar_index=4,
                 historical_extend_bar_crosses_checked=True, bar_crosses_post_extend=1,
                 post_extend_end_bar_index=6)
    _current(impl, mk, [line], only_body_cross=True, ledge_extend_bar_cross_threshold=threshold)
    assert _phase(line) == expected


def test_current_bar_order_of_writes(impl):
    mk = _market("---------X")
    line = _line(impl, mk, 2, log_writes=True)
    ind = mk.indicator(impl, ledges=[line])
    ind.extend_ledge_to_first_cross()
    mk.clock.pos = 9
    ind.bar_index = 10          # a later bar with the same prices opens the watch
    ind.extend_ledge_to_first_cross()
    assert line.write_log == ["extended", "extend_end_bar_index", "bar_crosses_post_extend",
                              "historical_extend_bar_crosses_checked",
                              "post_extend_end_bar_index"]
