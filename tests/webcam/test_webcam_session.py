"""Webcam capture end to end: two synthetic cameras, the local backend, the test browser peer and
the real sign-in callback; the browser's commands drive the episode cycle."""

import logging

import cv2
import numpy as np
import pytest

import quorlix.webcam as webcam

KEY0, KEY1 = "observation.images.cam_cam_0", "observation.images.cam_cam_1"
CAMS = [KEY0, KEY1]


DELIVERY = ("frames", "delivered", "not_delivered", "pending")


def statuses(browser):
    return [m for m in browser.messages if isinstance(m, dict) and "status" in m]


def without_delivery(message):
    return {k: v for k, v in message.items() if k not in DELIVERY}


def status_count(browser, status):
    return sum(1 for m in statuses(browser) if m["status"] == status)


def wait_status(browser, status, after_count):
    """Wait for the (after_count + 1)-th message of this status and return it."""
    browser.wait_for_message(lambda m: isinstance(m, dict) and m.get("status") == status
                             and [x for x in statuses(browser) if x["status"] == status].index(m) >= after_count,
                             timeout=20)
    return [m for m in statuses(browser) if m["status"] == status][after_count]


def choose(browser, selected):
    browser.wait_channel(40)
    browser.wait_for_status("camera_selection", timeout=20)
    browser.send({"command": "select_cameras", "selected": selected})


def data_batches(backend, **kw):
    return [b for b in backend.batches(user_id="operator", kind="data", **kw)]


def test_two_episodes_through_the_browser(hosted, signin, operator, browser_peer, cams, camera_table,
                                          sessions, saved_setup, caplog, last_status):
    caplog.set_level(logging.INFO)
    load_setup = saved_setup([])
    browser = browser_peer("operator", timeout=40)

    def script():
        # The choice comes in the browser's order; the frames keep the cameras' order.
        choose(browser, [KEY1, KEY0])
        assert wait_status(browser, "waiting", 1) == {"status": "waiting", "episode": 1}
        browser.wait_for_frames(2, tracks=2, timeout=20)  # both previews move while waiting
        browser.send({"command": "start"})
        wait_status(browser, "recording", 0)
        hosted.wait_for_batches(3, user_id="operator", kind="data", episode_idx=0, timeout=20)
        browser.send({"command": "retry_episode"})
        wait_status(browser, "recording", 1)
        hosted.wait_for_request("/sessions/episodes/reset", timeout=20)
        hosted.wait_for_batches(6, user_id="operator", kind="data", episode_idx=0, timeout=20)
        browser.send({"command": "end_episode"})
        wait_status(browser, "idle", 0)
        assert wait_status(browser, "waiting", 2) == {"status": "waiting", "episode": 2}
        browser.send({"command": "start"})
        wait_status(browser, "recording", 2)
        hosted.wait_for_batches(3, user_id="operator", kind="data", episode_idx=1, timeout=20)
        browser.send({"command": "end", "datasetName": "webcam-set"})

    assert operator(script, lambda: webcam.webcam_capture(camera_table)) is None
    last_status(browser)

    # The browser saw the statuses of the cycle, episodes numbered from 1.
    assert browser.messages[0] == {"type": "camera_names", "names": CAMS}
    assert [without_delivery(m) for m in statuses(browser)] == [
        {"status": "waiting"},
        {"status": "camera_selection", "cameras": CAMS, "selected": CAMS},
        {"status": "waiting", "episode": 1},
        {"status": "recording", "episode": 1},
        {"status": "recording", "episode": 1, "retried": True},
        {"status": "idle", "episode": 1, "completed": True},
        {"status": "waiting", "episode": 2},
        {"status": "recording", "episode": 2},
        {"status": "ended", "reason": "Session ended by the operator", "error": False},
    ]

    # One session, made as the webcam mode makes it, signed in through the callback.
    (session,) = sessions
    assert session.made_with == ((), {"camera_names": CAMS, "repo_id": "webcam_capture",
                                      "robot_type": "webcam", "fps": 15})
    assert len(signin.opened) == 1 and signin.replies == [200]

    # Every logged frame: state, timestamp, then the images in the cameras' order; zero state and
    # a six-zero action; the closing frames have no image.
    for keys, obs, action, end in session.logged:
        assert action is webcam.ZERO_ACTION and action == [0.0] * 6
        assert obs["state"] is webcam.ZERO_STATE
        assert keys == (["state", "timestamp"] if end else ["state", "timestamp", KEY0, KEY1])
    assert [end for *_, end in session.logged].count(True) == 2
    assert session.logged[-1][3] is True  # the closing frame written on "end"

    # The Flight server got the same layout.
    data = sorted(data_batches(hosted), key=lambda b: b.seq)
    images = hosted.wait_for_batches(len(data), user_id="operator", kind="images", timeout=20)
    assert len(data) == len(session.logged)
    for batch in data + images:
        cols = batch.batch.schema.names
        assert batch.batch.column("state")[0].as_py() == [0.0] * 6
        assert batch.batch.column("action")[0].as_py() == [0.0] * 6
        assert batch.repo_id == "webcam_capture"
        if batch.episode_end:
            assert not any("observation.images" in c for c in cols)
        elif batch.batch_type == "images":
            assert [c for c in cols if c.startswith("observation.images")] == CAMS
            sizes = [cv2.imdecode(np.frombuffer(batch.batch.column(k)[0].as_py(), np.uint8), cv2.IMREAD_COLOR).shape
                     for k in CAMS]
            assert sizes == [(240, 320, 3), (120, 160, 3)]
        else:
            assert [c.split(":")[1] for c in cols if c.startswith("frame_scores:")] == [KEY0, KEY0, KEY1, KEY1]
    ends = [b for b in data if b.episode_end]
    assert [(b.episode_idx, b.batch.column("fps")[0].as_py(), b.batch.column("robot_type")[0].as_py())
            for b in ends] == [(0, 15.0, "webcam"), (1, 15.0, "webcam")]
    # After the retry the clock restarted: episode 0's first frame after the reset is near 0 again.
    # The first take sent the 3 frames waited for, or a few more on a busy machine, where the
    # retry takes effect later.
    ep0 = [b.batch.column("timestamp")[0].as_py() for b in data if b.episode_idx == 0]
    restart = next((i for i in range(1, len(ep0)) if ep0[i] < ep0[i - 1]), None)
    assert restart is not None and restart >= 3 and ep0[restart] < 0.5, ep0
    assert ep0[:restart] == sorted(ep0[:restart]) and ep0[restart:] == sorted(ep0[restart:]), ep0

    assert len(hosted.requests("/sessions/episodes/reset")) == 1
    assert len(hosted.requests("/sessions/episodes/end")) == 2
    export = hosted.wait_for_request("/sessions/end", timeout=10)
    assert [r.json for r in export] == [
        {"userId": "operator", "repoId": "webcam-set", "robotType": "webcam", "fps": 15}]

    # The choice went into the saved setup, as the browser sent it; the cameras were released.
    assert load_setup().selected_cameras == [KEY1, KEY0]
    assert [c.released for c in cams.opened] == [True, True]
    assert not any(c.released_while_reading or c.read_while_released for c in cams.opened)
    assert [c.settings for c in cams.opened] == [
        [(cv2.CAP_PROP_FRAME_WIDTH, 320), (cv2.CAP_PROP_FRAME_HEIGHT, 240), (cv2.CAP_PROP_FPS, 30)],
        [(cv2.CAP_PROP_FRAME_WIDTH, 160), (cv2.CAP_PROP_FRAME_HEIGHT, 120), (cv2.CAP_PROP_FPS, 15)]]

    messages = [r.getMessage() for r in caplog.records if r.name == "root"]
    for line in ["Opened 2 camera(s): ['cam_0', 'cam_1']", "Connecting to browser...", "Connected!",
                 "Waiting for camera selection from browser...",
                 f"Cameras selected: ['{KEY1}', '{KEY0}']",
                 "\nWaiting for 'start' command... (Episode 1)", "\nStarting episode 1...", "Episode reset.",
                 "Episode 1 ended.", "Episode 1 complete!", "\nWaiting for 'start' command... (Episode 2)",
                 "\nStarting episode 2..."]:
        assert line in messages
