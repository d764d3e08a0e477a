"""Every way out of `quorlix capture` and `quorlix serve` ends the process cleanly: Ctrl-C, a device
that fails, a camera choice that cannot be saved, at the sign-in, during the camera choice and in
the middle of an episode. Real processes of the installed command against simulated arms shown as
USB adapters, a synthetic camera, the local backend and the test browser peer; each crash path is
run several times, since a crash at the interpreter's exit depends on where its threads stand.

Like every test here it runs in a network namespace of its own: the sign-in callback's fixed port
cannot clash with other processes of the machine.
"""

from __future__ import annotations

import os
import time

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")
pytest.importorskip("quorlix.serve_runtime", reason="the recording modules are not built")

from tests.e2e.capture_rig import CAMERA, torque_off  # noqa: E402

REPEAT = 3  # runs of each crash path


def ended(peer, timeout=20):
    return peer.wait_for_status("ended", timeout=timeout)


@pytest.mark.parametrize("command, fault", [
    ("capture", "ctrl-c"),
    ("capture", "follower port vanishes"),
    ("capture", "choice cannot be saved"),
    ("serve", "ctrl-c"),
])
def test_leaving_the_camera_choice(robot_computer, browser_peer, command, fault):
    """The camera choice is pending in the browser when the program is interrupted, the follower's
    port vanishes, or the confirmed choice cannot be saved: the session is closed with the page
    told why, the devices are disconnected, and the process ends with 130 or 1, never a crash."""
    statuses, times = [], []
    for _ in range(REPEAT):
        rc = robot_computer()
        rc.start(command, read_only=fault == "choice cannot be saved")
        peer = rc.browser(browser_peer)
        peer.wait_for_status("camera_selection", timeout=20)
        time.sleep(0.3)  # previews run while the operator chooses
        if fault == "ctrl-c":
            rc.interrupt()
        elif fault == "follower port vanishes":
            rc.unplug_follower()
        else:
            rc.acted = time.monotonic()
            peer.send({"command": "select_cameras", "selected": [CAMERA]})
        final = ended(peer)
        status, took, out = rc.finish()
        statuses.append(status)
        times.append(took)
        assert "Traceback" not in out, out
        if fault == "ctrl-c":
            assert status == 130, out
            assert final == {"status": "ended", "reason": "Interrupted on the robot computer", "error": False}
            assert "Shutting down..." in out
        elif fault == "follower port vanishes":
            assert status == 1, out
            assert final["error"] is True
            (line,) = [line for line in out.splitlines() if "ended with an error: " in line]
            assert line == f"Capture ended with an error: {final['reason']}"
        else:  # the saved file's own line
            assert status == 1, out
            assert final["error"] is True
            assert f"Cannot write saved file {rc.config_dir / 'setup.json'}: Read-only file system" in out, out
        if fault == "follower port vanishes":  # BusError, or BusTimeoutError
            assert final["reason"].startswith(f'the follower arm "follower" on {rc.follower.device} failed: Bus')
        else:
            assert torque_off(rc.follower), "the follower was left connected"
        if fault == "choice cannot be saved":
            assert final["reason"].startswith("OSError: ") and "setup.json" in final["reason"]
    print(f"{command}, {fault}: exit statuses {statuses}, ended {', '.join(f'{t:.2f}' for t in times)} s "
          f"after the fault (load {os.getloadavg()[0]:.1f})")


def test_ctrl_c_while_serve_mode_waits_for_the_sign_in(robot_computer):
    """The devices are connected and a camera reader runs while the sign-in waits: Ctrl-C
    disconnects them ("Shutting down...") and ends with 130."""
    statuses = []
    for _ in range(2 * REPEAT):
        rc = robot_computer(size=(640, 480)).start("serve", "--leader", sign_in=False)
        rc.wait_for_output("/api/auth/tavemo-login")
        time.sleep(0.5)
        rc.interrupt()
        status, took, out = rc.finish()
        statuses.append(status)
        assert status == 130, out
        assert "Shutting down..." in out and "Traceback" not in out, out
        assert torque_off(rc.follower), "the follower was left connected"
    print(f"serve --leader, Ctrl-C at the sign-in: exit statuses {statuses}")


@pytest.mark.parametrize("command, fault", [
    ("capture", "camera stops"),
    ("capture", "follower port vanishes"),
    ("--debug capture", "follower port vanishes"),
    ("serve", "camera stops"),
])
def test_a_device_failing_mid_episode(robot_computer, browser_peer, local_backend, command, fault):
    """One episode is recorded and ended, the next is open when a device fails: "Session error"
    in one line naming the arm (its id and port), or the robot's camera (its name, camera key and
    path, with quorlix's camera commands), and the error, its traceback only with --debug,
    the open episode reported with its frames, the page told why the session ends, the ended
    episode exported, the devices disconnected once (a failed disconnect named the same way).
    `capture` then ends with status 1 and one line naming the error; serve mode offers the next
    session."""
    debug = command.startswith("--debug")
    rc = robot_computer().start(*command.split())
    peer = rc.browser(browser_peer)
    peer.wait_for_status("camera_selection", timeout=20)
    peer.send({"command": "select_cameras", "selected": [CAMERA]})
    user = local_backend.user_name
    for episode in (1, 2):
        peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == episode, timeout=30)
        peer.send({"command": "start"})
        peer.wait_for_message(lambda m: m.get("status") == "recording" and m.get("episode") == episode, timeout=20)
        local_backend.wait_for_batches(5, user_id=user, kind="data", episode_idx=episode - 1, timeout=30)
        if episode == 1:
            peer.send({"command": "end_episode"})
            peer.wait_for_status("idle", timeout=30)
    if fault == "camera stops":
        rc.stop_camera()
    else:
        rc.unplug_follower()
    final = ended(peer, timeout=30)
    if fault == "camera stops":
        camera = f'the camera "front" ({CAMERA}) at {rc.camera} failed: RuntimeError: '
        assert final["error"] is True and final["reason"].startswith(camera), final
        assert final["reason"].endswith(" `quorlix list-cameras` lists the cameras found now, and "
                                        "`quorlix reset --cameras` makes the next start detect them again."), final
    else:  # BusError, or BusTimeoutError
        arm = f'the follower arm "follower" on {rc.follower.device} failed: Bus'
        assert final["error"] is True and final["reason"].startswith(arm), final
    local_backend.wait_for_request("/sessions/end", "POST", timeout=30)  # the ended episode is exported

    if command == "serve":
        local_backend.wait_for_request("/webrtc/offer", "POST", count=rc.offers + 2, timeout=60)
        rc.interrupt()
    status, _, out = rc.finish()
    assert status == (130 if command == "serve" else 1), out
    (error,) = [line for line in out.splitlines() if line.startswith("ERROR") and "Session error" in line]
    assert error.endswith(f"Session error: {final['reason']}"), out
    open_frames = len(local_backend.batches(user_id=user, kind="data", episode_idx=1))
    report = f"WARNING: Episode 1 not ended: its {open_frames} frames were recorded before the session error"
    assert report in out.replace("WARNING [root]:", "WARNING:")
    if debug:  # the traceback with the session's error, and with the command's end
        assert "DEBUG [root]: Session error\nTraceback (most recent call last)" in out
        assert out.count("Traceback (most recent call last)") == 2, out
    else:
        assert "Traceback" not in out, out
    assert "Session summary: 1 episode(s), " in out
    if command != "serve":
        (line,) = [line for line in out.splitlines() if "ended with an error: " in line]
        assert line == f"Capture ended with an error: {final['reason']}"
    else:
        assert "Session ended. Waiting for next browser connection..." in out
    if fault == "follower port vanishes":
        assert out.count(f'Disconnecting the follower arm "follower" on {rc.follower.device} failed: Bus') == 1, out
    else:
        assert torque_off(rc.follower)
