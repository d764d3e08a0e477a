"""The session object, members in class order (properties are checked in tests/session)."""

ROWS = [
    ('quorlix.session.TavemoSession.__init__', "(self, camera_names: list[str], repo_id: str = 'dataset', robot_type: str = 'unknown', fps: int = 30, server_url: str | None = None, user_id: str | None = None)", False),
    ('quorlix.session.TavemoSession._ensure_loop', '(self) -> None', False),
    ('quorlix.session.TavemoSession._run_async', '(self, coro: Any, timeout: float = 30.0) -> Any', False),
    ('quorlix.session.TavemoSession._connect_async', '(self, timeout: float = 15.0) -> bool', True),
    ('quorlix.session.TavemoSession.connect', '(self, timeout: float = 15.0, blocking: bool = True) -> Any', False),
    ('quorlix.session.TavemoSession._wait_for_command_async', '(self, timeout: float = 1.0) -> Any', True),
    ('quorlix.session.TavemoSession.wait_for_command', '(self, timeout: float = 1.0, blocking: bool = True) -> Any', False),
    ('quorlix.session.TavemoSession._close_async', '(self, export: bool = True) -> None', True),
    ('quorlix.session.TavemoSession._cleanup_thread', '(self) -> None', False),
    ('quorlix.session.TavemoSession.close', '(self, export: bool = True, blocking: bool = True) -> Any', False),
    ('quorlix.session.TavemoSession.update_frame', '(self, camera_key: str, frame: numpy.ndarray) -> None', False),
    ('quorlix.session.TavemoSession.log_frame', '(self, observation: dict[str, typing.Any], action: list[float], episode_end: bool = False) -> None', False),
    ('quorlix.session.TavemoSession.delivery_counts', '(self, episode_index: int | None = None) -> dict[str, int]', False),
    ('quorlix.session.TavemoSession.end_episode', '(self) -> bool', False),
    ('quorlix.session.TavemoSession._end_episode_async', '(self) -> bool', True),
    ('quorlix.session.TavemoSession.reset_episode', '(self) -> bool', False),
    ('quorlix.session.TavemoSession._reset_episode_async', '(self) -> bool', True),
    ('quorlix.session.TavemoSession.send_status', '(self, status: str, data: dict[str, typing.Any] | None = None) -> None', False),
    ('quorlix.session.TavemoSession.get_camera_selection', '(self) -> list[str]', False),
]
