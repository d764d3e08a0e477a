"""A synthetic camera: a generated video file that OpenCV opens like a capture device."""

from __future__ import annotations

from pathlib import Path

import cv2
import numpy as np


def write_synthetic_video(
    path: str | Path, width: int = 640, height: int = 480, fps: int = 30, seconds: float = 2.0
) -> Path:
    """Write a Motion-JPEG AVI of a moving test pattern and return its path.

    Each frame has a colour gradient, a bar that sweeps across the picture and its frame number,
    so that successive frames differ and a frozen stream is easy to see.
    """
    if width <= 0 or height <= 0 or fps <= 0 or seconds <= 0:
        raise ValueError("width, height, fps and seconds must be positive")
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), float(fps), (width, height))
    if not writer.isOpened():
        raise RuntimeError(f"OpenCV cannot write a Motion-JPEG video to {path}")
    n_frames = max(1, round(fps * seconds))
    x = np.linspace(0, 255, width, dtype=np.float32)
    y = np.linspace(0, 255, height, dtype=np.float32)
    base = np.empty((height, width, 3), np.uint8)
    base[..., 0] = x[None, :].astype(np.uint8)  # blue grows to the right
    base[..., 1] = y[:, None].astype(np.uint8)  # green grows downwards
    base[..., 2] = 96
    bar = max(4, width // 16)
    try:
        for i in range(n_frames):
            frame = base.copy()
            left = (i * width // n_frames) % width
            frame[:, left : left + bar] = (255, 255, 255)
            cv2.putText(frame, f"{i:04d}", (10, max(20, height // 8)), cv2.FONT_HERSHEY_SIMPLEX,
                        max(0.4, height / 480), (0, 0, 0), 2)
            writer.write(frame)
    finally:
        writer.release()
    return path
