"""Rebound tracking: update_rebound (opening and expiry) and commit_latest_rebound."""

import pytest

from .support import LoggedList, Market, make_settings, rebound_state

V = 100.0


def _market(prev_close, close, low, before=(101.0, 101.0, 101.0, 101.0), trace=False):
    bars = [(c, c, c, c) for c in before]
    bars.append((prev_close, prev_close, prev_close, prev_close))
    bars.append((close, max(close, low), low, close))
    return Market(bars=bars, trace=trace)


def _indicator(impl, mk, lines=None, rebounds=None, **kwargs):
    if lines is None:
        lines = [mk.line(impl, 1, 1, V)]
    return mk.indicator(impl, ledges=lines, rebounds=[] if rebounds is None else rebounds,
                        **kwargs)


@pytest.mark.parametrize("prev_close, close, low, threshold, opens", [
    (99.0, 99.0, 98.0, 0.5, False),      # previous bar already closed below: skipped
    (100.0, 99.0, 98.0, 0.5, True),      # previous close on the line does not skip; a break
    (101.0, 100.0, 99.0, 0.5, False),    # close on the line: neither break nor pierce
    (101.0, 101.0, 99.0, 0.5, True),     # pierce: low below, close above
    (101.0, 101.0, 100.0, 0.5, False),   # low on the line: neither pierce nor dip
    (101.0, 101.0, 100.4, 0.5, True),    # dip into the band above the line
    (101.0, 101.0, 100.49999999999999, 0.5, True),   # the band's bound, 100.0 * 1.005
    (101.0, 101.0, 100.5, 0.5, False),
    (101.0, 101.0, 100.01, 0, False),    # threshold 0: no dip can open
])
def test_opening_conditions(impl, prev_close, close, low, threshold, opens):
    mk = _market(prev_close, close, low)
    ind = _indicator(impl, mk)
    assert ind.update_rebound(5, 3, threshold, 1.0) is None
    assert len(ind.rebounds) == (1 if opens else 0)


def test_opened_record(impl):
    mk = _market(100.0, 99.0, 98.0, before=(99.0, 100.0, 101.0, 99.5))
    line = mk.line(impl, 1, 3, V, prices=[V, V, V], bar_crosses_post_extend=2)
    ind = _indicator(impl, mk, lines=[line])
    ind.update_rebound(5, 4, 0.5, 1.0)
    (rebound,) = ind.rebounds
    assert type(rebound) is impl.Rebound
    # Closes of the 4 bars before the current one at or above 100: 100, 101, 100.
    assert rebound_state(rebound) == dict(
        break_ledge_at_price=V, break_ledge_at_bar_index=5, recover_at_bar_index=-1,
        break_ledge_extend_bar_cross=2, bar_count_close_above_ledge=3, vip_by_point_count=3,
        recovered=False)


@pytest.mark.parametrize("search_range, count", [(0, 0), (-3, 0), (1, 1), (5, 5), (2, 2)])
def test_close_count_over_the_search_range(impl, search_range, count):
    mk = _market(101.0, 99.0, 98.0)
    ind = _indicator(impl, mk)
    ind.update_rebound(5, search_range, 0.5, 1.0)
    assert ind.rebounds[0].bar_count_close_above_ledge == count


@pytest.mark.parametrize("close, low, expected_tail", [
    # A break: all three conditions are evaluated, each with its own short-circuit.
    (99.0, 98.0, [("close", "lt", V), ("close", "gt", V), ("low", "gt", V)]),
    # A dip: the band test compares the bound with the low series (reflected).
    (101.0, 100.4, [("close", "lt", V), ("close", "gt", V), ("low", "lt", V),
                    ("low", "gt", V), ("low", "le", 100.49999999999999)]),
])
def test_series_reads_and_comparisons(impl, close, low, expected_tail):
    mk = _market(101.0, close, low, trace=True)
    ind = _indicator(impl, mk)
    ind.update_rebound(5, 2, 0.5, 1.0)
    assert mk.log == [("close", "getitem", -2), ("close", "getitem", -1),
                      ("close", "getitem", -1)] + expected_tail
    assert len(ind.rebounds) == 1


def test_count_is_made_for_skipped_lines_too(impl):
    mk = _market(99.0, 99.0, 98.0, trace=True)
    ind = _indicator(impl, mk)
    ind.update_rebound(5, 3, 0.5, 1.0)
    assert mk.log == [("close", "getitem", -3), ("close", "getitem", -2),
                      ("close", "getitem", -1), ("close", "getitem", -1)]
    assert ind.rebounds == []


def _old(impl, *break_bars):
    return [impl.Rebound(V, b) for b in break_bars]


@pytest.mark.parametrize("break_bars, bar, kept", [
    ([14], 20, [14]),                 # 14 + 2 * 3 = 20 is not below 20
    ([14], 21, []),
    ([10, 12, 15, 11], 20, [15, 11]),  # stops at the first young enough record
    ([10, 14], 20, [14]),              # ... which may be exactly at the limit
    ([1, 2, 3], 20, []),
    ([], 20, []),
])
def test_expiry_from_the_front(impl, break_bars, bar, kept):
    mk = _market(101.0, 101.0, 101.0)
    rebounds = _old(impl, *break_bars)
    ind = _indicator(impl, mk, lines=[], rebounds=rebounds)
    ind.bar_index = bar
    ind.update_rebound(2, 3, 0.5, 1.0)
    assert [r.break_ledge_at_bar_index for r in rebounds] == kept
    assert ind.rebounds is rebounds


@pytest.mark.parametrize("break_bars, log", [
    ([10, 12, 15], ["len", "get", "pop", "len", "get", "pop", "len", "get"]),
    ([10], ["len", "get", "pop", "len"]),
    ([15], ["len", "get"]),
    ([], ["len"]),
])
def test_expiry_asks_the_length_after_each_pop(impl, break_bars, log):
    mk = _market(101.0, 101.0, 101.0)
    asked = []
    rebounds = LoggedList(_old(impl, *break_bars), asked)
    ind = _indicator(impl, mk, lines=[], rebounds=rebounds)
    ind.bar_index = 20
    ind.update_rebound(2, 3, 0.5, 1.0)
    assert asked == log


def test_two_calls_on_one_bar_open_twice(impl):
    mk = _market(101.0, 99.0, 98.0)
    lines = [mk.line(impl, 1, 1, V), mk.line(impl, 2, 2, 200.0), mk.line(impl, 3, 3, 99.5)]
    ind = _indicator(impl, mk, lines=lines)
    ind.update_rebound(5, 3, 0.5, 1.0)
    ind.update_rebound(5, 3, 0.5, 1.0)
    # 200 closed below on the previous bar too: skipped; the others in line order.
    assert [r.break_ledge_at_price for r in ind.rebounds] == [V, 99.5, V, 99.5]


def test_record_class_is_the_module_global_called_by_keyword(impl, monkeypatch):
    calls = []
    real = impl.lumaret_module.Rebound

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(impl.lumaret_module, "Rebound", spy)
    mk = _market(101.0, 99.0, 98.0)
    ind = _indicator(impl, mk)
    ind.update_rebound(5, 3, 0.5, 1.0)
    ((args, kwargs),) = calls
    assert args == ()
    assert list(kwargs) == ["break_ledge_at_price", "break_ledge_at_bar_index",
                            "recover_at_bar_index", "break_ledge_extend_bar_cross",
                            "bar_count_close_above_ledge", "vip_by_point_count"]
    assert kwargs["recover_at_bar_index"] is None


def test_bad_search_range_raises_before_expiry(impl):
    mk = _market(101.0, 99.0, 98.0)
    rebounds = _old(impl, 0)
    ind = _indicator(impl, mk, rebounds=rebounds)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        ind.update_rebound(1, 2.0, 0.5, 1.0)
    assert len(rebounds) == 1


def test_reads_no_setting(impl):
    mk = _market(101.0, 99.0, 98.0)
    settings = make_settings()
    ind = _indicator(impl, mk, settings=settings)
    ind.update_rebound(1, 2, 0.5, 1.0)
    assert settings.reads == []


@pytest.mark.parametrize("mintick, commits, expected", [
    (0.01, [(100.004, 7), (99.996, 9)], [(100.0, 9)]),
    (0.25, [(1.125, 3)], [(1.0, 3)]),       # 4.5 ties to 4
    (1, [(2.5, 4), (3.5, 5)], [(2, 4), (4, 5)]),
])
def test_commit_latest_rebound(impl, mintick, commits, expected):
    mk = _market(101.0, 101.0, 101.0)
    latest = {}
    ind = _indicator(impl, mk, latest_rebounds=latest, mintick=mintick)
    for price, bar in commits:
        ind.bar_index = bar
        assert ind.commit_latest_rebound(price) is None
    assert list(latest.items()) == expected
    assert [type(k) for k in latest] == [type(k) for k, _ in expected]
