"""`quorlix webcam`'s episode end on a link slower than the recording: the end waits on the
episode's frame data within its limit while the browser's link goes on (the page told every
second what is pending), a wait that runs out leaves the episode open with the reason, and an
"end" from the browser or a stop signal during the wait ends the session within 2 s. The end is never asked while
the episode's frame data is still on its way, and the summary's not-delivered count is what the
server lacks.

The installed command with a pipe camera, the local backend whose Flight server takes 0.3 s per
upload, and the test browser peer, in a loopback-only namespace.
"""

from __future__ import annotations

import re
import signal
import time

import pytest

pytest.importorskip("quorlix.webcam", reason="the recording modules are not built")

from tests.e2e.checks import SLOW_PUT, complete_frames, summary_figures, told_every_second  # noqa: E402
from tests.e2e.webcam_rig import connect, start_recording  # noqa: E402
from tests.peer_arrivals import Arrivals  # noqa: E402

pytestmark = pytest.mark.datasets_on_disk

END = "/sessions/episodes/end"


def idle(completed):
    return lambda m: m.get("status") == "idle" and m.get("completed") is completed


def with_a_backlog(w, local_backend, browser_peer):
    """The browser peer (its messages' arrivals watched) of a webcam run recording an episode
    whose uploads are backed up."""
    peer = connect(browser_peer, w, local_backend)
    arrivals = Arrivals(peer)
    start_recording(peer, local_backend, frames=8)
    local_backend.flight.put_delay = SLOW_PUT
    time.sleep(3.0)
    return peer, arrivals


def test_an_episode_end_on_a_slow_link_is_bounded_and_yields_to_end(webcam, local_backend, browser_peer):
    w = webcam()
    peer, arrivals = with_a_backlog(w, local_backend, browser_peer)

    # The wait runs out: the episode is not ended, and the page hears why at once.
    sent = time.monotonic()
    peer.send({"command": "end_episode"})
    t, refused = arrivals.wait(idle(False), after=sent, timeout=30)
    assert refused["episode"] == 1, refused
    assert re.fullmatch(r"\d+ upload\(s\) of the episode are still pending after 10 s", refused["reason"]), refused
    assert 9.5 <= t - sent < 14, t - sent  # bounded, as the session's limit says
    (first, *_) = told_every_second(arrivals, "ending_episode", sent, t)
    status = next(m for at, m in arrivals.seen if at == first and m.get("status") == "ending_episode")
    assert status["pending"] > 0 and status["limit"] == 10.0, status

    # The end asked again waits again, telling the page; "end" from the browser cuts it short.
    asked = arrivals.wait(lambda m: m.get("status") == "ending_episode", after=t, timeout=10)[0]
    time.sleep(1.0)
    ended = time.monotonic()
    peer.send({"command": "end"})
    told_every_second(arrivals, "ending_episode", asked, ended)
    at, final = arrivals.wait(lambda m: m.get("status") == "ended", after=ended, timeout=30)
    status = w.finish(timeout=90)
    arrivals.stop()
    out = w.output()
    print(f"webcam: 'end' during the episode end's wait: the page's 'ended' after {at - ended:.2f} s")
    assert at - ended < 2.0, (at - ended, out[-4000:])
    assert "Episode 1 was left open on the backend" in final["reason"], final
    assert status == 1, out[-4000:]
    assert local_backend.requests(END) == []  # never asked with the episode's frame data on its way
    episodes, frames, undelivered = summary_figures(out)
    assert episodes == 0 and undelivered == frames - complete_frames(local_backend, "operator") > 0, out[-4000:]


def test_a_stop_signal_during_the_wait_ends_the_session_at_once(webcam, local_backend, browser_peer):
    w = webcam()
    peer, arrivals = with_a_backlog(w, local_backend, browser_peer)
    sent = time.monotonic()
    peer.send({"command": "end_episode"})
    arrivals.wait(lambda m: m.get("status") == "ending_episode", after=sent, timeout=10)
    stopped = time.monotonic()
    w.proc.send_signal(signal.SIGTERM)
    at, final = arrivals.wait(lambda m: m.get("status") == "ended", after=stopped, timeout=30)
    status = w.finish(timeout=90)
    arrivals.stop()
    out = w.output()
    assert at - stopped < 2.0, (at - stopped, out[-4000:])
    assert final == {"status": "ended", "reason": "Stopped on the robot computer (SIGTERM)", "error": False}
    assert status == 143, out[-4000:]
    assert local_backend.requests(END) == []
    episodes, frames, undelivered = summary_figures(out)
    assert episodes == 0 and undelivered == frames - complete_frames(local_backend, "operator") > 0, out[-4000:]
