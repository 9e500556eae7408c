"""Type stubs of the extension module ``lumaret.dto.apex``: the pivot record."""

from typing import Any, Tuple

from typing_extensions import disjoint_base

# A C layout of its own: no class derives from it and another record class.
@disjoint_base
class Apex:
    """Apex(int n, int m, double price, double close_at_pivot, int bar_index_at_pivot, int bar_time_at_pivot, bool is_high, bool is_trending, double close_avg_percent, bool used=False)"""

    n: int
    m: int
    price: float
    close_at_pivot: float
    bar_index_at_pivot: int
    bar_time_at_pivot: int
    is_high: bool
    is_trending: bool
    used: bool
    close_avg_percent: float
    def __init__(self, n: int, m: int, price: float, close_at_pivot: float,
                 bar_index_at_pivot: int, bar_time_at_pivot: int, is_high: object,
                 is_trending: object, close_avg_percent: float, used: object = ...) -> None: ...
    def copy(self) -> Apex: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...]) -> None: ...
