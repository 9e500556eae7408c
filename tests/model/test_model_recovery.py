"""Recovery checks: check_rebound_v3 with get_success_by_vvip, and the first form check_rebound."""

import pytest

from .support import Market, make_settings, rebound_state

V = 100.0
# factor(0.5) with close_avg_percent 1.0 is 1.005: closes must be above 100.49999999999999.
ABOVE = 100.6


def _market(rows, trace=False):
    """``rows`` are (close, low) per bar; open = close, high = max(close, low)."""
    return Market(bars=[(c, max(c, low), low, c) for c, low in rows], trace=trace)


def _rebound(impl, break_bar, price=V, count=3, vip=3, extend_cross=0):
    return impl.Rebound(price, break_bar, None, extend_cross, count, vip)


V3_DEFAULTS = dict(close_avg_percent=1.0, close_above_ledge_threshold=0.5,
                   trap_recover_window_threshold=5, signal_window=5,
                   close_above_low_threshold=1.0, close_above_recover_low_threshold=0.5,
                   bar_count_close_above_ledge_threshold=1, vvip_ledge_min_by_point_count=3)


def v3(ind, **overrides):
    args = dict(V3_DEFAULTS)
    args.update(overrides)
    return ind.check_rebound_v3(**args)


def first_form(ind, **overrides):
    args = {k: v for k, v in V3_DEFAULTS.items()
            if k not in ("close_above_recover_low_threshold", "vvip_ledge_min_by_point_count")}
    args.update(overrides)
    return ind.check_rebound(**args)


# Bar 3 closes above the line; its low test: close > min(low[-1], low[0]) * 1.01.
SIGNAL_ON_RECOVERY_BAR = [(V, V), (V, V), (99.0, 98.0), (99.5, 99.0), (ABOVE, 99.5)]


def test_empty_rebounds(impl):
    ind = _market(SIGNAL_ON_RECOVERY_BAR).indicator(impl)
    result = v3(ind)
    assert type(result) is impl.ReboundResultV2
    assert (result.failure, result.success) == (None, None)


def test_signal_on_the_recovery_bar(impl):
    rebound = _rebound(impl, 2)
    ind = _market(SIGNAL_ON_RECOVERY_BAR).indicator(impl, rebounds=[rebound])
    result = v3(ind)
    assert result.failure is None
    success = result.success
    assert type(success) is impl.ReboundSuccess
    assert (success.has_signal, success.is_vvip_signal, success.signal_debug_line) == (
        True, True, None)
    assert rebound_state(rebound)["recover_at_bar_index"] == 4 and rebound.recovered is True
    copy = success.rebound
    assert copy is not rebound and rebound_state(copy) == rebound_state(rebound)
    copy.recover_at_bar_index = 99
    assert rebound.recover_at_bar_index == 4


def test_recovery_bar_states_over_several_bars(impl):
    rows = [(V, V), (V, V),
            (99.0, 99.8),        # 2: break bar
            (ABOVE, 99.7),       # 3: above the line, low test fails: recovery bar 3
            (V, 99.9),           # 4: not above the line: back to waiting
            (ABOVE, 99.7),       # 5: recovery bar 5 (low test fails again)
            (ABOVE, 100.3)]      # 6: close above bar 5's low * 1.005: signal
    mk = _market(rows)
    rebound = _rebound(impl, 2)
    ind = mk.indicator(impl, rebounds=[rebound], pos=3)
    seen = []
    for bar in range(3, 7):
        mk.goto(ind, bar)
        result = v3(ind)
        seen.append((rebound.recover_at_bar_index, rebound.recovered,
                     result.success is not None))
    assert seen == [(3, False, False), (-1, False, False), (5, False, False), (5, True, True)]
    # Judged: later bars leave it alone.
    mk.goto(ind, 4)
    assert v3(ind).success is None and rebound.recover_at_bar_index == 5


def _recovery_at(impl, break_bar, recovery_bar, extra=None, **rebound_kwargs):
    """A market whose bar ``recovery_bar`` signals on the recovery bar."""
    rows = [(V, V)] * recovery_bar + [(ABOVE, 99.5)]
    rows[recovery_bar - 1] = (99.5, 99.0)
    mk = _market(rows)
    rebounds = [_rebound(impl, break_bar, **rebound_kwargs)] + (extra or [])
    return mk, mk.indicator(impl, rebounds=rebounds)


@pytest.mark.parametrize("trap, passes", [(3, True), (2, False)])
def test_recover_window_counts_both_ends(impl, trap, passes):
    mk, ind = _recovery_at(impl, 10, 12)
    result = v3(ind, trap_recover_window_threshold=trap)
    if passes:
        assert result.success is not None
    else:
        assert result.success is None
        f = result.failure
        assert (f.close_above_low_and_ledge, f.violate_recover_window, f.violate_signal_window,
                f.violate_extend_bar_cross, f.violate_search_range_close_above_bar_count) == (
            True, True, False, False, False)


@pytest.mark.parametrize("committed_at, bar, passes", [
    (100, 105, False),        # 5 > 5 is false
    (100, 106, True),
    (None, 105, True),        # never committed at this price
])
def test_signal_window(impl, committed_at, bar, passes):
    mk, ind = _recovery_at(impl, 2, 4)
    ind.bar_index = bar
    ind.rebounds[0].break_ledge_at_bar_index = bar - 2
    if committed_at is not None:
        ind.latest_rebounds[ind.round_to_mintick(V)] = committed_at
    result = v3(ind)
    assert (result.success is not None) is passes
    if not passes:
        assert result.failure.violate_signal_window is True


@pytest.mark.parametrize("field, kwargs, args", [
    ("violate_search_range_close_above_bar_count", dict(count=2),
     dict(bar_count_close_above_ledge_threshold=3)),
    ("violate_extend_bar_cross", dict(extend_cross=4), {}),    # setting is 3
])
def test_other_validations(impl, field, kwargs, args):
    mk, ind = _recovery_at(impl, 2, 4, **kwargs)
    ind.settings = make_settings(ledge_extend_bar_cross_threshold=3)
    result = v3(ind, **args)
    assert result.success is None and getattr(result.failure, field) is True
    assert ind.settings.reads == ["ledge_extend_bar_cross_threshold"]


@pytest.mark.parametrize("vips, chosen", [((2, 3), 1), ((2, 2), 0), ((3, 3), 0), ((3, 2), 0)])
def test_vvip_success_is_preferred(impl, vips, chosen):
    mk, ind = _recovery_at(impl, 2, 4, vip=vips[0], extra=[])
    ind.rebounds.append(_rebound(impl, 3, vip=vips[1], price=99.9))
    result = v3(ind)
    assert result.success.rebound.vip_by_point_count == vips[chosen]
    assert result.success.rebound.break_ledge_at_price == (V, 99.9)[chosen]
    assert [r.recovered for r in ind.rebounds] == [True, True]


def test_last_failure_is_reported(impl):
    mk, ind = _recovery_at(impl, 2, 4)
    ind.rebounds[0].break_ledge_at_bar_index = 4 - 5       # window 6 > 5
    ind.rebounds.append(_rebound(impl, 3, price=99.9, count=0))   # search range fails
    result = v3(ind)
    assert result.success is None
    f = result.failure
    assert (f.violate_recover_window, f.violate_search_range_close_above_bar_count) == (
        False, True)
    assert f.rebound is not ind.rebounds[1]
    assert rebound_state(f.rebound) == rebound_state(ind.rebounds[1])
    assert f.rebound.recovered is True
    assert [r.recovered for r in ind.rebounds] == [True, True]


def _counting(impl, calls):
    class Counting(impl.Lumaret):
        def round_to_mintick(self, price):
            calls.append(price)
            return super().round_to_mintick(price)
    return Counting


def test_judged_record_is_still_evaluated(impl):
    calls = []
    mk = _market(SIGNAL_ON_RECOVERY_BAR, trace=True)
    rebound = _rebound(impl, 2)
    rebound.recovered = True
    rebound.recover_at_bar_index = 3
    ind = mk.indicator(impl, rebounds=[rebound], cls=_counting(impl, calls))
    result = v3(ind)
    assert (result.failure, result.success) == (None, None)
    assert rebound_state(rebound)["recover_at_bar_index"] == 3
    assert calls == [V]
    # low[-1] (98.0 < 99.5) is read a second time as the chosen low.
    assert mk.log == [("close", "getitem", 0), ("close", "getitem", 0), ("low", "getitem", -1),
                      ("low", "getitem", 0), ("low", "getitem", -1)]


def test_result_records_are_module_globals_called_by_keyword(impl, monkeypatch):
    calls = []

    def spy(name):
        real = getattr(impl.lumaret_module, name)

        def make(*args, **kwargs):
            calls.append((name, args, list(kwargs)))
            return real(*args, **kwargs)
        return make

    for name in ("ReboundSuccess", "ReboundFailure", "ReboundResultV2"):
        monkeypatch.setattr(impl.lumaret_module, name, spy(name))
    mk, ind = _recovery_at(impl, 2, 4)
    ind.rebounds.append(_rebound(impl, 3, count=0))
    v3(ind)
    assert calls == [
        ("ReboundSuccess", (), ["has_signal", "is_vvip_signal", "rebound"]),
        ("ReboundFailure", (), ["close_above_low_and_ledge", "violate_extend_bar_cross",
                                "violate_recover_window", "violate_signal_window",
                                "violate_search_range_close_above_bar_count", "rebound"]),
        ("ReboundResultV2", (), ["success"]),
    ]


class _Success:
    def __init__(self, vip):
        self.vip = vip

    @property
    def is_vvip_signal(self):
        if self.vip is None:
            raise AssertionError("looked past the chosen success")
        return self.vip


@pytest.mark.parametrize("flags, chosen", [
    ([], None),
    ([False], 0),
    ([False, False], 0),
    ([False, True, None], 1),
    ([True, None], 0),
])
def test_get_success_by_vvip(impl, flags, chosen):
    successes = [_Success(f) for f in flags]
    ind = _market(SIGNAL_ON_RECOVERY_BAR).indicator(impl)
    result = ind.get_success_by_vvip(successes)
    assert result is (None if chosen is None else successes[chosen])


# The first form.

def _flags(result):
    return (result.has_signal, result.close_above_low_and_ledge, result.violate_extend_bar_cross,
            result.violate_recover_window, result.violate_signal_window,
            result.violate_search_range_close_above_bar_count)


def test_first_form_empty(impl):
    ind = _market(SIGNAL_ON_RECOVERY_BAR).indicator(impl)
    result = first_form(ind)
    assert type(result) is impl.ReboundResult
    assert _flags(result) == (False,) * 6 and result.rebound is None


def test_first_form_stops_at_the_first_signal(impl):
    mk, ind = _recovery_at(impl, 2, 4)
    ind.rebounds[0].break_ledge_at_bar_index = -5                 # fails the window
    ind.rebounds.append(_rebound(impl, 3, price=99.9))            # passes
    ind.rebounds.append(_rebound(impl, 3, price=99.8))            # would pass
    result = first_form(ind)
    assert _flags(result) == (True, True, False, False, False, False)
    assert result.rebound is not ind.rebounds[1]
    assert rebound_state(result.rebound) == rebound_state(ind.rebounds[1])
    assert [r.recover_at_bar_index for r in ind.rebounds] == [4, 4, -1]
    assert [r.recovered for r in ind.rebounds] == [False, False, False]
    assert ind.latest_rebounds == {ind.round_to_mintick(99.9): 4}


def test_first_form_reports_the_last_failure(impl):
    mk, ind = _recovery_at(impl, 2, 4)
    ind.latest_rebounds[ind.round_to_mintick(V)] = 2               # first: signal window only
    ind.rebounds.append(_rebound(impl, -5, price=99.9))            # second: window only
    result = first_form(ind)
    assert _flags(result) == (False, True, False, True, False, False)
    assert result.rebound is None
    assert [r.recover_at_bar_index for r in ind.rebounds] == [4, 4]


@pytest.mark.parametrize("rows, recover_at", [
    # Close above the line but not above min(low[-1], low[0]) * 1.01: stays waiting.
    ([(V, V), (99.0, 99.8), (ABOVE, 99.7)], -1),
    ([(V, V), (99.0, 99.8), (V, 99.0)], -1),
])
def test_first_form_waits(impl, rows, recover_at):
    mk = _market(rows)
    ind = mk.indicator(impl, rebounds=[_rebound(impl, 1)])
    result = first_form(ind)
    assert _flags(result) == (False,) * 6
    assert ind.rebounds[0].recover_at_bar_index == recover_at


def test_first_form_skips_records_with_a_recovery_bar(impl):
    mk, ind = _recovery_at(impl, 2, 4)
    ind.rebounds[0].recover_at_bar_index = 3
    result = first_form(ind)
    assert _flags(result) == (False,) * 6 and ind.rebounds[0].recover_at_bar_index == 3


@pytest.mark.parametrize("prev_low, low, tail", [
    # low[-1] not below the current low: the low series itself is multiplied.
    (99.5, 99.0, [("low", "gt", 99.5), ("low", "mul", 1 + 1.0 * 0.01 * 1.0),
                  ("close", "gt", 99.0 * (1 + 1.0 * 0.01 * 1.0))]),
    (99.0, 99.5, [("low", "gt", 99.0), ("low", "getitem", -1),
                  ("close", "gt", 99.0 * (1 + 1.0 * 0.01 * 1.0))]),
])
def test_first_form_compares_the_series_objects(impl, prev_low, low, tail):
    mk = _market([(V, V), (99.5, prev_low), (ABOVE, low)], trace=True)
    ind = mk.indicator(impl, rebounds=[_rebound(impl, 1)])
    first_form(ind)
    assert mk.log[:2] == [("close", "gt", V * (1 + 1.0 * 0.01 * 0.5)), ("low", "getitem", -1)]
    assert mk.log[2:] == tail


def test_first_form_result_is_built_positionally(impl, monkeypatch):
    calls = []
    real = impl.lumaret_module.ReboundResult

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(impl.lumaret_module, "ReboundResult", spy)
    mk, ind = _recovery_at(impl, 2, 4)
    first_form(ind)
    ((args, kwargs),) = calls
    assert kwargs == {} and len(args) == 7
    assert args[:6] == (True, True, False, False, False, False)
    assert type(args[6]) is impl.Rebound
