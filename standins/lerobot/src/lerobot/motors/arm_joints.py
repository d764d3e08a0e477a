"""Joints shared by the supported arms (SO-100, SO-101, Koch) and their units.

Joint values are degrees from the middle of the motor's range: raw position 2048 of 4096 steps
per turn is 0 degrees, for Feetech and Dynamixel motors alike.
"""

from __future__ import annotations

import math

from .motors_bus import Motor

JOINTS = ("shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper")
STEPS_PER_TURN = 4096
CENTER = STEPS_PER_TURN // 2


def arm_motors(models: dict[str, str]) -> dict[str, Motor]:
    """Motors of an arm: ids 1 to 6 in joint order, with their models."""
    return {joint: Motor(i, models[joint]) for i, joint in enumerate(JOINTS, start=1)}


def raw_to_degrees(raw: int) -> float:
    return (raw - CENTER) * 360.0 / STEPS_PER_TURN


def degrees_to_raw(degrees: float) -> int:
    if not math.isfinite(degrees):
        raise ValueError(f"joint target must be a finite number of degrees, got {degrees!r}")
    raw = round(degrees * STEPS_PER_TURN / 360.0) + CENTER
    return max(0, min(STEPS_PER_TURN - 1, raw))
