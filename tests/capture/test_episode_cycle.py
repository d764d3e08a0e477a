"""The recording session cycle end to end: simulated arms and cameras, the scripted browser on a
real WebRTC link, the local backend's Flight server and HTTP API."""

import _thread
import logging
import statistics
from pathlib import Path

import numpy as np
import pytest

import quorlix.session
from quorlix.capture import run_session

from .conftest import CAMS, FRONT, HEIGHT, WIDTH, WRIST, connected

PERIOD = 1 / 30
ROOT = Path(__file__).resolve().parents[2]
BROWSER_GONE = "The browser went away (its page was closed or the connection was lost): the session ends"


def statuses(browser):
    return [m for m in browser.messages if isinstance(m, dict) and "status" in m]


def segments(batches):
    """Frame-data batches in upload order, split where a frame index starts again at 0."""
    out = []
    for b in sorted(batches, key=lambda b: b.seq):
        if b.frame_idx == 0:
            out.append([])
        out[-1].append(b)
    return out


def check_segment(frames, *, episode, closed):
    """Indices 0..n-1 of one episode, frames on the deadlines of the episode clock (k / fps, the
    first one period after the start, never two for one deadline), the closing frame (only the
    last) flagged and timed on the same clock."""
    assert [b.episode_idx for b in frames] == [episode] * len(frames)
    assert [b.frame_idx for b in frames] == list(range(len(frames)))
    assert [b.episode_end for b in frames] == [False] * (len(frames) - 1) + [closed]
    stamps = [b.batch.column("timestamp")[0].as_py() for b in frames]
    regular = stamps[:-1] if closed else stamps
    assert regular[0] >= PERIOD
    slots = [int(t / PERIOD + 1e-6) for t in regular]  # the deadline each frame was taken for
    assert all(b > a for a, b in zip(slots, slots[1:]))  # one frame per deadline at most
    assert statistics.median(np.diff(regular)) < 1.5 * PERIOD  # and one frame per period
    if closed:
        assert stamps[-1] >= stamps[-2]


def check_layout(backend, user, cameras):
    """Every upload carries the logged observation: images under their camera keys (only the
    selected ones), six float32 joint values as "state", the episode clock and six actions."""
    data = backend.batches(user_id=user, kind="data")
    images = backend.batches(user_id=user, kind="images")
    assert len(images) == len(data)
    for b in data:
        state = b.batch.column("state")[0].as_py()
        assert len(state) == 6 and all(np.float32(v) == v for v in state)
        assert len(b.batch.column("action")[0].as_py()) == 6
        scored = {name.split(":")[1] for name in b.batch.schema.names if name.startswith("frame_scores:")}
        assert scored == set(cameras)
    for b in images:
        assert [n for n in b.batch.schema.names if n.startswith("observation.images.")] == cameras
        assert b.repo_id == "teleoperation"


def test_episodes_retry_and_end_with_closing_frame_and_export(backend, rig, operator, caplog):
    caplog.set_level(logging.INFO)
    counts = {}

    def script(op):
        op.start_first_episode()
        op.frames(6, episode_idx=0)
        op.send("end_episode")
        op.expect("idle", episode=1, completed=True)
        op.expect("waiting", episode=2)
        op.send("start")
        op.expect("recording", episode=2)
        op.frames(4, episode_idx=1)
        op.send("retry_episode")
        op.expect("recording", retried=True)
        # the reset waited for every pending upload: what is there now came before the retry
        counts["before_retry"] = len(backend.batches(user_id="alice", kind="data", episode_idx=1))
        op.frames(counts["before_retry"] + 5, episode_idx=1)
        op.send("end", datasetName="the-dataset")
        op.expect("ended", reason="Session ended by the operator", error=False)

    op = operator("alice", script)
    result = run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, [WRIST], user_id="alice")
    op.join()
    assert result == [WRIST]
    assert statuses(op.browser) == op.statuses  # nothing after the last expected status

    ep0, ep1_before, ep1_after = segments(backend.batches(user_id="alice", kind="data"))
    check_segment(ep0, episode=0, closed=True)
    assert len(ep1_before) == counts["before_retry"]
    check_segment(ep1_before, episode=1, closed=False)
    check_segment(ep1_after, episode=1, closed=True)
    check_layout(backend, "alice", [WRIST])

    ends = backend.requests("/sessions/episodes/end")
    assert [r.json for r in ends] == [{"userId": "alice", "repoId": "teleoperation"}] * 2
    assert len(backend.requests("/sessions/episodes/reset")) == 1
    export = backend.wait_for_request("/sessions/end")
    assert [r.json for r in export] == [
        {"userId": "alice", "repoId": "the-dataset", "robotType": "so_follower", "fps": 30}]
    messages = caplog.messages
    for line in ("Using camera FPS: 30", "Browser connected", "Episode ended.",
                 "Episode reset. Recording restarted.", "Stop recording requested"):
        assert line in messages
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING and r.name == "root"]


def test_episode_time_limit_closes_each_episode(backend, rig, operator):
    def script(op):
        op.start_first_episode()
        op.expect("idle", episode=1, completed=True)
        op.expect("waiting", episode=2)
        op.send("end")

    op = operator("erin", script)
    result = run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, CAMS, duration=0.5, user_id="erin")
    op.join()
    assert result == CAMS
    (ep0,) = segments(backend.batches(user_id="erin", kind="data"))
    check_segment(ep0, episode=0, closed=True)
    assert ep0[-1].batch.column("timestamp")[0].as_py() >= 0.5
    check_layout(backend, "erin", CAMS)
    assert len(backend.requests("/sessions/episodes/end")) == 1
    assert len(backend.wait_for_request("/sessions/end")) == 1


@pytest.mark.parametrize("leave", ["end", "lost connection"])
def test_browser_leaving_during_recording_closes_the_episode_and_exports(backend, rig, operator, caplog, leave):
    caplog.set_level(logging.INFO)

    def script(op):
        op.start_first_episode()
        op.frames(5)
        if leave == "end":
            op.send("end")
        else:
            op.browser.close()

    op = operator("frank", script)
    result = run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, [FRONT], user_id="frank")
    op.join()
    assert result == [FRONT]
    (ep0,) = segments(backend.batches(user_id="frank", kind="data"))
    check_segment(ep0, episode=0, closed=True)
    assert len(backend.requests("/sessions/episodes/end")) == 1
    export = backend.wait_for_request("/sessions/end")
    assert export[0].json["repoId"] == "teleoperation"  # no dataset name from the browser
    assert ("Stop recording requested" if leave == "end" else "Browser disconnected") in caplog.messages
    gone = [m for m in caplog.messages if m == BROWSER_GONE]
    assert gone == ([] if leave == "end" else [BROWSER_GONE])
    if gone:
        summary = [i for i, m in enumerate(caplog.messages) if m.startswith("Session summary: 1 episode(s)")]
        assert caplog.messages.index(BROWSER_GONE) < summary[0]


@pytest.mark.parametrize("when", ["camera choice", "waiting"])
def test_browser_closed_before_any_episode_is_told_before_the_summary(backend, rig, operator, caplog, when):
    caplog.set_level(logging.INFO)

    def script(op):
        op.expect("waiting")
        op.expect("camera_selection" if when == "camera choice" else "waiting")
        op.browser.close()

    op = operator("olga", script)
    result = run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, [] if when == "camera choice" else CAMS,
                         user_id="olga")
    op.join()
    assert result == (None if when == "camera choice" else CAMS)
    messages = caplog.messages
    assert messages.count(BROWSER_GONE) == 1
    # The record names the C++ call site that made it, not the Python frame that ran (episode_cycle.hpp,
    # by the last word of its name, which reads whole in LeRobot's 15 characters of the source).
    (record,) = [r for r in caplog.records if r.getMessage() == BROWSER_GONE]
    assert (record.pathname, record.module, record.funcName) == ("cycle", "cycle", "run_session_impl")
    source = ROOT / "quorlix/capture/episode_cycle.hpp"
    assert "kBrowserGone" in source.read_text().splitlines()[record.lineno - 1]
    summary = [i for i, m in enumerate(messages) if m.startswith("Session summary: 0 episode(s)")]
    assert summary and messages.index(BROWSER_GONE) < summary[0]
    assert "/sessions/end" not in [r.path for r in backend.requests()]


def test_end_before_any_frame_records_nothing(backend, make_configs, operator):
    """"end" while waiting, and "end" during an episode that has no frame yet (cameras at 1 fps,
    so the first frame is due one second after the start): no closing frame, no export request."""

    def script(op):
        op.start_first_episode()
        op.send("end")

    with connected(*make_configs(fps={"front": 1, "wrist": 1})) as rig:
        op = operator("gina", script)
        assert run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, CAMS, user_id="gina") == CAMS
        op.join()

    def end_at_once(op):
        op.expect("waiting")
        op.expect("waiting", episode=1)
        op.send("end")
        op.expect("ended", reason="Session ended by the operator", error=False)

    with connected(*make_configs()) as rig:
        op = operator("hugo", end_at_once)
        assert run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, CAMS, user_id="hugo") == CAMS
        op.join()
        assert statuses(op.browser) == op.statuses

    assert backend.batches() == []
    paths = [r.path for r in backend.requests()]
    assert "/sessions/end" not in paths and "/sessions/episodes/end" not in paths


def test_keyboard_interrupt_closes_without_export(backend, rig, operator, caplog):
    caplog.set_level(logging.INFO)

    def script(op):
        op.start_first_episode()
        op.frames(5)
        _thread.interrupt_main()  # Ctrl-C in the recording's (main) thread
        op.expect("ended", reason="Interrupted on the robot computer", error=False)

    op = operator("iris", script)
    with pytest.raises(KeyboardInterrupt):
        run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, CAMS, user_id="iris")
    op.join()
    assert "KeyboardInterrupt - exiting without export" in caplog.messages
    paths = [r.path for r in backend.requests()]
    assert "/sessions/end" not in paths and "/sessions/episodes/end" not in paths
    assert not [b for b in backend.batches(user_id="iris", kind="data") if b.episode_end]
    assert [m for m in caplog.messages if m.startswith("Session summary: 0 episode(s), ")]


@pytest.mark.parametrize("failing", ["robot", "camera"])
def test_error_in_the_session_is_reported_and_the_ended_episodes_exported(backend, rig, operator, caplog, failing):
    """A robot read fails in the second episode: "Session error" in one line naming the arm, or the
    robot's camera that raised (with the commands that list and detect the cameras), its traceback
    at DEBUG; the open episode reported with its frames, the page told why the session ends, and
    the first episode, which was ended, still exported."""
    caplog.set_level(logging.DEBUG)
    left = []  # once set: the observations the robot gives before it fails
    if failing == "robot":
        failed = f'the follower arm "follower" on {rig.robot.config.port} failed: RuntimeError: camera unplugged'
        read = rig.robot.get_observation

        def failing_read():
            if left:
                if left[0] == 0:
                    raise RuntimeError("camera unplugged")
                left[0] -= 1
            return read()

        rig.robot.get_observation = failing_read
    else:
        camera = rig.robot.cameras["wrist"]
        failed = (f'the camera "wrist" (observation.images.cam_wrist) at {camera.index_or_path} failed: '
                  "RuntimeError: camera unplugged. `quorlix list-cameras` lists the cameras found now, and "
                  "`quorlix reset --cameras` makes the next start detect them again.")

        class Unplugged(type(camera)):
            def async_read(self, *args, **kwargs):
                if left:
                    if left[0] == 0:
                        raise RuntimeError("camera unplugged")
                    left[0] -= 1
                return super().async_read(*args, **kwargs)

        camera.__class__ = Unplugged

    def script(op):
        op.start_first_episode()
        op.frames(3, episode_idx=0)
        op.send("end_episode")
        op.expect("idle", episode=1, completed=True)
        op.expect("waiting", episode=2)
        op.send("start")
        op.expect("recording", episode=2)
        op.frames(2, episode_idx=1)
        left.append(3)
        op.expect("ended", reason=failed, error=True)

    op = operator("jack", script)
    assert run_session(rig.robot, rig.teleop, rig.tap, rig.rop, CAMS, CAMS, user_id="jack") == CAMS
    op.join()
    (line,) = [r for r in caplog.records if r.getMessage().startswith("Session error")
               and r.levelno == logging.ERROR]
    assert line.getMessage() == f"Session error: {failed}" and line.exc_info is None
    (record,) = [r for r in caplog.records if r.getMessage() == "Session error"]
    assert record.levelno == logging.DEBUG
    assert record.exc_info[0] is RuntimeError and "camera unplugged" in str(record.exc_info[1])
    assert record.exc_info[2] is not None  # with its traceback
    open_frames = len(backend.batches(user_id="jack", kind="data", episode_idx=1))
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"]
    assert f"Episode 1 not ended: its {open_frames} frames were recorded before the session error" in warnings
    assert len(backend.requests("/sessions/episodes/end")) == 1
    assert len(backend.wait_for_request("/sessions/end")) == 1  # the ended episode is exported
    ended = len(backend.batches(user_id="jack", kind="data", episode_idx=0))
    assert [m for m in caplog.messages
            if m.startswith(f"Session summary: 1 episode(s), {ended + open_frames} frames recorded")]


class NoBrowser(quorlix.session.TavemoSession):
    """The real session, recording what it is made with, whose browser never comes: its connect
    gives False as after the time-out (without waiting 600 s)."""

    made = []

    def __init__(self, **kwargs):
        NoBrowser.made.append(kwargs)
        super().__init__(**kwargs)

    def connect(self, timeout=15.0, blocking=True):
        NoBrowser.asked_timeout = timeout
        return False


@pytest.mark.parametrize("fps, warning, used", [
    ({"front": 30, "wrist": 15},
     "Cameras have different FPS values: [30, 15]. Using minimum (15) to avoid dropping frames.", 15),
    ({"front": 30, "wrist": 30}, None, 30),
    ({}, "No camera has a non-zero frame rate: recording at 30 fps", 30),
])
def test_frame_rate_choice_and_connection_timeout(backend, make_configs, monkeypatch, caplog, fps, warning, used):
    caplog.set_level(logging.INFO)
    NoBrowser.made = []
    monkeypatch.setattr(quorlix.session, "TavemoSession", NoBrowser)
    robot_cfg, teleop_cfg = make_configs(fps=fps)
    with connected(robot_cfg, teleop_cfg) as rig:
        keys = [f"observation.images.cam_{name}" for name in fps]
        assert run_session(rig.robot, rig.teleop, rig.tap, rig.rop, keys, None, user_id="kim") is None
    assert NoBrowser.asked_timeout == 600.0
    assert NoBrowser.made == [{"camera_names": keys, "repo_id": "teleoperation", "robot_type": "so_follower",
                                  "fps": used, "user_id": "kim"}]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"]
    assert warnings == ([warning] if warning else []) + ["Connection timeout"]
    assert f"Using camera FPS: {used}" in caplog.messages
    assert "Browser connected" not in caplog.messages
