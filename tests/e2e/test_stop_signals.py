"""SIGTERM and SIGHUP (a service manager, `timeout`, `docker stop`, a closed SSH session) end
`quorlix capture`, `serve` and `webcam` as Ctrl-C does, at every stage: the session closed with the
page told why, the arms released (torque off), the summary, and exit status 128 + the signal's
number. A second signal during the clean-up ends the process at once, after the arms are
released. And one quorlix per arm: a second recording on the same arms ends before it connects
anything, and leaves the first one recording.

Real processes of the installed command against simulated arms shown as USB adapters, a synthetic
camera, the local backend and the test browser peer, in a loopback-only network namespace.
"""

from __future__ import annotations

import signal
import socket
import time

import pytest

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")
pytest.importorskip("quorlix.webcam", reason="the recording modules are not built")

from tests.e2e.capture_rig import RobotComputer, choose_camera, start_episode, torque_off  # noqa: E402
from tests.e2e.checks import statuses  # noqa: E402
from tests.e2e.webcam_rig import connect, start_recording  # noqa: E402

STATUS = {signal.SIGTERM: 143, signal.SIGHUP: 129}
REASON = {signal.SIGTERM: "Stopped on the robot computer (SIGTERM)",
          signal.SIGHUP: "Stopped on the robot computer (SIGHUP)"}


def send(rc, signum):
    rc.acted = time.monotonic()
    rc.proc.send_signal(signum)


# (command, stage, signal): every stage with SIGTERM, two with SIGHUP.
STAGES = [
    ("capture", "scan", signal.SIGTERM),
    ("capture", "sign-in", signal.SIGTERM),
    ("capture", "sign-in", signal.SIGHUP),
    ("capture", "camera choice", signal.SIGTERM),
    ("capture", "episode", signal.SIGTERM),
    ("capture", "episode", signal.SIGHUP),
    ("capture", "between episodes", signal.SIGTERM),
    ("serve", "sign-in", signal.SIGTERM),
    ("serve", "episode", signal.SIGTERM),
]


def reach(rc, stage, command, browser_peer, local_backend, **environment):
    """Starts `quorlix COMMAND` (serve with the leader arm) and brings it to `stage`; returns the
    operator's browser peer once there is one."""
    args = [command] + (["--leader"] if command == "serve" else [])
    rc.env.update(environment)
    peer = None
    if stage == "scan":
        (rc.config_dir / "setup.json").unlink()  # no saved setup: the arms are looked for
        rc.start(*args)
        rc.wait_for_output("Scanning ")
    elif stage == "sign-in":
        rc.start(*args, sign_in=False)
        rc.wait_for_output("/api/auth/tavemo-login")
    else:
        rc.start(*args)
        peer = rc.browser(browser_peer)
        if stage == "camera choice":
            peer.wait_for_status("camera_selection", timeout=30)
        else:
            choose_camera(peer)
            start_episode(peer, local_backend)
            if stage == "between episodes":
                peer.send({"command": "end_episode"})
                peer.wait_for_status("idle", timeout=30)
                peer.wait_for_message(lambda m: m.get("status") == "waiting" and m.get("episode") == 2, timeout=30)
    time.sleep(0.3)
    return peer


@pytest.mark.parametrize("command, stage, signum", STAGES, ids=lambda v: getattr(v, "name", v))
def test_a_stop_signal_ends_the_recording_as_ctrl_c_does(robot_computer, browser_peer, local_backend, command,
                                                         stage, signum):
    rc = robot_computer()
    peer = reach(rc, stage, command, browser_peer, local_backend)
    send(rc, signum)
    status, took, out = rc.finish()

    assert status == STATUS[signum], out
    assert "Traceback" not in out, out
    if stage == "scan":
        return  # nothing was connected yet
    assert torque_off(rc.follower), "the follower was left with torque on"
    assert "Shutting down..." in out, out
    if stage == "sign-in":
        return
    final = peer.wait_for_status("ended", timeout=10)
    assert final == {"status": "ended", "reason": REASON[signum], "error": False}
    assert "Session summary: " in out, out
    print(f"{command}, {stage}, {signum.name}: status {status} after {took:.2f} s")


def test_a_second_signal_during_a_slow_clean_up_ends_at_once(robot_computer, browser_peer, local_backend):
    """The Flight server holds every upload: the clean-up after SIGTERM waits on the backlog, and
    a second SIGTERM ends the process within a second, with the arms released."""
    rc = robot_computer().start("capture")
    peer = rc.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend)
    local_backend.stall_uploads()
    time.sleep(1.0)  # a backlog of frames that cannot leave
    send(rc, signal.SIGTERM)
    peer.wait_for_status("ended", timeout=10)
    time.sleep(1.0)
    assert rc.proc.poll() is None, "the clean-up did not wait for the uploads"
    send(rc, signal.SIGTERM)
    try:
        status, took, out = rc.finish(timeout=10)
    finally:
        local_backend.release_uploads()
    assert status == 143, out
    assert took < 1.0, (took, out)
    assert torque_off(rc.follower), "the follower was left with torque on"
    print(f"second SIGTERM: ended {took:.2f} s after it")


# (command, stage, the line at which the second signal comes): every stage at which the arms are
# connected, the second signal at "Shutting down..." (the last line before the arms were released,
# where a second signal used to skip their release) and, during an episode, at the first line after
# the first signal.
SECOND_SIGNAL = [
    ("capture", "sign-in", "Shutting down..."),
    ("capture", "camera choice", "Shutting down..."),
    ("capture", "episode", "Shutting down..."),
    ("capture", "episode", "KeyboardInterrupt - exiting without export"),
    ("capture", "between episodes", "Shutting down..."),
    ("serve", "sign-in", "Shutting down..."),
    ("serve", "episode", "Shutting down..."),
    ("serve", "episode", "KeyboardInterrupt - exiting without export"),
]


@pytest.mark.parametrize("command, stage, line", SECOND_SIGNAL)
def test_a_second_signal_while_a_line_is_written_never_skips_the_release(robot_computer, browser_peer,
                                                                          local_backend, command, stage, line):
    """SIGTERM, then a second SIGTERM while the shutdown writes `line`, which takes 1.5 s (a slow
    terminal or log pipe; tests/cli/site): the process ends at once with 143, and the follower's
    torque is off after it, at every stage."""
    rc = robot_computer()
    reach(rc, stage, command, browser_peer, local_backend, QUORLIX_TEST_SIGNAL_AT=line)
    send(rc, signal.SIGTERM)
    status, took, out = rc.finish()
    assert status == 143, out
    assert "Traceback" not in out and "Exception ignored" not in out, out
    assert f"[test] a second stop signal at {line!r}" in out, out
    assert torque_off(rc.follower), f"the follower was left with torque on:\n{out}"
    print(f"{command}, {stage}, second SIGTERM at {line!r}: status {status} after {took:.2f} s")


@pytest.mark.parametrize("command", ["capture", "webcam"])
def test_a_ctrl_c_after_the_command_ended_leaves_its_status(robot_computer, browser_peer, local_backend, webcam,
                                                            command):
    """Ctrl-C ends the recording; a second one comes as the interpreter finalises (tests/cli/site):
    the process ends at once with the command's status (130), without "Exception ignored" lines
    or a traceback."""
    if command == "capture":
        rc = robot_computer()
        reach(rc, "episode", command, browser_peer, local_backend, QUORLIX_TEST_SIGNAL_AT_EXIT="1")
        send(rc, signal.SIGINT)
        status, _, out = rc.finish()
        assert torque_off(rc.follower)
    else:
        w = webcam(extra_env={"QUORLIX_TEST_SIGNAL_AT_EXIT": "1"})
        peer = connect(browser_peer, w, local_backend)
        start_recording(peer, local_backend)
        w.proc.send_signal(signal.SIGINT)
        status, out = w.finish(timeout=60), w.output()
    assert "[test] a Ctrl-C as the interpreter finalises" in out, out
    assert status == 130, out
    assert "Exception ignored" not in out and "Traceback" not in out, out
    assert "Session summary: " in out, out


def test_a_stop_signal_releases_the_arms_before_the_uploads_drain(robot_computer, browser_peer, local_backend,
                                                                  cpu_contention):
    """The Flight server holds every upload: SIGTERM turns the follower's torque off at once, while
    the clean-up still waits on the backlog; then the process ends with 143."""
    rc = robot_computer().start("capture")
    peer = rc.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend)
    local_backend.stall_uploads()
    try:
        time.sleep(1.0)  # a backlog of frames that cannot leave
        send(rc, signal.SIGTERM)
        off = None
        while off is None and time.monotonic() - rc.acted < 10:
            time.sleep(0.1)
            try:
                if torque_off(rc.follower):
                    off = time.monotonic() - rc.acted
            except Exception:  # noqa: BLE001 - a read that met the program's own use of the port
                pass
        waiting = rc.proc.poll() is None
    finally:
        local_backend.release_uploads()
    status, _, out = rc.finish()
    assert off is not None, f"the follower's torque stayed on:\n{out}"
    assert waiting, "the clean-up did not wait on the uploads: nothing was shown"
    bound = 1.0 * cpu_contention()
    assert off < bound, (off, bound, out)
    assert status == 143, out
    print(f"SIGTERM with the Flight server stalled: torque off {off:.2f} s after it (bound {bound:.2f} s)")


@pytest.mark.parametrize("command", ["capture", "serve"])
def test_a_stop_signal_during_the_export_is_said_and_the_summary_follows(robot_computer, browser_peer,
                                                                         local_backend, command):
    """An episode is recorded and ended, then "end"; the backend is slow to answer the export and
    SIGTERM comes meanwhile: the export is said to be cut off, the session summary follows, the
    arms are released, status 143."""
    rc = robot_computer()
    peer = reach(rc, "episode", command, browser_peer, local_backend)
    peer.send({"command": "end_episode"})
    peer.wait_for_status("idle", timeout=30)
    local_backend.set_override("POST /sessions/end", delay=10)
    peer.send({"command": "end"})
    local_backend.wait_for_request("/sessions/end", timeout=30)
    time.sleep(0.3)
    send(rc, signal.SIGTERM)
    status, _, out = rc.finish()
    local_backend.clear_override()
    assert status == 143, out
    lines = out.splitlines()
    cut_off = "Failed to export dataset: cut off, the close was interrupted"
    (cut,) = [i for i, line in enumerate(lines) if cut_off in line]
    (summary,) = [i for i, line in enumerate(lines) if "Session summary: 1 episode(s), " in line]
    assert cut < summary, out
    assert "Traceback" not in out, out
    assert torque_off(rc.follower), "the follower was left with torque on"


def test_a_second_capture_on_the_same_arms_leaves_the_first_recording(robot_computer, browser_peer, local_backend):
    first = robot_computer().start("capture")
    peer = first.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend)

    second = RobotComputer.__new__(RobotComputer)  # the same arms, setup and environment
    second.__dict__.update(first.__dict__, root=first.root / "second", proc=None)
    second.root.mkdir()
    second.acted = time.monotonic()
    second.start("capture")
    status, took, out = second.finish()
    holder = f"is in use by process {first.proc.pid} "
    (line,) = [line for line in out.splitlines() if holder in line]
    assert line.startswith(f'The follower arm "follower" on {first.follower.device} {holder}'), out
    assert status == 1 and "Traceback" not in out, out
    assert "Opening browser for authentication" not in out  # it stopped before the sign-in

    # The first one still drives its follower, and the follower follows: the states it records
    # after the second one left still change (a limp follower would report one state throughout).
    # They are read from what the backend stored: reading the port here would take replies meant
    # for the first capture.
    user = local_backend.user_name
    seen = len(local_backend.batches(user_id=user, kind="data", episode_idx=0))
    later = local_backend.wait_for_batches(seen + 60, user_id=user, kind="data", episode_idx=0, timeout=30)[seen:]
    states = {tuple(b.batch.column("state").to_pylist()[0]) for b in later}
    assert len(states) > 10, f"the follower stopped moving: {len(states)} distinct states in {len(later)} frames"
    peer.send({"command": "end_episode"})
    idle = peer.wait_for_status("idle", timeout=30)
    assert idle["completed"] is True
    first.acted = time.monotonic()
    peer.send({"command": "end"})
    status, _, out = first.finish()
    assert status == 0, out


def test_a_taken_callback_port_ends_capture_before_the_arms_are_connected(robot_computer):
    rc = robot_computer()
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", 8765))
        taken.listen()
        rc.acted = time.monotonic()
        rc.start("capture")
        status, _, out = rc.finish()
    assert status == 1, out
    assert "The sign-in callback port 8765 on 127.0.0.1 is in use by another program" in out, out
    assert "Traceback" not in out
    assert not any(rc.follower.torque().values()), "the follower was connected"


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stop_signal_ends_webcam_mode(signum, webcam, local_backend, browser_peer):
    w = webcam()
    peer = connect(browser_peer, w, local_backend)
    start_recording(peer, local_backend)
    time.sleep(0.3)
    sent = time.monotonic()
    w.proc.send_signal(signum)
    status = w.finish(timeout=30)
    took = time.monotonic() - sent
    out = w.output()
    assert status == STATUS[signum], out[-4000:]
    assert took < 5.0, took
    peer.wait_for_message(lambda m: isinstance(m, dict) and m.get("status") == "ended", timeout=10)
    assert statuses(peer)[-1] == {"status": "ended", "reason": REASON[signum], "error": False}
    assert "Session summary: " in out
    assert w.camera_events() == ["open 0", "release 0", "open 0", "release 0"]
