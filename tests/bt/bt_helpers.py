"""A recording stand-in of the native indicator class and scripted check results."""

from types import SimpleNamespace

from lumaret.reference_host import BaseIndicator


def no_result():
    return SimpleNamespace(success=None, failure=None)


def success_result(price, vvip):
    rebound = SimpleNamespace(break_ledge_at_price=price, vip_by_point_count=3 if vvip else 1,
                              break_ledge_at_bar_index=0, recover_at_bar_index=0)
    return SimpleNamespace(failure=None, success=SimpleNamespace(
        has_signal=True, is_vvip_signal=vvip, rebound=rebound))


class RecordingLumaret(BaseIndicator):
    """Stands in for the native class: records each call and what the series show then."""

    scripted = {}  # bar index -> check_rebound_v3 result

    def __init__(self, *args):
        assert len(args) == 18
        self.init_args = args
        (self.settings, self.ledges, self.vip_by_points, self.new_vip_by_points, self.rebounds,
         self.nh, self.nl, self.th, self.tl, self.latest_rebounds) = args[:10]
        super().__init__(*args[10:])
        self.calls = []

    def update(self, is_ma_trending, close_avg_percent):
        self.calls.append(("update", self.bar_index, self.last_bar_index, self.close[0],
                           self.time[0], close_avg_percent))
        return False

    def update_rebound(self, *args):
        self.calls.append(("update_rebound", self.bar_index) + args)

    def check_rebound_v3(self, *args):
        self.calls.append(("check_rebound_v3", self.bar_index) + args)
        return self.scripted.get(self.bar_index, no_result())

    def commit_latest_rebound(self, price):
        self.calls.append(("commit_latest_rebound", self.bar_index, price))
