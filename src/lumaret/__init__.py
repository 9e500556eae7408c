"""lumaret: a native price indicator of pivot lines and rebound signals for backtrader strategies."""

__version__ = "0.1.0"
