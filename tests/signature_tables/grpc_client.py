C = "quorlix.grpc_client.TavemoGrpcClient"
FRAME = ("episode_idx: int, frame_idx: int, observation: Dict[str, Any], action: List[float], "
         "episode_end: bool = False, fps: Optional[float] = None, robot_type: Optional[str] = None")

ROWS = [
    (f"{C}.__init__", "(self, server_url: str = '', user_id: str = 'default')", False),
    (f"{C}.log_robot_data", f"(self, {FRAME}) -> None", False),
    (f"{C}.wait_pending", "(self, timeout: float = 5.0) -> None", False),
    (f"{C}.wait_pending_data", "(self, timeout: float = 5.0) -> None", False),
    (f"{C}.wait_pending_images", "(self, timeout: float = 5.0) -> None", False),
    (f"{C}.shutdown", "(self) -> None", False),
    (f"{C}.close", "(self) -> None", False),
    (f"{C}.delivery_counts", "(self, episode_idx: Optional[int] = None) -> Dict[str, int]", False),
    (f"{C}.end_episode", "(self, http_server_url: Optional[str] = None) -> bool", False),
    (f"{C}.reset_episode", "(self, http_server_url: Optional[str] = None) -> bool", False),
    # internal methods that the Parts give signatures for, and the context manager
    (f"{C}._send_data", f"(self, {FRAME}) -> bool", False),
    (f"{C}._send_images", f"(self, {FRAME}) -> bool", False),
    (f"{C}._score_frame", "(self, observation: Dict[str, Any]) -> Dict[str, Dict[str, float]]", False),
    (f"{C}._observation_to_arrow",
     "(self, batch_type: str, episode_idx: int, frame_idx: int, observation: Dict[str, Any], "
     "action: List[float], episode_end: bool = False, fps: Optional[float] = None, "
     "robot_type: Optional[str] = None, frame_scores: Optional[Dict[str, Dict[str, float]]] = None, "
     "include_images: bool = True) -> pyarrow.lib.RecordBatch", False),
    # internal methods the session uses: abandon the uploads, why an episode request failed,
    # where to tell what the operator should know about the uploads
    (f"{C}._abandon_uploads", "(self) -> None", False),
    (f"{C}._episode_request_failure", "(self) -> Optional[str]", False),
    (f"{C}._set_upload_notice", "(self, callback: Optional[Callable[..., NoneType]]) -> None", False),
    (f"{C}._episode_end_unsettled", "(self) -> bool", False),
    (f"{C}._cut_episode_request", "(self) -> None", False),
    (f"{C}._unvouched_frames", "(self) -> int", False),
    (f"{C}.__enter__", "(self)", False),
    (f"{C}.__exit__", "(self, *args: Any) -> None", False),
]
