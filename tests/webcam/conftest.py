import importlib.util
import logging
import pathlib
import sys

import pytest

_spec = importlib.util.spec_from_file_location(
    "hosted_env", pathlib.Path(__file__).parents[1] / "serve" / "hosted_env.py")
_hosted_env = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_hosted_env)
hosted, signin, operator = _hosted_env.hosted, _hosted_env.signin, _hosted_env.operator

_spec = importlib.util.spec_from_file_location("synthetic_camera", pathlib.Path(__file__).with_name("synthetic_camera.py"))
synthetic_camera = importlib.util.module_from_spec(_spec)
sys.modules["synthetic_camera"] = synthetic_camera
_spec.loader.exec_module(synthetic_camera)

KEY0, KEY1 = "observation.images.cam_cam_0", "observation.images.cam_cam_1"


@pytest.fixture(scope="session")
def videos(tmp_path_factory):
    """Two generated videos of different sizes, so that each camera's frames can be told apart."""
    from servo_sim import write_synthetic_video

    folder = tmp_path_factory.mktemp("videos")
    return (write_synthetic_video(folder / "cam0.avi", 320, 240, fps=30, seconds=1),
            write_synthetic_video(folder / "cam1.avi", 160, 120, fps=30, seconds=1))


@pytest.fixture
def camera_table():
    """Two cameras by device index, the second configured slower (so the run records at 15 fps)."""
    return {
        "cam_0": {"type": "opencv", "index_or_path": 0, "width": 320, "height": 240, "fps": 30},
        "cam_1": {"type": "opencv", "index_or_path": 1, "width": 160, "height": 120, "fps": 15},
    }


@pytest.fixture
def cams(videos, monkeypatch):
    """Device indexes 0 and 1 open the two videos as paced cameras in quorlix.webcam."""
    import quorlix.webcam as webcam

    module = synthetic_camera.camera_module({0: videos[0], 1: videos[1]})
    monkeypatch.setattr(webcam, "cv2", module)
    return module


@pytest.fixture
def sessions(monkeypatch):
    """quorlix.webcam's TavemoSession, recording what each session was made with and logged."""
    import quorlix.webcam as webcam
    from quorlix.session import TavemoSession

    made = []

    class RecordingSession(TavemoSession):
        def __init__(self, *args, **kwargs):
            self.made_with = (args, kwargs)
            self.logged = []
            self.raise_on_poll = None  # an exception the next command poll raises
            self.connect_timeout = None  # replaces the connection time-out when set
            made.append(self)
            super().__init__(*args, **kwargs)

        def connect(self, timeout=15.0, blocking=True):
            return super().connect(self.connect_timeout or timeout, blocking)

        def wait_for_command(self, timeout=1.0, blocking=True):
            exc, self.raise_on_poll = self.raise_on_poll, None
            if exc is not None:
                raise exc
            return super().wait_for_command(timeout, blocking)

        def log_frame(self, observation, action, episode_end=False):
            self.logged.append((list(observation), observation, action, episode_end))
            return super().log_frame(observation, action, episode_end)

    monkeypatch.setattr(webcam, "TavemoSession", RecordingSession)
    return made


@pytest.fixture
def saved_setup(hosted):
    """`saved_setup(selected)` writes a saved setup with that camera choice and returns a reader."""
    from quorlix.ports import CaptureSetup, PortRoleConfig, load_capture_setup, save_capture_setup

    def write(selected):
        save_capture_setup(CaptureSetup(
            robot_type="so101_follower", teleop_type="so101_leader",
            leader=PortRoleConfig("leader", "SN-L", "/dev/ttyACM0", "feetech", 6),
            follower=PortRoleConfig("follower", "SN-F", "/dev/ttyACM1", "feetech", 6),
            cameras=None, selected_cameras=list(selected)))
        return load_capture_setup

    return write


def wait_for_last_status(browser, timeout=10):
    """The capture's last status ("ended") may still be on its way to the browser peer when the
    capture returns (on a busy machine the peer's thread is late to read it): it is waited for a
    moment, and the test judges what came."""
    try:
        browser.wait_for_status("ended", timeout=timeout)
    except TimeoutError:
        pass


@pytest.fixture
def last_status():
    """`last_status(browser)`: waits a moment for the capture's last status to reach the browser."""
    return wait_for_last_status


@pytest.fixture
def run(hosted, signin, operator, browser_peer, cams, camera_table, sessions, caplog):
    """`run(script)`: a webcam capture of the camera table (default: the two cameras) while the
    browser plays `script(browser)`; returns the browser. With `expect`, the capture must raise
    that exception, kept as `browser.raised`."""
    import quorlix.webcam as webcam

    caplog.set_level(logging.INFO)

    def go(script, expect=None, table=None):
        browser = browser_peer("operator", timeout=40)
        cameras = camera_table if table is None else table

        def act():
            browser.wait_channel(40)
            browser.wait_for_status("camera_selection", timeout=20)
            script(browser)

        if expect is None:
            assert operator(act, lambda: webcam.webcam_capture(cameras)) is None
        else:
            with pytest.raises(expect) as raised:
                operator(act, lambda: webcam.webcam_capture(cameras))
            browser.raised = raised.value
        wait_for_last_status(browser)
        return browser

    return go
