"""What the tests of the operations called bar after bar do to a host between two calls, on
both sides alike (the host's own series and series of a subclass over the same lists)."""

from lumaret.reference_host import Series


class SubSeries(Series):
    """The host's series, of a subclass: read through the interpreter."""
    __slots__ = ()


def setting(name, value):
    def event(side):
        setattr(side.host.settings, name, value)
    return event


def bar_value(column, bar, value):
    def event(side):
        values = getattr(side.host, column).values
        values[bar] = value(values[bar]) if callable(value) else value
    return event


def new_series(column, change):
    """The indicator's series replaced by another over a changed copy of its values."""
    def event(side):
        old = getattr(side.host, column)
        values = list(old.values)
        change(values)
        new = Series(values, old.clock, old.fill)
        setattr(side.host, column, new)
        setattr(side.host.ind, column, side.series(new))
    return event


def numbered_from(offset):
    def event(side):
        side.host.ind.bar_index = side.host.clock.pos + offset
    return event


def everywhere(event, start, stop):
    return {bar: [event] for bar in range(start, stop)}


def in_lockstep(sides, events, bars, call, seen):
    """Both sides bar after bar over ``bars``: each bar's events, then ``call(side, events)``;
    ``seen(side)`` of both sides equal after every bar."""
    for bar in bars:
        for side in sides:
            side.host.goto(bar)
            for event in events.get(bar, ()):
                event(side)
            call(side, events.get(bar, ()))
        assert seen(sides[0]) == seen(sides[1]), "bar %d" % bar
