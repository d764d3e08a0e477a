"""A browser that sends garbage on the control channel: the channel stays in use, every log line
stays one bounded line, and values of the wrong type under the known keys are refused."""

import logging

import numpy as np

from quorlix.session import TavemoSession

CAM = "observation.images.cam_front"
LINE_LIMIT = 400  # "Invalid control message: " + 200 escaped characters + the length note
HUGE = "{" + "x" * 100_000
MALFORMED = [
    "not json\nFORGED: a line of its own",
    "[1, 2]",
    '"start"',
    "\u2028\r\x1b[31mred\x85",
    '{"command": "start", "repoId": ',
]


def obs():
    return {CAM: np.zeros((24, 32, 3), np.uint8), "state": np.zeros(6, np.float32), "timestamp": 0.0}


def test_malformed_messages_and_values_of_the_wrong_type(backend, browser_peer, caplog):
    caplog.set_level(logging.DEBUG)
    browser = browser_peer("mallory")
    # Built without a repository id: the browser's "repoId" would be the one uploaded.
    session = TavemoSession(camera_names=[CAM], repo_id=None, server_url=backend.http_url, user_id="mallory")
    try:
        assert session.connect(timeout=20) is True
        for i in range(10_000):
            browser.send_text(HUGE if i % 2500 == 0 else MALFORMED[i % len(MALFORMED)])
        browser.send({"command": "start", "repoId": 5})
        browser.send({"command": "select_cameras", "selected": CAM})
        browser.send({"command": "select_cameras", "selected": [CAM, 1]})
        browser.send({"command": "end", "datasetName": {"name": "x"}})
        browser.send({"command": "end_episode\nFORGED"})
        got = [session.wait_for_command(timeout=10) for _ in range(5)]
        assert got == ["start", "select_cameras", "select_cameras", "end", "end_episode\nFORGED"]
        assert session.is_connected
        assert (session.repo_id, session.get_camera_selection(), session.dataset_name) == (None, [], None)

        session.log_frame(obs(), [0.0] * 6, episode_end=True)
        assert session.end_episode() is True
        session.log_frame(obs(), [0.0] * 6)  # uploaded under the same (absent) repository id
        session.wait_for_command(timeout=0.01)
    finally:
        session.close(export=False)
    data = backend.wait_for_batches(2, user_id="mallory", kind="data", timeout=10)
    assert sorted((b.episode_idx, b.frame_idx) for b in data) == [(0, 0), (1, 0)]
    assert [r.json for r in backend.requests("/sessions/episodes/end")] == [{"userId": "mallory", "repoId": None}]

    lines = [r.getMessage() for r in caplog.records if r.name == "root"]
    invalid = [m for m in lines if m.startswith("Invalid control message: ")]
    assert len(invalid) == 10_000
    assert all("\n" not in m and "\r" not in m and "\u2028" not in m and len(m) < LINE_LIMIT for m in lines)
    assert "Invalid control message: not json\\nFORGED: a line of its own" in invalid
    assert "Invalid control message: " + HUGE[:200] + "... (100001 characters)" in invalid
    assert "Invalid control message: \\u2028\\r\\x1b[31mred\\x85" in invalid
    assert "WebRTC control: received command 'end_episode\\nFORGED'" in lines
    refused = [m for m in lines if m.startswith("Ignored control value ")]
    assert refused == [
        "Ignored control value 'repoId': expected a text or null, got int",
        "Ignored control value 'selected': expected a list of texts, got str",
        "Ignored control value 'selected': expected a list of texts, got list",
        "Ignored control value 'datasetName': expected a text or null, got dict",
    ]
