"""The fault injector and the hostile host objects built on it.

One process-wide `INJ` counts every call of a hostile object's magic methods, of the watched
attribute reads and writes of hostile lines, records, settings and indicators, and of the
hostile `round_to_mintick`. Armed at call k it does one of three things there:

- ``raise_at(k)``: raises `Boom`;
- ``mutate_at(k, action)``: runs ``action()`` (with counting off) and then answers normally;
- ``value_at(k, value)``: answers ``value`` instead of the true result.

A sweep first counts the calls of a clean run (``K``) and then arms every k = 1..K on a freshly
built scenario (see `sweep`).
"""

import math
import operator
import sys

import pytest

from lumaret.reference_host import Series

try:  # the pure-Python series (the package may export a native one of the same behaviour)
    from lumaret.reference_host.series import PySeries
except ImportError:
    PySeries = Series


class Boom(Exception):
    """The injected failure."""


class OutOfBudget(Boom):
    """Raised by the host once a run has made far more calls than the clean run (a weird bar
    index or count can make a scan loop over billions of bars, as the same Python code would)."""


_NORMAL = object()


class Injector:
    def __init__(self):
        self.reset()

    def reset(self):
        self.on = False
        self.count = 0
        self.at = 0
        self.mode = None
        self.payload = None
        self.fired = False
        self.labels = None
        self.limit = 0

    def start(self, record=False):
        self.count = 0
        self.fired = False
        self.labels = [] if record else None
        self.on = True

    def raise_at(self, k):
        self.at, self.mode, self.payload = k, "raise", None

    def mutate_at(self, k, action):
        self.at, self.mode, self.payload = k, "mutate", action

    def value_at(self, k, value):
        self.at, self.mode, self.payload = k, "value", value

    def tick(self, label):
        if not self.on:
            return _NORMAL
        self.count += 1
        if self.limit and self.count > self.limit:
            raise OutOfBudget(label)
        if self.labels is not None:
            self.labels.append(label)
        if self.count != self.at:
            return _NORMAL
        self.fired = True
        if self.mode == "raise":
            raise Boom(label)
        if self.mode == "mutate":
            self.on = False
            try:
                self.payload()
            finally:
                self.on = True
            return _NORMAL
        return self.payload


INJ = Injector()


def _wrap(r):
    return H(r) if type(r) in (int, float, bool) else r


def _un(o):
    return o.v if type(o) is H else o


def _binary(name, op, reflected=False):
    def method(self, other):
        r = INJ.tick(name)
        if r is not _NORMAL:
            return r
        if reflected:
            return _wrap(op(_un(other), self.v))
        return _wrap(op(self.v, _un(other)))
    method.__name__ = name
    return method


def _unary(name, op, wrap=True):
    def method(self):
        r = INJ.tick(name)
        if r is not _NORMAL:
            return r
        v = op(self.v)
        return _wrap(v) if wrap else v
    method.__name__ = name
    return method


class H:
    """A number (or bool) whose every operation is a counted fault point.

    Arithmetic and comparisons answer new `H` objects, so the truth test of a comparison and
    every later step on a result are fault points too.
    """

    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __repr__(self):
        return "H(%r)" % (self.v,)

    __lt__ = _binary("__lt__", operator.lt)
    __le__ = _binary("__le__", operator.le)
    __gt__ = _binary("__gt__", operator.gt)
    __ge__ = _binary("__ge__", operator.ge)
    __eq__ = _binary("__eq__", operator.eq)
    __ne__ = _binary("__ne__", operator.ne)
    __add__ = _binary("__add__", operator.add)
    __radd__ = _binary("__radd__", operator.add, True)
    __sub__ = _binary("__sub__", operator.sub)
    __rsub__ = _binary("__rsub__", operator.sub, True)
    __mul__ = _binary("__mul__", operator.mul)
    __rmul__ = _binary("__rmul__", operator.mul, True)
    __truediv__ = _binary("__truediv__", operator.truediv)
    __rtruediv__ = _binary("__rtruediv__", operator.truediv, True)
    __neg__ = _unary("__neg__", operator.neg)
    __pos__ = _unary("__pos__", operator.pos)
    __bool__ = _unary("__bool__", bool, wrap=False)
    __float__ = _unary("__float__", float, wrap=False)
    __int__ = _unary("__int__", int, wrap=False)
    __index__ = _unary("__index__", operator.index, wrap=False)
    __hash__ = _unary("__hash__", hash, wrap=False)

    def __round__(self, ndigits=None):
        r = INJ.tick("__round__")
        if r is not _NORMAL:
            return r
        return _wrap(round(self.v) if ndigits is None else round(self.v, ndigits))


class HSeries(PySeries):
    """A reference-host series whose indexing, comparisons, product and conversions count."""

    __slots__ = ()

    def __getitem__(self, k):
        r = INJ.tick("series[]")
        if r is not _NORMAL:
            return r
        return _wrap(PySeries.__getitem__(self, operator.index(k)))

    def _cmp(name, op):
        def method(self, other):
            r = INJ.tick("series." + name)
            if r is not _NORMAL:
                return r
            return _wrap(op(self._now(), _un(other)))
        method.__name__ = name
        return method

    __lt__ = _cmp("__lt__", operator.lt)
    __le__ = _cmp("__le__", operator.le)
    __gt__ = _cmp("__gt__", operator.gt)
    __ge__ = _cmp("__ge__", operator.ge)
    __eq__ = _cmp("__eq__", operator.eq)
    __ne__ = _cmp("__ne__", operator.ne)
    __mul__ = _cmp("__mul__", operator.mul)
    __rmul__ = _cmp("__rmul__", lambda a, b: b * a)
    del _cmp
    __hash__ = None

    def __bool__(self):
        r = INJ.tick("series.__bool__")
        if r is not _NORMAL:
            return r
        return bool(self._now())

    def __float__(self):
        r = INJ.tick("series.__float__")
        if r is not _NORMAL:
            return r
        return float(self._now())

    def __int__(self):
        r = INJ.tick("series.__int__")
        if r is not _NORMAL:
            return r
        return int(self._now())


def hostile_attributes(cls, name):
    """A subclass of `cls` whose public attribute reads and writes are fault points."""

    def __getattribute__(self, attr):
        if attr[0] != "_":
            r = INJ.tick("get " + attr)
            if r is not _NORMAL:
                return r
        return cls.__getattribute__(self, attr)

    def __setattr__(self, attr, value):
        if attr[0] != "_":
            r = INJ.tick("set " + attr)
            if r is not _NORMAL:
                value = r
        cls.__setattr__(self, attr, value)

    return type(name, (cls,), {"__getattribute__": __getattribute__, "__setattr__": __setattr__,
                               "__module__": __name__})


def hostile_settings_class(names):
    """A settings class whose attributes are properties; each read is a fault point."""

    def prop(key):
        def get(self):
            r = INJ.tick("setting " + key)
            if r is not _NORMAL:
                return r
            return self._d[key]

        def set_(self, value):
            self._d[key] = value

        return property(get, set_)

    ns = {k: prop(k) for k in names}

    def __init__(self, **values):
        object.__setattr__(self, "_d", dict(values))

    ns["__init__"] = __init__
    ns["__module__"] = __name__
    return type("HostileSettings", (object,), ns)


def plain(o):
    """The raw dict of an instance, without going through hostile attribute hooks."""
    return object.__getattribute__(o, "__dict__")


NAN = float("nan")
# What a hostile host answers instead of a true value.
WEIRD = [NAN, math.inf, -math.inf, 2 ** 31, 2 ** 100, -(2 ** 100), True, False, None, "x", object(), [1.0]]
WEIRD_IDS = ["nan", "inf", "-inf", "2**31", "2**100", "-2**100", "True", "False", "None", "str", "object",
             "list"]
# The exceptions a run may end with besides Boom: what the interpreter raises for a value it
# cannot use (conversion, arithmetic, comparison, indexing, a missing attribute or key).
ORDINARY = (Boom, TypeError, ValueError, OverflowError, IndexError, AttributeError, ZeroDivisionError, KeyError)


def snap(o, _depth=0):
    """A comparable picture of a result or of host state, hostile wrappers removed."""
    if _depth > 8:
        return "..."
    d = _depth + 1
    t = type(o)
    if t is H:
        return snap(o.v, d)
    if t is float and math.isnan(o):
        return "nan"
    if t in (int, float, bool, str) or o is None:
        return (t.__name__, o)
    if t in (list, tuple):
        return [snap(x, d) for x in o]
    if t is dict:
        return sorted(((snap(k, d), snap(v, d)) for k, v in o.items()), key=repr)
    if isinstance(o, (Series, PySeries)):
        return "series"
    for base in t.__mro__:
        if "__setstate__" in base.__dict__ and (base.__module__ or "").startswith("lumaret.dto."):
            reduced = base.__reduce__(o)
            fields = reduced[1][2] if len(reduced) == 2 else reduced[2]
            if type(fields) is tuple and fields and fields[-1] == {}:
                fields = fields[:-1]  # the (empty) dict of a subclass instance
            return (base.__name__, snap(fields, d))
    from lumaret.dto.ledge import Ledge
    from lumaret.reference_host import BaseIndicator
    if isinstance(o, (Ledge, BaseIndicator)):
        return ("Ledge" if isinstance(o, Ledge) else "indicator",
                sorted((k, snap(v, d)) for k, v in plain(o).items() if k != "settings"))
    return t.__name__


def check_ordinary(exc):
    """Fails unless `exc` (and its chain) is an ordinary exception of the host or interpreter."""
    seen = exc
    while seen is not None:
        assert not isinstance(seen, SystemError), "SystemError: %r" % (seen,)
        seen = seen.__context__
    assert isinstance(exc, ORDINARY), "unexpected %s: %r" % (type(exc).__name__, exc)


def run(thunk):
    """Runs the operation with counting on; returns ("ok", result) or ("error", exception)."""
    INJ.start()
    try:
        result = thunk()
    except Exception as e:  # noqa: BLE001 - checked by the caller
        INJ.on = False
        return "error", e
    INJ.on = False
    return "ok", result


def count_calls(build):
    """(K, labels, clean picture) of a clean run of the scenario that `build()` makes."""
    INJ.reset()
    scenario = build()
    INJ.start(record=True)
    try:
        result = scenario.op()
    finally:
        INJ.on = False
    labels = INJ.labels
    picture = snap((result, scenario.state()))
    INJ.reset()
    return len(labels), labels, picture


def ks(K, stride=1):
    """Fault points 1..K, every `stride`-th one plus the first and the last few."""
    if stride <= 1:
        return list(range(1, K + 1))
    return sorted(set(range(1, K + 1, stride)) | set(range(1, min(K, 5) + 1)) | set(range(max(1, K - 4), K + 1)))


def sweep_raise(build, stride=1):
    """Boom at every fault point: every run must end with Boom, the state still readable."""
    K, labels, clean = count_calls(build)
    assert K > 0
    missed = []
    for k in ks(K, stride):
        scenario = build()
        INJ.reset()
        INJ.raise_at(k)
        outcome, value = run(scenario.op)
        assert INJ.fired, k
        if outcome == "ok" or not isinstance(value, Boom):
            missed.append((k, labels[k - 1], outcome, repr(value)[:200]))
            if outcome == "error":
                check_ordinary(value)
        snap(scenario.state())  # the host's objects are intact and readable
    INJ.reset()
    # Past the last fault point the run is the clean run.
    scenario = build()
    INJ.raise_at(K + 1)
    outcome, value = run(scenario.op)
    assert outcome == "ok", value
    assert snap((value, scenario.state())) == clean
    INJ.reset()
    assert not missed, "a raised exception was swallowed or replaced: %s" % missed[:5]
    return K


def sweep_mutate(build, actions, stride=1):
    """Runs each mutation at every fault point; each run ends with a result or an ordinary error."""
    K, labels, _ = count_calls(build)
    runs = 0
    for name in actions:
        for k in ks(K, stride):
            scenario = build()
            INJ.reset()
            INJ.limit = 20 * K + 100
            INJ.mutate_at(k, getattr(scenario, "mutate_" + name))
            outcome, value = run(scenario.op)
            if outcome == "error":
                check_ordinary(value)
            snap((value if outcome == "ok" else None, scenario.state()))
            runs += 1
    INJ.reset()
    return runs


def sweep_values(build, values=WEIRD, stride=1):
    """Answers each weird value at every fault point; each run ends with a result or an ordinary error."""
    K, labels, _ = count_calls(build)
    runs = 0
    for v in values:
        for k in ks(K, stride):
            scenario = build()
            INJ.reset()
            INJ.limit = 20 * K + 100
            INJ.value_at(k, v)
            outcome, value = run(scenario.op)
            if outcome == "error":
                check_ordinary(value)
            snap((value if outcome == "ok" else None, scenario.state()))
            runs += 1
    INJ.reset()
    return runs


def full_sweeps_requested(config):
    expr = config.getoption("-m", default="") or ""
    return "sweep" in expr


sweep = pytest.mark.sweep
