"""The browser's camera choice: offered with every camera previewed, used for the session's
frames, and kept in the saved setup when there is one."""

import json
import logging
import types

import pytest

import quorlix.capture as capture
import quorlix.config
from quorlix.capture import run_session

from .conftest import CAMS, WRIST

ports = pytest.importorskip("quorlix.ports")


@pytest.fixture
def config_home(tmp_path, monkeypatch):
    monkeypatch.setattr(quorlix.config, "HF_LEROBOT_HOME", str(tmp_path / "lerobot"))
    return tmp_path / "lerobot" / "quorlix" / "setup.json"


def save_setup(selected):
    arm = {"serial_number": "5A7C", "motor_type": "feetech", "motor_count": 6}
    ports.save_capture_setup(ports.CaptureSetup(
        robot_type="so101", teleop_type="so101",
        leader=ports.PortRoleConfig(id="leader", last_port="/dev/ttyACM1", **arm),
        follower=ports.PortRoleConfig(id="follower", last_port="/dev/ttyACM0", **arm),
        cameras={"front": {"type": "opencv", "index_or_path": 0, "width": 64, "height": 48, "fps": 30}},
        selected_cameras=selected))


@pytest.mark.parametrize("saved, choice", [(True, [WRIST]), (False, [])], ids=["saved-setup", "no-setup"])
def test_choice_is_recorded_and_saved_when_a_setup_exists(backend, rig, operator, config_home, caplog, saved,
                                                          choice):
    caplog.set_level(logging.INFO)
    if saved:
        save_setup([])
        before = json.loads(config_home.read_text())

    def script(op):
        op.expect("waiting")
        op.expect("camera_selection", cameras=CAMS, selected=CAMS)
        op.browser.wait_for_frames(3, tracks=2)  # every camera is previewed while the operator chooses
        op.send("start")  # not what is waited for: dropped
        op.send("select_cameras", selected=choice)
        op.expect("waiting", episode=1)
        op.send("start")
        op.expect("recording", episode=1)
        op.frames(3)
        op.send("end")

    op = operator("mia", script)
    assert run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, None, user_id="mia") == choice
    op.join()

    assert "Waiting for camera selection from browser..." in caplog.messages
    assert f"Cameras selected: {choice}" in caplog.messages
    images = backend.batches(user_id="mia", kind="images")
    assert images and all([n for n in b.batch.schema.names if n.startswith("observation.images.")] == choice
                          for b in images)
    if saved:
        assert json.loads(config_home.read_text()) == {**before, "selected_cameras": choice}
    else:
        assert not config_home.exists()


def test_end_during_the_choice_cancels_the_session(backend, rig, operator, config_home):
    save_setup([WRIST])
    text = config_home.read_text()

    def script(op):
        op.expect("waiting")
        op.expect("camera_selection")
        op.send("end")
        # The capture may return before its last status has reached the browser's thread.
        op.expect("ended", reason="Session ended by the operator", error=False)

    op = operator("noah", script)
    assert run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, [], user_id="noah") is None
    op.join()
    assert config_home.read_text() == text
    assert [m.get("status") for m in op.browser.messages if "status" in m] == ["waiting", "camera_selection", "ended"]
    assert "/sessions/end" not in [r.path for r in backend.requests()]


class Recorder:
    """A session that only records what it is asked."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


@pytest.mark.parametrize("preselected, names, result", [
    ([], [], []),
    ([WRIST], [], [WRIST]),
    ([WRIST], CAMS, [WRIST]),
])
def test_nothing_is_asked_without_cameras_or_with_a_choice(preselected, names, result):
    cfg = types.SimpleNamespace(selected_cameras=preselected)
    session = Recorder()
    got = capture._run_camera_selection(cfg, session, None, None, names)
    assert got == result and session.calls == []
    if preselected:
        assert got is preselected


@pytest.mark.parametrize("sent, kept", [
    (["observation.images.cam_elsewhere", WRIST], [WRIST]),
    (["observation.images.cam_elsewhere"], []),  # no known name: no selection
], ids=["some-unknown", "all-unknown"])
def test_names_that_are_not_cameras_of_this_robot_are_dropped(backend, rig, operator, config_home, caplog, sent,
                                                             kept):
    caplog.set_level(logging.INFO)
    save_setup([])

    def script(op):
        op.expect("waiting")
        op.expect("camera_selection")
        op.send("select_cameras", selected=sent)
        op.expect("waiting", episode=1)
        op.send("start")
        op.expect("recording", episode=1)
        op.frames(3)
        op.send("end")

    op = operator("olga", script)
    assert run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, None, user_id="olga") == kept
    op.join()

    (warning,) = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"]
    assert warning == ("Ignoring camera name(s) from the browser that are not cameras of this robot: "
                       f"['observation.images.cam_elsewhere'] (cameras: {CAMS})")
    assert f"Cameras selected: {kept}" in caplog.messages
    assert json.loads(config_home.read_text())["selected_cameras"] == kept  # unknown names are never saved
    images = backend.batches(user_id="olga", kind="images")
    assert images and all([n for n in b.batch.schema.names if n.startswith("observation.images.")] == kept
                          for b in images)
