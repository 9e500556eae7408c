"""Type stubs of the extension module ``lumaret.dto.lumaret``: the indicator.

``Lumaret`` derives from the host's ``BaseIndicator``
(``indicators.common.base_indicator``, outside this package); the stub
declares the eight bar values and ``round_to_mintick`` that the host
contract requires of that base. Series are the host's objects: indexed with
0 or a negative offset, compared unindexed as their current value.
"""

from typing import Any, Dict, List, Optional, Sequence

from .apex import Apex
from .ledge import Ledge
from .rebound import Rebound, ReboundResult, ReboundResultV2, ReboundSuccess

class Lumaret:
    close: Any
    open: Any
    high: Any
    low: Any
    bar_index: Any
    time: Any
    last_bar_index: Any
    mintick: Any
    settings: Any
    ledges: List[Ledge]
    vip_by_points: List[Apex]
    new_vip_by_points: List[Apex]
    rebounds: List[Rebound]
    normal_high_by_point: Any
    normal_low_by_point: Any
    trending_high_by_point: Any
    trending_low_by_point: Any
    latest_rebounds: Dict[Any, int]
    def __init__(self, settings: Any, ledges: List[Ledge], vip_by_points: List[Apex],
                 new_vip_by_points: List[Apex], rebounds: List[Rebound],
                 normal_high_by_point: Any, normal_low_by_point: Any,
                 trending_high_by_point: Any, trending_low_by_point: Any,
                 latest_rebounds: Dict[Any, int], close: Any = ..., open: Any = ...,
                 high: Any = ..., low: Any = ..., bar_index: Any = ..., time: Any = ...,
                 last_bar_index: Any = ..., mintick: Any = ...) -> None: ...
    def round_to_mintick(self, price: float) -> Any: ...
    def add_new_by_points_to_pending(self, is_ma_trending: Any, close_avg_percent: float) -> bool: ...
    def add_new_by_points_to_processed_array(self) -> None: ...
    def sort_ledges_by_end_bar_index(self) -> None: ...
    def remove_ledge_by_end_bar_index(self) -> None: ...
    def extend_ledge_to_first_cross(self) -> None: ...
    def sort_and_filter_ledges(self) -> None: ...
    def clear_all_ledge(self) -> None: ...
    def rebuild_ledge_from_most_recent_by_point(self, close_avg_percent: Any = ...) -> None: ...
    def extend_ledge_to_first_cross_from_history(self) -> bool: ...
    def update_rebound(self, trap_recover_window_threshold: float, search_range: int,
                       low_above_ledge_threshold: float, close_avg_percent: float) -> None: ...
    def check_rebound(self, close_avg_percent: float, close_above_ledge_threshold: float,
                      trap_recover_window_threshold: float, signal_window: float,
                      close_above_low_threshold: float,
                      bar_count_close_above_ledge_threshold: float) -> ReboundResult: ...
    def check_rebound_v3(self, close_avg_percent: float, close_above_ledge_threshold: float,
                         trap_recover_window_threshold: float, signal_window: float,
                         close_above_low_threshold: float,
                         close_above_recover_low_threshold: float,
                         bar_count_close_above_ledge_threshold: float,
                         vvip_ledge_min_by_point_count: float) -> ReboundResultV2: ...
    def commit_latest_rebound(self, break_ledge_at_price: float) -> None: ...
    def update(self, is_ma_trending: Any, close_avg_percent: float) -> bool: ...
    def get_success_by_vvip(self, successes: Sequence[ReboundSuccess]) -> Optional[ReboundSuccess]: ...

def __run_sealed__(indicator: Lumaret, clock: Any, size: int, settings: Any, is_ma_trending: Any,
                   close_avg_percent: float, vip_by_points: List[Apex], last_bar_index: Any = ...,
                   drop_stale_pivots: bool = ..., dropped: Optional[List[Apex]] = ...,
                   progress: Any = ..., per_bar: Any = ...) -> Any: ...
