"""Type stubs of the extension module ``lumaret.dto.ledge``: price lines.

``Ledge`` derives from the host's ``BaseIndicator``
(``indicators.common.base_indicator``, outside this package); the stub
declares the eight bar values and ``round_to_mintick`` that the host
contract requires of that base.
"""

from typing import Any, List, MutableSequence, Sequence

class Ledge:
    close: Any
    open: Any
    high: Any
    low: Any
    bar_index: Any
    time: Any
    last_bar_index: Any
    mintick: Any
    start_bar_index: int
    end_bar_index: int
    start_time: Any
    end_time: Any
    ledge_value: float
    ledge_accum_value: float
    by_point_values: List[float]
    close_avg_percent: float
    bar_crosses: int
    violated: bool
    extended: bool
    extend_end_bar_index: int
    bar_crosses_post_extend: int
    historical_extend_bar_crosses_checked: bool
    post_extend_end_bar_index: int
    def __init__(self, close: Any, open: Any, high: Any, low: Any, bar_index: Any, time: Any,
                 last_bar_index: Any, mintick: Any, start_bar_index: int, end_bar_index: int,
                 start_time: Any, end_time: Any, ledge_value: float, ledge_accum_value: float,
                 by_point_values: List[float], close_avg_percent: float, bar_crosses: int = ...,
                 violated: bool = ..., extended: bool = ..., extend_end_bar_index: int = ...,
                 bar_crosses_post_extend: int = ...,
                 historical_extend_bar_crosses_checked: bool = ...,
                 post_extend_end_bar_index: int = ...) -> None: ...
    def round_to_mintick(self, price: float) -> Any: ...
    def not_equal(self, target: Ledge) -> bool: ...
    def update_ledge_value(self, last_by_point_weight: float, second_last_by_point_weight: float,
                           by_point_weight: float) -> None: ...
    def overlap(self, target: Ledge, threshold: float) -> bool: ...
    def is_ledge_length_passed_if_merged(self, end_ledge: Ledge, length_limit: float) -> bool: ...
    def is_ledge_bar_crosses_violated_if_merged(
        self, end_ledge: Ledge, bar_cross_threshold: float, last_by_point_weight: float,
        second_last_by_point_weight: float, by_point_weight: float,
        current_cross_count: int) -> bool: ...
    def merge(self, target: Ledge, last_by_point_weight: float,
              second_last_by_point_weight: float, by_point_weight: float,
              backward: object) -> bool: ...

def calculate_weighted_ledge_value(by_point_values: Sequence[float], last_by_point_weight: float,
                                   second_last_by_point_weight: float,
                                   by_point_weight: float) -> float: ...
def swap(ledges: MutableSequence[Any], x_index: int, y_index: int) -> None: ...
