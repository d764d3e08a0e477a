from dataclasses import dataclass
from pathlib import Path
from typing import ClassVar

from lerobot.utils.registry import ChoiceRegistry


@dataclass(kw_only=True)
class RobotConfig(ChoiceRegistry):
    """Base of robot configurations; `RobotConfig.get_choice_class(type_name)` finds a subclass."""

    _choices: ClassVar[dict[str, type]]

    # Name of this particular robot; its calibration file is named after it.
    id: str | None = None
    # Directory of the robot's calibration files.
    calibration_dir: Path | None = None

    def __post_init__(self) -> None:
        if self.calibration_dir is not None:
            self.calibration_dir = Path(self.calibration_dir)
