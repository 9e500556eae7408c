"""Type stubs of the extension module ``lumaret.dto.rebound``: rebound and result records."""

from typing import Any, Dict, Optional, Tuple

from typing_extensions import disjoint_base

# Each record class has a C layout of its own: no class derives from two of them.

@disjoint_base
class Rebound:
    """Rebound(double break_ledge_at_price, int break_ledge_at_bar_index, recover_at_bar_index=None, int break_ledge_extend_bar_cross=0, int bar_count_close_above_ledge=0, int vip_by_point_count=0)"""

    break_ledge_at_price: float
    break_ledge_at_bar_index: int
    recover_at_bar_index: int
    break_ledge_extend_bar_cross: int
    bar_count_close_above_ledge: int
    vip_by_point_count: int
    recovered: bool
    def __init__(self, break_ledge_at_price: float, break_ledge_at_bar_index: int,
                 recover_at_bar_index: Optional[int] = ..., break_ledge_extend_bar_cross: int = ...,
                 bar_count_close_above_ledge: int = ..., vip_by_point_count: int = ...) -> None: ...
    def copy(self) -> Rebound: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...]) -> None: ...

@disjoint_base
class ReboundResult:
    """ReboundResult(bool has_signal=False, bool close_above_low_and_ledge=False, bool violate_extend_bar_cross=False, bool violate_recover_window=False, bool violate_signal_window=False, bool violate_search_range_close_above_bar_count=False, Rebound rebound=None)"""

    has_signal: bool
    close_above_low_and_ledge: bool
    violate_extend_bar_cross: bool
    violate_recover_window: bool
    violate_signal_window: bool
    violate_search_range_close_above_bar_count: bool
    rebound: Optional[Rebound]
    def __init__(self, has_signal: object = ..., close_above_low_and_ledge: object = ...,
                 violate_extend_bar_cross: object = ..., violate_recover_window: object = ...,
                 violate_signal_window: object = ...,
                 violate_search_range_close_above_bar_count: object = ...,
                 rebound: Optional[Rebound] = ...) -> None: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...]) -> None: ...

@disjoint_base
class ReboundFailure:
    """ReboundFailure(bool close_above_low_and_ledge=False, bool violate_extend_bar_cross=False, bool violate_recover_window=False, bool violate_signal_window=False, bool violate_search_range_close_above_bar_count=False, Rebound rebound=None)"""

    close_above_low_and_ledge: bool
    violate_extend_bar_cross: bool
    violate_recover_window: bool
    violate_signal_window: bool
    violate_search_range_close_above_bar_count: bool
    rebound: Optional[Rebound]
    def __init__(self, close_above_low_and_ledge: object = ...,
                 violate_extend_bar_cross: object = ..., violate_recover_window: object = ...,
                 violate_signal_window: object = ...,
                 violate_search_range_close_above_bar_count: object = ...,
                 rebound: Optional[Rebound] = ...) -> None: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...]) -> None: ...

@disjoint_base
class ReboundSuccess:
    """ReboundSuccess(bool has_signal=False, bool is_vvip_signal=False, signal_debug_line=None, Rebound rebound=None)"""

    has_signal: bool
    is_vvip_signal: bool
    signal_debug_line: Any
    rebound: Optional[Rebound]
    def __init__(self, has_signal: object = ..., is_vvip_signal: object = ...,
                 signal_debug_line: Any = ..., rebound: Optional[Rebound] = ...) -> None: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...]) -> None: ...

@disjoint_base
class ReboundResultV2:
    """ReboundResultV2(ReboundFailure failure=None, ReboundSuccess success=None)"""

    failure: Optional[ReboundFailure]
    success: Optional[ReboundSuccess]
    def __init__(self, failure: Optional[ReboundFailure] = ...,
                 success: Optional[ReboundSuccess] = ...) -> None: ...
    def recovery_succeeded(self) -> bool: ...
    def recovery_failed(self) -> bool: ...
    def recovery_has_result(self) -> bool: ...
    def no_signal_but_close_above(self) -> bool: ...
    def is_ledge_satisfied(self) -> bool: ...
    def is_vvip_signal(self) -> bool: ...
    def is_non_vvip_signal(self) -> bool: ...
    def violate_extended_bar_cross(self) -> bool: ...
    def violate_search_range_close_above_bar_count(self) -> bool: ...
    def violate_recover_window(self) -> bool: ...
    def violate_signal_window(self) -> bool: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...]) -> None: ...

@disjoint_base
class FlatternReboundResultV2:
    """FlatternReboundResultV2(double break_ledge_at_price=-1, bool is_ledge_satisfied=False, bool is_vvip_signal=False, bool is_non_vvip_signal=False, bool no_signal_but_close_above=False, bool violate_extended_bar_cross=False, bool violate_search_range_close_above_bar_count=False, bool violate_recover_window=False, bool violate_signal_window=False)"""

    break_ledge_at_price: float
    is_ledge_satisfied: bool
    is_vvip_signal: bool
    is_non_vvip_signal: bool
    no_signal_but_close_above: bool
    violate_extended_bar_cross: bool
    violate_search_range_close_above_bar_count: bool
    violate_recover_window: bool
    violate_signal_window: bool
    def __init__(self, break_ledge_at_price: float = ..., is_ledge_satisfied: object = ...,
                 is_vvip_signal: object = ..., is_non_vvip_signal: object = ...,
                 no_signal_but_close_above: object = ...,
                 violate_extended_bar_cross: object = ...,
                 violate_search_range_close_above_bar_count: object = ...,
                 violate_recover_window: object = ...,
                 violate_signal_window: object = ...) -> None: ...
    def __reduce__(self) -> Tuple[Any, ...]: ...
    def __setstate__(self, state: Tuple[Any, ...]) -> None: ...

__test__: Dict[str, Any]

def from_rebound_result_v2(result: ReboundResultV2) -> FlatternReboundResultV2: ...
