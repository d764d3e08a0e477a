"""The WebRTC streamer and its video track (properties are checked in tests/browser)."""

ROWS = [
    ('quorlix.webrtc_streamer.CameraVideoTrack.__init__', "(self, camera_name: str = 'cam_') -> None", False),
    ('quorlix.webrtc_streamer.CameraVideoTrack.update_frame', '(self, frame: numpy.ndarray) -> None', False),
    ('quorlix.webrtc_streamer.CameraVideoTrack.recv', '(self) -> av.video.frame.VideoFrame', True),
    ('quorlix.webrtc_streamer._check_backend_reachable', '(base_url: str) -> None', False),
    ('quorlix.webrtc_streamer._yuv420p_frame', '(image: numpy.ndarray) -> av.video.frame.VideoFrame', False),
    ('quorlix.webrtc_streamer._RealtimeVp8Encoder.__init__', '(self) -> None', False),
    ('quorlix.webrtc_streamer._RealtimeVp8Encoder.encode', '(self, frame: av.video.frame.VideoFrame, force_keyframe: bool = False) -> tuple[list[bytes], int]', False),
    ('quorlix.webrtc_streamer._RealtimeVp8Encoder.pack', '(self, packet: Any) -> tuple[list[bytes], int]', False),
    ('quorlix.webrtc_streamer._RealtimeVp8Encoder.reset', '(self) -> None', False),
    ('quorlix.webrtc_streamer._RealtimeH264Encoder._encode_frame', '(self, frame: av.video.frame.VideoFrame, force_keyframe: bool) -> list[bytes]', False),
    ('quorlix.webrtc_streamer.WebRTCStreamer.__init__', '(self, signaling_url: str, on_command: Optional[Callable[[str], NoneType]] = None, user_id: Optional[str] = None)', False),
    ('quorlix.webrtc_streamer.WebRTCStreamer.create_peer_connection', '(self, camera_names: List[str]) -> None', True),
    ('quorlix.webrtc_streamer.WebRTCStreamer.update_camera_frame', '(self, camera_name: str, frame: numpy.ndarray) -> None', False),
    ('quorlix.webrtc_streamer.WebRTCStreamer.connect', '(self, camera_names: List[str]) -> None', True),
    ('quorlix.webrtc_streamer.WebRTCStreamer._poll_answer', '(self) -> Optional[Dict[str, str]]', True),
    ('quorlix.webrtc_streamer.WebRTCStreamer._poll_ice_candidates', '(self) -> None', True),
    ('quorlix.webrtc_streamer.WebRTCStreamer._send_candidates_from_sdp', '(self, sdp: str) -> None', True),
    ('quorlix.webrtc_streamer.WebRTCStreamer.close', '(self) -> None', True),
    ('quorlix.webrtc_streamer.WebRTCStreamer.wait_for_command', '(self, timeout: Optional[float] = None) -> Any', True),
    ('quorlix.webrtc_streamer.WebRTCStreamer.send_status', '(self, status: str, data: Optional[Dict] = None) -> None', False),
]
