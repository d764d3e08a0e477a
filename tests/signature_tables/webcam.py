ROWS = [
    ("quorlix.webcam.webcam_capture",
     "(cameras: dict[str, dict], selected_cameras: list[str] | None = None) -> None", False),
    ("quorlix.webcam._webcam_capture_async",
     "(cameras: dict[str, dict], selected_cameras: list[str] | None = None) -> None", True),
    ("quorlix.webcam._cam_key", "(name: str) -> str", False),
    ("quorlix.webcam._read_frames",
     "(caps: dict[str, cv2.VideoCapture], session: quorlix.session.TavemoSession, "
     "selected: list[str] | None = None) -> dict[str, numpy.ndarray]", False),
    ("quorlix.webcam._wait_for",
     "(session: quorlix.session.TavemoSession, caps: dict[str, cv2.VideoCapture], target: str, "
     "selected: list[str] | None = None) -> str", True),
]
