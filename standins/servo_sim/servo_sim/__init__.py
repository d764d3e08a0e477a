"""Simulated robot hardware for tests and demonstrations: it plays the arms' motors, the USB
adapters they hang on and a camera, so that a program runs against it as against the hardware.

- `ServoBusSimulator`: Feetech or Dynamixel motors behind a pseudo-terminal, speaking the real
  wire protocols, with the registers of new motors of the arm models (one simulator per arm).
- `servo_sim.usb`: presents simulated arms as USB serial adapters in the serial-port listing.
- `write_synthetic_video`: a video file that OpenCV cameras open through `index_or_path`.

Run `python -m servo_sim --follower feetech:6 --leader feetech:6` to start two simulated arms
from a shell; it prints their device paths.
"""

from .servo import ServoBusSimulator, SimMotor, arm_model_numbers, parse_arm, sine_script, still_script

__all__ = [
    "ServoBusSimulator",
    "SimMotor",
    "arm_model_numbers",
    "parse_arm",
    "sine_script",
    "still_script",
    "write_synthetic_video",
]


def __getattr__(name):
    # The camera needs OpenCV and NumPy: loaded when it is asked for, so that the start-up hook
    # (which imports servo_sim.usb) costs nothing in processes that never use it.
    if name == "write_synthetic_video":
        from .camera import write_synthetic_video

        return write_synthetic_video
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
