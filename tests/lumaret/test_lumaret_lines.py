"""Line list maintenance (sort, expiry, clear) and the rebuild of lines from pivots."""

import random
import types

import pytest

NAN = float("nan")


def ends(ledges):
    return [line.end_bar_index for line in ledges]


class Line(types.SimpleNamespace):
    pass


def lines(*ends_and_tags):
    return [Line(end_bar_index=e, tag=t) for e, t in ends_and_tags]


# ---- list maintenance ----------------------------------------------------------------------------

class KeyCapturingList(list):
    def sort(self, **kwargs):
        self.kwargs = kwargs
        super().sort(**kwargs)


def test_sort_is_stable_by_end_bar_with_a_fresh_key_function(make_host):
    host = make_host([1.0])
    host.ind.ledges = ledges = KeyCapturingList(lines((5, "a"), (3, "b"), (5, "c"), (1, "d")))
    assert host.ind.sort_ledges_by_end_bar_index() is None
    assert [(l.end_bar_index, l.tag) for l in ledges] == [(1, "d"), (3, "b"), (5, "a"), (5, "c")]
    key = ledges.kwargs["key"]
    assert list(ledges.kwargs) == ["key"]
    assert key.__name__ == "<lambda>"
    assert key.__qualname__ == "Lumaret.sort_ledges_by_end_bar_index.<locals>.<lambda>"
    assert key.__module__ == "lumaret.dto.lumaret" and key.__doc__ is None
    assert key(Line(end_bar_index=42)) == 42 and key(x=Line(end_bar_index=7)) == 7
    with pytest.raises(TypeError) as info:
        key(1, 2)
    assert str(info.value) == "lambda() takes exactly 1 positional argument (2 given)"
    host.ind.sort_ledges_by_end_bar_index()
    assert ledges.kwargs["key"] is not key


def _end_to_zero(host, line):
    line.end_bar_index = 0


def _entry_to_zero(host, line):
    vars(line)["end_bar_index"] = 0


def _replaced(host, line):
    host.ledges[host.ledges.index(line)] = host.ledge(line.ledge_value, 0, 0)


def _new_dictionary(host, line):
    line.__dict__ = dict(vars(line), end_bar_index=0)


def _moved_to_the_end(host, line):
    host.ledges.remove(line)
    host.ledges.append(line)


@pytest.mark.parametrize("change", [_end_to_zero, _entry_to_zero, _replaced, _new_dictionary, _moved_to_the_end])
def test_a_sort_after_a_line_changed_between_sorts_reads_it_again(make_host, change):
    """The sort keeps what it read of the lines from one call to the next; a line written to,
    replaced, given another dictionary or moved since is read again."""
    host = make_host([1.0] * 12)
    host.goto(11)
    host.ledges.extend(host.ledge(10.0 + i, i, end) for i, end in enumerate([3, 5, 5, 8, 9, 11]))
    host.ind.sort_ledges_by_end_bar_index()
    change(host, host.ledges[2])
    expected = sorted(host.ledges, key=lambda line: line.end_bar_index)
    host.ind.sort_ledges_by_end_bar_index()
    assert all(a is b for a, b in zip(host.ledges, expected))  # stably by the ends they hold now
    assert [line.end_bar_index for line in host.ledges] == sorted(line.end_bar_index for line in expected)


class OwnInt(int):
    pass


# Ends on either side of the bounds of the ints the sort reads in place (one or two digits of
# 30 bits, one from 3.12 on) and of the C index, of either sign; then ints beyond the C index and
# ints that are not exact, which the sort leaves to the key function.
INDEX_ENDS = [0, 5, -1, 2 ** 15, 2 ** 30 - 1, 2 ** 30, -(2 ** 30), -(2 ** 30) - 1, 2 ** 45 + 3, 2 ** 60 - 1, 2 ** 60,
              -(2 ** 60) + 1, -(2 ** 60), 2 ** 62, 2 ** 63 - 1, -(2 ** 63)]
OTHER_ENDS = [2 ** 63, -(2 ** 63) - 1, 2 ** 64 + 3, True, False, OwnInt(7), OwnInt(-(2 ** 40))]


@pytest.mark.parametrize("ends", [INDEX_ENDS, INDEX_ENDS + OTHER_ENDS], ids=["index ints", "with others"])
@pytest.mark.parametrize("seed", range(4))
def test_sort_by_ends_across_the_int_bounds(make_host, ends, seed):
    host = make_host([1.0] * 3)
    host.goto(2)
    ends = list(ends) * 2  # ties too
    random.Random(seed).shuffle(ends)
    host.ledges.extend(host.ledge(10.0 + i, 0, end, end_time=1000) for i, end in enumerate(ends))
    expected = sorted(host.ledges, key=lambda line: line.end_bar_index)
    host.ind.sort_ledges_by_end_bar_index()
    assert all(a is b for a, b in zip(host.ledges, expected))


@pytest.mark.parametrize("before, after", [
    ([85, 89, 90, 95], [90, 95]),     # 90 + 10 = 100 is not below 100
    ([95, 80], [95, 80]),             # only the front is examined
    ([80, 85, 89], []),               # all expired: stops on the empty list
    ([], []),
    ([90], [90]),
])
def test_expiry_from_the_front(make_host, before, after):
    host = make_host([1.0], bar_count_to_by_point=10)
    host.ind.bar_index = 100
    host.ledges.extend(lines(*[(e, None) for e in before]))
    ledges = host.ledges
    assert host.ind.remove_ledge_by_end_bar_index() is None
    assert ends(host.ledges) == after and host.ind.ledges is ledges


def test_expiry_error_keeps_the_removed_lines_removed(make_host):
    host = make_host([1.0], bar_count_to_by_point=10)
    host.ind.bar_index = 100
    host.ledges.extend(lines((1, None), (2, None)) + [object()])
    with pytest.raises(AttributeError):
        host.ind.remove_ledge_by_end_bar_index()
    assert len(host.ledges) == 1


class Released(Line):
    """A line that calls `on_release()` when it is released."""

    def __del__(self):
        self.on_release()


def test_expiry_reads_through_a_class_that_a_released_line_changed(make_host, lm):
    # The popped line's release gives the indicator's class a property `ledges`, and nothing looks
    # anything up on the class before the expiry goes on: from then on `self.ledges` is the
    # property's list.
    class Ind(lm.Lumaret):
        pass

    host = make_host([1.0], cls=Ind, bar_count_to_by_point=10)
    host.ind.bar_index = 100
    other = lines((50, "other"), (95, "kept"))

    def on_release():
        Ind.ledges = property(lambda self: other)

    first = Released(end_bar_index=80, tag="first", on_release=on_release)
    host.ledges.extend([first] + lines((85, None), (99, None)))
    del first
    assert host.ind.remove_ledge_by_end_bar_index() is None
    assert ends(host.ledges) == [85, 99] and ends(other) == [95]


@pytest.mark.parametrize("last, expected", [(100, [90, 95]), (101, [95, 85, 90])])
def test_sort_and_filter_only_on_the_last_bar(make_host, last, expected):
    host = make_host([1.0], bar_count_to_by_point=10)
    host.ind.bar_index, host.ind.last_bar_index = 100, last
    host.ledges.extend(lines((95, None), (85, None), (90, None)))
    host.ind.sort_and_filter_ledges()
    assert ends(host.ledges) == expected


def test_clear_all_ledge_empties_the_hosts_list(make_host):
    host = make_host([1.0])
    ledges = host.ledges
    ledges.extend([1, 2])
    host.ind.clear_all_ledge()
    assert ledges == [] and host.ind.ledges is ledges


# ---- rebuild ----------------------------------------------------------------------------------------

FLAT = [95.0] * 12  # bodies far below the pivot prices: no bar crosses a line


def pivots_at(report_bars, prices, size=len(FLAT)):
    values = [NAN] * size
    for bar, price in zip(report_bars, prices):
        values[bar] = price
    return values


def test_update_merges_three_overlapping_pivots_into_one_line(make_host, lm):
    # Highs reported 2 bars after the pivot bar: pivot bars 2, 4, 6.
    host = make_host(FLAT, pivots={"normal_high_by_point": pivots_at([4, 6, 8], [100.0, 100.2, 100.4])},
                     high_by_point_m=2, ledge_overlap_ca_percent_multiplier=0.5)
    last = len(FLAT) - 1
    for bar in range(len(FLAT)):
        host.goto(bar, last=last)
        host.ind.update(host.trend, 1.0)
    [line] = host.ledges
    assert type(line) is lm.Ledge
    assert line.by_point_values == [100.0, 100.2, 100.4]
    assert (line.start_bar_index, line.end_bar_index) == (2, 6)
    # a pivot's time is that of the bar that reported it
    assert (line.start_time, line.end_time) == (host.time.values[4], host.time.values[8])
    assert line.ledge_value == (100.0 * 1 + 100.2 * 2 + 100.4 * 3) / 6
    assert line.ledge_accum_value == 100.4 + 100.2 + 100.0
    assert [p.price for p in host.vip_by_points] == [100.0, 100.2, 100.4]
    assert host.new_vip_by_points == []


def apex(lm, bar, price, cap=1.0, time=None):
    return lm.Apex(5, 2, price, price, bar, 1000 + 10 * bar if time is None else time, True, False, cap)


def test_one_pending_pivot_replaces_the_lines(make_host, lm):
    made = []

    class RecordingLedge(lm.Ledge):
        def __init__(self, *args, **kwargs):
            made.append((args, list(kwargs.items())))
            super().__init__(*args, **kwargs)

    host = make_host(FLAT)
    host.goto(9)
    host.ledges.append("stale line")
    p = apex(lm, 4, 101.5, cap=0.75)
    host.new_vip_by_points.append(p)
    saved, lm.Ledge = lm.Ledge, RecordingLedge
    try:
        assert host.ind.rebuild_ledge_from_most_recent_by_point() is None
    finally:
        lm.Ledge = saved
    [line] = host.ledges
    assert host.vip_by_points == [p] and host.new_vip_by_points == []
    [(args, kwargs)] = made
    assert args == ()
    ind = host.ind
    assert kwargs == [("start_bar_index", 4), ("end_bar_index", 4), ("start_time", 1040), ("end_time", 1040),
                      ("ledge_value", 101.5), ("ledge_accum_value", 101.5), ("by_point_values", [101.5]),
                      ("close_avg_percent", 0.75), ("close", ind.close), ("open", ind.open),
                      ("high", ind.high), ("low", ind.low), ("bar_index", 9), ("time", ind.time),
                      ("last_bar_index", 9), ("mintick", 0.01)]
    assert (line.bar_crosses, line.violated, line.extended, line.extend_end_bar_index,
            line.bar_crosses_post_extend, line.historical_extend_bar_crosses_checked,
            line.post_extend_end_bar_index) == (0, False, False, 0, 0, False, 0)


def test_nothing_to_rebuild_leaves_the_lines(make_host):
    host = make_host(FLAT)
    host.ledges.append("kept")
    host.ind.rebuild_ledge_from_most_recent_by_point(1.0)
    assert host.ledges == ["kept"]


@pytest.mark.parametrize("close_avg_percent", [None, 1.0, "ignored"])
def test_direct_call_folds_pivots_into_the_lines_present(make_host, lm, close_avg_percent):
    host = make_host(FLAT, ledge_overlap_ca_percent_multiplier=0.5)
    host.goto(11)
    existing = host.ledge(100.0, 8, 9)
    host.ledges.append(existing)
    host.vip_by_points.extend([apex(lm, 3, 100.2), apex(lm, 5, 120.0)])
    host.ind.rebuild_ledge_from_most_recent_by_point(close_avg_percent)
    # newest first: 120.0 overlaps nothing and is appended; 100.2 folds into the existing line
    assert host.ledges[0] is existing and len(host.ledges) == 2
    assert existing.by_point_values == [100.2, 100.0] and existing.start_bar_index == 3
    assert host.ledges[1].by_point_values == [120.0]


@pytest.mark.parametrize("reuse, joined", [(False, [True, False]), (True, [True, True])])
def test_allow_reuse_by_point(make_host, lm, reuse, joined):
    host = make_host(FLAT, ledge_overlap_ca_percent_multiplier=0.5, allow_reuse_by_point=reuse)
    host.goto(11)
    a, b = host.ledge(100.0, 8, 8), host.ledge(100.1, 9, 9)
    host.ledges.extend([a, b])
    host.vip_by_points.append(apex(lm, 3, 100.05))
    host.ind.rebuild_ledge_from_most_recent_by_point()
    assert host.ledges == [a, b]
    assert [line.by_point_values[0] == 100.05 for line in (a, b)] == joined


@pytest.mark.parametrize("limits", [dict(ledge_length_threshold=4), dict(bar_cross_threshold=0)])
def test_a_merge_over_the_limits_keeps_the_pivot_a_line_of_its_own(make_host, lm, limits):
    closes = list(FLAT)
    opens = list(FLAT)
    opens[4], closes[4] = 99.0, 101.0  # one body straddling the price between the two pivots
    host = make_host(closes, open=opens, ledge_overlap_ca_percent_multiplier=0.5,
                     **dict(dict(ledge_length_threshold=250, bar_cross_threshold=5), **limits))
    host.goto(11)
    existing = host.ledge(100.0, 8, 8)
    host.ledges.append(existing)
    host.vip_by_points.append(apex(lm, 3, 100.1, time=999))
    host.ind.rebuild_ledge_from_most_recent_by_point()
    assert len(host.ledges) == 2 and existing.by_point_values == [100.0]
    assert host.ledges[1].start_bar_index == 3
    # within both limits the same pivot merges
    host2 = make_host(closes, open=opens, ledge_overlap_ca_percent_multiplier=0.5)
    host2.goto(11)
    existing = host2.ledge(100.0, 8, 8)
    host2.ledges.append(existing)
    host2.vip_by_points.append(apex(lm, 3, 100.1, time=999))
    host2.ind.rebuild_ledge_from_most_recent_by_point()
    assert host2.ledges == [existing] and existing.start_bar_index == 3


def test_rebuild_errors_keep_the_steps_done(make_host, lm):
    host = make_host(FLAT)
    host.goto(11)
    host.ledges.append("old")
    host.new_vip_by_points.extend([apex(lm, 3, 100.0), "not a pivot"])
    with pytest.raises(AttributeError):
        host.ind.rebuild_ledge_from_most_recent_by_point()
    # cleared, moved, and emptied before the walk failed on the newest entry
    assert host.ledges == [] and len(host.vip_by_points) == 2 and host.new_vip_by_points == []


# ---- update: the rebuild, then the sort and the expiry ------------------------------------------

# Pivots far apart in price (no two lines merge), in this order in vip_by_points; the bar update
# runs on reports one more pivot, on bar 19. The rebuild makes their lines newest pivot first,
# ending at 19, 4, 6, 18, 2, 16; the sort puts them in end-bar order and, with
# bar_count_to_by_point 5 on bar 20, the expiry drops the three ending before bar 15.
EARLIER = [(16, 600.0), (2, 200.0), (18, 700.0), (6, 400.0), (4, 300.0)]
REPORTED = 20
MADE = [19, 4, 6, 18, 2, 16]


def walk_host(make_host, lm, cls=None, settings=None, last=REPORTED):
    closes = [95.0] * (REPORTED + 1)
    host = make_host(closes, cls=cls, settings=settings,
                     pivots={"normal_high_by_point": pivots_at([REPORTED], [800.0], size=len(closes))},
                     **({} if settings is not None else dict(high_by_point_m=1, bar_count_to_by_point=5)))
    host.goto(REPORTED, last=last)
    host.vip_by_points.extend(apex(lm, bar, price) for bar, price in EARLIER)
    return host


def line_fields(host):
    """Every field of every line in the list, the host's own objects by name."""
    own = {id(getattr(host.ind, name)): name for name in ("close", "open", "high", "low", "time")}
    return [(type(line), [(k, own.get(id(v), (type(v), v))) for k, v in vars(line).items()]) for line in host.ledges]


def _seen(host, seen):
    seen.append(ends(host.ledges))


def _on_instance(name):
    def observe(host, lm, seen):
        step = getattr(lm.Lumaret, name)
        setattr(host.ind, name, lambda: (_seen(host, seen), step(host.ind))[1])
    return observe


def _last_bar_as_property(host, lm, seen):
    class Observed(lm.Lumaret):
        @property
        def last_bar_index(self):
            _seen(host, seen)
            return self._last

        @last_bar_index.setter
        def last_bar_index(self, value):
            self._last = value

    last = host.ind.last_bar_index
    host.ind.__class__ = Observed
    host.ind.last_bar_index = last


def _keep_as_property(host, lm, seen):
    settings = host.settings

    class Observed(type(settings)):
        @property
        def bar_count_to_by_point(self):
            _seen(host, seen)
            return 5

    settings.__class__ = Observed


@pytest.mark.parametrize("observe, sees", [
    (_on_instance("sort_and_filter_ledges"), MADE),
    (_on_instance("sort_ledges_by_end_bar_index"), MADE),
    (_on_instance("remove_ledge_by_end_bar_index"), sorted(MADE)),
    (_last_bar_as_property, MADE),
    (_keep_as_property, sorted(MADE)),
], ids=["sort_and_filter_on_instance", "sort_on_instance", "expiry_on_instance", "last_bar_index_property",
        "keep_property"])
def test_update_sorts_and_filters_every_line_the_rebuild_made(make_host, lm, observe, sees):
    # Where anything of the steps after the rebuild can look at the list, it finds every line the
    # rebuild made, in the order each step leaves them; the lines left are the same either way.
    plain = walk_host(make_host, lm)
    plain.ind.update(plain.trend, 1.0)
    assert ends(plain.ledges) == [16, 18, 19]
    host = walk_host(make_host, lm)
    seen = []
    observe(host, lm, seen)
    host.ind.update(host.trend, 1.0)
    assert sees in seen
    assert line_fields(host) == line_fields(plain)


def test_update_sorts_lines_a_rebuild_kept_with_the_new_ones(make_host, lm):
    # clear_all_ledge that clears nothing: the line in the list before the call is sorted and
    # filtered with those the rebuild made.
    host = walk_host(make_host, lm)
    kept = host.ledge(900.0, 17)
    host.ledges.append(kept)
    host.ind.clear_all_ledge = lambda: None
    host.ind.update(host.trend, 1.0)
    assert ends(host.ledges) == [16, 17, 18, 19] and host.ledges[1] is kept


def test_update_before_the_last_bar_keeps_the_lines_in_the_rebuilds_order(make_host, lm):
    host = walk_host(make_host, lm, last=REPORTED + 1)
    host.ind.update(host.trend, 1.0)
    assert ends(host.ledges) == MADE
