"""A host's own settings object: every setting of the package as a plain attribute, unchecked.

The indicator takes any settings object as it is (odd values included); the package's
``Settings`` refuses values out of its ranges, so the tests of what the indicator and the host
loops do with such values give them through this class.
"""

from lumaret.reference_host import DEFAULTS


class HostSettings:
    """HostSettings(**overrides): the defaults, then the overrides, stored as given."""

    def __init__(self, **overrides):
        unknown = sorted(set(overrides) - set(DEFAULTS))
        if unknown:
            raise TypeError("not settings: %s" % ", ".join(unknown))
        self.__dict__.update(DEFAULTS)
        self.__dict__.update(overrides)
