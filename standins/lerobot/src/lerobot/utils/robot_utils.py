"""Pacing of control loops."""

from lerobot._native import busy_wait

__all__ = ["busy_wait"]
