"""Recording with the published LeRobot: `quorlix capture` through the library's SO-101 classes
with headless Chromium as the operator, `quorlix serve --leader`, `quorlix serve` with the
library's keyboard teleoperator on a virtual X display, `quorlix webcam`, the library's
connection errors told as one message naming the arm, and quorlix's line before the library asks
to calibrate an arm."""

from __future__ import annotations

import asyncio
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from rig import Rig, ended_episodes, step_rate  # noqa: E402

pytestmark = pytest.mark.real_lerobot
CAMERA = "observation.images.cam_front"
ROOT = Path(__file__).resolve().parents[2]


def decode(jpeg: bytes):
    return cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)


@pytest.fixture
def rig(tmp_path):
    made = []

    def make(protocol="feetech") -> Rig:
        made.append(Rig(tmp_path, protocol))
        return made[-1]

    yield make
    for r in made:
        r.stop()


def so101_rig(rig, **follower_options) -> Rig:
    r = rig("feetech")
    r.arm("follower", speed=20_000, **follower_options)
    r.arm("leader")
    r.make_camera()
    r.calibrate("follower", "follower_arm")
    r.calibrate("leader", "leader_arm")
    r.save_setup()
    return r


def operate_one_episode(peer, frames: int):
    """The operator's part through the scripted browser peer: start an episode, let frames be
    recorded, end it, end the session. Returns the monotonic times of the start and the end."""
    peer.wait_connected(60)
    peer.wait_channel(30)
    peer.wait_for_status("waiting", timeout=60)
    mark = len(peer.messages)
    peer.send({"command": "start"})
    peer.wait_for_status("recording", after=mark, timeout=30)
    started = time.monotonic()
    return started


# ---------------------------------------------------------------------------------------------
# capture, with Chromium as the operator


@pytest.mark.loopback_netns
def test_capture_records_through_the_library_s_so101_classes(rig, tmp_path, record_property):
    from tavemo_local import LocalBackend
    from tavemo_local.chromium import Chromium
    from tavemo_local.datasets import verify_recording
    from tavemo_local.operator import OperatorPage, wait_for_line

    r = so101_rig(rig)
    follower, leader = r.sims["follower"], r.sims["leader"]
    with LocalBackend(data_dir=tmp_path / "data") as backend:
        proc = r.quorlix("capture", env=r.env(backend, follow_sign_in=False))

        async def operate():
            async with Chromium() as browser:
                page = OperatorPage(browser, timeout=120)
                await page.open(await wait_for_line(r.sign_in_file, 120))
                await page.wait_connected()
                assert await page.choose_cameras() == [CAMERA]
                await page.start_episode(1)
                started = time.monotonic()
                await page.wait_recorded_frames(150)  # about 5 s at 30 fps
                ended = time.monotonic()
                tracking = follower.goals(), leader.positions()
                await page.end_episode(1)
                await page.end_session()
                return started, ended, tracking

        started, ended, (goals, hand) = asyncio.run(operate())
        assert r.wait_exit(proc, 90, "capture") == 0, r.log("capture")
        [directory] = backend.recordings("operator")
    log = r.log("capture")
    rate, steps = step_rate(follower, started, ended)
    [logged] = ended_episodes(log)
    summary = verify_recording(directory, decode)
    [episode] = summary["episodes"]
    figures = (f"quorlix capture through LeRobot {importlib.metadata.version('lerobot')} SO-101 classes: "
               f"control rate {rate:.1f} Hz ({steps} steps in {ended - started:.1f} s), "
               f"{logged} frames logged, {episode['frames']} frames received ({episode['imageFrames']} with images), "
               f"load average {os.getloadavg()[0]:.2f}")
    print("\n" + figures)
    record_property("capture_figures", figures)
    assert summary["exported"] and summary["fps"] == 30 and summary["robotType"] == "so_follower"
    assert episode["frames"] == episode["imageFrames"] == logged >= 150
    assert rate > 60  # the goal is 120 Hz (30 fps x 4); this is a sanity bound on a shared machine
    # While recording, the follower was sent where the leader was moved (through the library's
    # normalisation both ways; the leader moves on during a control step or two).
    assert all(abs(goals[i] - hand[i]) < 150 for i in range(1, 7)), (goals, hand)
    assert "Mismatch between calibration values" not in log  # connecting asked nothing
    # LeRobot's log format shows each line's source in 15 characters: for a line of a C++ module,
    # its C++ file (by its name, or the last words of it) and line, whole; the WebRTC libraries'
    # chatter only shows with --debug.
    ours, cut = quorlix_sources(log)
    assert ours and not cut, cut
    (location,) = re.findall(r"^INFO [\d-]+ [\d:]+ +(\S+) Browser connected$", log, re.MULTILINE)
    path, (name, line) = ROOT / "quorlix" / "capture" / "episode_cycle.hpp", location.rsplit(":", 1)
    assert name in whole_names(path), location
    assert '"Browser connected"' in path.read_text().splitlines()[int(line) - 1]
    assert not [word for word in ("aioice", "CandidatePair", "libvpx") if word in log], log


def whole_names(path: Path) -> set[str]:
    """What reads whole as the name of a C++ file: the file's name, or its last words."""
    words = path.stem.split("_")
    return {path.name} | {"_".join(words[i:]) for i in range(len(words))}


def quorlix_sources(log: str) -> tuple[list[str], list[str]]:
    """The sources of quorlix's lines in LeRobot's log format (the library's own lines name .py
    files), and those of them that do not read whole."""
    names = set().union(*(whole_names(p) for p in (ROOT / "quorlix").rglob("*.[ch]pp")))
    sources = re.findall(r"^(?:DEBUG|INFO|WARNING|ERROR|CRITICAL) [\d-]+ [\d:]+ +(\S+) ", log, re.MULTILINE)
    ours = [s for s in sources if ".py:" not in s]
    return ours, [s for s in ours if not re.fullmatch(r"[\w.]+:\d+", s) or s.rsplit(":", 1)[0] not in names]


# ---------------------------------------------------------------------------------------------
# serve --leader, serve with the keyboard, webcam: the scripted browser peer as the operator


def start_with_peer(browser_peer, backend, r, name, choose=False):
    """The operator's browser for the session quorlix `name` offers next, with an episode started
    (after the camera choice, with `choose`)."""
    offers = len(backend.requests("/webrtc/offer", "POST"))
    try:
        backend.wait_for_request("/webrtc/offer", "POST", count=offers + 1, timeout=180)
    except TimeoutError:
        pytest.fail(f"no offer from quorlix {name}:\n{r.log(name)}")
    peer = browser_peer(backend.user_name)
    peer.wait_connected(60)
    peer.wait_channel(30)
    if choose:
        peer.wait_for_status("camera_selection", timeout=60)
        peer.send({"command": "select_cameras", "selected": [CAMERA]})
    mark = len(peer.messages)
    peer.wait_for_status("waiting", timeout=60)
    peer.send({"command": "start"})
    peer.wait_for_status("recording", after=mark, timeout=30)
    return peer


def end_with_peer(peer):
    """Ends the episode, then the session."""
    mark = len(peer.messages)
    peer.send({"command": "end_episode"})
    peer.wait_for_status("idle", after=mark, timeout=60)
    peer.send({"command": "end"})


def record_with_peer(browser_peer, backend, proc, r, name, frames=20, choose=False):
    peer = start_with_peer(browser_peer, backend, r, name, choose)
    backend.wait_for_batches(frames, kind="data", timeout=60)
    end_with_peer(peer)
    return peer


@pytest.mark.loopback_netns  # the sign-in's callback port (8765) is fixed: each test has its own network
def test_serve_with_the_leader_arm(rig, local_backend, browser_peer):
    r = so101_rig(rig)
    proc = r.quorlix("serve", "--leader", env=r.env(local_backend))
    record_with_peer(browser_peer, local_backend, proc, r, "serve", choose=True)
    local_backend.wait_for_request("/sessions/end", "POST", timeout=60)
    local_backend.wait_for_request("/webrtc/offer", "POST", count=2, timeout=60)  # the next session is offered
    proc.send_signal(signal.SIGINT)
    assert r.wait_exit(proc, 60, "serve") == 130, r.log("serve")  # ended by Ctrl-C
    log = r.log("serve")
    assert "Shutting down..." in log and ended_episodes(log)
    batches = local_backend.batches(local_backend.user_name, kind="data")
    assert len(batches) >= 20
    [closing] = [b.batch for b in batches if b.episode_end]
    assert closing.column("robot_type")[0].as_py() == "so_follower"  # the library's name of SO-100/SO-101 arms


@pytest.fixture
def x_display(tmp_path):
    """A virtual X display (Xvfb) for the keyboard teleoperator; its DISPLAY value."""
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        pytest.skip("Xvfb and xdotool are not installed (scripts/setup.sh --real-lerobot installs them as root)")
    for number in range(90, 110):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            break
    display = f":{number}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(f"/tmp/.X11-unix/X{number}"):
        assert xvfb.poll() is None and time.monotonic() < deadline, "Xvfb did not start"
        time.sleep(0.05)
    yield display
    xvfb.terminate()
    xvfb.wait(10)


@pytest.mark.loopback_netns
def test_serve_with_the_library_s_keyboard_teleoperator_on_a_virtual_display(rig, local_backend, browser_peer,
                                                                              x_display):
    """The keyboard teleoperator listens to the X display (pynput); keys typed there reach it
    and are logged as its action. Its action names keys, which an SO-101 arm does not answer to:
    the arm holds where it stands."""
    r = rig("feetech")
    follower = r.arm("follower", speed=20_000)
    r.arm("leader")  # saved with the setup; keyboard mode drives the follower only
    r.make_camera()
    r.calibrate("follower", "follower_arm")
    r.save_setup()
    before = follower.positions()
    env = r.env(local_backend, DISPLAY=x_display)
    proc = r.quorlix("serve", env=env)
    peer = start_with_peer(browser_peer, local_backend, r, "serve", choose=True)
    typing = subprocess.Popen(["sh", "-c", "for i in $(seq 40); do xdotool keydown a; sleep 0.05; "
                               "xdotool keyup a; sleep 0.05; done"], env={**os.environ, "DISPLAY": x_display})
    local_backend.wait_for_batches(40, kind="data", timeout=60)
    typing.wait(30)
    end_with_peer(peer)
    local_backend.wait_for_request("/sessions/end", "POST", timeout=60)
    proc.send_signal(signal.SIGINT)
    assert r.wait_exit(proc, 60, "serve") == 130, r.log("serve")  # ended by Ctrl-C
    log = r.log("serve")
    assert "Keyboard teleoperation is unavailable" not in log, log
    actions = [b.batch.column("action")[0].as_py() for b in local_backend.batches(local_backend.user_name, kind="data")
               if "action" in b.batch.schema.names]
    print(f"\nkeyboard actions logged: {len(actions)} frames, with a key down in "
          f"{sum(1 for a in actions if a)}")
    assert any(actions), "no key of the virtual display reached the keyboard teleoperator"
    assert follower.positions() == before


@pytest.mark.loopback_netns
def test_webcam_records_the_listed_camera(rig, local_backend, browser_peer):
    r = rig()
    video = r.make_camera()
    env = r.env(local_backend, QUORLIX_TEST_VIDEO_NODES=f"0={video}")
    proc = r.quorlix("webcam", env=env)
    record_with_peer(browser_peer, local_backend, proc, r, "webcam", choose=True)
    local_backend.wait_for_request("/sessions/end", "POST", timeout=60)
    assert r.wait_exit(proc, 60, "webcam") == 0, r.log("webcam")
    log = r.log("webcam")
    assert "Detected 1 camera(s): idx=0 (640x480)" in log
    images = local_backend.batches(local_backend.user_name, kind="images")
    assert images and decode(images[0].batch.column(CAMERA)[0].as_py()).shape == (480, 640, 3)


# ---------------------------------------------------------------------------------------------
# the library's connection errors, through the command line


SAVED_TYPE = ("The saved setup ({setup}) gives this arm the robot type 'so101_follower': if the arm is of another "
              "type, run `quorlix reset` to detect the arms again.")


@pytest.mark.parametrize("fault, expected", [
    ("missing motor", ["Could not connect the follower arm \"follower_arm\" on {device}: ",
                       "Missing motor IDs:", "- 6 (expected model: 777)", SAVED_TYPE]),
    ("wrong model", ["Could not connect the follower arm \"follower_arm\" on {device}: ",
                     "Motors with incorrect model numbers:", "3 (elbow_flex): expected 777, found 1060", SAVED_TYPE]),
    ("a Koch arm saved as SO-101", ["Could not connect the follower arm \"follower_arm\" on {device}: ",
                                    "Missing motor IDs:", "- 1 (expected model: 777)", SAVED_TYPE]),
    ("calibration mismatch", ["The follower arm \"follower_arm\" on {device} does not match its calibration file "
                              "{calibration}: LeRobot asks whether to write that file to the motors or to calibrate "
                              "again.",
                              "Could not connect the follower arm \"follower_arm\" on {device}: "
                              "it needs calibrating: its motors do not match its calibration file ({calibration}), "
                              "or it has none"]),
])
def test_connection_errors_name_the_arm(rig, fault, expected):
    r = rig("feetech")
    options = {"missing motor": {"ids": range(1, 6)},
               "wrong model": {"model_number": {1: 777, 2: 777, 3: 1060, 4: 777, 5: 777, 6: 777}},
               "a Koch arm saved as SO-101": {}, "calibration mismatch": {}}[fault]
    if fault == "a Koch arm saved as SO-101":
        r.protocol = "dynamixel"  # the follower is a Koch arm; the saved setup says SO-101
        follower = r.arm("follower")
        r.protocol = "feetech"
    else:
        follower = r.arm("follower", **options)
    r.arm("leader")
    r.calibrate("leader", "leader_arm")
    calibration = r.calibrate("follower", "follower_arm", range_max=4000 if fault == "calibration mismatch" else 4095)
    r.save_setup(cameras=False)
    out = r.run("capture", env=r.env())
    text = out.stdout + out.stderr
    assert out.returncode == 1, text
    setup = r.home / "lerobot" / "quorlix" / "setup.json"
    for part in expected:
        assert part.format(device=follower.device, calibration=calibration, setup=setup) in text, text
    assert ("quorlix reset" in text) is (SAVED_TYPE in expected)
    assert "Traceback" not in text


def test_lerobot_s_own_calibration_files_are_named_before_it_asks_to_calibrate(rig):
    """Both arms were calibrated with LeRobot's own tools (their files where LeRobot keeps them by
    default) and quorlix's directory has none: before LeRobot's first question (the leader's, which
    connects first), one line per arm names both files and says how to use LeRobot's, so that one
    stop serves both copies; then the line that says why LeRobot asks. Nothing is copied."""
    r = rig("feetech")
    devices = {"leader": r.arm("leader").device, "follower": r.arm("follower").device}
    own, lerobot_own = {}, {}
    for role, kind, name in (("leader", "teleoperators", "so_leader"), ("follower", "robots", "so_follower")):
        own[role] = r.calibrate(role, f"{role}_arm")  # written to quorlix's place, then moved to LeRobot's
        lerobot_own[role] = r.calibration_root / kind / name / f"{role}_arm.json"
        lerobot_own[role].parent.mkdir(parents=True)
        own[role].rename(lerobot_own[role])
    contents = {role: path.read_text() for role, path in lerobot_own.items()}
    r.save_setup(cameras=False)
    proc = r.quorlix("capture", env=r.env())  # standard input closed: LeRobot's question ends in EOFError
    assert r.wait_exit(proc, 120, "capture") == 1
    log = r.log("capture")
    copies = [f"No calibration file for the {role} arm \"{role}_arm\" on {devices[role]} in quorlix's calibration "
              f"directory: LeRobot's own calibration of this arm is {lerobot_own[role]}: to use it, stop here "
              f"(Ctrl-C), copy it to {own[role]} and start again." for role in ("leader", "follower")]
    reason = (f"No calibration file for the leader arm \"leader_arm\" on {devices['leader']} in quorlix's calibration "
              f"directory ({own['leader']} is missing): LeRobot asks to calibrate it.")
    assert all(line in log for line in copies + [reason]), log
    question = log.index("Move leader_arm SOLeader to the middle of its range of motion")
    assert log.index(copies[0]) < log.index(copies[1]) < log.index(reason) < question, log
    assert log.count("No calibration file for") == 3, log
    assert not any(path.exists() for path in own.values())
    assert {role: path.read_text() for role, path in lerobot_own.items()} == contents
    assert "Traceback" not in log


def test_a_camera_that_does_not_open_is_named_with_the_commands_that_find_it(rig):
    """The saved camera's index has no camera behind it: the red line names the camera (its name,
    camera key and index) with quorlix's camera commands instead of LeRobot's tool, and OpenCV's
    warnings about the index stay out of the output."""
    r = so101_rig(rig)
    r.camera = 63  # an index with no camera
    r.save_setup()
    out = r.run("capture", env=r.env(), timeout=120)
    text = out.stdout + out.stderr
    assert out.returncode == 1, text
    assert out.stdout.strip().splitlines()[-1] == (
        'Could not connect the camera "front" (observation.images.cam_front) at index 63: Failed to open '
        "OpenCVCamera(63). `quorlix list-cameras` lists the cameras found now, and `quorlix reset --cameras` makes "
        "the next start detect them again."), text
    assert "lerobot-find-cameras" not in text and "VIDEOIO" not in text and "Traceback" not in text
