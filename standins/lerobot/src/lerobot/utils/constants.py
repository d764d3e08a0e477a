"""Paths of the library's files, read from the environment once at import."""

import os
from pathlib import Path

HF_HOME = Path(os.environ.get("HF_HOME", Path.home() / ".cache" / "huggingface")).expanduser()
HF_LEROBOT_HOME = Path(os.environ.get("HF_LEROBOT_HOME", HF_HOME / "lerobot")).expanduser()
# Root of the calibration files of robots and teleoperators.
HF_LEROBOT_CALIBRATION = Path(os.environ.get("HF_LEROBOT_CALIBRATION", HF_LEROBOT_HOME / "calibration")).expanduser()
