"""Serve mode end to end: simulated arms and camera, the local backend, one sign-in through the
real callback server, then one browser session after another until Ctrl-C."""

import logging
import os
import signal
import time
import types

import pytest

import quorlix.serve_runtime as serve_runtime

KEY = "observation.images.cam_front"
RULE = "=" * 60


def statuses(browser):
    return [m for m in browser.messages if isinstance(m, dict) and "status" in m]


def next_browser(hosted, browser_peer, previous_offer, choosing=False):
    """A browser for the next session: started once that session has posted a new offer;
    `choosing`: the session offers the camera choice, which this waits for."""
    deadline = time.monotonic() + 60
    while True:
        found = hosted.state.get_offer("operator")
        if found is not None and found[0] != previous_offer:
            break
        assert time.monotonic() < deadline, "no new offer"
        time.sleep(0.05)
    browser = browser_peer("operator", timeout=30)
    browser.wait_channel(30)
    browser.wait_for_status("camera_selection" if choosing else "waiting", timeout=20)
    return browser, found[0]


def record_episode(hosted, browser, frames=3):
    before = len(hosted.batches(user_id="operator", kind="data"))
    browser.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == 1, timeout=20)
    browser.send({"command": "start"})
    browser.wait_for_message(lambda m: m.get("status") == "recording", timeout=20)
    hosted.wait_for_batches(before + frames, user_id="operator", kind="data", timeout=20)


def root_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


def test_three_sessions_after_one_sign_in(hosted, signin, operator, browser_peer, arms, devices, caplog):
    caplog.set_level(logging.INFO)
    robot_cfg, teleop_cfg = arms
    seen = {}

    def script():
        # Session 1 asks for the cameras; the choice is carried over to sessions 2 and 3.
        b1, offer = next_browser(hosted, browser_peer, None, choosing=True)
        b1.send({"command": "select_cameras", "selected": [KEY]})
        record_episode(hosted, b1)
        b1.send({"command": "end"})
        b2, offer = next_browser(hosted, browser_peer, offer)
        record_episode(hosted, b2)
        b2.send({"command": "end_episode"})
        b2.wait_for_status("idle", timeout=20)
        b2.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == 2, timeout=20)
        b2.send({"command": "end"})
        b3, offer = next_browser(hosted, browser_peer, offer)
        record_episode(hosted, b3)
        seen.update(b1=statuses(b1), b2=statuses(b2), b3=statuses(b3))
        os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C while session 3 records

    result = operator(script, lambda: serve_runtime.run_hosted_serve(
        robot_cfg=robot_cfg, teleop_cfg=teleop_cfg, selected_cameras=None))
    assert result is None

    assert len(signin.opened) == 1 and signin.replies == [200]
    assert any(s["status"] == "camera_selection" for s in seen["b1"])
    assert not any(s["status"] == "camera_selection" for s in seen["b2"] + seen["b3"])
    assert devices == ["teleop.connect", "robot.connect", "teleop.disconnect", "robot.disconnect"]

    messages = root_messages(caplog)
    banner = "\n".join(
        ["", RULE, "  quorlix serve", f"  HTTP  : {hosted.http_url}", f"  Flight: {hosted.flight_url}", RULE])
    assert messages.index(banner) < messages.index(f"Waiting for browser connection via {hosted.http_url}")
    assert messages.count(f"Waiting for browser connection via {hosted.http_url}") == 3
    assert messages.count("Session ended. Waiting for next browser connection...") == 2
    assert messages.index("KeyboardInterrupt - exiting without export") < messages.index("Shutting down...")

    # Every frame of the three sessions: the selected image, then state and timestamp; the
    # sessions 1 and 2 were exported, the interrupted one was not.
    data = hosted.batches(user_id="operator", kind="data")
    images = hosted.batches(user_id="operator", kind="images")
    assert {b.repo_id for b in data + images} == {"teleoperation"}
    for batch in images:
        cols = batch.batch.schema.names
        assert [c for c in cols if c.startswith("observation.images")] == [KEY]
        assert cols.index(KEY) < cols.index("state") and "timestamp" in cols
        assert len(batch.batch.column("state")[0].as_py()) == 6
        assert len(batch.batch.column("action")[0].as_py()) == 6
    assert [r.json["repoId"] for r in hosted.requests("/sessions/end")] == ["teleoperation"] * 2


def test_a_session_without_a_choice_makes_the_next_ask(hosted, signin, operator, browser_peer, arms, devices,
                                                        caplog):
    caplog.set_level(logging.INFO)
    robot_cfg, teleop_cfg = arms
    seen = {}

    def script():
        b1, offer = next_browser(hosted, browser_peer, None, choosing=True)
        b1.send({"command": "end"})  # no choice: the next session asks again
        b2, offer = next_browser(hosted, browser_peer, offer, choosing=True)
        seen["b2"] = statuses(b2)
        os.kill(os.getpid(), signal.SIGINT)

    # The list given at the start is offered by no session: the first asks since it is empty.
    assert operator(script, lambda: serve_runtime.run_hosted_serve(robot_cfg, teleop_cfg, [])) is None
    assert seen["b2"][-1] == {"status": "camera_selection", "cameras": [KEY], "selected": [KEY]}
    assert root_messages(caplog).count("Session ended. Waiting for next browser connection...") == 1
    assert "Shutting down..." in root_messages(caplog)
    assert devices == ["teleop.connect", "robot.connect", "teleop.disconnect", "robot.disconnect"]
    assert hosted.batches(user_id="operator") == []


def test_an_error_passed_on_by_a_session_disconnects(hosted, signin, arms, devices, caplog):
    """The signalling server refuses the offer: the session passes the error on, serve mode
    disconnects the devices in order and lets the error go."""
    caplog.set_level(logging.INFO)
    hosted.set_override("POST /webrtc/offer", status=500, text="down")
    with pytest.raises(RuntimeError, match="Failed to send offer: 500"):
        serve_runtime.run_hosted_serve(*arms, selected_cameras=[KEY])
    assert devices == ["teleop.connect", "robot.connect", "teleop.disconnect", "robot.disconnect"]
    assert "Shutting down..." not in root_messages(caplog)


def test_interrupt_during_the_sign_in_disconnects_and_goes_on(hosted, arms, devices, monkeypatch, caplog):
    """Ctrl-C while the sign-in waits: "Shutting down...", both devices disconnected in order (a
    camera's reader thread must not be left running into the interpreter's exit), and the
    interrupt reaches the caller."""
    caplog.set_level(logging.INFO)

    def interrupted(**kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(serve_runtime, "authenticate_with_browser", interrupted)
    with pytest.raises(KeyboardInterrupt):
        serve_runtime.run_hosted_serve(*arms, selected_cameras=None)
    assert devices == ["teleop.connect", "robot.connect", "teleop.disconnect", "robot.disconnect"]
    assert "Shutting down..." in root_messages(caplog)


def test_failing_robot_connect_disconnects_the_teleoperator(hosted, arms, devices):
    robot_cfg, teleop_cfg = arms
    robot_cfg.port = "/dev/no-such-quorlix-port"
    with pytest.raises(OSError):
        serve_runtime.run_hosted_serve(robot_cfg, teleop_cfg, selected_cameras=None)
    assert devices == ["teleop.connect", "robot.connect", "teleop.disconnect"]


def test_failing_disconnect_does_not_hide_the_error(monkeypatch, caplog):
    """Each device is disconnected once whatever the other did; after the session's error, which
    propagates, a failed disconnect is one warning line."""
    events = []

    class Device:
        def __init__(self, role, fail=False):
            self.role, self.fail, self.cameras = role, fail, {"wrist": None}
            self.id, self.config = f"my_{role}", types.SimpleNamespace(port=f"/dev/ttyACM{len(events)}")

        def connect(self):
            events.append(f"{self.role}.connect")

        def disconnect(self):
            events.append(f"{self.role}.disconnect")
            if self.fail:
                raise OSError("bus gone")

        def __repr__(self):
            return self.role

    def session(*args, **kwargs):
        events.append(("run_session", args[4], args[5], kwargs["user_id"]))
        raise ValueError("signalling down")

    monkeypatch.setattr(serve_runtime, "init_logging", lambda: None)
    monkeypatch.setattr(serve_runtime, "make_teleoperator_from_config", lambda cfg: Device("teleop", fail=True))
    monkeypatch.setattr(serve_runtime, "make_robot_from_config", lambda cfg: Device("robot"))
    monkeypatch.setattr(serve_runtime, "make_default_processors", lambda: ("tap", "rap", "rop"))
    monkeypatch.setattr(serve_runtime, "_check_backend_reachable", lambda url: None)
    monkeypatch.setattr(serve_runtime, "authenticate_with_browser", lambda **kw: "default")
    monkeypatch.setattr(serve_runtime, "run_session", session)
    with pytest.raises(ValueError, match="signalling down"):
        serve_runtime.run_hosted_serve(object(), object(), ["observation.images.cam_wrist"])
    assert events == ["teleop.connect", "robot.connect",
                      ("run_session", ["observation.images.cam_wrist"], ["observation.images.cam_wrist"], "default"),
                      "teleop.disconnect", "robot.disconnect"]
    assert 'Disconnecting the leader arm "my_teleop" on /dev/ttyACM0 failed: OSError: bus gone' in root_messages(caplog)

    # After Ctrl-C too: serve mode ends normally, the failure is one warning line.
    events.clear()
    caplog.clear()
    monkeypatch.setattr(serve_runtime, "run_session", lambda *a, **k: (_ for _ in ()).throw(KeyboardInterrupt))
    assert serve_runtime.run_hosted_serve(object(), object(), None) is None
    assert events[-2:] == ["teleop.disconnect", "robot.disconnect"]
    assert 'Disconnecting the leader arm "my_teleop" on /dev/ttyACM0 failed: OSError: bus gone' in root_messages(caplog)
