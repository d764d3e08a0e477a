"""Expected signatures of quorlix.cameras: the camera table."""

ROWS = [
    ('quorlix.cameras.detect_camera_configs', '() -> dict[str, dict] | None', False),
]
