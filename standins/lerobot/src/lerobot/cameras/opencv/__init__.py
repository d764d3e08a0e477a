from .camera_opencv import OpenCVCamera
from .configuration_opencv import OpenCVCameraConfig

__all__ = ["OpenCVCamera", "OpenCVCameraConfig"]
