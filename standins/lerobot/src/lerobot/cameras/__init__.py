"""Cameras of robots: configurations registered by type name and the devices made from them."""

from .camera import Camera
from .configs import CameraConfig
from .utils import make_cameras_from_configs

__all__ = ["Camera", "CameraConfig", "make_cameras_from_configs"]
