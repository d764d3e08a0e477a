"""Webcam capture's other ways through a run: no choice, an empty choice, "end" before any
episode, interrupts, errors, a browser that never comes, cameras that do not open. Whatever the
way out, every opened camera is released (and never while a read is under way)."""

import logging
import os
import signal

import pytest

import quorlix.webcam as webcam

KEY0, KEY1 = "observation.images.cam_cam_0", "observation.images.cam_cam_1"


def statuses(browser):
    return [m for m in browser.messages if isinstance(m, dict) and "status" in m]


def root_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


def released_cleanly(cams):
    return all(c.released and not c.released_while_reading and not c.read_while_released
               for c in cams.opened if c.path is not None)


def start_recording(hosted, selected, frames=3):
    def script(browser):
        browser.send({"command": "select_cameras", "selected": selected})
        browser.wait_for_status("waiting", after=2, timeout=20)
        browser.send({"command": "start"})
        browser.wait_for_status("recording", timeout=20)
        hosted.wait_for_batches(frames, user_id="operator", kind="data", timeout=20)
    return script


def test_end_during_the_choice_closes_without_export(run, hosted, cams, sessions, saved_setup, caplog):
    load_setup = saved_setup([KEY0])
    browser = run(lambda b: b.send({"command": "end"}))
    # The saved choice was offered, the browser ended: nothing recorded, saved or exported.
    assert statuses(browser) == [{"status": "waiting"},
                                 {"status": "camera_selection", "cameras": [KEY0, KEY1], "selected": [KEY0]},
                                 {"status": "ended", "reason": "Session ended by the operator", "error": False}]
    assert sessions[0].logged == []
    assert hosted.requests("/sessions/end") == []
    assert load_setup().selected_cameras == [KEY0]
    assert not any(m.startswith("Cameras selected") for m in root_messages(caplog))
    assert released_cleanly(cams)


def test_empty_choice_records_every_camera(run, hosted, cams, sessions, caplog):
    """A choice naming no camera (here: none at all) counts as no choice: a webcam recording
    without images would hold nothing, so every camera is recorded, and nothing is saved."""
    def script(browser):
        start_recording(hosted, [])(browser)
        browser.wait_for_frames(3, tracks=2, timeout=20)  # every camera is previewed while recording
        browser.send({"command": "end"})

    run(script)
    logged = sessions[0].logged
    assert {tuple(keys) for keys, _, _, end in logged if not end} == {("state", "timestamp", KEY0, KEY1)}
    assert logged[-1][3] is True and list(logged[-1][1]) == ["state", "timestamp"]  # closing frame on "end"
    assert [r.json["repoId"] for r in hosted.wait_for_request("/sessions/end", timeout=10)] == ["webcam_capture"]
    assert f"Cameras selected: ['{KEY0}', '{KEY1}']" in root_messages(caplog)
    # No saved setup existed: none was written.
    from quorlix.ports import load_capture_setup
    assert load_capture_setup() is None
    assert released_cleanly(cams)


def test_end_before_any_episode_logs_nothing(run, hosted, cams, sessions):
    def script(browser):
        browser.send({"command": "select_cameras", "selected": [KEY1]})
        browser.wait_for_status("waiting", after=2, timeout=20)
        browser.send({"command": "end"})

    browser = run(script)
    assert statuses(browser)[-2:] == [{"status": "waiting", "episode": 1},
                                      {"status": "ended", "reason": "Session ended by the operator", "error": False}]
    assert sessions[0].logged == []
    assert hosted.requests("/sessions/end") == []  # the session exports only what was recorded
    assert released_cleanly(cams)


def test_keyboard_interrupt_in_the_cycle_returns_normally(run, hosted, cams, sessions, caplog):
    def script(browser):
        start_recording(hosted, [KEY0])(browser)
        sessions[0].raise_on_poll = KeyboardInterrupt()

    run(script)
    assert "\nKeyboardInterrupt - exiting without export" in root_messages(caplog)
    assert not any(end for *_, end in sessions[0].logged)  # no closing frame
    assert hosted.requests("/sessions/end") == []
    assert released_cleanly(cams)


def test_ctrl_c_cancels_the_run_and_releases_the_cameras(run, hosted, cams, sessions, caplog):
    """A real SIGINT reaches the coroutine as a cancellation: closed without export, the
    interrupt goes on to the caller."""

    def script(browser):
        start_recording(hosted, [KEY0, KEY1])(browser)
        os.kill(os.getpid(), signal.SIGINT)

    run(script, expect=KeyboardInterrupt)
    assert hosted.requests("/sessions/end") == []
    assert not any(end for *_, end in sessions[0].logged)
    assert sessions[0].is_connected is False
    assert released_cleanly(cams)


def test_camera_error_propagates_after_closing(run, hosted, cams, sessions):
    def script(browser):
        start_recording(hosted, [KEY0])(browser)
        cams.opened[1].raise_on_read = RuntimeError("camera unplugged")

    browser = run(script, expect=RuntimeError)
    assert str(browser.raised) == "camera unplugged"
    assert not any(end for *_, end in sessions[0].logged)
    assert hosted.requests("/sessions/end") == []
    assert released_cleanly(cams)


def test_no_browser_closes_and_releases(hosted, signin, cams, camera_table, sessions, saved_setup, caplog):
    """cam_1 does not open: only cam_0 is used, still at the slowest configured rate. No browser
    connects: the run ends, the cameras released and the session closed, nothing saved."""
    caplog.set_level(logging.INFO)
    load_setup = saved_setup([KEY1])
    cams_only_0 = dict(camera_table)
    cams_only_0["cam_1"] = dict(camera_table["cam_1"], index_or_path=7)
    original = webcam.TavemoSession

    class QuickTimeout(original):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.connect_timeout = 1.0

    webcam.TavemoSession = QuickTimeout
    try:
        assert webcam.webcam_capture(cams_only_0) is None
    finally:
        webcam.TavemoSession = original
    (session,) = sessions
    assert session.made_with[1]["camera_names"] == [KEY0] and session.made_with[1]["fps"] == 15
    messages = root_messages(caplog)
    assert "Failed to open camera 'cam_1' at index 7" in messages
    assert "TavemoSession connection failed" in messages
    assert "Waiting for camera selection from browser..." not in messages
    assert load_setup().selected_cameras == [KEY1]
    assert [c.released for c in cams.opened] == [True, False]  # the unopened one was only dropped
    assert session.is_connected is False


def test_no_camera_opens(hosted, cams, sessions, caplog):
    caplog.set_level(logging.INFO)
    table = {"front": {"type": "opencv", "index_or_path": 5, "width": 640, "height": 480, "fps": 30}}
    assert webcam.webcam_capture(table) is None
    assert "Failed to open camera 'front' at index 5" in root_messages(caplog)
    assert "No cameras could be opened" in root_messages(caplog)
    assert sessions == []


def test_closing_the_coroutine_still_releases_the_cameras(cams, camera_table, monkeypatch):
    """A run whose coroutine is closed while it waits (its loop went away) awaits nothing more,
    but its cameras are still released, on the reader thread."""
    import asyncio
    import time

    async def drive():
        pending = asyncio.get_running_loop().create_future()

        class WaitingSession:
            def __init__(self, **kwargs):
                pass

            def connect(self, timeout, blocking):
                return pending

        monkeypatch.setattr(webcam, "TavemoSession", WaitingSession)
        coro = webcam._webcam_capture_async(camera_table)
        # Step the coroutine as a task would, until it waits in connect.
        awaited = coro.send(None)
        while awaited is not pending:
            awaited._asyncio_future_blocking = False  # taken over, as a task does
            await awaited
            awaited = coro.send(None)
        coro.close()

    asyncio.run(drive())
    deadline = time.monotonic() + 5
    while not released_cleanly(cams) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(cams.opened) == 2 and released_cleanly(cams)


def test_failure_while_opening_releases_what_opened(cams, camera_table, sessions):
    opened = cams.VideoCapture

    def second_fails(index_or_path):
        if index_or_path == 1:
            raise RuntimeError("device busy")
        return opened(index_or_path)

    cams.VideoCapture = second_fails
    with pytest.raises(RuntimeError, match="device busy"):
        webcam.webcam_capture(camera_table)
    assert [c.released for c in cams.opened] == [True]
    assert sessions == []
