"""The local backend: Flight uploads, session API, signalling routes, sign-in, operator page,
datasets on disk, knobs, CLI."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import cv2
import numpy as np
import pyarrow as pa
import pyarrow.flight as flight
import pytest
import requests

from tavemo_local import LocalBackend
from tavemo_local.datasets import episode_file, fs_name, read_table

T = 5  # bound of every HTTP request made here


def frame_batch(kind, user, episode, frame, repo=None, end=False, **extra):
    cols = {
        "batch_type": pa.array([kind]),
        "episode_idx": pa.array([episode], pa.int64()),
        "frame_idx": pa.array([frame], pa.int64()),
        "episode_end": pa.array([end]),
        "user_id": pa.array([user]),
        "repo_id": pa.array([repo], pa.string()),
    }
    cols.update({k: pa.array([v]) for k, v in extra.items()})
    cols["state"] = pa.array([[0.5, 1.5]])
    return pa.record_batch(cols)


def put(url, *batches, path="robot_data", descriptor=None, timeout=None):
    client = flight.FlightClient(url)
    try:
        desc = descriptor or flight.FlightDescriptor.for_path(path)
        opts = flight.FlightCallOptions(timeout=timeout) if timeout else flight.FlightCallOptions()
        writer, _ = client.do_put(desc, batches[0].schema, options=opts)
        for b in batches:
            writer.write_batch(b)
        writer.close()
    finally:
        client.close()


def post(backend, path, body=None, **kw):
    return requests.post(backend.http_url + path, json=body, timeout=T, **kw)


def get(backend, path, **params):
    return requests.get(backend.http_url + path, params=params, timeout=T, allow_redirects=False)


# -- Flight ------------------------------------------------------------------------------


def test_doput_batches_are_stored_and_queryable(local_backend):
    put(local_backend.flight_url, frame_batch("data", "alice", 0, 0), frame_batch("data", "alice", 0, 1))
    put(local_backend.flight_url, frame_batch("images", "alice", 0, 0, **{"observation.images.cam_front": b"\xff\xd8"}))
    put(local_backend.flight_url, frame_batch("data", "bob", 3, 7))

    got = local_backend.wait_for_batches(4, timeout=5)
    assert [(b.batch_type, b.user_id, b.episode_idx, b.frame_idx) for b in got] == [
        ("data", "alice", 0, 0),
        ("data", "alice", 0, 1),
        ("images", "alice", 0, 0),
        ("data", "bob", 3, 7),
    ]
    assert got[2].batch.column("observation.images.cam_front")[0].as_py() == b"\xff\xd8"
    assert [b.frame_idx for b in local_backend.batches(user_id="alice", kind="data")] == [0, 1]
    assert len(local_backend.batches(kind="images")) == 1
    assert local_backend.batches(user_id="bob", episode_idx=3)[0].batch.column("state")[0].as_py() == [0.5, 1.5]
    counts = local_backend.upload_counts()
    assert (counts.started, counts.completed, counts.rejected) == (3, 3, 0)
    with pytest.raises(TimeoutError, match="expected 5 batch"):
        local_backend.wait_for_batches(5, timeout=0.2)


def test_batch_larger_than_grpc_default_message_limit_is_taken(local_backend):
    image = bytes(range(256)) * (12 * 4096)  # 12 MiB, three times gRPC's default limit
    put(local_backend.flight_url, frame_batch("images", "alice", 0, 0, **{"observation.images.cam_a": image}))
    got = local_backend.wait_for_batches(1)[0]
    assert got.batch.column("observation.images.cam_a")[0].as_py() == image


@pytest.mark.parametrize(
    "descriptor",
    [
        flight.FlightDescriptor.for_path("other"),
        flight.FlightDescriptor.for_path("robot_data", "extra"),
        flight.FlightDescriptor.for_command(b"robot_data"),
    ],
    ids=["other-path", "longer-path", "command"],
)
def test_doput_on_other_descriptors_is_refused(local_backend, descriptor):
    with pytest.raises(flight.FlightServerError, match='uploads go to the path "robot_data"'):
        put(local_backend.flight_url, frame_batch("data", "alice", 0, 0), descriptor=descriptor)
    assert local_backend.batches() == []
    assert local_backend.upload_counts().rejected == 1


def test_stalled_upload_times_out_on_the_client_and_completes_after_release(local_backend):
    local_backend.stall_uploads()
    with pytest.raises(flight.FlightTimedOutError):
        put(local_backend.flight_url, frame_batch("data", "alice", 0, 0), timeout=0.5)
    # the server notices the client's cancellation and gives the held call up
    deadline = time.monotonic() + 5
    while local_backend.upload_counts().failed < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert local_backend.upload_counts().stalled_now == 0
    assert local_backend.batches() == []

    errors = []

    def upload():
        try:
            put(local_backend.flight_url, frame_batch("data", "alice", 0, 1), timeout=10)
        except Exception as exc:  # reported below
            errors.append(exc)

    t = threading.Thread(target=upload)
    t.start()
    deadline = time.monotonic() + 5
    while local_backend.upload_counts().stalled_now < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert local_backend.upload_counts().stalled_now == 1
    assert local_backend.batches() == []
    local_backend.release_uploads()
    t.join(10)
    assert not t.is_alive() and errors == []
    assert [b.frame_idx for b in local_backend.batches()] == [1]
    counts = local_backend.upload_counts()
    assert (counts.started, counts.completed, counts.failed, counts.stalled_now) == (2, 1, 1, 0)


def test_stop_ends_a_stalled_upload():
    backend = LocalBackend().start()
    backend.stall_uploads()
    errors = []
    t = threading.Thread(
        target=lambda: errors.append(_catch(put, backend.flight_url, frame_batch("data", "a", 0, 0), timeout=20))
    )
    t.start()
    deadline = time.monotonic() + 5
    while backend.upload_counts().stalled_now < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    start = time.monotonic()
    backend.stop()
    t.join(10)
    assert not t.is_alive()
    assert time.monotonic() - start < 10


def _catch(fn, *args, **kw):
    try:
        fn(*args, **kw)
    except Exception as exc:
        return exc
    return None


# -- session API -------------------------------------------------------------------------


def test_episode_end_reset_and_export_count_the_users_frames(local_backend):
    url = local_backend.flight_url
    for f in range(3):
        put(url, frame_batch("data", "alice", 0, f))
        put(url, frame_batch("images", "alice", 0, f))  # images do not add frames
    put(url, frame_batch("data", "bob", 0, 0))
    local_backend.wait_for_batches(7)

    r = post(local_backend, "/sessions/episodes/reset", {"userId": "alice"})
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("application/json")
    assert r.json() == {"framesCleared": 3}
    assert post(local_backend, "/sessions/episodes/reset", {"userId": "alice"}).json() == {"framesCleared": 0}

    for f in range(2):
        put(url, frame_batch("data", "alice", 0, f))
    local_backend.wait_for_batches(5, user_id="alice", kind="data")
    assert post(local_backend, "/sessions/episodes/end", {"userId": "alice", "repoId": None}).json() == {
        "episodeIndex": 0,
        "totalEpisodes": 1,
    }
    put(url, frame_batch("data", "alice", 1, 0))
    local_backend.wait_for_batches(6, user_id="alice", kind="data")
    assert post(local_backend, "/sessions/episodes/end", {"userId": "alice", "repoId": "r"}).json() == {
        "episodeIndex": 1,
        "totalEpisodes": 2,
    }
    body = {"userId": "alice", "repoId": "set1", "robotType": "so101", "fps": 30}
    r = post(local_backend, "/sessions/end", body)
    assert r.status_code == 200
    assert r.json() == {"status": "exporting", "userId": "alice", "repoId": "set1", "totalEpisodes": 2, "totalFrames": 3}

    # bob's episode was untouched by alice's requests; alice's next session starts afresh
    assert post(local_backend, "/sessions/episodes/reset", {"userId": "bob"}).json() == {"framesCleared": 1}
    assert post(local_backend, "/sessions/episodes/end", {"userId": "alice"}).json()["episodeIndex"] == 0

    rec = local_backend.wait_for_request("/sessions/end", "POST", timeout=1)[0]
    assert rec.method == "POST" and rec.json == body
    assert rec.headers["content-type"] == "application/json"
    assert [r.path for r in local_backend.requests(method="POST")][:2] == ["/sessions/episodes/reset"] * 2
    with pytest.raises(TimeoutError, match="expected 2 request"):
        local_backend.wait_for_request("/sessions/end", count=2, timeout=0.1)


@pytest.mark.parametrize(
    "send, status",
    [
        (lambda b: requests.post(b.http_url + "/sessions/episodes/end", data=b"not json", timeout=T), 400),
        (lambda b: post(b, "/sessions/episodes/end", [1, 2]), 400),
        (lambda b: post(b, "/sessions/episodes/reset", {"repoId": "x"}), 400),
        (lambda b: post(b, "/sessions/end", {"userId": 5}), 400),
        (lambda b: requests.get(b.http_url + "/sessions/end", timeout=T), 405),
        (lambda b: post(b, "/nowhere", {}), 404),
        (lambda b: post(b, "//sessions/episodes/end", {"userId": "a"}), 404),
    ],
    ids=["non-json", "array", "no-user", "user-not-text", "wrong-method", "unknown-path", "double-slash"],
)
def test_bad_requests_get_clear_errors_and_are_recorded(local_backend, send, status):
    r = send(local_backend)
    assert r.status_code == status
    assert "error" in r.json()
    assert len(local_backend.requests()) == 1


@pytest.mark.parametrize(
    "override, status, content_type, body",
    [
        ({"status": 500}, 500, "application/json", {"error": "forced status 500"}),
        ({"status": 404}, 404, "application/json", {"error": "forced status 404"}),
        ({"status": 204}, 204, None, b""),
        ({"text": "<html>oops</html>"}, 200, "text/plain", b"<html>oops</html>"),
        ({"json": [1, 2, 3]}, 200, "application/json", [1, 2, 3]),
        ({"json": {"episodeIndex": 9}, "status": 201}, 201, "application/json", {"episodeIndex": 9}),
        ({"content_type": "text/html"}, 200, "text/html", b'{"episodeIndex": 0, "totalEpisodes": 1}'),
    ],
    ids=["500", "404", "204", "text", "array", "json-and-status", "content-type"],
)
def test_route_overrides(local_backend, override, status, content_type, body):
    local_backend.set_override("POST /sessions/episodes/end", **override)
    r = post(local_backend, "/sessions/episodes/end", {"userId": "alice"})
    assert r.status_code == status
    if content_type is None:
        assert r.content == b"" and "Content-Type" not in r.headers
    else:
        assert r.headers["Content-Type"].split(";")[0] == content_type
        assert (r.content if isinstance(body, bytes) else r.json()) == body
    # other routes are unaffected; clearing restores the normal reply
    assert post(local_backend, "/sessions/episodes/reset", {"userId": "alice"}).json() == {"framesCleared": 0}
    local_backend.clear_override("POST /sessions/episodes/end")
    expected = 1 if "content_type" in override else 0  # a forced reply does not end the episode
    assert post(local_backend, "/sessions/episodes/end", {"userId": "alice"}).json()["episodeIndex"] == expected


def test_delay_override_and_unknown_route(local_backend):
    local_backend.set_override("POST /sessions/end", delay=0.6)
    start = time.monotonic()
    r = post(local_backend, "/sessions/end", {"userId": "alice"})
    assert r.status_code == 200 and time.monotonic() - start >= 0.6
    with pytest.raises(requests.Timeout):
        requests.post(local_backend.http_url + "/sessions/end", json={"userId": "a"}, timeout=0.2)
    with pytest.raises(ValueError, match="unknown route"):
        local_backend.set_override("POST /sessions/episode/end", status=500)
    with pytest.raises(ValueError, match="status"):
        local_backend.set_override("POST /sessions/end", status=42)


# -- signalling (HTTP level) -------------------------------------------------------------


def offer_body(user, sdp="v=0 offer", names=("observation.images.cam_front",)):
    return {"type": "offer", "sdp": sdp, "userId": user, "hostname": "rig", "ip": "10.0.0.5", "cameraNames": list(names)}


def cand(n, sender, user, mid="0", index=0):
    return {"sender": sender, "userId": user, "candidate": f"candidate:{n} 1 udp 1 10.0.0.{n} 9 typ host", "sdpMid": mid, "sdpMLineIndex": index}


def test_signalling_pairs_robot_and_browser_by_user_without_crossing(local_backend):
    b = local_backend
    assert get(b, "/webrtc/offer", userId="alice").json() == {"offerId": None, "sdp": ""}
    assert get(b, "/webrtc/answer", userId="alice").json() == {"sdp": ""}
    for user in ("alice", "bob"):
        r = post(b, "/webrtc/offer", offer_body(user, sdp=f"offer-{user}", names=[f"cam-{user}"]))
        assert r.status_code == 200
    post(b, "/webrtc/ice", cand(1, "robot", "alice"))
    post(b, "/webrtc/ice", cand(2, "robot", "bob"))

    offer = get(b, "/webrtc/offer", userId="alice").json()
    assert (offer["sdp"], offer["cameraNames"], offer["hostname"], offer["ip"], offer["type"]) == (
        "offer-alice", ["cam-alice"], "rig", "10.0.0.5", "offer")
    assert get(b, "/webrtc/answer", userId="alice").json() == {"sdp": ""}
    r = post(b, "/webrtc/answer", {"userId": "alice", "sdp": "answer-alice", "type": "answer", "offerId": offer["offerId"]})
    assert r.status_code == 200
    post(b, "/webrtc/ice", cand(3, "browser", "alice", mid=None, index=1))
    post(b, "/webrtc/ice", cand(4, "browser", "alice"))

    assert get(b, "/webrtc/answer", userId="alice").json() == {"sdp": "answer-alice", "type": "answer"}
    assert get(b, "/webrtc/answer", userId="bob").json() == {"sdp": ""}

    robot = get(b, "/webrtc/ice", userId="alice", receiver="robot", since=0)
    assert robot.headers["Content-Type"].startswith("application/json")
    got = robot.json()
    assert [c["candidate"].split()[0] for c in got["candidates"]] == ["candidate:3", "candidate:4"]
    assert got["candidates"][0] == {"candidate": "candidate:3 1 udp 1 10.0.0.3 9 typ host", "sdpMid": None, "sdpMLineIndex": 1}
    # the cursor moves past what was read; a later poll only brings newer candidates
    assert get(b, "/webrtc/ice", userId="alice", receiver="robot", since=got["nextSince"]).json()["candidates"] == []
    post(b, "/webrtc/ice", cand(5, "browser", "alice"))
    later = get(b, "/webrtc/ice", userId="alice", receiver="robot", since=got["nextSince"]).json()
    assert [c["candidate"].split()[0] for c in later["candidates"]] == ["candidate:5"]

    browser = get(b, "/webrtc/ice", userId="alice", receiver="browser", since=0).json()["candidates"]
    assert [c["candidate"].split()[0] for c in browser] == ["candidate:1"]
    assert get(b, "/webrtc/ice", userId="bob", receiver="robot", since=0).json()["candidates"] == []
    assert [c["candidate"].split()[0] for c in get(b, "/webrtc/ice", userId="bob", receiver="browser").json()["candidates"]] == ["candidate:2"]
    assert get(b, "/webrtc/ice", userId="carol", receiver="robot", since=0).json() == {"candidates": [], "nextSince": 0}


def test_new_offer_starts_the_exchange_afresh(local_backend):
    b = local_backend
    post(b, "/webrtc/offer", offer_body("alice", sdp="first"))
    first = get(b, "/webrtc/offer", userId="alice").json()["offerId"]
    post(b, "/webrtc/answer", {"userId": "alice", "sdp": "a1", "offerId": first})
    post(b, "/webrtc/ice", cand(1, "browser", "alice"))
    post(b, "/webrtc/ice", cand(2, "robot", "alice"))

    post(b, "/webrtc/offer", offer_body("alice", sdp="second"))
    offer = get(b, "/webrtc/offer", userId="alice").json()
    assert offer["sdp"] == "second" and offer["offerId"] != first
    assert get(b, "/webrtc/answer", userId="alice").json() == {"sdp": ""}
    assert get(b, "/webrtc/ice", userId="alice", receiver="robot", since=0).json()["candidates"] == []
    assert get(b, "/webrtc/ice", userId="alice", receiver="browser", since=0).json()["candidates"] == []
    # an answer to the replaced offer is refused; one to the current offer is taken
    stale = post(b, "/webrtc/answer", {"userId": "alice", "sdp": "late", "offerId": first})
    assert stale.status_code == 409 and "replaced" in stale.json()["error"]
    assert post(b, "/webrtc/answer", {"userId": "alice", "sdp": "a2", "offerId": offer["offerId"]}).status_code == 200
    assert get(b, "/webrtc/answer", userId="alice").json()["sdp"] == "a2"


@pytest.mark.parametrize(
    "style, reply",
    [
        ("type", {"sdp": "A", "type": "answer"}),
        ("sdpType", {"sdp": "A", "sdpType": "answer"}),
        ("empty-type", {"sdp": "A", "type": "", "sdpType": "answer"}),
        ("none", {"sdp": "A"}),
    ],
)
def test_answer_styles(local_backend, style, reply):
    local_backend.answer_style = style
    post(local_backend, "/webrtc/offer", offer_body("alice"))
    post(local_backend, "/webrtc/answer", {"userId": "alice", "sdp": "A"})
    assert get(local_backend, "/webrtc/answer", userId="alice").json() == reply


@pytest.mark.parametrize(
    "send, status",
    [
        (lambda b: post(b, "/webrtc/answer", {"userId": "nobody", "sdp": "x"}), 404),
        (lambda b: post(b, "/webrtc/offer", {"userId": "alice", "sdp": ""}), 400),
        (lambda b: post(b, "/webrtc/offer", {"sdp": "x"}), 400),
        (lambda b: post(b, "/webrtc/offer", dict(offer_body("a"), cameraNames="cam")), 400),
        (lambda b: post(b, "/webrtc/ice", dict(cand(1, "robot", "a"), sender="server")), 400),
        (lambda b: post(b, "/webrtc/ice", dict(cand(1, "robot", "a"), sdpMLineIndex="0")), 400),
        (lambda b: get(b, "/webrtc/ice", userId="a", receiver="robot", since="x"), 400),
        (lambda b: get(b, "/webrtc/ice", userId="a", receiver="nobody"), 400),
        (lambda b: get(b, "/webrtc/answer"), 400),
    ],
    ids=["answer-no-offer", "empty-sdp", "no-user", "names-not-list", "bad-sender", "bad-index",
         "bad-since", "bad-receiver", "answer-no-user"],
)
def test_signalling_rejects_malformed_requests(local_backend, send, status):
    r = send(local_backend)
    assert r.status_code == status and r.json()["error"]


def test_signalling_overrides(local_backend):
    b = local_backend
    b.set_override("POST /webrtc/offer", status=201)
    assert post(b, "/webrtc/offer", offer_body("alice")).status_code == 201
    assert get(b, "/webrtc/offer", userId="alice").json()["sdp"] == ""  # a forced reply stores nothing
    b.set_override("POST /webrtc/offer", delay=0.5)
    start = time.monotonic()
    assert post(b, "/webrtc/offer", offer_body("alice")).status_code == 200
    assert time.monotonic() - start >= 0.5
    post(b, "/webrtc/answer", {"userId": "alice", "sdp": "A"})
    b.set_override("GET /webrtc/answer", content_type="text/plain")
    r = get(b, "/webrtc/answer", userId="alice")
    assert r.headers["Content-Type"].startswith("text/plain") and r.json() == {"sdp": "A", "type": "answer"}
    b.set_override("GET /webrtc/ice", status=404)
    assert get(b, "/webrtc/ice", userId="alice", receiver="robot").status_code == 404


# -- sign-in front end -------------------------------------------------------------------


def test_sign_in_redirects_to_the_loopback_callback_with_the_user_name():
    with LocalBackend(user_name="Ana María+1 &x") as b:
        r = get(b, "/api/auth/tavemo-login", redirect_uri="http://127.0.0.1:8765/callback")
        assert r.status_code == 302
        assert r.headers["Location"] == "http://127.0.0.1:8765/callback?username=Ana%20Mar%C3%ADa%2B1%20%26x"
        r = get(b, "/api/auth/tavemo-login", redirect_uri="http://localhost:9/cb?state=1")
        assert r.headers["Location"] == "http://localhost:9/cb?state=1&username=Ana%20Mar%C3%ADa%2B1%20%26x"
        page = get(b, "/tavemo")
        assert page.status_code == 200 and page.headers["Content-Type"].startswith("text/html")
        assert "Ana María+1 &amp;x" in page.text


@pytest.mark.parametrize(
    "target",
    [
        None,
        "",
        "https://127.0.0.1:8765/callback",
        "http://evil.example/callback",
        "http://127.0.0.1.evil.example/callback",
        "http://localhost@evil.example/callback",
        "http://user:pw@127.0.0.1/callback",
        "//127.0.0.1:8765/callback",
        "javascript:alert(1)",
        "http://127.0.0.1:99999/callback",
    ],
)
def test_sign_in_refuses_other_redirect_targets(local_backend, target):
    params = {} if target is None else {"redirect_uri": target}
    r = get(local_backend, "/api/auth/tavemo-login", **params)
    assert r.status_code == 400 and "Location" not in r.headers
    assert "redirect_uri" in r.text


# -- entry point -------------------------------------------------------------------------


def test_module_entry_point_prints_addresses_serves_and_stops_on_sigint():
    proc = subprocess.Popen(
        [sys.executable, "-m", "tavemo_local", "--http-port", "0", "--flight-port", "0", "--user", "eve"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        lines = []
        timer = threading.Timer(30, proc.kill)  # bound the reads below
        timer.start()
        while len(lines) < 2:
            line = proc.stdout.readline()
            if not line:
                break
            lines.append(line.strip())
        timer.cancel()
        assert lines[0].startswith("HTTP API: http://127.0.0.1:"), (lines, proc.stderr.read())
        assert lines[1].startswith("Flight: grpc://127.0.0.1:")
        http_url, flight_url = lines[0].split(": ", 1)[1], lines[1].split(": ", 1)[1]

        r = requests.get(http_url + "/api/auth/tavemo-login", params={"redirect_uri": "http://127.0.0.1:1/c"},
                         allow_redirects=False, timeout=T)
        assert r.headers["Location"] == "http://127.0.0.1:1/c?username=eve"
        put(flight_url, frame_batch("data", "eve", 0, 0), timeout=5)

        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
        assert proc.returncode == 0, err
        assert "Stopped." in out
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--http-port", "0"], "--flight-port"),
        (["--http-port", "x", "--flight-port", "0"], "not a port number"),
        (["--http-port", "70000", "--flight-port", "0"], "out of range"),
    ],
)
def test_module_entry_point_rejects_bad_options(args, message):
    r = subprocess.run([sys.executable, "-m", "tavemo_local", *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and message in r.stderr


def test_module_entry_point_reports_a_port_in_use(local_backend):
    r = subprocess.run(
        [sys.executable, "-m", "tavemo_local", "--http-port", str(local_backend.http_port), "--flight-port", "0"],
        capture_output=True, text=True, timeout=30,
    )
    assert r.returncode == 1 and "cannot start the local backend" in r.stderr


# -- operator page -----------------------------------------------------------------------


def test_operator_page_and_its_files_are_served_with_the_sign_in_user_preset():
    with LocalBackend(user_name='eve "<x>"') as b:
        page = get(b, "/tavemo", userId="ignored-by-the-server")
        assert page.status_code == 200 and page.headers["Content-Type"].startswith("text/html")
        assert 'value="eve &quot;&lt;x&gt;&quot;"' in page.text
        assert '<script src="/tavemo/operator.js">' in page.text
        assert not re.search(r'(src|href)="(https?:)?//', page.text)  # no outside assets
        for path, kind in [("/tavemo/operator.js", "application/javascript"), ("/tavemo/operator.css", "text/css")]:
            r = get(b, path)
            assert r.status_code == 200 and r.headers["Content-Type"].startswith(kind) and len(r.text) > 500
        assert get(b, "/tavemo/other.js").status_code == 404


def test_recording_progress_counts_the_users_frames(local_backend):
    for frame in range(3):
        put(local_backend.flight_url, frame_batch("data", "alice", 0, frame))
    put(local_backend.flight_url, frame_batch("images", "alice", 0, 0))
    local_backend.wait_for_batches(4)
    assert get(local_backend, "/api/recording", userId="alice").json() == {
        "userId": "alice", "episodeFrames": 3, "episodesEnded": 0, "keptFrames": 0, "exports": 0, "lastExport": None,
    }
    post(local_backend, "/sessions/episodes/end", {"userId": "alice"})
    assert get(local_backend, "/api/recording", userId="alice").json()["episodesEnded"] == 1
    assert get(local_backend, "/api/recording", userId="alice").json()["keptFrames"] == 3
    assert get(local_backend, "/api/recording").status_code == 400


# -- datasets on disk --------------------------------------------------------------------

CAM = "observation.images.cam_front"


def jpeg(value):
    ok, data = cv2.imencode(".jpg", np.full((24, 32, 3), value, np.uint8))
    assert ok
    return data.tobytes()


def upload_frame(backend, user, episode, frame, kinds=("data", "images"), repo="set1", **extra):
    for kind in kinds:
        more = dict(extra, **{CAM: jpeg(10 * frame)}) if kind == "images" else extra
        put(backend.flight_url, frame_batch(kind, user, episode, frame, repo=repo, **more))


def wait_until(test, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.02)


def frames_of(directory, episode, kind, finished=True):
    return read_table(directory / episode_file(episode, kind, finished)).column("frame_idx").to_pylist()


def test_episodes_are_written_at_their_end_dropped_on_reset_and_summarised_at_export(tmp_path):
    with LocalBackend(data_dir=tmp_path) as b:
        for frame in range(4):
            upload_frame(b, "alice", 0, frame)
        assert post(b, "/sessions/episodes/reset", {"userId": "alice"}).json() == {"framesCleared": 4}
        for frame in range(3):
            upload_frame(b, "alice", 0, frame, kinds=("data",) if frame == 2 else ("data", "images"))
        upload_frame(b, "alice", 0, 1, kinds=("data",))  # a frame that arrives twice is kept once
        assert post(b, "/sessions/episodes/end", {"userId": "alice"}).status_code == 200
        # Episode 1; its last frame carries columns the others lack.
        upload_frame(b, "alice", 1, 0)
        upload_frame(b, "alice", 1, 1, end=True, fps=30.0, robot_type="so101_follower")
        post(b, "/sessions/episodes/end", {"userId": "alice"})

        [directory] = [p for p in (tmp_path / "alice" / "set1").iterdir()]
        assert frames_of(directory, 0, "data") == [0, 1, 2] and frames_of(directory, 0, "images") == [0, 1]
        # The last image of episode 0 comes after its end, as the robot waits for frame data only.
        upload_frame(b, "alice", 0, 2, kinds=("images",))
        wait_until(lambda: frames_of(directory, 0, "images") == [0, 1, 2])

        reply = post(b, "/sessions/end", {"userId": "alice", "repoId": "my set", "robotType": "so101_follower", "fps": 30})
        assert reply.status_code == 200 and reply.json()["totalFrames"] == 5
        exported = tmp_path / "alice" / "my%20set" / directory.name  # the export names the dataset
        assert reply.json()["dataset"] == str(exported) and not directory.exists()
        # The operator page learns of the export and where the dataset went.
        progress = get(b, "/api/recording", userId="alice").json()
        assert progress["exports"] == 1 and progress["lastExport"]["at"].endswith("+00:00")
        assert {k: v for k, v in progress["lastExport"].items() if k != "at"} == {
            "repoId": "my set", "totalEpisodes": 2, "totalFrames": 5, "dataset": str(exported)}

    summary = json.loads((exported / "summary.json").read_text())
    assert {k: summary[k] for k in ("userId", "repoId", "datasetName", "robotType", "fps", "exported")} == {
        "userId": "alice", "repoId": "set1", "datasetName": "my set", "robotType": "so101_follower", "fps": 30,
        "exported": True,
    }
    assert (summary["totalEpisodes"], summary["totalFrames"]) == (2, 5)
    assert [(e["episode"], e["frames"], e["imageFrames"], e["finished"], e["data"]) for e in summary["episodes"]] == [
        (0, 3, 3, True, "episode-000000.data.arrow"),
        (1, 2, 2, True, "episode-000001.data.arrow"),
    ]
    data = read_table(exported / episode_file(1, "data"))
    assert data.column("fps").to_pylist() == [None, 30.0] and data.column("episode_end").to_pylist() == [False, True]
    images = read_table(exported / episode_file(0, "images"))
    decoded = [cv2.imdecode(np.frombuffer(j, np.uint8), cv2.IMREAD_COLOR) for j in images.column(CAM).to_pylist()]
    assert [int(np.median(d)) // 10 for d in decoded] == [0, 1, 2]


def test_an_episode_the_robot_never_ended_is_exported_as_unfinished(tmp_path):
    """A robot that stops on an error exports the episodes it ended; the one it left open is
    kept, marked unfinished."""
    with LocalBackend(data_dir=tmp_path) as b:
        upload_frame(b, "dan", 0, 0)
        post(b, "/sessions/episodes/end", {"userId": "dan"})
        upload_frame(b, "dan", 1, 0)
        reply = post(b, "/sessions/end", {"userId": "dan", "repoId": "set1"}).json()
    directory = Path(reply["dataset"])
    summary = json.loads((directory / "summary.json").read_text())
    assert summary["exported"] is True
    assert [(e["episode"], e["finished"]) for e in summary["episodes"]] == [(0, True), (1, False)]
    assert frames_of(directory, 1, "data", finished=False) == [0]


def test_a_recording_left_without_export_keeps_its_open_episode_as_unfinished(tmp_path):
    with LocalBackend(data_dir=tmp_path) as b:
        upload_frame(b, "bob", 0, 0)
        post(b, "/sessions/episodes/end", {"userId": "bob"})
        upload_frame(b, "bob", 1, 0)
        upload_frame(b, "bob", 1, 1, kinds=("data",))
        # The robot offers a new session without having exported the last one.
        post(b, "/webrtc/offer", offer_body("bob"))
        [first] = b.recordings("bob")
        assert frames_of(first, 1, "data", finished=False) == [0, 1]
        summary = json.loads((first / "summary.json").read_text())
        assert summary["exported"] is False and [e["finished"] for e in summary["episodes"]] == [True, False]
        # A robot that numbers from an episode already written again is a new session too.
        upload_frame(b, "carol", 0, 0)
        post(b, "/sessions/episodes/end", {"userId": "carol"})
        upload_frame(b, "carol", 0, 0)
        assert len(b.recordings("carol")) == 1
        # The backend stops in the middle of an episode: what arrived is on disk.
        upload_frame(b, "bob", 0, 0)
        upload_frame(b, "bob", 0, 1)
        written = b.stop()
    assert len(written) == 2 and all(p.exists() for p in written)
    second = [p for p in written if p.parent.parent.name == "bob"][0]
    assert second != first
    assert frames_of(second, 0, "images", finished=False) == [0, 1]
    assert not (second / episode_file(0, "data")).exists()
    assert len(b.recordings("carol")) == 2


@pytest.mark.parametrize(
    "name, expected",
    [("alice", "alice"), ("../../etc", "%2E.%2F..%2Fetc"), (".", "%2E"), ("a/b c", "a%2Fb%20c"), ("", "%")],
)
def test_names_from_outside_become_safe_file_names(name, expected):
    assert fs_name(name) == expected
    long = fs_name("x" * 300)
    assert len(long) < 120 and long != fs_name("x" * 301)


def test_outside_names_stay_inside_the_data_directory(tmp_path):
    data = tmp_path / "data"
    with LocalBackend(data_dir=data) as b:
        upload_frame(b, "../../evil", 0, 0, repo="../..")
        post(b, "/sessions/end", {"userId": "../../evil", "repoId": "/tmp/x"})
    files = [p for p in tmp_path.rglob("*") if p.is_file()]
    assert files and all(p.is_relative_to(data) for p in files)


def test_a_failed_write_is_a_server_error_and_keeps_the_episode(tmp_path):
    with LocalBackend(data_dir=tmp_path) as b:
        (tmp_path / "dave").write_text("in the way")  # the user's directory cannot be made
        upload_frame(b, "dave", 0, 0)
        r = post(b, "/sessions/episodes/end", {"userId": "dave"})
        assert r.status_code == 500 and "cannot write the dataset" in r.json()["error"]
        (tmp_path / "dave").unlink()
        upload_frame(b, "dave", 0, 1)
        assert post(b, "/sessions/episodes/end", {"userId": "dave"}).json()["episodeIndex"] == 0
        [directory] = (tmp_path / "dave" / "set1").iterdir()
        assert frames_of(directory, 0, "data") == [0, 1]


def test_module_entry_point_keeps_an_episode_open_at_ctrl_c_on_disk(tmp_path):
    proc = subprocess.Popen(
        [sys.executable, "-m", "tavemo_local", "--http-port", "0", "--flight-port", "0", "--data-dir", str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        lines = [proc.stdout.readline().strip() for _ in range(2)]
        flight_url = lines[1].split(": ", 1)[1]
        for frame in range(3):
            put(flight_url, frame_batch("data", "eve", 0, frame, repo="r"), timeout=5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    assert proc.returncode == 0, err
    [directory] = (tmp_path / "eve" / "r").iterdir()
    assert f"Kept unfinished recording: {directory}" in out
    assert frames_of(directory, 0, "data", finished=False) == [0, 1, 2]


def test_loopback_runner_adds_127_0_0_1_to_the_ice_addresses_of_the_program_it_runs(tmp_path):
    (tmp_path / "show_ice.py").write_text(
        "import sys, aioice.ice\nprint(sys.argv[1:], aioice.ice.get_host_addresses(True, False))\n"
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    r = subprocess.run([sys.executable, "-m", "tavemo_local.loopback", "-m", "show_ice", "a", "b"],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("['a', 'b'] [") and "'127.0.0.1'" in r.stdout
    r = subprocess.run([sys.executable, "-m", "tavemo_local.loopback", "no-such-command"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "no installed command" in r.stderr
