"""Rebound tracking, the commit of signals, and the two recovery checks."""

import math
import pickle
import types

import pytest

LINE = 10.0
REBOUND_FIELDS = ("break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
                  "break_ledge_extend_bar_cross", "bar_count_close_above_ledge", "vip_by_point_count", "recovered")


# ---- update_rebound ------------------------------------------------------------------------------

def rebound_host(make_host, close_now, low_now, previous_close=10.5, **kw):
    closes = [11.0, 11.0, 9.0, 11.0, previous_close, close_now]
    lows = [c - 0.5 for c in closes[:-1]] + [low_now]
    host = make_host(closes, low=lows, high=[c + 1 for c in closes], **kw)
    host.goto(5)
    line = host.ledge(LINE, 0, 1, values=[LINE, LINE, LINE])
    line.bar_crosses_post_extend = 2
    host.ledges.append(line)
    return host


BAND = LINE * (1 + 1.0 * 0.01 * 0.5)  # the dip band with close_avg_percent 1.0 and threshold 0.5


@pytest.mark.parametrize("close, low, opens", [
    (9.5, 9.0, True),                          # closes below the line
    (10.2, 9.9, True),                         # pierces with the low, closes above
    (10.2, 10.0, False),                       # low exactly at the line: neither pierce nor dip
    (10.0, 9.5, False),                        # close exactly at the line
    (10.3, 10.04, True),                       # dips to just above the line
    (10.3, BAND, True),                        # the band's bound is included
    (10.3, math.nextafter(BAND, 20.0), False),
])
def test_opening_conditions(make_host, lm, close, low, opens):
    host = rebound_host(make_host, close, low)
    assert host.ind.update_rebound(5, 3, 0.5, 1.0) is None
    if not opens:
        assert host.rebounds == []
        return
    [r] = host.rebounds
    assert type(r) is lm.Rebound
    assert (r.break_ledge_at_price, r.break_ledge_at_bar_index, r.recover_at_bar_index,
            r.break_ledge_extend_bar_cross, r.bar_count_close_above_ledge, r.vip_by_point_count,
            r.recovered) == (LINE, 5, -1, 2, 2, 3, False)


@pytest.mark.parametrize("previous, opens", [(9.99, False), (10.0, True)])
def test_a_line_whose_previous_close_was_below_opens_nothing(make_host, previous, opens):
    host = rebound_host(make_host, 9.5, 9.0, previous_close=previous)
    host.ind.update_rebound(5, 3, 0.5, 1.0)
    assert len(host.rebounds) == int(opens)


@pytest.mark.parametrize("search_range, count", [(0, 0), (-3, 0), (1, 1), (3, 2), (5, 4)])
def test_search_range_counts_the_closes_before_the_bar(make_host, search_range, count):
    host = rebound_host(make_host, 9.5, 9.0)
    host.ind.update_rebound(5, search_range, 0.5, 1.0)
    assert host.rebounds[0].bar_count_close_above_ledge == count


def test_two_calls_on_one_bar_open_twice_and_no_band_without_threshold(make_host):
    host = rebound_host(make_host, 9.5, 9.0)
    host.ind.update_rebound(5, 3, 0.5, 1.0)
    host.ind.update_rebound(5, 3, 0.5, 1.0)
    assert len(host.rebounds) == 2
    host = rebound_host(make_host, 10.3, 10.0000001)
    host.ind.update_rebound(5, 3, 0, 1.0)
    assert host.rebounds == []


@pytest.mark.parametrize("bar, before, after", [
    (5, [1, 2, 5], [2, 5]),     # 1 + 3 < 5 goes; 2 + 3 == 5 stays
    (6, [2, 5], [5]),
    (9, [1, 9, 2], [9, 2]),     # stops at the first young enough rebound
    (20, [1, 2], []),
])
@pytest.mark.parametrize("trap", [1, 1.0, 1 + 2 ** -52])
def test_expiry_from_the_front(make_host, lm, bar, before, after, trap):
    host = make_host([1.0] * 21)
    host.goto(bar)
    host.rebounds.extend(lm.Rebound(1.0, b) for b in before)
    host.ind.update_rebound(trap, 3, 0.5, 1.0)  # no lines: expiry alone; age 1 * 3 (or just above)
    assert [r.break_ledge_at_bar_index for r in host.rebounds] == after


def test_update_rebound_errors(make_host):
    host = rebound_host(make_host, 9.5, 9.0)
    with pytest.raises(TypeError):
        host.ind.update_rebound(5, 2.5, 0.5, 1.0)
    host.ind.bar_index = 2 ** 31
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        host.ind.update_rebound(5, 3, 0.5, 1.0)
    assert host.rebounds == []


class CalledRebound:
    """Stands for the Rebound global: the constructor called through a class of the test's."""

    def __init__(self, cls):
        self.cls = cls

    def __call__(self, *args, **kw):
        return self.cls(*args, **kw)


@pytest.mark.parametrize("bar, crosses", [(5, 2), (2 ** 31 - 1, 2 ** 31 - 1), (5, -2 ** 31), (5, 2.0), (5, True)])
def test_an_opened_rebound_is_the_one_its_constructor_makes(make_host, lm, monkeypatch, bar, crosses):
    """The package's Rebound is made in place; called through another class, the constructor makes it."""
    def opened(called):
        host = rebound_host(make_host, 9.5, 9.0)
        host.ledges[0].bar_crosses_post_extend = crosses
        host.ind.bar_index = bar
        with monkeypatch.context() as m:
            if called:
                m.setitem(vars(lm), "Rebound", CalledRebound(lm.Rebound))
            host.ind.update_rebound(5, 3, 0.5, 1.0)
        return host.rebounds

    (own,), (made,) = opened(False), opened(True)
    assert type(own) is type(made) is lm.Rebound
    assert [getattr(own, k) for k in REBOUND_FIELDS] == [getattr(made, k) for k in REBOUND_FIELDS]
    assert (own.recover_at_bar_index, own.recovered, own.break_ledge_extend_bar_cross) == (-1, False, crosses)
    assert pickle.dumps(own) == pickle.dumps(made)


@pytest.mark.parametrize("crosses", [2 ** 31, -2 ** 31 - 1])
def test_a_rebound_whose_crossings_do_not_fit_raises_as_its_constructor(make_host, crosses):
    host = rebound_host(make_host, 9.5, 9.0)
    host.ledges[0].bar_crosses_post_extend = crosses
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        host.ind.update_rebound(5, 3, 0.5, 1.0)
    assert host.rebounds == []


def test_commit_latest_rebound_keys_by_rounded_price(make_host):
    host = make_host([1.0] * 10)
    host.goto(3)
    assert host.ind.commit_latest_rebound(10.004) is None
    host.goto(7)
    host.ind.commit_latest_rebound(9.996)
    assert host.latest_rebounds == {10.0: 7}
    host.ind.mintick = 0
    with pytest.raises(ZeroDivisionError):
        host.ind.commit_latest_rebound(1.0)


# ---- check_rebound_v3 ------------------------------------------------------------------------------

V3_ARGS = dict(close_avg_percent=1.0, close_above_ledge_threshold=0.5, trap_recover_window_threshold=5,
               signal_window=5, close_above_low_threshold=1.0, close_above_recover_low_threshold=0.5,
               bar_count_close_above_ledge_threshold=5, vvip_ledge_min_by_point_count=3)

#         close   low        break price 100.0: the line test needs a close above 100.5
WALK = [(105.0, 104.0), (104.0, 103.0),
        (99.0, 98.5),      # 2 break bar
        (100.0, 99.7),     # 3 not above the line: waiting
        (100.6, 100.0),    # 4 above; lower low 99.7 * 1.01 > 100.6: recovery bar set
        (100.2, 99.9),     # 5 not above the line: reset to waiting
        (100.6, 100.3),    # 6 above; 99.9 * 1.01 > 100.6: recovery bar set again
        (100.7, 100.5),    # 7 recovery low 100.3 * 1.005 = 100.80 > 100.7: still set
        (100.9, 100.6),    # 8 above the recovery low margin: signal after the recovery bar, judged
        (101.0, 100.8)]    # 9 judged: skipped
WALK_STATES = [(-1, False), (-1, False), (4, False), (-1, False), (6, False), (6, False), (6, True), (6, True)]


def walk_host(make_host, lm, rows=WALK, **kw):
    closes, lows = zip(*rows)
    host = make_host(list(closes), low=list(lows), **kw)
    return host


@pytest.mark.parametrize("trap, outcome", [(5, "success"), (4, "failure")])
def test_v3_transitions_waiting_recovery_bar_judged(make_host, lm, trap, outcome):
    host = walk_host(make_host, lm)
    rebound = lm.Rebound(100.0, 2, bar_count_close_above_ledge=10, vip_by_point_count=1)
    host.rebounds.append(rebound)
    seen, results = [], []
    for bar in range(2, 10):
        host.goto(bar)
        result = host.ind.check_rebound_v3(**dict(V3_ARGS, trap_recover_window_threshold=trap))
        assert type(result) is lm.ReboundResultV2
        seen.append((rebound.recover_at_bar_index, rebound.recovered))
        results.append(result)
    assert seen == WALK_STATES
    assert all(r.success is None and r.failure is None for i, r in enumerate(results) if i != 6)
    judged = results[6]
    if outcome == "success":
        s = judged.success
        assert judged.failure is None and type(s) is lm.ReboundSuccess
        assert (s.has_signal, s.is_vvip_signal) == (True, False)
    else:
        f = judged.failure
        assert judged.success is None and type(f) is lm.ReboundFailure
        # recover window 6 - 2 + 1 = 5 bars
        assert (f.close_above_low_and_ledge, f.violate_recover_window, f.violate_signal_window,
                f.violate_search_range_close_above_bar_count, f.violate_extend_bar_cross) == (
            True, True, False, False, False)
        s = f
    copy = s.rebound
    assert type(copy) is lm.Rebound and copy is not rebound
    assert (copy.recover_at_bar_index, copy.recovered, copy.break_ledge_at_bar_index) == (6, True, 2)
    copy.recover_at_bar_index = 99
    assert rebound.recover_at_bar_index == 6
    assert host.latest_rebounds == {}  # the check itself never commits


def flat_host(make_host, size, close=100.6, low=99.5, **kw):
    """Every bar closes above a line at 100.0 and above the lower low: a signal on the recovery bar."""
    return make_host([close] * size, low=[low] * size, **kw)


@pytest.mark.parametrize("check", ["v3", "first"])
@pytest.mark.parametrize("trap, violated", [(3, False), (2, True)])
def test_recover_window_boundary(make_host, lm, check, trap, violated):
    host = flat_host(make_host, 13)
    host.goto(12)
    host.rebounds.append(lm.Rebound(100.0, 10, bar_count_close_above_ledge=10))
    result = run_check(host, check, trap_recover_window_threshold=trap)
    assert outcome_flags(result, check) == (not violated, violated, False)


def run_check(host, check, **overrides):
    args = dict(V3_ARGS, **overrides)
    if check == "v3":
        return host.ind.check_rebound_v3(**args)
    del args["close_above_recover_low_threshold"], args["vvip_ledge_min_by_point_count"]
    return host.ind.check_rebound(**args)


def outcome_flags(result, check):
    """(has a signal, violate_recover_window, violate_signal_window)"""
    if check == "v3":
        if result.success is not None:
            return (True, False, False)
        return (False, result.failure.violate_recover_window, result.failure.violate_signal_window)
    return (result.has_signal, result.violate_recover_window, result.violate_signal_window)


@pytest.mark.parametrize("check", ["v3", "first"])
@pytest.mark.parametrize("bars_after_commit, violated", [(5, True), (6, False)])
def test_signal_window_after_a_commit(make_host, lm, check, bars_after_commit, violated):
    host = flat_host(make_host, 110)
    host.goto(100)
    host.ind.commit_latest_rebound(100.003)  # rounds to the key of the rebound's price
    bar = 100 + bars_after_commit
    host.goto(bar)
    host.rebounds.append(lm.Rebound(100.0, bar - 1, bar_count_close_above_ledge=10))
    result = run_check(host, check)
    assert outcome_flags(result, check) == (not violated, False, violated)
    # a price never committed always passes
    host.rebounds[:] = [lm.Rebound(100.05, bar - 1, bar_count_close_above_ledge=10)]
    assert outcome_flags(run_check(host, check), check) == (True, False, False)


@pytest.mark.parametrize("vips, chosen", [((2, 3), 1), ((1, 2), 0), ((3, 4), 0)])
def test_two_successes_on_one_bar(make_host, lm, vips, chosen):
    host = flat_host(make_host, 6)
    host.goto(5)
    host.rebounds.extend(lm.Rebound(100.0, 4, bar_count_close_above_ledge=9, vip_by_point_count=v) for v in vips)
    result = host.ind.check_rebound_v3(**V3_ARGS)
    assert result.failure is None
    assert result.success.rebound.vip_by_point_count == vips[chosen]
    assert result.success.is_vvip_signal is (vips[chosen] >= 3)
    assert all(r.recovered for r in host.rebounds)


def test_two_failures_report_the_later_one(make_host, lm):
    host = flat_host(make_host, 6)
    host.goto(5)
    host.rebounds.extend([lm.Rebound(100.0, 4, bar_count_close_above_ledge=9, break_ledge_extend_bar_cross=9),
                          lm.Rebound(100.05, 4, bar_count_close_above_ledge=1, vip_by_point_count=7)])
    result = host.ind.check_rebound_v3(**V3_ARGS)
    f = result.failure
    assert result.success is None
    assert (f.violate_search_range_close_above_bar_count, f.violate_extend_bar_cross) == (True, False)
    fields = ("break_ledge_at_price", "break_ledge_at_bar_index", "recover_at_bar_index",
              "break_ledge_extend_bar_cross", "bar_count_close_above_ledge", "vip_by_point_count", "recovered")
    assert [getattr(f.rebound, k) for k in fields] == [getattr(host.rebounds[1], k) for k in fields]
    assert f.rebound is not host.rebounds[1]


def test_v3_reads_for_judged_records_and_empty_lists(make_host, lm):
    rounded = []

    class Ind(lm.Lumaret):
        def round_to_mintick(self, price):
            rounded.append(price)
            return super().round_to_mintick(price)

    host = flat_host(make_host, 6, cls=Ind)
    host.goto(5)
    empty = host.ind.check_rebound_v3(**V3_ARGS)
    assert (empty.failure, empty.success) == (None, None)
    judged = lm.Rebound(100.0, 4, 3)
    judged.recovered = True
    host.rebounds.append(judged)
    result = host.ind.check_rebound_v3(**V3_ARGS)
    assert (result.failure, result.success) == (None, None)
    assert rounded == [100.0] and (judged.recover_at_bar_index, judged.recovered) == (3, True)


@pytest.mark.parametrize("close, signals", [
    (42.89 * (1 + 2.18 * 0.01 * 1.92), False),   # exactly the bound: not above it
    (math.nextafter(42.89 * (1 + 2.18 * 0.01 * 1.92), 100.0), True),
])
def test_margin_factor_is_computed_in_the_documented_order(make_host, lm, close, signals):
    # With these values the other groupings of the product round to a lower bound.
    assert 42.89 * (1 + 2.18 * (0.01 * 1.92)) < 42.89 * (1 + 2.18 * 0.01 * 1.92)
    host = make_host([close] * 3, low=[10.0] * 3)
    host.goto(2)
    host.rebounds.append(lm.Rebound(42.89, 1, bar_count_close_above_ledge=9))
    result = host.ind.check_rebound_v3(**dict(V3_ARGS, close_avg_percent=2.18, close_above_ledge_threshold=1.92))
    assert (result.success is not None) is signals
    assert host.rebounds[0].recover_at_bar_index == (2 if signals else -1)


def test_get_success_by_vvip(make_host):
    ind = make_host([1.0]).ind
    a, b, c = (types.SimpleNamespace(is_vvip_signal=v) for v in (False, True, True))

    class Untouchable:
        @property
        def is_vvip_signal(self):
            raise AssertionError("read past the chosen success")

    assert ind.get_success_by_vvip([a, b, Untouchable()]) is b
    assert ind.get_success_by_vvip([a, a]) is a
    assert ind.get_success_by_vvip((c, b)) is c
    assert ind.get_success_by_vvip([]) is None


def test_v3_changes_stay_when_it_raises(make_host, lm):
    host = flat_host(make_host, 6)
    host.goto(5)
    host.rebounds.append(lm.Rebound(100.0, 4, bar_count_close_above_ledge=9))
    host.ind.bar_index = 2 ** 31
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        host.ind.check_rebound_v3(**V3_ARGS)
    host.ind.bar_index = 5
    del host.settings.ledge_extend_bar_cross_threshold
    with pytest.raises(AttributeError):
        host.ind.check_rebound_v3(**V3_ARGS)
    assert (host.rebounds[0].recover_at_bar_index, host.rebounds[0].recovered) == (5, True)


# ---- check_rebound (first form) ---------------------------------------------------------------------

FIRST_ARGS = dict(close_avg_percent=1.0, close_above_ledge_threshold=0.5, trap_recover_window_threshold=5,
                  signal_window=5, close_above_low_threshold=1.0, bar_count_close_above_ledge_threshold=5)


def test_first_form_stops_at_the_first_success(make_host, lm):
    host = flat_host(make_host, 6)
    host.goto(5)
    host.rebounds.extend([lm.Rebound(100.0, 4, bar_count_close_above_ledge=1),
                          lm.Rebound(100.05, 4, bar_count_close_above_ledge=9),
                          lm.Rebound(100.08, 4, bar_count_close_above_ledge=9)])
    result = host.ind.check_rebound(**FIRST_ARGS)
    assert type(result) is lm.ReboundResult
    assert (result.has_signal, result.close_above_low_and_ledge, result.violate_extend_bar_cross,
            result.violate_recover_window, result.violate_signal_window,
            result.violate_search_range_close_above_bar_count) == (True, True, False, False, False, False)
    assert result.rebound.break_ledge_at_price == 100.05 and result.rebound is not host.rebounds[1]
    assert [r.recover_at_bar_index for r in host.rebounds] == [5, 5, -1]
    assert host.latest_rebounds == {host.ind.round_to_mintick(100.05): 5}
    # judged records are never looked at again
    host.rebounds[0].bar_count_close_above_ledge = 9
    assert host.ind.check_rebound(**FIRST_ARGS).rebound.break_ledge_at_price == 100.08


def test_first_form_reports_the_flags_of_the_last_failure(make_host, lm):
    host = flat_host(make_host, 20)
    host.goto(10)
    host.ind.commit_latest_rebound(100.0)
    host.goto(12)
    host.rebounds.extend([lm.Rebound(100.0, 11, bar_count_close_above_ledge=9),    # signal window only
                          lm.Rebound(100.05, 2, bar_count_close_above_ledge=9)])   # recover window only
    result = host.ind.check_rebound(**FIRST_ARGS)
    assert (result.has_signal, result.close_above_low_and_ledge, result.violate_recover_window,
            result.violate_signal_window, result.rebound) == (False, True, True, False, None)
    assert [r.recover_at_bar_index for r in host.rebounds] == [12, 12]
    assert host.latest_rebounds == {100.0: 10}


def test_first_form_waits_while_the_low_test_fails(make_host, lm):
    host = flat_host(make_host, 6, close=100.6, low=99.9)  # 99.9 * 1.01 > 100.6
    host.goto(5)
    host.rebounds.append(lm.Rebound(100.0, 4, bar_count_close_above_ledge=9))
    result = host.ind.check_rebound(**FIRST_ARGS)
    assert (result.has_signal, result.close_above_low_and_ledge) == (False, False)
    assert host.rebounds[0].recover_at_bar_index == -1
    again = host.ind.check_rebound(**FIRST_ARGS)
    assert again.rebound is None and not again.has_signal and host.rebounds[0].recover_at_bar_index == -1


def test_first_form_compares_the_series_objects(make_host, lm):
    # The lower low is the previous bar's: low[-1] < low, compared with the series object itself.
    host = make_host([100.0, 100.6], low=[99.0, 99.7])
    host.goto(1)
    host.rebounds.append(lm.Rebound(100.0, 0, bar_count_close_above_ledge=9))
    assert host.ind.check_rebound(**FIRST_ARGS).has_signal is True
    # ... and here the current low (the series itself, multiplied by the series' own operator)
    host = make_host([100.0, 100.6], low=[99.9, 99.0])
    host.goto(1)
    host.rebounds.append(lm.Rebound(100.0, 0, bar_count_close_above_ledge=9))
    assert host.ind.check_rebound(**FIRST_ARGS).has_signal is True


# ---- check_rebound_v3: the same records whichever way a rebound is judged ------------------------

def v3_outcome(result):
    """Every field of a check_rebound_v3 result, its rebound's included."""
    def record(r):
        return None if r is None else tuple(getattr(r, k) for k in REBOUND_FIELDS)
    s, f = result.success, result.failure
    return (None if s is None else (type(s).__name__, s.has_signal, s.is_vvip_signal, record(s.rebound)),
            None if f is None else (type(f).__name__, f.close_above_low_and_ledge, f.violate_extend_bar_cross,
                                    f.violate_recover_window, f.violate_signal_window,
                                    f.violate_search_range_close_above_bar_count, record(f.rebound)))


# closes and lows about a line at 100.0: breaks, waits, recovery bars, signals on and after them
CHURN = [(101.0, 100.2), (99.0, 98.7), (100.8, 99.6), (100.4, 100.1), (101.4, 100.9), (99.8, 99.2),
         (100.9, 100.7), (101.6, 100.4), (100.2, 99.9), (101.9, 101.5), (100.7, 100.6), (102.0, 101.0)]


@pytest.fixture
def statements_only(lm):
    """The indicator with a rounding of its own, which may run code: its price key is asked through
    the statements, and so the recovery checks of its hosts run through the statements alone."""

    class Statements(lm.Lumaret):
        def round_to_mintick(self, price):
            return super().round_to_mintick(price)

    return Statements


@pytest.mark.parametrize("committed", [
    {},                                  # no committed signal
    {100.0: 3, 100.05: 1},               # ints, inside and outside the signal window
    {100.0: 4.0, 99.9: 2.5},             # floats
    {100.0: 2 ** 60},                    # an int beyond the doubles' exact range
    {100.0: True},                       # a bool, an int of its own type
])
def test_v3_values_and_statements_judge_alike(make_host, lm, committed, statements_only):
    """A host whose price key runs code (a subclass rounding the prices) is judged through the
    statements only; the package's own host on C values where it can. Every bar's result and every
    rebound's fields after it are the same."""

    def walk(cls):
        closes, lows = zip(*CHURN)
        host = make_host(list(closes), low=list(lows), cls=cls)
        host.latest_rebounds.update(committed)
        host.rebounds.extend(
            lm.Rebound(price, at, recover, cross, count, vips)
            for price, at, recover, cross, count, vips in [
                (100.0, 1, None, 0, 9, 1), (100.0, 1, None, 0, 9, 4), (99.9, 0, 2, 1, 9, 3),
                (100.05, 1, 9, 0, 9, 0),        # a recovery bar after the current one
                (101.2, 2, None, 30, 1, 5),     # too many crossings, too few closes above, too late
                (99.6, 0, None, 0, 9, 2), (100.3, 2, None, 0, 9, 3), (100.9, 3, None, 0, 9, 1)])
        seen = []
        for bar in range(1, len(CHURN)):
            host.goto(bar)
            result = host.ind.check_rebound_v3(**dict(V3_ARGS, signal_window=2))
            seen.append((v3_outcome(result), [tuple(getattr(r, k) for k in REBOUND_FIELDS) for r in host.rebounds]))
        return seen

    own, statements = walk(None), walk(statements_only)
    assert own == statements
    outcomes = [o for o, _ in own]
    assert any(s is not None for s, _ in outcomes) and any(f is not None for _, f in outcomes)


# ---- host code between the records and the lines: the same as the statements ----------------------

def test_v3_sees_the_list_and_the_bars_as_host_code_leaves_them(make_host, lm, statements_only):
    """A record of a subclass runs host code when its price is read: it appends a record to the
    list being walked and raises the last two lows above the low test's margin. The package's
    records around it, judged on C values, see both as a host judged through the statements alone
    does: the one before it signals, the ones after it only set their recovery bar."""

    def walk(cls):
        host = flat_host(make_host, 8, cls=cls)
        host.goto(7)

        class Meddling(lm.Rebound):
            @property
            def break_ledge_at_price(self):
                if not self.done:
                    self.done = True
                    host.rebounds.append(lm.Rebound(100.0, 6, bar_count_close_above_ledge=9, vip_by_point_count=4))
                    host.low.values[6] = host.low.values[7] = 99.8
                return 100.0

        odd = Meddling(100.0, 6, bar_count_close_above_ledge=9)
        odd.done = False
        host.rebounds.extend([lm.Rebound(100.0, 6, bar_count_close_above_ledge=9), odd,
                              lm.Rebound(100.0, 6, bar_count_close_above_ledge=1)])
        result = host.ind.check_rebound_v3(**V3_ARGS)
        return v3_outcome(result), [tuple(getattr(r, k) for k in REBOUND_FIELDS) for r in host.rebounds]

    own, statements = walk(None), walk(statements_only)
    assert own == statements
    assert [(r[2], r[-1]) for r in own[1]] == [(7, True), (7, False), (7, False), (7, False)]
    assert own[0][0] is not None and own[0][0][2] is False  # the first record's success


class CommittedKey:
    """A key of latest_rebounds equal in hash to a price key, whose comparison with it runs
    `action` (once) and finds them unequal."""

    def __init__(self, price, action):
        self.price, self.action = price, action

    def __hash__(self):
        return hash(self.price)

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return False


@pytest.mark.parametrize("change", ["close below the line", "lows gone"])
def test_v3_looks_prices_up_as_the_statements_do(make_host, lm, change, statements_only):
    """Looking a rebound's price key up in latest_rebounds compares it with a committed key of the
    host's own type, whose comparison moves the close below the line or empties the lows: the
    check goes on from there as a host judged through the statements alone does."""

    def walk(cls):
        host = flat_host(make_host, 8, cls=cls)
        host.goto(7)

        def act():
            if change == "lows gone":
                del host.low.values[:]
            else:
                host.close.values[7] = 90.0

        host.latest_rebounds[CommittedKey(100.0, act)] = 3
        host.rebounds.extend(lm.Rebound(100.0, 5, bar_count_close_above_ledge=10) for _ in range(2))
        try:
            outcome = v3_outcome(host.ind.check_rebound_v3(**V3_ARGS))
        except IndexError as e:
            outcome = str(e)
        return outcome, [tuple(getattr(r, k) for k in REBOUND_FIELDS) for r in host.rebounds]

    own, statements = walk(None), walk(statements_only)
    assert own == statements


@pytest.mark.parametrize("enabled", [True, False])
def test_v3_leaves_the_collector_as_it_found_it(make_host, lm, enabled):
    import gc
    host = flat_host(make_host, 8)
    host.goto(7)
    host.rebounds.extend(lm.Rebound(100.0, 6, bar_count_close_above_ledge=c) for c in (9, 1, 9))
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        result = host.ind.check_rebound_v3(**V3_ARGS)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert result.success is not None and all(r.recovered for r in host.rebounds)


@pytest.mark.parametrize("front", [
    [1, 2, 3, 12],      # the package's records
    [1, "sub", 3, 12],  # a record of a subclass among them: the statements from there on
    ["sub", 1, 12],
])
def test_expiry_through_records_of_other_classes(make_host, lm, front):
    class Sub(lm.Rebound):
        pass

    host = make_host([1.0] * 21)
    host.goto(20)
    host.rebounds.extend(Sub(1.0, 2) if b == "sub" else lm.Rebound(1.0, b) for b in front)
    host.ind.update_rebound(3, 3, 0.5, 1.0)  # age 9: 12 + 9 >= 20 stays, 3 + 9 < 20 goes
    assert [r.break_ledge_at_bar_index for r in host.rebounds] == [12]


def test_update_rebound_raising_at_a_line_keeps_what_it_opened(make_host, lm):
    """The second line's price cannot be compared: the first line's rebound stays, nothing expires."""
    host = rebound_host(make_host, 9.5, 9.0)
    host.rebounds.append(lm.Rebound(1.0, 0))
    host.ledges.append(host.ledge(LINE, 0, 1))
    host.ledges[1].ledge_value = "x"
    with pytest.raises(TypeError):
        host.ind.update_rebound(1, 3, 0.5, 1.0)
    assert [(r.break_ledge_at_price, r.break_ledge_at_bar_index) for r in host.rebounds] == [(1.0, 0), (LINE, 5)]


def test_update_rebound_reads_lines_changed_between_bars(make_host, lm):
    """Host code between two calls moves a line, replaces its fields' dictionary and its class: each
    call opens what the line is at that call."""
    from lumaret.dto.ledge import Ledge

    class Other(Ledge):
        @property
        def ledge_value(self):
            return 10.1

    host = rebound_host(make_host, 9.5, 9.0)
    line = host.ledges[0]
    host.ind.update_rebound(5, 3, 0.5, 1.0)
    line.ledge_value = 9.0          # now below the close: opens nothing
    host.ind.update_rebound(5, 3, 0.5, 1.0)
    line.__dict__ = dict(vars(line), ledge_value=10.2)
    host.ind.update_rebound(5, 3, 0.5, 1.0)
    line.__class__ = Other
    host.ind.update_rebound(5, 3, 0.5, 1.0)
    assert [r.break_ledge_at_price for r in host.rebounds] == [LINE, 10.2, 10.1]


@pytest.mark.parametrize("cls", [None, "statements"])
def test_v3_results_are_the_ones_their_constructors_make(make_host, lm, monkeypatch, cls, statements_only):
    """The package's result records and the rebounds' copies are made in place; called through
    classes of the test's, the constructors make them. Every result is the same, pickle for pickle."""

    def walk(called):
        closes, lows = zip(*CHURN)
        host = make_host(list(closes), low=list(lows), cls=statements_only if cls else None)
        host.latest_rebounds.update({100.0: 3})
        host.rebounds.extend(lm.Rebound(price, at, None, cross, count, vips) for price, at, cross, count, vips in [
            (100.0, 1, 0, 9, 1), (100.0, 1, 0, 9, 4), (99.9, 0, 1, 9, 3), (101.2, 2, 30, 1, 5), (99.6, 0, 0, 9, 2)])
        seen = []
        with monkeypatch.context() as m:
            if called:
                for name in ("ReboundSuccess", "ReboundFailure", "ReboundResultV2"):
                    m.setitem(vars(lm), name, CalledRebound(getattr(lm, name)))
            for bar in range(1, len(CHURN)):
                host.goto(bar)
                result = host.ind.check_rebound_v3(**dict(V3_ARGS, signal_window=2))
                seen.append(pickle.dumps(result))
        return seen, [tuple(getattr(r, k) for k in REBOUND_FIELDS) for r in host.rebounds]

    own, made = walk(False), walk(True)
    assert own == made
    results = [pickle.loads(p) for p in own[0]]
    assert any(r.success is not None for r in results) and any(r.failure is not None for r in results)
    assert all(type(r) is lm.ReboundResultV2 for r in results)
