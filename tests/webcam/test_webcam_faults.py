"""What webcam mode records and reports when things go wrong: camera names from the browser
that are not this session's, a camera whose reads fail or hang, and a stall not made up with a
burst of frames. Synthetic paced cameras, the local backend and the test browser. (The recorded
rate against the declared one holds on an idle machine only: bench/bench_webcam.py measures it.)"""

import logging
import time

import pytest

import quorlix.webcam as webcam

KEY0, KEY1 = "observation.images.cam_cam_0", "observation.images.cam_cam_1"
OTHER = "observation.images.cam_other"


def statuses(browser):
    return [m for m in browser.messages if isinstance(m, dict) and "status" in m]


def records(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "root" and (level is None or r.levelno == level)]


def frames_logged(session):
    """The recorded frames (closing frames left out) as (keys, observation)."""
    return [(keys, obs) for keys, obs, _, end in session.logged if not end]


def wait_frames(hosted, count, timeout=20):
    hosted.wait_for_batches(count, user_id="operator", kind="data", timeout=timeout)


def choose_and_start(browser, selected):
    browser.send({"command": "select_cameras", "selected": selected})
    browser.wait_for_status("waiting", after=2, timeout=20)
    browser.send({"command": "start"})
    browser.wait_for_status("recording", timeout=20)


NO_CAMERA = "The browser's camera choice names no camera of this session: every camera is recorded"
UNKNOWN = (f"Ignoring camera name(s) from the browser that are not cameras of this robot: ['{OTHER}'] "
           f"(cameras: ['{KEY0}', '{KEY1}'])")


@pytest.mark.parametrize("sent, recorded, saved, warning", [
    # The known name kept, the other dropped (the rule capture follows, with its warning) and
    # never saved.
    ([KEY1, OTHER], [KEY1], [KEY1], UNKNOWN),
    # No known name: no choice. Webcam mode records every camera (without images it would record
    # nothing at all) and leaves the saved choice alone.
    ([OTHER], [KEY0, KEY1], [KEY0], UNKNOWN),
    ([OTHER], [KEY0, KEY1], [KEY0], NO_CAMERA),
    ([], [KEY0, KEY1], [KEY0], NO_CAMERA),
    # Values that are not lists of names never reach the choice (the session refuses them).
    ([KEY1, 7], [KEY0, KEY1], [KEY0], NO_CAMERA),
    (KEY1, [KEY0, KEY1], [KEY0], NO_CAMERA),
])
def test_camera_names_from_the_browser_are_kept_to_this_sessions_cameras(
        run, hosted, sessions, saved_setup, caplog, sent, recorded, saved, warning):
    load_setup = saved_setup([KEY0])

    def script(browser):
        choose_and_start(browser, sent)
        wait_frames(hosted, 3)
        browser.send({"command": "end"})

    run(script)
    assert {tuple(k for k in keys if k.startswith("observation.images")) for keys, _ in frames_logged(sessions[0])} \
        == {tuple(recorded)}
    assert load_setup().selected_cameras == saved
    assert warning in records(caplog, logging.WARNING)
    assert f"Cameras selected: {recorded}" in records(caplog)


def test_failing_camera_is_reported_and_counted(run, hosted, cams, sessions, caplog):
    def script(browser):
        choose_and_start(browser, [KEY0, KEY1])
        wait_frames(hosted, 4)
        cams.opened[0].fail_reads = True
        wait_frames(hosted, 10)
        cams.opened[0].fail_reads = False
        wait_frames(hosted, 14)
        browser.send({"command": "end_episode"})
        browser.wait_for_status("idle", timeout=20)
        browser.send({"command": "end"})

    run(script)
    frames = frames_logged(sessions[0])
    without = sum(1 for keys, _ in frames if KEY0 not in keys)
    assert 4 <= without < len(frames) and all(KEY1 in keys for keys, _ in frames)
    warnings = records(caplog, logging.WARNING)
    failed = [w for w in warnings if w.startswith("Camera 'cam_0' failed to deliver a frame")]
    recovered = [w for w in warnings if w.startswith("Camera 'cam_0' delivers frames again, after ")]
    assert len(failed) == 1 and len(recovered) == 1
    # The closing frame, which carries no image, is counted too: the line tells what the dataset holds.
    everything = [keys for keys, _, _, _ in sessions[0].logged]
    assert len(everything) == len(frames) + 1
    assert f"Episode 1 ended. {without + 1} of {len(everything)} frame(s) recorded without an image " \
           f"({{'{KEY0}': {without + 1}, '{KEY1}': 1}})" in warnings
    assert "Episode 1 ended." not in records(caplog, logging.INFO)


def test_a_hung_camera_is_reported_and_the_browser_keeps_control(run, hosted, cams, sessions, caplog):
    """While a read hangs, no frame is taken, the stall is reported, and the browser's commands
    still work; the stall is reported over once the camera answers."""
    import threading

    stall = threading.Event()

    def script(browser):
        choose_and_start(browser, [KEY0, KEY1])
        wait_frames(hosted, 3)
        cams.opened[0].stall = stall
        deadline = time.monotonic() + 20
        while not any("has not answered for" in m for m in records(caplog)):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        logged = len(sessions[0].logged)
        browser.send({"command": "end_episode"})
        browser.wait_for_status("idle", timeout=10)
        assert len(sessions[0].logged) == logged + 1  # only the closing frame
        stall.set()
        cams.opened[0].stall = None
        browser.wait_for_status("waiting", after=5, timeout=10)
        browser.send({"command": "end"})

    try:
        run(script)
    finally:
        stall.set()
    warnings = records(caplog, logging.WARNING)
    assert any(w.startswith("Camera 'cam_0' has not answered for ") and w.endswith(" s: no frame is taken until it does")
               for w in warnings), warnings
    assert any(w.startswith("Cameras answer again, after ") for w in warnings), warnings


def test_no_burst_of_frames_after_a_stall(run, hosted, cams, sessions):
    """A camera that stops for a moment: the frames after it keep the recording's pace; the
    lost time is not made up."""
    import threading

    stall = threading.Event()

    def script(browser):
        choose_and_start(browser, [KEY0, KEY1])
        wait_frames(hosted, 5)
        cams.opened[0].stall = stall
        time.sleep(0.6)
        stall.set()
        cams.opened[0].stall = None
        wait_frames(hosted, 20)
        browser.send({"command": "end"})

    try:
        run(script)
    finally:
        stall.set()
    times = [obs["timestamp"] for _, obs in frames_logged(sessions[0])]
    gaps = [b - a for a, b in zip(times, times[1:])]
    stalled = max(range(len(gaps)), key=gaps.__getitem__)
    assert gaps[stalled] > 0.5
    # Half a second after the stall holds the frames of half a second at 15 fps (the slower
    # camera's rate), give or take the frame that was under way: not the ones the stall cost.
    resumed = times[stalled + 1]
    assert sum(1 for t in times if resumed < t <= resumed + 0.5) <= 0.5 * 15 + 2


def test_idle_status_and_summary_carry_the_delivery_counts(run, hosted, sessions, caplog, monkeypatch):
    def delivery_counts(self, episode_index=None):
        frames = self.total_frame_count if episode_index is None else 4
        return {"frames": frames, "delivered": frames - 1, "not_delivered": 1, "pending": 0}

    monkeypatch.setattr(webcam.TavemoSession, "delivery_counts", delivery_counts, raising=False)

    def script(browser):
        choose_and_start(browser, [KEY0])
        wait_frames(hosted, 3)
        browser.send({"command": "end_episode"})
        browser.wait_for_status("idle", timeout=20)
        browser.send({"command": "end"})

    # Frames that did not reach the backend make the run fail, after the summary, as capture does.
    browser = run(script, expect=RuntimeError)
    idle = [m for m in statuses(browser) if m["status"] == "idle"]
    assert idle == [{"status": "idle", "episode": 1, "completed": True,
                     "frames": 4, "delivered": 3, "not_delivered": 1, "pending": 0}]
    total = sessions[0].total_frame_count
    assert f"Session summary: 1 episode(s), {total} frames recorded, 1 not delivered" \
        in records(caplog, logging.WARNING)
    assert str(browser.raised) == f"1 of {total} recorded frames were not delivered to the backend"
