"""Expected signatures of quorlix.cameras: camera probing and the camera table."""

ROWS = [
    ('quorlix.cameras.detect_cameras', '() -> list[tuple[int, int, int, int]]', False),
    ('quorlix.cameras.detect_camera_configs', '() -> dict[str, dict] | None', False),
]
