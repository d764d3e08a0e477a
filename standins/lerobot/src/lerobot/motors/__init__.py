"""Servo motor buses."""

from lerobot._native import BusError, BusTimeoutError

from .motors_bus import Motor, MotorsBus

__all__ = ["BusError", "BusTimeoutError", "Motor", "MotorsBus"]
