"""Plain-Python model of the ``ledge`` module: ``Ledge``, its weighted price and ``swap``.

Every function follows the documented steps one for one: the same attribute
reads in the same order, the same short-circuits and chained comparisons, the
interpreter's own arithmetic and ``round``. It is the executable reference that
the native module is compared against, so it is written for fidelity, not speed:
do not "simplify" an expression here without checking that it reads and
compares exactly the same things.
"""

from indicators.common.base_indicator import BaseIndicator

__all__ = ["calculate_weighted_ledge_value", "Ledge", "swap"]


def calculate_weighted_ledge_value(by_point_values, last_by_point_weight,
                                   second_last_by_point_weight, by_point_weight):
    """calculate_weighted_ledge_value(by_point_values, last_by_point_weight, second_last_by_point_weight, by_point_weight)"""
    by_point_count = len(by_point_values)
    if by_point_count == 0:
        return 0.0
    norm = 0.0
    sum_val = 0.0
    for x in range(by_point_count):
        if x == by_point_count - 1:
            weight = last_by_point_weight
        elif x == by_point_count - 2:
            weight = second_last_by_point_weight
        else:
            weight = by_point_weight
        norm = norm + weight
        sum_val = sum_val + by_point_values[x] * weight
    if norm != 0:
        return sum_val / norm
    return 0.0


class Ledge(BaseIndicator):

    def __init__(self, close, open, high, low, bar_index, time, last_bar_index, mintick,
                 start_bar_index, end_bar_index, start_time, end_time, ledge_value,
                 ledge_accum_value, by_point_values, close_avg_percent, bar_crosses=0,
                 violated=False, extended=False, extend_end_bar_index=0,
                 bar_crosses_post_extend=0, historical_extend_bar_crosses_checked=False,
                 post_extend_end_bar_index=0):
        """Ledge.__init__(self, close, open, high, low, bar_index, time, last_bar_index, mintick, start_bar_index, end_bar_index, start_time, end_time, ledge_value, ledge_accum_value, by_point_values, close_avg_percent, bar_crosses=0, violated=False, extended=False, extend_end_bar_index=0, bar_crosses_post_extend=0, historical_extend_bar_crosses_checked=False, post_extend_end_bar_index=0)"""
        super().__init__(close, open, high, low, bar_index, time, last_bar_index, mintick)
        self.start_bar_index = start_bar_index
        self.end_bar_index = end_bar_index
        self.start_time = start_time
        self.end_time = end_time
        self.ledge_value = ledge_value
        self.ledge_accum_value = ledge_accum_value
        self.by_point_values = by_point_values
        self.close_avg_percent = close_avg_percent
        self.bar_crosses = bar_crosses
        self.violated = violated
        self.extended = extended
        self.extend_end_bar_index = extend_end_bar_index
        self.bar_crosses_post_extend = bar_crosses_post_extend
        self.historical_extend_bar_crosses_checked = historical_extend_bar_crosses_checked
        self.post_extend_end_bar_index = post_extend_end_bar_index

    def round_to_mintick(self, price):
        """Ledge.round_to_mintick(self, price)"""
        return round(price / self.mintick) * self.mintick

    def not_equal(self, target):
        """Ledge.not_equal(self, target)"""
        # True only when all six differ; the first equal pair ends the test.
        if not (self.start_bar_index != target.start_bar_index):
            return False
        if not (self.end_bar_index != target.end_bar_index):
            return False
        if not (self.start_time != target.start_time):
            return False
        if not (self.end_time != target.end_time):
            return False
        if not (self.ledge_value != target.ledge_value):
            return False
        if not (self.ledge_accum_value != target.ledge_accum_value):
            return False
        return True

    def update_ledge_value(self, last_by_point_weight, second_last_by_point_weight,
                           by_point_weight):
        """Ledge.update_ledge_value(self, last_by_point_weight, second_last_by_point_weight, by_point_weight)"""
        self.ledge_value = calculate_weighted_ledge_value(
            self.by_point_values, last_by_point_weight, second_last_by_point_weight,
            by_point_weight)

    def overlap(self, target, threshold):
        """Ledge.overlap(self, target, threshold)"""
        higher_bound_y = self.ledge_value * (1 + threshold / 100)
        lower_bound_y = self.ledge_value * (1 - threshold / 100)
        return lower_bound_y <= target.ledge_value <= higher_bound_y

    def is_ledge_length_passed_if_merged(self, end_ledge, length_limit):
        """Ledge.is_ledge_length_passed_if_merged(self, end_ledge, length_limit)"""
        return end_ledge.end_bar_index - self.start_bar_index <= length_limit

    def is_ledge_bar_crosses_violated_if_merged(self, end_ledge, bar_cross_threshold,
                                                last_by_point_weight,
                                                second_last_by_point_weight,
                                                by_point_weight, current_cross_count):
        """Ledge.is_ledge_bar_crosses_violated_if_merged(self, end_ledge, bar_cross_threshold, last_by_point_weight, second_last_by_point_weight, by_point_weight, current_cross_count)"""
        bar_count_to_loop = end_ledge.end_bar_index - self.end_bar_index
        offset_to_start_ledge_end_bar_index = self.bar_index - self.end_bar_index
        start_ledge_by_points = list(self.by_point_values)
        end_ledge_by_points = list(end_ledge.by_point_values)
        merged_ledge_value = calculate_weighted_ledge_value(
            start_ledge_by_points + end_ledge_by_points, last_by_point_weight,
            second_last_by_point_weight, by_point_weight)
        latest_cross_count = current_cross_count
        for x in range(bar_count_to_loop):
            current_loop_index = offset_to_start_ledge_end_bar_index - x
            open_value = self.open[-current_loop_index]
            close_value = self.close[-current_loop_index]
            body_low = open_value if open_value < close_value else close_value
            if body_low < merged_ledge_value:
                open_value = self.open[-current_loop_index]
                close_value = self.close[-current_loop_index]
                body_high = open_value if open_value > close_value else close_value
                if body_high > merged_ledge_value:
                    latest_cross_count = latest_cross_count + 1
        if latest_cross_count > bar_cross_threshold:
            return True
        return False

    def merge(self, target, last_by_point_weight, second_last_by_point_weight,
              by_point_weight, backward):
        """Ledge.merge(self, target, last_by_point_weight, second_last_by_point_weight, by_point_weight, backward)"""
        is_not_equal = self.not_equal(target)
        if not backward:
            if is_not_equal:
                # Forward: the receiver keeps its own list object.
                self.by_point_values.extend(target.by_point_values)
                self.ledge_accum_value = self.ledge_accum_value + target.ledge_value
                self.update_ledge_value(last_by_point_weight, second_last_by_point_weight,
                                        by_point_weight)
                self.end_bar_index = target.end_bar_index
                self.end_time = target.end_time
                self.extended = False
                self.historical_extend_bar_crosses_checked = False
                self.bar_crosses_post_extend = 0
                self.post_extend_end_bar_index = 0
                self.extend_end_bar_index = 0
        else:
            if is_not_equal:
                # Backward: a new list, the target's prices in front.
                self.by_point_values = target.by_point_values + self.by_point_values
                self.ledge_accum_value = self.ledge_accum_value + target.ledge_value
                self.update_ledge_value(last_by_point_weight, second_last_by_point_weight,
                                        by_point_weight)
                self.start_bar_index = target.start_bar_index
                self.start_time = target.start_time
                self.extended = False
        return True


def swap(ledges, x_index, y_index):
    """swap(ledges, x_index, y_index)"""
    if 0 <= x_index < len(ledges) and 0 <= y_index < len(ledges):
        ledges[x_index], ledges[y_index] = ledges[y_index], ledges[x_index]
    else:
        raise IndexError("Index out of range for the list of Ledge objects.")
