"""The four native extension modules of the indicator.

``apex`` (the pivot record), ``ledge`` (price lines), ``rebound`` (rebound and result records)
and ``lumaret`` (the indicator). The siblings are also importable by their bare names
(``import apex``), which is how the indicator module imports them.
"""

from lumaret import _toplevel

_toplevel.install()
