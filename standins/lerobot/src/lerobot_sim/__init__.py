"""Simulated robot hardware for tests and demonstrations.

- `ServoBusSimulator`: Feetech or Dynamixel motors behind a pseudo-terminal, speaking the real
  wire protocols (one simulator per arm).
- `write_synthetic_video`: a video file that OpenCV cameras open through `index_or_path`.

Run `python -m lerobot_sim --follower feetech:6 --leader feetech:6` to start two simulated arms
from a shell; it prints their device paths.
"""

from .camera import write_synthetic_video
from .servo import ServoBusSimulator, SimMotor, parse_arm, sine_script, still_script

__all__ = [
    "ServoBusSimulator",
    "SimMotor",
    "parse_arm",
    "sine_script",
    "still_script",
    "write_synthetic_video",
]
