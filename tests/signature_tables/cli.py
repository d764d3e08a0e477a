ROWS = [
    ("quorlix.cli.check_for_updates", "() -> None", False),
    ("quorlix.cli.setup_logging", "(debug: bool = False) -> None", False),
    ("quorlix.cli.main", "() -> None", False),
    ("quorlix.cli.capture", "() -> None", False),
    ("quorlix.cli.list_ports", "() -> None", False),
    ("quorlix.cli.list_cameras", "() -> None", False),
    ("quorlix.cli.show_config", "() -> None", False),
    ("quorlix.cli.webcam", "() -> None", False),
    ("quorlix.cli._resolve_capture_config", "(keyboard: bool = False) -> quorlix.cli.CaptureConfig", False),
    ("quorlix.cli._build_robot_teleop_configs",
     "(config: quorlix.cli.CaptureConfig) -> tuple[typing.Any, typing.Any]", False),
]
