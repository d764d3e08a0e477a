"""Configuration of a camera opened through OpenCV."""

from dataclasses import dataclass
from pathlib import Path

from ..configs import CameraConfig


@CameraConfig.register_subclass("opencv")
@dataclass(kw_only=True)
class OpenCVCameraConfig(CameraConfig):
    """A capture device by index (0, 1, ...) or by path (a device node or a video file)."""

    index_or_path: int | str | Path

    def __post_init__(self) -> None:
        super().__post_init__()
        if isinstance(self.index_or_path, bool) or not isinstance(self.index_or_path, (int, str, Path)):
            raise ValueError(f"index_or_path must be a device index or a path, got {self.index_or_path!r}")
        if isinstance(self.index_or_path, int) and self.index_or_path < 0:
            raise ValueError(f"a camera index cannot be negative, got {self.index_or_path}")
        if isinstance(self.index_or_path, str) and not self.index_or_path:
            raise ValueError("index_or_path is an empty path")
