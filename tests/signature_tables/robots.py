"""Expected signatures of quorlix.robots: robot type inference and the operator prompts."""

ROWS = [
    ('quorlix.robots.infer_robot_type', '(ports: list[typing.Any]) -> tuple[str, str] | None', False),
    ('quorlix.robots.prompt_robot_type', '() -> tuple[str, str]', False),
    ('quorlix.robots.prompt_robot_id', '() -> tuple[str, str]', False),
]
