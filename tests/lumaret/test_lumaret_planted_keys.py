"""Instance dictionaries that hold a key other than a str.

Such a key whose hash is a field name's is compared with the name when the field is looked up:
its ``__eq__`` runs, whatever it does, on every read of the field, the statements' attribute
reads included. Planted ahead of the field in the indicator's, the settings', the lines', the
pivots' and the rebounds' dictionaries (and in latest_rebounds, ahead of a price key), with an
``__eq__`` that changes the host's lists, the bars or the object itself, it must change nothing
else: the indicator, bar after bar, leaves every container as it does where it reads every
attribute through the interpreter (classes with an attribute read of their own in Python), with
the same keys planted in the same objects, and the keys are compared as often and in the same
order.
"""

import gc
import math

import pytest

from lumaret.reference_host import Settings

NAN = float("nan")

#          open   close  high   low
BARS = [(10.00, 10.00, 10.10, 9.90), (10.00, 10.20, 10.30, 9.95), (10.20, 10.40, 10.50, 10.10),
        (10.40, 10.30, 10.45, 10.20), (10.30, 10.10, 10.35, 10.00), (10.10, 10.00, 10.15, 9.85),
        (10.00, 10.35, 10.40, 9.95), (10.35, 10.60, 10.65, 10.30), (10.60, 10.10, 10.62, 10.05),
        (10.10, 9.90, 10.15, 9.80), (9.90, 10.45, 10.50, 9.88), (10.45, 10.50, 10.60, 10.40),
        (10.50, 10.05, 10.52, 9.98), (10.05, 10.42, 10.46, 10.00), (10.42, 10.38, 10.47, 10.30),
        (10.38, 9.95, 10.40, 9.90), (9.95, 10.41, 10.44, 9.93), (10.41, 10.58, 10.62, 10.36),
        (10.58, 10.02, 10.60, 9.97), (10.02, 10.44, 10.48, 9.99)]
HIGHS = {4: 10.4, 8: 10.6, 12: 10.5, 15: 10.47, 19: 10.62}
LOWS = {6: 9.85, 10: 9.8, 13: 9.98, 16: 9.9}
SETTINGS = dict(high_by_point_m=2, low_by_point_m=2, high_by_point_n=2, low_by_point_n=2)
CAP, TRAP, BAND = 1.25, 5, 0.5


class Planted:
    """A key with the hash of `name` whose comparison with anything runs `act(side, owner)`
    (while armed) and answers unequal, so that the field itself is still found."""

    def __init__(self, side, owner, name, act):
        self.side, self.owner, self.name, self.act = side, owner, name, act

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        side = self.side
        if side.armed:
            side.armed = False  # what the act itself reads compares nothing
            try:
                side.compared.append(self.name)
                self.act(side, self.owner)
            finally:
                side.armed = True
        return False


def plant(side, obj, name, act):
    """A Planted key put into obj's dictionary ahead of every field: first on the probe path of
    `name`, so that every lookup of the name compares it. Once per object."""
    d = obj.__dict__
    if any(isinstance(k, Planted) for k in d):
        return
    side.armed = False
    fields = dict(d)
    d.clear()
    d[Planted(side, obj, name, act)] = None
    d.update(fields)
    side.armed = True


# ---- what a key's comparison does --------------------------------------------------------------

def nothing(side, owner):
    pass


def clear_lines(side, owner):
    del side.host.ledges[:]


def clear_rebounds(side, owner):
    del side.host.rebounds[:]


def grow_bars(side, owner):
    # The lists behind the series move: whatever pointed into them no longer does.
    for column in ("close", "open", "high", "low", "time"):
        values = getattr(side.host, column).values
        values.extend([values[-1]] * 64)


def move_line(side, owner):
    owner.__dict__["ledge_value"] = owner.__dict__["ledge_value"] + 0.125


def age_line(side, owner):
    owner.__dict__["end_bar_index"] = owner.__dict__["end_bar_index"] - 7


def next_bar(side, owner):
    side.host.ind.__dict__["bar_index"] += 1


def swap_lines(side, owner):
    side.host.ind.__dict__["ledges"] = list(reversed(side.host.ledges))


def read_through(cls):
    """`cls` with an attribute read of its own in Python: the indicator sees no plain field on it
    and reads every attribute through the interpreter, as the statements do."""
    def __getattribute__(self, name):
        return cls.__getattribute__(self, name)
    return type(cls.__name__, (cls,), {"__getattribute__": __getattribute__})


def subclass(cls):
    return type(cls.__name__, (cls,), {})


class Side:
    """A host over BARS. `statements`: the indicator, the settings, the lines and the records of
    classes that read their attributes in Python (read_through), so that each read is an
    attribute lookup. `records`: the pivots and rebounds of record subclasses, which have
    dictionaries (the package's own records have none). The classes are the module's while
    `monkeypatch` holds."""

    def __init__(self, statements, records, make_host, monkeypatch, lm):
        wrap = read_through if statements else subclass
        for name in ("Apex", "Rebound", "Ledge"):
            if statements or (records and name != "Ledge"):
                monkeypatch.setattr(lm, name, wrap(getattr(lm, name)))
        o, c, h, l = (list(column) for column in zip(*BARS))
        n = len(BARS)
        pivots = {"normal_high_by_point": [HIGHS.get(i, NAN) for i in range(n)],
                  "normal_low_by_point": [LOWS.get(i, NAN) for i in range(n)]}
        settings = (read_through(Settings) if statements else Settings)(**SETTINGS)
        self.host = make_host(c, open=o, high=h, low=l, pivots=pivots, settings=settings,
                              cls=read_through(lm.Lumaret) if statements else lm.Lumaret)
        self.armed = True
        self.compared = []

    def plant_all(self, targets, name, act):
        host = self.host
        if targets == "latest":
            return self.plant_latest(act)
        objects = {"indicator": [host.ind], "settings": [host.settings], "lines": list(host.ledges),
                   "pivots": list(host.vip_by_points) + list(host.new_vip_by_points),
                   "rebounds": list(host.rebounds)}
        for obj in objects[targets]:
            plant(self, obj, name, act)

    def plant_latest(self, act):
        """Keys in latest_rebounds with the hash of each rebound's price key, ahead of it."""
        self.armed = False
        try:
            latest, tick = self.host.latest_rebounds, self.host.ind.mintick
            planted = {hash(k) for k in latest if isinstance(k, Planted)}
            for r in self.host.rebounds:
                key = round(r.break_ledge_at_price / tick) * tick
                if hash(key) in planted:
                    continue
                planted.add(hash(key))
                had = key in latest
                value = latest.pop(key, None)
                latest[Planted(self, latest, key, act)] = None
                if had:
                    latest[key] = value
        finally:
            self.armed = True

    def state(self):
        """The containers, every object's fields read from its dictionary (str keys only) or its
        record fields, without a lookup that would compare a planted key."""
        self.armed = False
        try:
            host = self.host

            def fields(obj):
                own = {k: v for k, v in getattr(obj, "__dict__", {}).items() if isinstance(k, str)}
                for k in ("price", "bar_index_at_pivot", "used", "break_ledge_at_price",
                          "break_ledge_at_bar_index", "recover_at_bar_index", "recovered",
                          "bar_count_close_above_ledge", "vip_by_point_count"):
                    if hasattr(type(obj), k):
                        own[k] = getattr(obj, k)
                return sorted((k, repr(v)) for k, v in own.items() if k not in IGNORED)

            return {"lines": [fields(x) for x in host.ledges],
                    "pivots": [fields(x) for x in host.vip_by_points],
                    "new_pivots": [fields(x) for x in host.new_vip_by_points],
                    "rebounds": [fields(x) for x in host.rebounds],
                    "latest": [(k, v) for k, v in host.latest_rebounds.items() if not isinstance(k, Planted)],
                    "indicator": fields(host.ind),
                    "bars": len(host.close.values),
                    "compared": list(self.compared)}
        finally:
            self.armed = True


# The host's own objects and the series in the indicator's dictionary: compared by what they hold.
IGNORED = {"settings", "ledges", "vip_by_points", "new_vip_by_points", "rebounds", "latest_rebounds",
           "close", "open", "high", "low", "time", "normal_high_by_point", "normal_low_by_point",
           "trending_high_by_point", "trending_low_by_point"}


def outcome(call):
    try:
        result = call()
    except Exception as exc:  # the same exception on both sides
        return ("raised", type(exc).__name__, str(exc))
    if result is None or isinstance(result, bool):
        return result
    return ("result", type(result).__name__,
            None if result.success is None else result.success.has_signal)


def run_bars(side, targets, name, act):
    """The per-bar calls of a host, the keys planted into every object of `targets` between
    them; the state after every call."""
    host, ind = side.host, side.host.ind
    trend = host.trend
    steps = [
        ("update", lambda: ind.update(trend, CAP)),
        ("extend_ledge_to_first_cross_from_history", ind.extend_ledge_to_first_cross_from_history),
        ("sort_ledges_by_end_bar_index", ind.sort_ledges_by_end_bar_index),
        ("remove_ledge_by_end_bar_index", ind.remove_ledge_by_end_bar_index),
        ("extend_ledge_to_first_cross", ind.extend_ledge_to_first_cross),
        ("update_rebound", lambda: ind.update_rebound(TRAP, 3, BAND, CAP)),
        ("check_rebound_v3", lambda: ind.check_rebound_v3(CAP, BAND, TRAP, 2, BAND, BAND, 1, 2)),
        ("commit_latest_rebound", lambda: ind.commit_latest_rebound(host.close.values[host.clock.pos])),
    ]
    states = []
    for bar in range(len(BARS)):
        side.armed = False
        host.goto(bar, last=len(BARS) - 1)
        side.armed = True
        for label, call in steps:
            side.plant_all(targets, name, act)
            states.append((bar, label, outcome(call), side.state()))
    return states


@pytest.fixture
def run_both(make_host, monkeypatch, lm):
    """run_bars() on the indicator where it reads plain fields and where it reads through the
    interpreter: (its states, the statements' states)."""
    def run(targets, name, act):
        states = []
        for statements in (False, True):
            with monkeypatch.context() as patch:
                side = Side(statements, targets in ("pivots", "rebounds"), make_host, patch, lm)
                states.append(run_bars(side, targets, name, act))
        return states
    return run


CASES = [
    ("indicator", "ledges", nothing), ("indicator", "ledges", clear_lines), ("indicator", "ledges", swap_lines),
    ("indicator", "rebounds", clear_rebounds), ("indicator", "bar_index", next_bar),
    ("indicator", "close", grow_bars), ("indicator", "low", grow_bars), ("indicator", "settings", clear_lines),
    ("indicator", "round_to_mintick", clear_rebounds), ("indicator", "vip_by_points", clear_lines),
    ("settings", "bar_count_to_by_point", clear_lines), ("settings", "only_body_cross", grow_bars),
    ("lines", "ledge_value", nothing), ("lines", "ledge_value", move_line), ("lines", "ledge_value", clear_lines),
    ("lines", "ledge_value", grow_bars), ("lines", "end_bar_index", age_line), ("lines", "end_bar_index", clear_lines),
    ("lines", "overlap", clear_lines), ("lines", "extended", grow_bars), ("lines", "violated", move_line),
    ("lines", "by_point_values", clear_rebounds), ("lines", "bar_crosses_post_extend", clear_lines),
    ("pivots", "price", clear_lines), ("pivots", "used", grow_bars),
    ("rebounds", "break_ledge_at_bar_index", clear_rebounds), ("rebounds", "recovered", grow_bars),
    ("latest", None, nothing), ("latest", None, clear_rebounds), ("latest", None, grow_bars),
]


@pytest.mark.parametrize("targets,name,act", CASES,
                         ids=["%s.%s-%s" % (t, n or "price_key", a.__name__) for t, n, a in CASES])
def test_planted_keys_change_nothing_but_what_they_do(run_both, targets, name, act):
    got, expected = run_both(targets, name, act)
    for have, want in zip(got, expected):
        assert have == want, "bar %d, %s" % want[:2]
    assert len(got) == len(expected)


def test_the_bars_reach_lines_rebounds_and_signals(run_both):
    states, _ = run_both("lines", "ledge_value", nothing)
    assert max(len(s[3]["lines"]) for s in states) >= 2
    assert any(s[3]["rebounds"] for s in states)
    assert any(s[2] == ("result", "ReboundResultV2", True) for s in states)
    assert states[-1][3]["compared"], "the planted keys were compared"


# ---- keys planted in the module namespaces -----------------------------------------------------

class ClearingKey:
    """A key with the hash of a module global's name: at its `when`-th comparison it empties
    the lines and the pivots of every indicator made since it was; unequal to everything."""

    def __init__(self, name, when, lm):
        self.name, self.when, self.lm, self.compared, self.armed = name, when, lm, 0, False
        self.earlier = [o for o in gc.get_objects() if isinstance(o, lm.Lumaret)]

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.compared += 1
            if self.compared == self.when:
                for o in gc.get_objects():
                    if isinstance(o, self.lm.Lumaret) and not any(o is e for e in self.earlier):
                        del o.ledges[:], o.vip_by_points[:]
        return False


@pytest.fixture
def plant_global(lm):
    """``plant_global(module, name, when)``: a ClearingKey put into the module's namespace ahead
    of its entries; ``plant_global.restore()`` (and the end of the test) makes the namespace as it
    was, of str keys only."""
    planted = []

    def plant(module, name, when):
        key = ClearingKey(name, when, lm)
        d = vars(module)
        fields = dict(d)
        d.clear()
        d[key] = None
        d.update(fields)
        planted.append((d, key))
        key.armed = True
        return key

    def restore():
        while planted:
            d, key = planted.pop()
            key.armed = False
            fields = {k: v for k, v in d.items() if k is not key}
            d.clear()
            d.update(fields)

    plant.restore = restore
    yield plant
    restore()


GLOBALS = [("lumaret", "Ledge"), ("lumaret", "Apex"), ("lumaret", "ReboundResultV2"),
           ("ledge", "calculate_weighted_ledge_value")]


@pytest.mark.parametrize("when", [1, 3, 8])
@pytest.mark.parametrize("module, name", GLOBALS)
@pytest.mark.parametrize("mode", ["walk-forward", "chart"])
def test_a_key_planted_among_the_module_globals(plant_global, monkeypatch, orcl_bars, lm, module, name, when, mode):
    """A global's lookup compares the key, which may change the host: a run of the package's own
    parts then gives what the bar loop over the operations gives, the comparisons included."""
    import importlib

    import lumaret
    from lumaret import batch

    bars = orcl_bars.slice(0, 400)
    namespace = importlib.import_module("lumaret.dto." + module)

    def run():
        key = plant_global(namespace, name, when)
        result = lumaret.run(bars, Settings(), mode)
        plant_global.restore()
        lines = [tuple(line) for line in result.lines]
        return key.compared, lines, [tuple(s) for s in result.signals], result.dropped_pivots

    got = run()
    with monkeypatch.context() as patch:
        patch.setattr(batch, "_run_sealed", batch._decline)
        expected = run()
    assert got == expected
    assert got[0] >= when
