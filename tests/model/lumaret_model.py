"""Plain-Python model of the ``lumaret`` indicator module: the class ``Lumaret``.

The sixteen operations follow the documented steps one for one (same reads in
the same order, same short-circuits, chained comparisons, Python arithmetic).
Conventions kept on purpose, because the native class must behave the same:

* ``Ledge``, ``Apex`` and the rebound record classes are looked up as module
  globals when used, so a driver may rebind them (``lumaret_model.Ledge = X``);
* other operations are called through ``self.``, so subclass overrides apply;
* settings are read from ``self.settings`` at every use, never cached.

The line class is this package's own model of ``Ledge``; the record types are
the native ones when they can be imported, else the small stand-ins of
:mod:`records_standin` (``NATIVE_RECORDS`` says which is in use).
"""

import math

from indicators.common.base_indicator import BaseIndicator

from .ledge_model import Ledge

try:
    from apex import Apex
    from rebound import (Rebound, ReboundResult, ReboundFailure, ReboundSuccess,
                         ReboundResultV2)
    NATIVE_RECORDS = True
except ImportError:
    # The bare names can be shadowed (a directory named "apex" on sys.path
    # becomes a namespace package); the package path gives the same modules.
    try:
        from lumaret.dto.apex import Apex
        from lumaret.dto.rebound import (Rebound, ReboundResult, ReboundFailure,
                                         ReboundSuccess, ReboundResultV2)
        NATIVE_RECORDS = True
    except ImportError:
        from .records_standin import (Apex, Rebound, ReboundResult, ReboundFailure,
                                      ReboundSuccess, ReboundResultV2)
        NATIVE_RECORDS = False

__all__ = ["Lumaret", "NATIVE_RECORDS"]


class Lumaret(BaseIndicator):

    def __init__(self, settings, ledges, vip_by_points, new_vip_by_points, rebounds,
                 normal_high_by_point, normal_low_by_point, trending_high_by_point,
                 trending_low_by_point, latest_rebounds, close=None, open=None, high=None,
                 low=None, bar_index=None, time=None, last_bar_index=None, mintick=None):
        """Lumaret.__init__(self, settings, ledges, vip_by_points, new_vip_by_points, rebounds, normal_high_by_point, normal_low_by_point, trending_high_by_point, trending_low_by_point, latest_rebounds, close=None, open=None, high=None, low=None, bar_index=None, time=None, last_bar_index=None, mintick=None)"""
        super().__init__(close, open, high, low, bar_index, time, last_bar_index, mintick)
        self.settings = settings
        self.ledges = ledges
        self.vip_by_points = vip_by_points
        self.new_vip_by_points = new_vip_by_points
        self.rebounds = rebounds
        self.normal_high_by_point = normal_high_by_point
        self.normal_low_by_point = normal_low_by_point
        self.trending_high_by_point = trending_high_by_point
        self.trending_low_by_point = trending_low_by_point
        self.latest_rebounds = latest_rebounds

    def add_new_by_points_to_pending(self, is_ma_trending, close_avg_percent):
        """Lumaret.add_new_by_points_to_pending(self, is_ma_trending, close_avg_percent)"""
        within_time_range = (self.settings.debug_start_time <= self.time
                             <= self.settings.debug_end_time)
        if self.settings.draw_from_recent:
            maybe_only_draw_from_recent = (
                (self.last_bar_index - self.bar_index) < self.settings.bar_count_to_by_point)
        else:
            maybe_only_draw_from_recent = True

        normal_high = self.normal_high_by_point[0]
        normal_low = self.normal_low_by_point[0]
        trending_high = self.trending_high_by_point[0]
        trending_low = self.trending_low_by_point[0]

        new_by_point_found = False
        # (value, n setting, m setting, is_high, is_trending); the normal kinds
        # need the trend flag false, the trending kinds need it true.
        kinds = (
            (normal_high, "high_by_point_n", "high_by_point_m", True, False),
            (normal_low, "low_by_point_n", "low_by_point_m", False, False),
            (trending_high, "high_by_point_n_on_trend", "high_by_point_m_on_trend", True, True),
            (trending_low, "low_by_point_n_on_trend", "low_by_point_m_on_trend", False, True),
        )
        for value, n_name, m_name, is_high, is_trending in kinds:
            if math.isnan(value):
                continue
            trend = is_ma_trending[-getattr(self.settings, m_name)]
            if is_trending:
                if not trend:
                    continue
            elif trend:
                continue
            within_price_range = (self.settings.debug_start_price < value
                                  < self.settings.debug_end_price)
            if self.settings.debug:
                if not (within_time_range and within_price_range):
                    continue
            if not maybe_only_draw_from_recent:
                continue
            self.new_vip_by_points.append(Apex(
                n=getattr(self.settings, n_name),
                m=getattr(self.settings, m_name),
                price=value,
                close_at_pivot=self.close[-getattr(self.settings, m_name)],
                bar_index_at_pivot=self.bar_index - getattr(self.settings, m_name),
                bar_time_at_pivot=self.time[0],
                is_high=is_high,
                is_trending=is_trending,
                used=False,
                close_avg_percent=close_avg_percent))
            new_by_point_found = True
        return True if new_by_point_found else False

    def add_new_by_points_to_processed_array(self):
        """Lumaret.add_new_by_points_to_processed_array(self)"""
        while len(self.new_vip_by_points) > 0:
            self.vip_by_points.append(self.new_vip_by_points.pop())

    def sort_ledges_by_end_bar_index(self):
        """Lumaret.sort_ledges_by_end_bar_index(self)"""
        self.ledges.sort(key=lambda x: x.end_bar_index)

    def remove_ledge_by_end_bar_index(self):
        """Lumaret.remove_ledge_by_end_bar_index(self)\n\nRemoves Ledges from the beginning of the ledges list if their end_bar_index plus \nbar_count_to_by_point is less than the current bar_index."""
        if not len(self.ledges) > 0:
            return
        if not (self.ledges[0].end_bar_index + self.settings.bar_count_to_by_point
                < self.bar_index):
            return
        while True:
            if not len(self.ledges) > 0:
                return
            self.ledges.pop(0)
            if len(self.ledges) == 0:
                return
            if (self.ledges[0].end_bar_index + self.settings.bar_count_to_by_point
                    >= self.bar_index):
                return

    def extend_ledge_to_first_cross(self):
        """Lumaret.extend_ledge_to_first_cross(self)\n\nExtends each Ledge object in the list to the first valid cross after extension."""
        n = len(self.ledges)
        if n < 1:
            return None
        for x in range(n):
            line = self.ledges[x]
            ohlc_min = min(self.close, self.open, self.high, self.low)
            ohlc_max = max(self.close, self.open, self.high, self.low)
            body_min = min(self.close, self.open)
            body_max = max(self.close, self.open)
            bar_min = body_min if self.settings.only_body_cross else ohlc_min
            bar_max = body_max if self.settings.only_body_cross else ohlc_max

            if (line.extended and not line.historical_extend_bar_crosses_checked
                    and self.bar_index > line.extend_end_bar_index):
                # Opening the watch: no threshold test on this bar.
                if ohlc_min < line.ledge_value < ohlc_max:
                    if bar_min < line.ledge_value < bar_max:
                        line.bar_crosses_post_extend += 1
                    line.historical_extend_bar_crosses_checked = True
                    line.post_extend_end_bar_index = self.bar_index
            elif line.historical_extend_bar_crosses_checked:
                if ohlc_min < line.ledge_value < ohlc_max:
                    if bar_min < line.ledge_value < bar_max:
                        line.bar_crosses_post_extend += 1
                    if (line.bar_crosses_post_extend
                            <= self.settings.ledge_extend_bar_cross_threshold):
                        line.post_extend_end_bar_index = self.bar_index
                    else:
                        line.violated = True
            else:
                if ohlc_min < line.ledge_value < ohlc_max and self.time != line.end_time:
                    line.extended = True
                    line.extend_end_bar_index = self.bar_index
        return None

    def sort_and_filter_ledges(self):
        """Lumaret.sort_and_filter_ledges(self)"""
        if self.bar_index == self.last_bar_index:
            self.sort_ledges_by_end_bar_index()
            self.remove_ledge_by_end_bar_index()

    def clear_all_ledge(self):
        """Lumaret.clear_all_ledge(self)"""
        self.ledges.clear()

    def rebuild_ledge_from_most_recent_by_point(self, close_avg_percent=None):
        """Lumaret.rebuild_ledge_from_most_recent_by_point(self, close_avg_percent=None)"""
        if len(self.new_vip_by_points) > 0:
            self.clear_all_ledge()
        self.vip_by_points.extend(self.new_vip_by_points)
        self.new_vip_by_points.clear()
        vip_by_point_size = len(self.vip_by_points)
        reversed_by_points = list(self.vip_by_points)[::-1]
        if vip_by_point_size < 1:
            return None
        for x in range(vip_by_point_size):
            cur_new_by_point = reversed_by_points[x]
            new_ledge_from_by_point = Ledge(
                start_bar_index=cur_new_by_point.bar_index_at_pivot,
                end_bar_index=cur_new_by_point.bar_index_at_pivot,
                start_time=cur_new_by_point.bar_time_at_pivot,
                end_time=cur_new_by_point.bar_time_at_pivot,
                ledge_value=cur_new_by_point.price,
                ledge_accum_value=cur_new_by_point.price,
                by_point_values=[cur_new_by_point.price],
                close_avg_percent=cur_new_by_point.close_avg_percent,
                close=self.close,
                open=self.open,
                high=self.high,
                low=self.low,
                bar_index=self.bar_index,
                time=self.time,
                last_bar_index=self.last_bar_index,
                mintick=self.mintick)
            is_new_ledge = True
            ledge_size = len(self.ledges)
            for y in range(ledge_size):
                existing_ledge = self.ledges[y]
                threshold = (self.settings.ledge_overlap_ca_percent_multiplier
                             * existing_ledge.close_avg_percent)
                if not existing_ledge.overlap(new_ledge_from_by_point, threshold):
                    continue
                if new_ledge_from_by_point.is_ledge_bar_crosses_violated_if_merged(
                        existing_ledge, self.settings.bar_cross_threshold,
                        self.settings.last_by_point_weight,
                        self.settings.second_last_by_point_weight,
                        self.settings.by_point_weight, existing_ledge.bar_crosses):
                    continue
                if not new_ledge_from_by_point.is_ledge_length_passed_if_merged(
                        existing_ledge, self.settings.ledge_length_threshold):
                    continue
                existing_ledge.merge(new_ledge_from_by_point,
                                     self.settings.last_by_point_weight,
                                     self.settings.second_last_by_point_weight,
                                     self.settings.by_point_weight, backward=True)
                is_new_ledge = False
                if not self.settings.allow_reuse_by_point:
                    break
            if is_new_ledge:
                self.ledges.append(new_ledge_from_by_point)
        return None

    def extend_ledge_to_first_cross_from_history(self):
        """Lumaret.extend_ledge_to_first_cross_from_history(self)\n\nExtend the high-low (Ledge) lines to the first cross from history, \nchecking for bar crosses and updating the Ledge status and lines."""
        n = len(self.ledges)
        for x in range(n):
            line = self.ledges[x]
            bar_count_to_loop = self.bar_index - line.end_bar_index
            ohlc_min = min(self.close, self.open, self.high, self.low)
            ohlc_max = max(self.close, self.open, self.high, self.low)
            body_min = min(self.close, self.open)
            body_max = max(self.close, self.open)
            bar_min = body_min if self.settings.only_body_cross else ohlc_min
            bar_max = body_max if self.settings.only_body_cross else ohlc_max

            if line.historical_extend_bar_crosses_checked:
                # Watched: only the current bar counts.
                if ohlc_min < line.ledge_value and ohlc_max > line.ledge_value:
                    if bar_min < line.ledge_value and bar_max > line.ledge_value:
                        line.bar_crosses_post_extend += 1
                    if (line.bar_crosses_post_extend
                            <= self.settings.ledge_extend_bar_cross_threshold):
                        line.post_extend_end_bar_index = self.bar_index
                    else:
                        line.violated = True
                continue

            start = bar_count_to_loop - 1
            if 0 > start:
                start = 0
            for y in range(start, -1, -1):
                b = self.bar_index - y
                ohlc_min_y = min(self.close[-y], self.open[-y], self.high[-y], self.low[-y])
                ohlc_max_y = max(self.close[-y], self.open[-y], self.high[-y], self.low[-y])
                body_min_y = min(self.close[-y], self.open[-y])
                body_max_y = max(self.close[-y], self.open[-y])
                bar_min_y = body_min_y if self.settings.only_body_cross else ohlc_min_y
                bar_max_y = body_max_y if self.settings.only_body_cross else ohlc_max_y

                if not line.extended:
                    if (ohlc_min_y < line.ledge_value and ohlc_max_y > line.ledge_value
                            and line.end_time < self.time[-y]):
                        line.extend_end_bar_index = b
                        line.extended = True
                elif (line.extended and not line.historical_extend_bar_crosses_checked
                        and b > line.extend_end_bar_index):
                    if ohlc_min_y < line.ledge_value and ohlc_max_y > line.ledge_value:
                        if bar_min_y < line.ledge_value and bar_max_y > line.ledge_value:
                            line.bar_crosses_post_extend += 1
                        line.post_extend_end_bar_index = b
                        line.historical_extend_bar_crosses_checked = True
                elif line.historical_extend_bar_crosses_checked:
                    if ohlc_min_y < line.ledge_value and ohlc_max_y > line.ledge_value:
                        if bar_min_y < line.ledge_value and bar_max_y > line.ledge_value:
                            line.bar_crosses_post_extend += 1
                        if (line.bar_crosses_post_extend
                                <= self.settings.ledge_extend_bar_cross_threshold):
                            line.post_extend_end_bar_index = b
                        else:
                            line.violated = True
        return True

    def update_rebound(self, trap_recover_window_threshold, search_range,
                       low_above_ledge_threshold, close_avg_percent):
        """Lumaret.update_rebound(self, trap_recover_window_threshold, search_range, low_above_ledge_threshold, close_avg_percent)\n\nUpdates the rebounds for high-low (Ledge) based on specific thresholds."""
        n = len(self.ledges)
        for x in range(n):
            line = self.ledges[x]
            v = line.ledge_value
            count = 0
            for y in range(search_range, 0, -1):
                if self.close[-y] >= v:
                    count += 1
            if self.close[-1] < v:
                continue
            close_below_ledge = self.close < v
            break_but_close_above = self.close > v and self.low < v
            low_above_current_ledge = (
                self.low > v
                and v * (1 + close_avg_percent * 0.01 * low_above_ledge_threshold) >= self.low)
            if close_below_ledge or break_but_close_above or low_above_current_ledge:
                self.rebounds.append(Rebound(
                    break_ledge_at_price=v,
                    break_ledge_at_bar_index=self.bar_index,
                    recover_at_bar_index=None,
                    break_ledge_extend_bar_cross=line.bar_crosses_post_extend,
                    bar_count_close_above_ledge=count,
                    vip_by_point_count=len(line.by_point_values)))

        if (len(self.rebounds) > 0
                and self.rebounds[0].break_ledge_at_bar_index
                + trap_recover_window_threshold * 3 < self.bar_index):
            while True:
                self.rebounds.pop(0)
                if len(self.rebounds) == 0:
                    break
                if (self.rebounds[0].break_ledge_at_bar_index
                        + trap_recover_window_threshold * 3 >= self.bar_index):
                    break
        return None

    def check_rebound(self, close_avg_percent, close_above_ledge_threshold,
                      trap_recover_window_threshold, signal_window, close_above_low_threshold,
                      bar_count_close_above_ledge_threshold):
        """Lumaret.check_rebound(self, close_avg_percent, close_above_ledge_threshold, trap_recover_window_threshold, signal_window, close_above_low_threshold, bar_count_close_above_ledge_threshold)\n\nFirst form of the recovery check: judges each waiting rebound once, on the first bar\nthat closes above its line and its two-bar low, stops at the first signal (which it\nrecords in latest_rebounds) and returns a ReboundResult."""
        rebound_size = len(self.rebounds)
        has_signal = False
        close_above_low_and_ledge = False
        violate_extend_bar_cross = False
        violate_recover_window = False
        violate_signal_window = False
        violate_search_range_close_above_bar_count = False
        rebound = None
        for x in range(rebound_size):
            cur_window = self.rebounds[x]
            ledge_value = cur_window.break_ledge_at_price
            has_rebound = self.round_to_mintick(ledge_value) in self.latest_rebounds
            close_above_ledge = self.close > (
                cur_window.break_ledge_at_price
                * (1 + close_avg_percent * 0.01 * close_above_ledge_threshold))
            close_above_low = self.close > (
                (self.low[-1] if self.low[-1] < self.low else self.low)
                * (1 + close_avg_percent * 0.01 * close_above_low_threshold))
            if cur_window.recover_at_bar_index != -1:
                continue
            if not close_above_ledge or not close_above_low:
                continue
            cur_window.recover_at_bar_index = self.bar_index
            pass_recover_window = (cur_window.recover_at_bar_index
                                   - cur_window.break_ledge_at_bar_index + 1
                                   <= trap_recover_window_threshold)
            if has_rebound:
                pass_signal_window = (
                    self.bar_index - self.latest_rebounds[self.round_to_mintick(ledge_value)]
                    > signal_window)
            else:
                pass_signal_window = True
            pass_search_range_close_above_ledge = (
                cur_window.bar_count_close_above_ledge >= bar_count_close_above_ledge_threshold)
            pass_extend_bar_cross = (cur_window.break_ledge_extend_bar_cross
                                     <= self.settings.ledge_extend_bar_cross_threshold)
            pass_all_validation = (pass_recover_window and pass_signal_window
                                   and pass_search_range_close_above_ledge
                                   and pass_extend_bar_cross)
            if pass_all_validation:
                has_signal = True
                close_above_low_and_ledge = True
                violate_extend_bar_cross = False
                violate_recover_window = False
                violate_signal_window = False
                violate_search_range_close_above_bar_count = False
                rebound = cur_window.copy()
                self.latest_rebounds[self.round_to_mintick(ledge_value)] = self.bar_index
                break
            close_above_low_and_ledge = True
            violate_extend_bar_cross = not pass_extend_bar_cross
            violate_recover_window = not pass_recover_window
            violate_signal_window = not pass_signal_window
            violate_search_range_close_above_bar_count = not pass_search_range_close_above_ledge
        return ReboundResult(has_signal, close_above_low_and_ledge, violate_extend_bar_cross,
                             violate_recover_window, violate_signal_window,
                             violate_search_range_close_above_bar_count, rebound)

    def check_rebound_v3(self, close_avg_percent, close_above_ledge_threshold,
                         trap_recover_window_threshold, signal_window,
                         close_above_low_threshold, close_above_recover_low_threshold,
                         bar_count_close_above_ledge_threshold, vvip_ledge_min_by_point_count):
        """Lumaret.check_rebound_v3(self, close_avg_percent, close_above_ledge_threshold, trap_recover_window_threshold, signal_window, close_above_low_threshold, close_above_recover_low_threshold, bar_count_close_above_ledge_threshold, vvip_ledge_min_by_point_count)\n\nRecovery check: finds the rebounds whose line the current bar closes back above,\njudges each signal once against the recover-window, signal-window, close-above-count\nand extend-cross validations, and returns a ReboundResultV2 holding the chosen\nsuccess (vvip first) or the last failure."""
        failures = []
        successes = []
        for cur_window in self.rebounds:
            ledge_value = cur_window.break_ledge_at_price
            has_rebound = self.round_to_mintick(ledge_value) in self.latest_rebounds
            close_above_ledge = self.close[0] > (
                cur_window.break_ledge_at_price
                * (1 + close_avg_percent * 0.01 * close_above_ledge_threshold))
            close_above_low = self.close[0] > (
                (self.low[-1] if self.low[-1] < self.low[0] else self.low[0])
                * (1 + close_avg_percent * 0.01 * close_above_low_threshold))
            if cur_window.recovered:
                continue
            if not close_above_ledge:
                cur_window.recover_at_bar_index = -1
                continue
            if cur_window.recover_at_bar_index == -1:
                cur_window.recover_at_bar_index = self.bar_index
            recovery_bar_offset = self.bar_index - cur_window.recover_at_bar_index
            close_above_recovery_bar = self.close[0] > (
                self.low[-recovery_bar_offset]
                * (1 + close_avg_percent * 0.01 * close_above_recover_low_threshold))
            signal_is_recover_bar = self.bar_index == cur_window.recover_at_bar_index
            signal_is_after_recover_bar = self.bar_index > cur_window.recover_at_bar_index
            signal_is_recover_bar_and_pass_two_day_low = (
                signal_is_recover_bar and close_above_low)
            signal_is_after_recover_bar_and_pass_recover_day_low = (
                signal_is_after_recover_bar and close_above_recovery_bar)
            if not (signal_is_recover_bar_and_pass_two_day_low
                    or signal_is_after_recover_bar_and_pass_recover_day_low):
                continue
            cur_window.recovered = True
            pass_recover_window = (cur_window.recover_at_bar_index
                                   - cur_window.break_ledge_at_bar_index + 1
                                   <= trap_recover_window_threshold)
            if has_rebound:
                pass_signal_window = (
                    self.bar_index
                    - self.latest_rebounds.get(self.round_to_mintick(ledge_value), 0)
                    > signal_window)
            else:
                pass_signal_window = True
            pass_search_range_close_above_ledge = (
                cur_window.bar_count_close_above_ledge >= bar_count_close_above_ledge_threshold)
            pass_extend_bar_cross = (cur_window.break_ledge_extend_bar_cross
                                     <= self.settings.ledge_extend_bar_cross_threshold)
            pass_all_validation = (pass_recover_window and pass_signal_window
                                   and pass_search_range_close_above_ledge
                                   and pass_extend_bar_cross)
            if pass_all_validation:
                successes.append(ReboundSuccess(
                    has_signal=True,
                    is_vvip_signal=(cur_window.vip_by_point_count
                                    >= vvip_ledge_min_by_point_count),
                    rebound=cur_window.copy()))
            else:
                failures.append(ReboundFailure(
                    close_above_low_and_ledge=True,
                    violate_extend_bar_cross=not pass_extend_bar_cross,
                    violate_recover_window=not pass_recover_window,
                    violate_signal_window=not pass_signal_window,
                    violate_search_range_close_above_bar_count=(
                        not pass_search_range_close_above_ledge),
                    rebound=cur_window.copy()))
        if len(successes) > 0:
            success = self.get_success_by_vvip(successes)
            return ReboundResultV2(success=success)
        if len(failures) > 0:
            return ReboundResultV2(failure=failures[-1])
        return ReboundResultV2()

    def commit_latest_rebound(self, break_ledge_at_price):
        """Lumaret.commit_latest_rebound(self, break_ledge_at_price)"""
        rounded_price = self.round_to_mintick(break_ledge_at_price)
        self.latest_rebounds[rounded_price] = self.bar_index
        return None

    def update(self, is_ma_trending, close_avg_percent):
        """Lumaret.update(self, is_ma_trending, close_avg_percent)\n\nUpdate method for the Lumaret class. Updates pivot points, constructs new Ledge objects, \nsorts and filters the Ledges, and extends them to the first cross."""
        found = self.add_new_by_points_to_pending(is_ma_trending, close_avg_percent)
        if not self.settings.draw_from_recent:
            return found
        if not (self.last_bar_index - self.bar_index < self.settings.bar_count_to_by_point * 2):
            return found
        if found:
            self.rebuild_ledge_from_most_recent_by_point(close_avg_percent)
        self.sort_and_filter_ledges()
        self.extend_ledge_to_first_cross_from_history()
        return found

    def get_success_by_vvip(self, successes):
        """Lumaret.get_success_by_vvip(self, successes)"""
        size = len(successes)
        result = None
        for x in range(size):
            success = successes[x]
            if x == 0:
                result = success
            if success.is_vvip_signal:
                result = success
                break
        return result
