"""What the backend answers, through a proxy that fails one kind of request at a time
(tests/fault_proxy.py): the dataset export whose reply is lost or too large is settled with the
backend's state; replies are read no further than their limit; a signalling request that keeps
failing is said once, with the reason, and then counted; a hung offer names the request and its
bound; a backend that cannot be reached is told before the sign-in."""

import asyncio
import logging
import re
import time
import webbrowser

import numpy as np
import pytest

from quorlix.session import TavemoSession
from quorlix.webrtc_streamer import WebRTCStreamer

from tests.fault_proxy import FaultProxy

from .servers import free_port

CAM = "observation.images.cam_front"
EXPORT = "POST /sessions/end"


@pytest.fixture
def proxy(backend):
    with FaultProxy(backend.http_url) as p:
        yield p


def record_and_end(session, frames=3):
    obs = {CAM: np.zeros((24, 32, 3), np.uint8), "state": np.zeros(6, np.float32), "timestamp": 0.0}
    for i in range(frames):
        session.log_frame(obs, [0.0], episode_end=i == frames - 1)
    assert session.end_episode() is True


@pytest.mark.parametrize("fault, options, error", [
    ("lose_reply", {}, "('Connection aborted.', RemoteDisconnected('Remote end closed connection without response'))"),
    ("cut_reply", {}, "('Connection broken: IncompleteRead("),
    ("huge_list", {}, "the reply is larger than 262144 bytes"),
    ("huge_object", {}, "the reply is larger than 262144 bytes"),
    ("huge_object", {"announced": False}, "the reply is larger than 262144 bytes"),
], ids=["lost", "cut", "20MB-list", "20MB-object", "20MB-object-unannounced"])
def test_an_export_whose_reply_is_of_no_use_is_settled_by_the_backend_state(backend, proxy, caplog, fault, options,
                                                                           error):
    caplog.set_level(logging.INFO)
    session = TavemoSession(camera_names=[CAM], server_url=proxy.url, user_id="ivy")
    record_and_end(session)
    proxy.fail(EXPORT, fault, **options)
    started = time.monotonic()
    session.close(export=True)
    assert time.monotonic() - started < 10
    assert session._export_failure is None
    assert backend.state.progress("ivy")["exports"] == 1  # the backend did export, once
    (line,) = [m for m in caplog.messages if m.startswith("Dataset export started: ")]
    assert line.startswith(f"Dataset export started: its reply was of no use ({error}")
    assert line.endswith("but the backend's state shows the recording exported")
    assert max(len(m) for m in caplog.messages) < 1000


def test_an_export_that_never_reached_the_backend_is_not_taken_for_one(backend, proxy, caplog):
    session = TavemoSession(camera_names=[CAM], server_url=proxy.url, user_id="jon")
    record_and_end(session)
    proxy.fail(EXPORT, "refuse")  # the connection breaks once the request is sent, unforwarded
    session.close(export=True)
    assert backend.state.progress("jon")["exports"] == 0
    assert session._export_failure.endswith("; the backend's state shows the recording not exported")


def test_a_large_export_reply_is_shown_cut(backend, caplog):
    caplog.set_level(logging.INFO)
    backend.set_override(EXPORT, json={"status": "exporting", "pad": "x" * 200_000})
    session = TavemoSession(camera_names=[CAM], server_url=backend.http_url, user_id="kim")
    record_and_end(session)
    session.close(export=True)
    (line,) = [m for m in caplog.messages if m.startswith("Dataset export started: ")]
    assert len(line) < 400 and line.endswith(" characters)"), line


def test_an_answer_refused_throughout_is_said_once_then_counted(backend, proxy, caplog):
    proxy.fail("GET /webrtc/answer", "refuse")

    async def main():
        session = TavemoSession(camera_names=[CAM], server_url=proxy.url, user_id="lea")
        try:
            return await session.connect(timeout=4.0, blocking=False)
        finally:
            await session.close(export=False, blocking=False)

    assert asyncio.run(main()) is False
    said = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and r.name == "root"]
    assert said[0].startswith(f"Signalling: GET {proxy.url}/webrtc/answer failed (")
    assert said[0].endswith("); asked again every 1.0 s")
    counted = re.fullmatch(rf"Signalling: GET {re.escape(proxy.url)}/webrtc/answer failed (\d+) time\(s\) in a row "
                           r"\(last: .*\)", said[1])
    # One poll a second for 4 s (the HTTP client may try a broken connection twice).
    assert counted and 3 <= int(counted[1]) <= proxy.faulted["GET /webrtc/answer"], said
    assert said[2:] == ["WebRTC connection timeout"], said


def test_huge_candidate_poll_replies_are_read_no_further_than_their_limit(backend, proxy, browser_peer, caplog):
    browser = browser_peer("max")
    session = TavemoSession(camera_names=[CAM], server_url=proxy.url, user_id="max")
    try:
        assert session.connect(timeout=20) is True
        proxy.fail("GET /webrtc/ice", "huge_list")
        started = time.monotonic()
        while proxy.faulted["GET /webrtc/ice"] < 6:
            assert time.monotonic() - started < 20
            assert session.wait_for_command(timeout=0.01) is None  # the loop thread answers meanwhile
        browser.send({"command": "start"})
        deadline = time.monotonic() + 10
        while (command := session.wait_for_command(timeout=0.05)) is None:
            assert time.monotonic() < deadline
        assert command == "start" and session.is_connected
    finally:
        session.close(export=False)
    said = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING and "/webrtc/ice" in r.getMessage()]
    assert said[0] == (f"Signalling: GET {proxy.url}/webrtc/ice failed (the reply is larger than 65536 bytes); "
                       "asked again every 0.5 s")
    assert said[1].startswith(f"Signalling: GET {proxy.url}/webrtc/ice failed ") and len(said) == 2, said


def test_a_hung_offer_names_the_request_and_its_bound(backend, proxy):
    proxy.fail("POST /webrtc/offer", "hang")

    async def main():
        streamer = WebRTCStreamer(proxy.url, user_id="ned")
        try:
            await streamer.connect([CAM])
        finally:
            await streamer.close()

    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        asyncio.run(main())
    assert str(raised.value) == f"The offer (POST {proxy.url}/webrtc/offer) got no reply within 5.0 s"
    assert time.monotonic() - started < 5.0 + 5.0


def test_a_backend_that_cannot_be_reached_is_told_before_the_sign_in(monkeypatch):
    opened = []
    monkeypatch.setattr(webbrowser, "open", lambda *a, **kw: opened.append(a) or True)
    url = f"http://127.0.0.1:{free_port()}"
    started = time.monotonic()
    with pytest.raises(ConnectionError) as raised:
        TavemoSession(camera_names=[CAM], server_url=url)
    assert time.monotonic() - started < 6
    message = str(raised.value)
    assert message.startswith(f"The backend at {url} cannot be reached (") and "Connection refused" in message
    assert message.endswith("): check TAVEMO_HTTP_SERVER and the network") and len(message) < 500
    assert opened == []  # no sign-in
