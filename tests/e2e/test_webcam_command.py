"""`quorlix webcam` as a process, ended every way it can end: Ctrl-C at each stage (also with a
camera whose read hangs inside OpenCV), a camera that fails mid-episode, the operator's "end".

The camera is a named pipe read by the real OpenCV (tests/webcam/fifo_camera.py), the backend
and the operator's browser (the scripted peer) are the local ones on loopback. Like every test
here it runs in a network namespace of its own: the sign-in callback's fixed port cannot clash
with other processes of the machine.

Each way out runs several times: the process must end with the status of that way out (130 for
Ctrl-C, within 2 s on an idle machine; 1 for an error; 0 for "end"), without a traceback or a crash, with the camera
released (or, for a hung read, the process ended without waiting for it) and the session closed.
"""

from __future__ import annotations

import signal
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("quorlix.webcam", reason="the recording modules are not built")

from tests.e2e.checks import statuses, wait_nth  # noqa: E402
from tests.e2e.webcam_rig import (  # noqa: E402
    KEY, OPEN_URL, QUORLIX, Webcam, connect, start_recording, wait_recorded, webcam_environment)

RUNS = 3


def interrupted_cleanly(w: Webcam, took: float, figures: list, cpu_contention) -> None:
    figures.append((w.proc.returncode, round(took, 2)))
    assert w.proc.returncode == 130, w.output()[-4000:]
    # About 0.5 s on an idle machine. On a busy one the process's work on the way out is
    # stretched by the wait for a processor, by the factor measured right after it; a wait of
    # its own (a camera or a request waited for) is not.
    if took >= 2.0:
        contention = cpu_contention()
        figures[-1] += (f"contention {contention:.1f}",)
        assert took < 2.0 * contention, (took, contention, w.output()[-4000:])


STAGES = ["opening the camera, which hangs", "signing in", "connecting", "choosing cameras", "waiting",
          "recording", "recording, camera hung", "ending the session"]


@pytest.mark.parametrize("stage", STAGES)
def test_ctrl_c_ends_the_command_at_once_with_status_130(stage, webcam, local_backend, browser_peer, cpu_contention):
    figures = []
    for run in range(RUNS):
        w = webcam(run, sign_in=stage != "signing in", hold_open=stage.startswith("opening"))
        peer = None
        if stage.startswith("opening"):
            w.wait_for_output("Detected 1 camera(s)")
            time.sleep(0.5)
        elif stage == "signing in":
            w.wait_for_output("Opening browser for authentication")
        elif stage == "connecting":
            w.wait_for_output("Connecting to browser...")
        else:
            peer = connect(browser_peer, w, local_backend)
            if stage == "waiting":
                peer.send({"command": "select_cameras", "selected": [KEY]})
                peer.wait_for_status("waiting", after=2, timeout=30)
            elif stage.startswith("recording") or stage == "ending the session":
                start_recording(peer, local_backend)
        if stage == "recording, camera hung":
            w.camera.stall()
            w.wait_for_output("has not answered for")
        if stage == "ending the session":
            # The export request is slow to answer: the interrupt comes while the session closes.
            local_backend.set_override("POST /sessions/end", delay=10)
            peer.send({"command": "end"})
            local_backend.wait_for_request("/sessions/end", timeout=30)
        time.sleep(0.3)
        took = w.interrupt()
        w.camera.resume()
        w.camera.release_hold()
        local_backend.clear_override()
        interrupted_cleanly(w, took, figures, cpu_contention)
        out = w.output()
        if stage.endswith("hangs") or stage.endswith("hung"):
            # The hung camera is given up; the process ended without waiting for it.
            assert "Camera 'front' does not answer: the cameras are left to the operating system" in out
            assert "Camera 'front' still does not answer: the process ends without waiting for it" in out
            assert w.camera_events() == (["open 0", "release 0", "open 0"] if stage.endswith("hung")
                                         else ["open 0", "release 0"])
        elif stage not in ("signing in", "connecting"):
            assert w.camera_events() == ["open 0", "release 0", "open 0", "release 0"]
        if stage == "ending the session":
            peer.wait_for_status("ended", timeout=10)
            assert statuses(peer)[-1] == {"status": "ended", "reason": "Session ended by the operator",
                                          "error": False}
            peer.close()
        elif peer is not None:
            # The page was told why the session ended, and nothing was exported.
            peer.wait_for_status("ended", timeout=10)
            assert statuses(peer)[-1] == {"status": "ended", "reason": "Interrupted on the robot computer",
                                          "error": False}
            assert "\nKeyboardInterrupt - exiting without export" in out
            assert local_backend.requests("/sessions/end") == []
            peer.close()
    print(f"Ctrl-C while {stage}: (exit status, seconds) per run: {figures}")


def test_a_read_that_comes_back_while_the_process_ends_does_not_crash_it(webcam, local_backend,
                                                                         browser_peer):
    """A hung read given up by the run comes back at different moments of the process's end:
    still no crash, status 130."""
    figures = []
    for run, delay in enumerate([0.0, 0.3, 0.5, 0.7, 1.0]):
        w = webcam(run)
        peer = connect(browser_peer, w, local_backend)
        start_recording(peer, local_backend)
        w.camera.stall()
        w.wait_for_output("has not answered for")
        w.proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        ended = None
        while time.monotonic() < sent + delay:
            if ended is None and w.proc.poll() is not None:
                ended = time.monotonic()
            time.sleep(0.005)
        w.camera.resume()
        w.finish(timeout=30)
        took = (ended or time.monotonic()) - sent
        figures.append((delay, w.proc.returncode, round(took, 2)))
        assert w.proc.returncode == 130, w.output()[-4000:]
        peer.close()
    print(f"hung read coming back after Ctrl-C: (delay, exit status, seconds): {figures}")


@pytest.mark.parametrize("phase", ["recording", "waiting"])
def test_a_camera_error_ends_the_command_with_status_1(phase, webcam, local_backend, browser_peer):
    """A camera read that fails with an error: the page is told, the episode already ended is
    exported, the open one is reported, the camera released, one line names the error."""
    figures = []
    for run in range(2):
        w = webcam(run)
        peer = connect(browser_peer, w, local_backend)
        exports = len(local_backend.requests("/sessions/end"))
        start_recording(peer, local_backend)
        peer.send({"command": "end_episode"})
        wait_nth(peer, "idle", 1)
        wait_nth(peer, "waiting", 3)
        if phase == "recording":
            peer.send({"command": "start"})
            wait_nth(peer, "recording", 2)
            wait_recorded(local_backend, 3, episode=1)
        w.fault.write_text("camera unplugged")
        code = w.finish(timeout=30)
        figures.append(code)
        out = w.output()
        assert code == 1, out[-4000:]
        lines = [line for line in out.splitlines() if "camera unplugged" in line]
        assert lines == ["Webcam capture ended with an error: RuntimeError: camera unplugged"], out[-4000:]
        peer.wait_for_status("ended", timeout=10)
        assert statuses(peer)[-1] == {"status": "ended", "reason": "RuntimeError: camera unplugged", "error": True}
        assert len(local_backend.requests("/sessions/end")) == exports + 1  # the ended episode is exported
        if phase == "recording":
            assert "WARNING: Episode 2 was not ended: " in out
        assert "Session summary: 1 episode(s), " in out
        assert w.camera_events() == ["open 0", "release 0", "open 0", "release 0"]
        peer.close()
    print(f"camera error while {phase}: exit statuses {figures}")


def test_end_from_the_browser_exits_0(webcam, local_backend, browser_peer):
    w = webcam()
    peer = connect(browser_peer, w, local_backend)
    start_recording(peer, local_backend)
    peer.send({"command": "end"})
    assert w.finish(timeout=60) == 0
    out = w.output()
    peer.wait_for_status("ended", timeout=10)
    assert statuses(peer)[-1] == {"status": "ended", "reason": "Session ended by the operator", "error": False}
    assert len(local_backend.requests("/sessions/end")) == 1, out
    assert "Session summary: 1 episode(s), " in out
    assert w.camera_events() == ["open 0", "release 0", "open 0", "release 0"]


@pytest.mark.parametrize("fault", ["export refused", "SIGTERM during the export"])
def test_an_export_that_did_not_happen_is_said_and_not_passed_off(fault, webcam, local_backend, browser_peer):
    """One episode is recorded and ended, then "end": the export is refused (status 500), or a
    stop signal comes while it waits for the backend's answer. The line says so, the summary
    follows it, and the exit status is 1 (refused), or the signal's (143)."""
    w = webcam()
    peer = connect(browser_peer, w, local_backend)
    start_recording(peer, local_backend)
    peer.send({"command": "end_episode"})
    wait_nth(peer, "idle", 1)
    if fault == "export refused":
        local_backend.set_override("POST /sessions/end", status=500, text="the export failed")
    else:
        local_backend.set_override("POST /sessions/end", delay=10)
    peer.send({"command": "end"})
    if fault != "export refused":
        local_backend.wait_for_request("/sessions/end", timeout=30)
        time.sleep(0.3)
        w.proc.send_signal(signal.SIGTERM)
    status = w.finish(timeout=60)
    local_backend.clear_override()
    out = w.output()
    lines = out.splitlines()
    (summary,) = [i for i, line in enumerate(lines) if "Session summary: 1 episode(s), " in line]
    if fault == "export refused":
        assert status == 1, out[-4000:]
        (failed,) = [i for i, line in enumerate(lines) if "Failed to export dataset: " in line]
        (last,) = [line for line in lines if line.startswith("Webcam capture ended with an error: ")]
        assert last.startswith("Webcam capture ended with an error: RuntimeError: the dataset export did not "
                               "start ("), last
        assert last.endswith("): the recorded frames are on the backend"), last
    else:
        assert status == 143, out[-4000:]
        # The export request under way is cut off (the session's line).
        (failed,) = [i for i, line in enumerate(lines)
                     if "Failed to export dataset: cut off, the close was interrupted" in line
                     or "Failed to export dataset: the close was interrupted before the export was done" in line]
    assert failed < summary, out[-4000:]
    assert "Unclosed" not in out, out[-4000:]  # the HTTP client of a cut-short close is closed too
    peer.close()


def test_a_second_webcam_on_a_claimed_camera_ends_before_opening_it(webcam, local_backend, browser_peer, tmp_path):
    """A webcam run records from the camera; a second `quorlix webcam` on it ends with one line
    naming the camera and the process that holds it, status 1, having opened nothing, and the
    first records on. A sign-in callback port that another program holds is told the same way,
    before any camera is opened."""
    first = webcam()
    peer = connect(browser_peer, first, local_backend)
    start_recording(peer, local_backend)

    def second(cameras=None):
        folder = tmp_path / f"second-{len(list(tmp_path.glob('second-*')))}"
        folder.mkdir()
        log = folder / "camera.log"
        env = webcam_environment(folder, local_backend, first.camera, folder / "fault",
                                 f"{sys.executable} {OPEN_URL} %s", QUORLIX_TEST_CAMERA_LOG=str(log), NO_COLOR="1",
                                 TERM="dumb")
        if cameras is not None:
            env["QUORLIX_TEST_CAMERAS"] = cameras
        done = subprocess.run([str(QUORLIX), "webcam"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr, log

    status, out, log = second()
    assert status == 1, out
    assert [line for line in out.splitlines() if "is in use by" in line] == [
        f"The camera on {first.camera.base} is in use by process {first.proc.pid} (quorlix webcam): one program at a "
        "time can record from a camera; end that one first"], out
    assert "Traceback" not in out and "Detected" not in out, out
    assert not log.exists(), "the second run opened the camera"
    wait_recorded(local_backend, 10)  # the first one records on

    with socket.socket() as taken:  # (the first one signed in already: the port is free again)
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", 8765))
        taken.listen()
        status, out, log = second(cameras=f'{{"0": "{first.camera.base}-other"}}')  # an unclaimed camera
    assert status == 1, out
    assert "The sign-in callback port 8765 on 127.0.0.1 is in use by another program" in out, out
    assert "Traceback" not in out and not log.exists(), out

    peer.send({"command": "end"})
    assert first.finish(timeout=60) == 0, first.output()[-4000:]

