"""An indicator subclass that raises on one bar for one setting (the sweeps' error path)."""

import os

from lumaret.bt.indicator import native_indicator_class

FAULT_BAR = 700
FAULT_SIGNAL_WINDOW = 20


class FaultyLumaret(native_indicator_class()):
    def update(self, *args):
        if self.settings.signal_window == FAULT_SIGNAL_WINDOW and self.bar_index == FAULT_BAR:
            raise ZeroDivisionError("bar %d of this run" % FAULT_BAR)
        return super().update(*args)


class DyingLumaret(native_indicator_class()):
    """Ends its worker process on one bar for one setting, as a crash would."""

    def update(self, *args):
        if self.settings.signal_window == FAULT_SIGNAL_WINDOW and self.bar_index == FAULT_BAR:
            os._exit(3)
        return super().update(*args)
