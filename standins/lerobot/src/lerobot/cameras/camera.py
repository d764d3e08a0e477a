"""Base of camera devices."""

from __future__ import annotations

import abc

import numpy as np

from lerobot.devices import Device

from .configs import CameraConfig


class Camera(Device):
    def __init__(self, config: CameraConfig):
        self.config = config
        self.fps = config.fps
        self.width = config.width
        self.height = config.height

    @abc.abstractmethod
    def read(self) -> np.ndarray:
        """Capture a new frame now (RGB, height x width x 3, 8-bit)."""

    @abc.abstractmethod
    def async_read(self, timeout_ms: float = 200.0) -> np.ndarray:
        """The latest frame of the background capture (RGB), without waiting for a newer one."""
