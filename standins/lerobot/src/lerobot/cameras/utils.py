from __future__ import annotations

from collections.abc import Mapping

from .camera import Camera
from .configs import CameraConfig


def make_cameras_from_configs(configs: Mapping[str, CameraConfig]) -> dict[str, Camera]:
    """One camera device per configuration, under the same names and in the same order."""
    cameras: dict[str, Camera] = {}
    for name, cfg in configs.items():
        if cfg.type == "opencv":
            from .opencv.camera_opencv import OpenCVCamera

            cameras[name] = OpenCVCamera(cfg)
        else:
            raise ValueError(f"camera {name!r}: no camera device for configuration type {cfg.type!r}")
    return cameras
