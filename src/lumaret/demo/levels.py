"""The lines held at the last bar as a trader reads them: support and resistance.

A line at or below the last close is support, one above it resistance; the
nearest ones on each side matter most. A line's span runs from its first to
its last pivot; once price has crossed it after its last pivot it is extended
to that cross (and watched for later crosses); a line crossed more often than
allowed is violated. The summary, the chart and the page all read the lines
through these helpers.
"""

from typing import Any, Iterable, List, NamedTuple, Optional, Tuple

__all__ = ["Level", "extension_end", "line_state", "nearest_levels"]


def extension_end(line) -> Optional[int]:
    """Last bar a line is drawn to past its span (its last accepted cross), or
    None while price has not crossed it since its last pivot."""
    if line.extended or line.historical_extend_bar_crosses_checked:
        return max(line.end_bar_index, line.extend_end_bar_index, line.post_extend_end_bar_index)
    return None


def line_state(line) -> str:
    """``"violated"``, ``"crossed"`` (extended, within its cross limit) or ``"not crossed"``."""
    if line.violated:
        return "violated"
    return "not crossed" if extension_end(line) is None else "crossed"


class Level(NamedTuple):
    """One line seen from the last close: ``side`` is ``"support"`` or
    ``"resistance"``, ``distance`` the percentage from the close to the line's
    price, ``age`` the bars from the line's first pivot to the last bar."""

    line: Any
    side: str
    price: float
    pivots: int
    distance: float
    age: int


def nearest_levels(ledges: Iterable[Any], close: float,
                   last_bar: int) -> Tuple[List[Level], List[Level]]:
    """``(support, resistance)``: the lines at or below ``close`` and those above
    it, each as :class:`Level` records, nearest to the close first (of lines at
    one price, the one with the most pivots first)."""
    support: List[Level] = []
    resistance: List[Level] = []
    for line in ledges:
        price = line.ledge_value
        side = support if price <= close else resistance
        side.append(Level(line, "support" if side is support else "resistance", price,
                          len(line.by_point_values), 100.0 * (price - close) / close,
                          last_bar - line.start_bar_index))
    support.sort(key=lambda lv: (-lv.price, -lv.pivots))
    resistance.sort(key=lambda lv: (lv.price, -lv.pivots))
    return support, resistance
