ROWS = [
    ("quorlix.serve_runtime.run_hosted_serve",
     "(robot_cfg: Any, teleop_cfg: Any, selected_cameras: list[str] | None) -> None", False),
]
