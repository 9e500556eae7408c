"""The indicator's sixteen operations against hostile hosts.

Every value the host supplies (series elements, series compared unindexed, settings read as
properties, line, record and indicator attributes, `round_to_mintick`, the call arguments) is a
fault point. Each run must end with the operation's result or an ordinary exception; an injected
exception must come out unchanged; past the last fault point the hostile run must reproduce the
plain run exactly. `pytest -m sweep` takes every fault point; the default run every 7th one.
"""

import math

import pytest

import lumaret.dto.lumaret as lm
from lumaret.dto.apex import Apex
from lumaret.dto.ledge import Ledge
from lumaret.dto.rebound import Rebound, ReboundSuccess
from lumaret.reference_host import BaseIndicator, Clock, Series, Settings
from lumaret.reference_host.settings import DEFAULTS
from robust_faults import (INJ, WEIRD, WEIRD_IDS, H, HSeries, count_calls, hostile_attributes,
                           hostile_settings_class, plain, snap, sweep, sweep_mutate, sweep_raise, sweep_values)

pytestmark = pytest.mark.filterwarnings("ignore:__index__ returned non-int:DeprecationWarning")

NAN = float("nan")

HLedge = hostile_attributes(Ledge, "HostileLedge")
HRebound = hostile_attributes(Rebound, "HostileRebound")
HSuccess = hostile_attributes(ReboundSuccess, "HostileSuccess")
HSettings = hostile_settings_class(DEFAULTS)


class HLumaret(hostile_attributes(lm.Lumaret, "HostileLumaretBase")):
    def round_to_mintick(self, price):
        r = INJ.tick("round_to_mintick")
        if r is not _normal():
            return r
        return BaseIndicator.round_to_mintick(self, price)


def _normal():
    from robust_faults import _NORMAL
    return _NORMAL


class PlainLumaret(lm.Lumaret):
    pass


#        open  close high  low
BARS = [(9.0, 9.5, 9.6, 8.9),     # 0
        (9.5, 9.2, 9.7, 9.1),     # 1
        (9.2, 9.8, 9.9, 9.1),     # 2
        (9.8, 9.9, 10.0, 9.7),    # 3
        (9.5, 10.5, 10.6, 9.4),   # 4  body crosses 10
        (10.5, 10.2, 10.6, 10.1),  # 5
        (10.6, 9.4, 10.7, 9.3),   # 6  body crosses 10
        (9.4, 9.6, 9.8, 9.3),     # 7
        (9.7, 10.4, 10.5, 9.6),   # 8  body crosses 10
        (10.4, 10.1, 10.5, 9.9),  # 9  wick crosses 10
        (10.1, 9.9, 10.2, 9.8),   # 10 closes below 10
        (9.9, 10.3, 10.4, 9.7)]   # 11 the current (and last) bar
CURRENT = len(BARS) - 1
TREND = [False] * 7 + [False, True, False, False, False]   # [-3] true, [-2] and [-1] false
PIVOTS = {"normal_high_by_point": 10.35, "normal_low_by_point": NAN, "trending_high_by_point": 10.4,
          "trending_low_by_point": 9.7}
SETTINGS = dict(DEFAULTS, debug=True, debug_start_time=0, debug_end_time=10 ** 6, debug_start_price=0.0,
                debug_end_price=100.0, bar_count_to_by_point=3, high_by_point_m=2, low_by_point_m=2,
                high_by_point_m_on_trend=1, low_by_point_m_on_trend=3, ledge_overlap_ca_percent_multiplier=0.5,
                bar_cross_threshold=5, ledge_length_threshold=20, allow_reuse_by_point=True)
KEY_10_2 = round(10.2 / 0.01) * 0.01


class Scene:
    """One indicator on the bars above, with lines in every extension phase, waiting, recovering
    and judged rebounds and pivots pending and processed; hostile or plain."""

    def __init__(self, op, hostile=True):
        self.hostile = hostile
        w = self.w = H if hostile else (lambda x: x)
        series = HSeries if hostile else Series
        self.LedgeClass = HLedge if hostile else Ledge
        RB = HRebound if hostile else Rebound
        clock = Clock(CURRENT)
        cols = list(zip(*BARS))
        self.close, self.open, self.high, self.low = (series(list(c), clock) for c in (cols[1], cols[0], cols[2],
                                                                                        cols[3]))
        self.time = series([1000 + 10 * i for i in range(len(BARS))], clock)
        self.trend = series(TREND, clock, False)
        self.pivots = [series([NAN] * CURRENT + [PIVOTS[k]], clock) for k in PIVOTS]
        values = {k: (w(v) if type(v) in (int, float, bool) else v) for k, v in SETTINGS.items()}
        self.settings = HSettings(**values) if hostile else Settings(**values)
        self.ledges, self.vip, self.new_vip, self.rebounds = [], [], [], []
        self.latest = {KEY_10_2: w(8)}
        self.cls = HLumaret if hostile else PlainLumaret
        self.ind = None
        self.ind = self.make_indicator()
        ln = self.line
        self.ledges += [ln(10.0, 2, 3, [9.9, 10.1, 10.0]),
                        ln(10.35, 7, 9, extended=w(True), extend_end_bar_index=w(10)),
                        ln(10.2, 5, 6, extended=w(True), extend_end_bar_index=w(7), bar_crosses_post_extend=w(1),
                           historical_extend_bar_crosses_checked=w(True), post_extend_end_bar_index=w(9)),
                        ln(12.0, 11, 11),
                        ln(9.8, 9, 10, [9.75, 9.8]),
                        ln(9.68, 4, 8)]
        self.vip += [Apex(5, 2, p, p, b, 1000 + 10 * b, hi, False, 1.0) for p, b, hi in
                     [(10.0, 3, True), (10.04, 6, True), (9.8, 8, False), (10.02, 9, True)]]
        self.new_vip += [Apex(5, 2, 10.03, 10.1, 9, 1110, True, False, 1.0),
                         Apex(5, 3, 9.71, 9.9, 8, 1110, False, True, 1.0)]
        self.rebounds += [RB(9.0, 1), RB(10.0, 10, bar_count_close_above_ledge=6, vip_by_point_count=3),
                          RB(10.2, 9, 10, bar_count_close_above_ledge=6), RB(10.6, 8),
                          RB(10.1, 10, bar_count_close_above_ledge=7, vip_by_point_count=1)]
        judged = RB(10.0, 9, 10)
        judged.recovered = True
        self.rebounds.insert(2, judged)
        self.successes = [(HSuccess if hostile else ReboundSuccess)(has_signal=True, is_vvip_signal=v)
                          for v in (False, False, True, False)]
        self.made = None
        self.op = getattr(self, "op_" + op)

    def make_indicator(self):
        w = self.w
        return self.cls(self.settings, self.ledges, self.vip, self.new_vip, self.rebounds, *self.pivots,
                        self.latest, self.close, self.open, self.high, self.low, w(CURRENT), self.time,
                        w(CURRENT), w(0.01))

    def line(self, price, start, end, points=None, **kw):
        w = self.w
        points = [w(p) for p in (points or [price])]
        return self.LedgeClass(self.close, self.open, self.high, self.low, w(CURRENT), self.time, w(CURRENT),
                               w(0.01), w(start), w(end), w(1000 + 10 * start), w(1000 + 10 * end), w(price),
                               w(price), points, w(1.0), **kw)

    def state(self):
        return [self.ledges, self.vip, self.new_vip, self.rebounds, self.latest, self.made]

    # ---- the operations ------------------------------------------------------------------------
    def op_init(self):
        self.made = [self.make_indicator()]
        return None

    def op_add_new_by_points_to_pending(self):
        return self.ind.add_new_by_points_to_pending(self.trend, self.w(1.0))

    def op_add_new_by_points_to_processed_array(self):
        return self.ind.add_new_by_points_to_processed_array()

    def op_sort_ledges_by_end_bar_index(self):
        return self.ind.sort_ledges_by_end_bar_index()

    def op_remove_ledge_by_end_bar_index(self):
        self.ledges.sort(key=lambda x: plain(x)["end_bar_index"].v if self.hostile else x.end_bar_index)
        return self.ind.remove_ledge_by_end_bar_index()

    def op_extend_ledge_to_first_cross(self):
        return self.ind.extend_ledge_to_first_cross()

    def op_sort_and_filter_ledges(self):
        return self.ind.sort_and_filter_ledges()

    def op_clear_all_ledge(self):
        return self.ind.clear_all_ledge()

    def op_rebuild_ledge_from_most_recent_by_point(self):
        return self.with_line_class(lambda: self.ind.rebuild_ledge_from_most_recent_by_point(self.w(1.0)))

    def op_extend_ledge_to_first_cross_from_history(self):
        return self.ind.extend_ledge_to_first_cross_from_history()

    def op_update_rebound(self):
        w = self.w
        return self.ind.update_rebound(w(2), w(3), w(0.5), w(1.0))

    def op_check_rebound(self):
        w = self.w
        return self.ind.check_rebound(w(1.0), w(0.25), w(5), w(10), w(0.5), w(5))

    def op_check_rebound_v3(self):
        w = self.w
        return self.ind.check_rebound_v3(w(1.0), w(0.25), w(5), w(10), w(0.5), w(0.5), w(5), w(3))

    def op_commit_latest_rebound(self):
        return self.ind.commit_latest_rebound(self.w(10.2))

    def op_update(self):
        return self.with_line_class(lambda: self.ind.update(self.trend, self.w(1.0)))

    def op_get_success_by_vvip(self):
        return self.ind.get_success_by_vvip(self.successes)

    def with_line_class(self, thunk):
        # The rebuild makes its lines through the module global `Ledge`, looked up at each use.
        saved = lm.Ledge
        lm.Ledge = self.LedgeClass
        try:
            return thunk()
        finally:
            lm.Ledge = saved

    # ---- changes a hostile host makes in the middle of an operation ---------------------------
    def mutate_clear_ledges(self):
        self.ledges.clear()

    def mutate_clear_rebounds(self):
        self.rebounds.clear()

    def mutate_clear_vip_by_points(self):
        self.vip.clear()

    def mutate_clear_new_vip_by_points(self):
        self.new_vip.clear()

    def mutate_clear_latest_rebounds(self):
        self.latest.clear()

    def mutate_delete_lines(self):
        # the line in hand (whichever it is) leaves the list, and the list gets shorter under the walk
        del self.ledges[::2]
        del self.rebounds[::2]

    def mutate_non_line_items(self):
        for lst, junk in ((self.ledges, 42), (self.rebounds, "not a rebound"), (self.vip, None),
                          (self.new_vip, 1.5), (self.successes, object())):
            for i in range(len(lst)):
                lst[i] = junk

    def mutate_rebind_settings(self):
        d = plain(self.settings) if not self.hostile else object.__getattribute__(self.settings, "_d")
        d.update(draw_from_recent=False, allow_reuse_by_point=False, bar_count_to_by_point=0,
                 ledge_extend_bar_cross_threshold=-1, only_body_cross=True, high_by_point_m=10 ** 30,
                 last_by_point_weight=0, second_last_by_point_weight=0, by_point_weight=0)

    def mutate_rebind_containers(self):
        d = plain(self.ind)
        d.update(ledges=[], rebounds=[], vip_by_points=(), new_vip_by_points=None, latest_rebounds={},
                 settings=None)

    def mutate_rebind_bar(self):
        d = plain(self.ind)
        d.update(bar_index=CURRENT + 0.5, close=None, low=[], mintick=0)

    def mutate_rebind_module_globals(self):
        lm.Apex = lm.Ledge = lm.ReboundSuccess = lm.ReboundFailure = lm.ReboundResultV2 = None


OPS = ["init", "add_new_by_points_to_pending", "add_new_by_points_to_processed_array",
       "sort_ledges_by_end_bar_index", "remove_ledge_by_end_bar_index", "extend_ledge_to_first_cross",
       "sort_and_filter_ledges", "clear_all_ledge", "rebuild_ledge_from_most_recent_by_point",
       "extend_ledge_to_first_cross_from_history", "update_rebound", "check_rebound", "check_rebound_v3",
       "commit_latest_rebound", "update", "get_success_by_vvip"]
MUTATIONS = ["clear_ledges", "clear_rebounds", "clear_vip_by_points", "clear_new_vip_by_points",
             "clear_latest_rebounds", "delete_lines", "non_line_items", "rebind_settings", "rebind_containers",
             "rebind_bar", "rebind_module_globals"]
GLOBALS = ("Apex", "Ledge", "ReboundSuccess", "ReboundFailure", "ReboundResultV2")


@pytest.fixture(autouse=True)
def _restore_module_globals():
    saved = {k: getattr(lm, k) for k in GLOBALS}
    yield
    for k, v in saved.items():
        setattr(lm, k, v)


def build(op):
    def make():
        for k, v in _ORIGINAL_GLOBALS.items():
            setattr(lm, k, v)
        return Scene(op)
    return make


_ORIGINAL_GLOBALS = {k: getattr(lm, k) for k in GLOBALS}


@pytest.mark.parametrize("op", OPS)
def test_hostile_clean_run_matches_the_plain_run(op):
    K, labels, hostile = count_calls(build(op))
    s = Scene(op, hostile=False)
    assert snap((s.op(), s.state())) == hostile
    assert K >= 2


def test_the_scene_reaches_the_interesting_paths():
    s = Scene("update", hostile=False)
    assert s.op() is True
    assert len(s.vip) == 8 and not s.new_vip and s.ledges
    assert any(len(x.by_point_values) > 1 for x in s.ledges)   # the rebuild merged
    s = Scene("check_rebound_v3", hostile=False)
    result = s.op()
    assert result.success is not None and result.success.is_vvip_signal
    assert sum(r.recovered for r in s.rebounds) >= 4           # several judged, some failing
    s = Scene("check_rebound", hostile=False)
    assert s.op().has_signal
    s = Scene("update_rebound", hostile=False)
    n = len(s.rebounds)
    s.op()
    assert len(s.rebounds) == n - 1 + 2                        # one expired, two opened
    s = Scene("extend_ledge_to_first_cross_from_history", hostile=False)
    s.op()
    assert s.ledges[0].extended and s.ledges[0].historical_extend_bar_crosses_checked
    s = Scene("remove_ledge_by_end_bar_index", hostile=False)
    n = len(s.ledges)
    s.op()
    assert 0 < len(s.ledges) < n


@sweep
@pytest.mark.parametrize("op", OPS)
def test_exception_at_every_call_propagates(op, sweep_stride):
    sweep_raise(build(op), sweep_stride)


@sweep
@pytest.mark.parametrize("action", MUTATIONS)
@pytest.mark.parametrize("op", OPS)
def test_containers_changed_at_every_call(op, action, sweep_stride):
    assert sweep_mutate(build(op), [action], sweep_stride) > 0


@sweep
@pytest.mark.parametrize("op", OPS)
def test_weird_answers_at_every_call(op, sweep_stride):
    assert sweep_values(build(op), WEIRD, sweep_stride * 3 if sweep_stride > 1 else 1) > 0
