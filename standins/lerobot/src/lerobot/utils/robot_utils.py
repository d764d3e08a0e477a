"""Pacing of control loops."""

from lerobot._native import busy_wait


def precise_sleep(seconds: float, spin_threshold: float = 0.010, sleep_margin: float = 0.005) -> None:
    """Return after `seconds` (at once when not positive), accurate to microseconds; the GIL is
    released meanwhile. The two tuning values are accepted for compatibility and not needed."""
    if spin_threshold < 0:
        raise ValueError(f"spin_threshold must be >= 0, got {spin_threshold}")
    if sleep_margin < 0:
        raise ValueError(f"sleep_margin must be >= 0, got {sleep_margin}")
    busy_wait(seconds)


__all__ = ["precise_sleep"]
