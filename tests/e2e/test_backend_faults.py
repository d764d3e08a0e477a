"""`quorlix capture` and `quorlix webcam` against the local backend behind a proxy that fails one
kind of request at a time (tests/fault_proxy.py): replies lost or too large are settled, so that
the dataset and the summary agree; a reply is read no further than its limit, whatever the backend
sends (memory bounded, lines cut, the recorded rate kept); webcam mode's event loop never waits on a
request; the page's last status arrives although its packet is lost; a backend that cannot be
reached ends the command before the sign-in.

Real processes of the installed command against simulated arms, a synthetic camera, the local
backend (keeping its datasets on disk) and the test browser peer, in a loopback-only namespace.
"""

from __future__ import annotations

import re
import threading
import time
from pathlib import Path

import pytest
from tavemo_local.datasets import read_table

pytest.importorskip("quorlix.capture", reason="the recording modules are not built")

from tests.e2e.capture_rig import choose_camera, start_episode, torque_off  # noqa: E402
from tests.e2e.checks import episodes_on_disk, statuses, summary_figures, wait_nth  # noqa: E402
from tests.e2e.webcam_rig import connect, start_recording  # noqa: E402
from tests.fault_proxy import FaultProxy  # noqa: E402
from tests.faults.servers import free_port  # noqa: E402

pytestmark = pytest.mark.datasets_on_disk

END = "POST /sessions/episodes/end"
RESET = "POST /sessions/episodes/reset"
EXPORT = "POST /sessions/end"
STATE = "GET /api/recording"
ICE = "GET /webrtc/ice"


@pytest.fixture
def proxy(local_backend):
    with FaultProxy(local_backend.http_url) as p:
        yield p


class Memory:
    """The resident memory of a process, sampled every 0.1 s: its peak since `mark()` and before."""

    def __init__(self, pid: int) -> None:
        self.status = Path(f"/proc/{pid}/status")
        self.before = self.after = 0
        self.marked = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self) -> None:
        while not self._stop.wait(0.1):
            try:
                text = self.status.read_text()
            except OSError:
                return
            found = re.search(r"VmRSS:\s+(\d+) kB", text)
            if not found:
                return
            kib = int(found[1])
            if self.marked:
                self.after = max(self.after, kib)
            else:
                self.before = max(self.before, kib)

    def mark(self) -> None:
        time.sleep(0.3)
        self.marked = True

    def stop(self) -> tuple[int, int]:
        self._stop.set()
        self._thread.join(5)
        return self.before, self.after


def through(rc, proxy):
    """The robot computer's `quorlix` reaches the backend's HTTP API through the proxy."""
    rc.env["TAVEMO_HTTP_SERVER"] = proxy.url
    return rc


def stored(episode):
    return episode["frames"]


def test_capture_settles_a_reset_and_an_end_whose_replies_are_lost(robot_computer, browser_peer, local_backend,
                                                                   proxy):
    rc = through(robot_computer(), proxy).start("capture")
    peer = rc.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend, 1, frames=20)
    proxy.fail(RESET, "lose_reply", times=1)  # the backend resets; its reply never comes back
    peer.send({"command": "retry_episode"})
    retried = peer.wait_for_message(lambda m: m.get("status") == "recording" and "retried" in m, timeout=30)
    assert retried["retried"] is True, retried
    start_episode_frames = len(local_backend.batches(user_id="operator", kind="data", episode_idx=0))
    local_backend.wait_for_batches(start_episode_frames + 20, user_id="operator", kind="data", episode_idx=0,
                                   timeout=30)
    proxy.fail(END, "lose_reply", times=1)  # the backend ends the episode; its reply is lost
    peer.send({"command": "end_episode"})
    idle = wait_nth(peer, "idle", 1)
    assert idle["completed"] is True and idle["not_delivered"] == 0, idle
    peer.lose_message('"status": "ended"')  # and the packet of the last status is lost
    rc.acted = time.monotonic()
    peer.send({"command": "end"})
    status, _, out = rc.finish()

    assert status == 0, out
    assert "[gRPC Client] Failed to reset episode: " in out and "; asking again" in out
    assert "but the backend's state shows the episode ended" in out
    episodes, frames, lost = summary_figures(out)
    assert (episodes, lost) == (1, 0), out
    (episode,) = episodes_on_disk(local_backend)
    # The episode holds the second take whole, as the robot counted it: from frame 0, none cut.
    assert episode["finished"] and stored(episode) == idle["frames"] == idle["delivered"], (episode, idle)
    assert frames > idle["frames"]  # the first take's frames were recorded, then discarded
    peer.wait_for_status("ended", timeout=10)
    assert peer.peer.dropped_chunks >= 1


def test_capture_counts_what_it_cannot_vouch_for(robot_computer, browser_peer, local_backend, proxy):
    rc = through(robot_computer(), proxy).start("capture")
    peer = rc.browser(browser_peer)
    choose_camera(peer)
    start_episode(peer, local_backend, 1, frames=20)
    # No reply to the reset or to the state ever comes back: the take goes on, its first frames
    # not vouched for; then the end's outcome cannot be settled either.
    proxy.fail(RESET, "lose_reply")
    proxy.fail(STATE, "refuse")
    peer.send({"command": "retry_episode"})
    kept = peer.wait_for_message(lambda m: m.get("status") == "recording" and "retried" in m, timeout=30)
    assert kept["retried"] is False and "whether the backend reset the episode is unknown" in kept["reason"], kept
    assert len(kept["reason"]) < 1000
    time.sleep(0.5)
    proxy.fail(END, "lose_reply")
    peer.send({"command": "end_episode"})
    idle = wait_nth(peer, "idle", 1)
    assert idle["completed"] is False and "whether the backend ended the episode is unknown" in idle["reason"]
    rc.acted = time.monotonic()
    peer.send({"command": "end"})
    status, _, out = rc.finish(timeout=90)

    assert status == 1, out
    assert "Episode 1 may or may not have been ended by the backend (" in out
    episodes, frames, lost = summary_figures(out)
    # Every frame of the episode is on the backend, but the robot cannot vouch for any of them.
    assert (episodes, lost) == (0, frames), out
    final = statuses(peer, "ended")
    assert final and "may or may not have been ended" in final[-1]["reason"]


def test_capture_bounds_huge_replies_to_the_end_and_the_export(robot_computer, browser_peer, local_backend, proxy):
    rc = through(robot_computer(), proxy).start("capture")
    peer = rc.browser(browser_peer)
    memory = Memory(rc.proc.pid)
    choose_camera(peer)
    start_episode(peer, local_backend, 1, frames=20)
    memory.mark()
    proxy.fail(END, "huge_list", times=1)  # 20 MB of JSON, after the backend ended the episode
    proxy.fail(EXPORT, "huge_object", announced=False)  # 20 MB, sent in chunks, after the export
    peer.send({"command": "end_episode"})
    idle = wait_nth(peer, "idle", 1)
    assert idle["completed"] is True, idle
    rc.acted = time.monotonic()
    peer.send({"command": "end"})
    status, took, out = rc.finish()
    before, after = memory.stop()

    assert status == 0, out
    assert "Dataset export started: its reply was of no use (the reply is larger than 262144 bytes)" in out
    assert summary_figures(out)[::2] == (1, 0), out
    assert max(len(line) for line in out.splitlines()) < 2000
    assert after - before < 48 * 1024, (before, after)  # KiB: a reply is read up to its limit only
    (recording,) = local_backend.recordings()
    assert '"exported": true' in (recording / "summary.json").read_text()


def test_capture_keeps_its_rate_under_huge_candidate_poll_replies(robot_computer, browser_peer, local_backend, proxy,
                                                                   cpu_contention):
    rc = through(robot_computer(), proxy).start("capture")
    peer = rc.browser(browser_peer)
    memory = Memory(rc.proc.pid)
    choose_camera(peer)
    memory.mark()
    proxy.fail(ICE, "huge_list")  # every poll, twice a second: 20 MB of JSON
    start_episode(peer, local_backend, 1, frames=5)
    time.sleep(5.0)
    peer.send({"command": "end_episode"})
    assert wait_nth(peer, "idle", 1)["completed"] is True
    rc.acted = time.monotonic()
    peer.send({"command": "end"})
    status, _, out = rc.finish()
    before, after = memory.stop()

    assert status == 0, out
    assert "Session error" not in out
    polls = proxy.faulted[ICE]
    assert polls >= 8
    said = [line for line in out.splitlines() if f"GET {proxy.url}/webrtc/ice failed" in line]
    assert len(said) == 2 and "(the reply is larger than 65536 bytes)" in said[0], said
    (episode,) = episodes_on_disk(local_backend)
    table = read_table(local_backend.recordings()[0] / episode["data"])
    stamps = table.column("timestamp").to_pylist()
    rate = (len(stamps) - 1) / (stamps[-1] - stamps[0])
    # 30 fps within 1 % on an idle machine; a busy one may skip deadlines, not a poll's reply.
    assert rate >= 30 * 0.99 / cpu_contention() ** 0.5, rate
    assert after - before < 48 * 1024, (before, after)


def test_webcam_keeps_its_preview_and_its_page_while_an_end_hangs(webcam, local_backend, browser_peer, proxy):
    w = webcam(extra_env={"TAVEMO_HTTP_SERVER": proxy.url})
    peer = connect(browser_peer, w, local_backend)
    start_recording(peer, local_backend, frames=8)
    proxy.fail(END, "hang", times=1)  # the end is held, unanswered, until the robot gives up (10 s)
    peer.send({"command": "end_episode"})
    previewed = peer.tracks[0].frames_received
    time.sleep(5.0)
    during = peer.tracks[0].frames_received - previewed
    assert during >= 30, during  # the preview goes on: 150 frames in 5 s, not 2
    # An "end" while the request hangs is taken as soon as the request is settled; the page hears
    # every status, the last one included.
    peer.send({"command": "end"})
    peer.wait_for_status("ended", timeout=60)
    assert w.finish(timeout=60) in (0, 1)
    out = w.output()
    assert "[gRPC Client] Failed to end episode: no complete reply within 10.0 s; the backend's state shows the " \
           "episode still open" in out, out[-3000:]


def test_webcam_settles_a_reset_whose_reply_is_lost_and_delivers_its_last_status(webcam, local_backend, browser_peer,
                                                                                 proxy):
    w = webcam(extra_env={"TAVEMO_HTTP_SERVER": proxy.url})
    peer = connect(browser_peer, w, local_backend)
    start_recording(peer, local_backend, frames=15)
    proxy.fail(RESET, "huge_list", times=1)
    peer.send({"command": "retry_episode"})
    retried = peer.wait_for_message(lambda m: m.get("status") == "recording" and "retried" in m, timeout=30)
    assert retried["retried"] is True, retried
    time.sleep(1.0)
    peer.send({"command": "end_episode"})
    idle = peer.wait_for_status("idle", timeout=30)
    assert idle["completed"] is True
    peer.lose_message('"status": "ended"')
    peer.send({"command": "end"})
    peer.wait_for_status("ended", timeout=20)
    assert w.finish(timeout=60) == 0, w.output()[-3000:]
    (episode,) = episodes_on_disk(local_backend)
    assert episode["finished"] and stored(episode) == idle["frames"] == idle["delivered"], (episode, idle)


def test_capture_with_a_backend_that_cannot_be_reached_ends_before_the_sign_in(robot_computer, local_backend):
    rc = robot_computer()
    url = f"http://127.0.0.1:{free_port()}"
    rc.env["TAVEMO_HTTP_SERVER"] = url
    rc.start("capture")
    rc.acted = time.monotonic()
    status, took, out = rc.finish(timeout=120)
    assert status == 1, out
    (line,) = [line for line in out.splitlines() if "cannot be reached" in line]
    assert line.startswith(f"Capture ended with an error: ConnectionError: The backend at {url} cannot be reached (")
    assert len(line) < 600 and "Traceback" not in out
    assert local_backend.requests("/api/auth/tavemo-login") == []  # no sign-in
    assert torque_off(rc.follower)  # nothing left connected


def test_webcam_with_a_backend_that_cannot_be_reached_ends_before_the_sign_in(webcam, local_backend):
    url = f"http://127.0.0.1:{free_port()}"
    w = webcam(extra_env={"TAVEMO_HTTP_SERVER": url})
    assert w.finish(timeout=120) == 1
    out = w.output()
    assert f"The backend at {url} cannot be reached (" in out
    assert local_backend.requests("/api/auth/tavemo-login") == []
