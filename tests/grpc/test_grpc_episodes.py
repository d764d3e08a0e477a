"""Episode end and reset requests of the upload client against the local HTTP API. (Replies that
are lost, cut or too large on the way are in test_grpc_episode_settling.py.)"""

import socket

import numpy as np
import pytest

import quorlix.config as config
from quorlix.grpc_client import TavemoGrpcClient

END = "/sessions/episodes/end"
RESET = "/sessions/episodes/reset"


@pytest.fixture
def client():
    c = TavemoGrpcClient("127.0.0.1:1", user_id="alice")
    yield c
    c.shutdown()


@pytest.mark.parametrize(
    "method, path, override, line, result",
    [
        ("end_episode", END, dict(json={"episodeIndex": 2, "totalEpisodes": 3}),
         "[gRPC Client] Episode 2 ended, total episodes: 3", True),
        ("end_episode", END, dict(json={}), "[gRPC Client] Episode None ended, total episodes: None", True),
        ("reset_episode", RESET, dict(json={"framesCleared": 41}), "[gRPC Client] Episode reset, 41 frames cleared",
         True),
        ("reset_episode", RESET, dict(json={}), "[gRPC Client] Episode reset, None frames cleared", True),
        ("end_episode", END, dict(status=500), "[gRPC Client] Failed to end episode: 500 Server Error", False),
        ("end_episode", END, dict(status=404), "[gRPC Client] Failed to end episode: 404 Client Error", False),
        ("reset_episode", RESET, dict(status=500), "[gRPC Client] Failed to reset episode: 500 Server Error", False),
    ],
)
def test_replies(local_backend, client, capsys, method, path, override, line, result):
    local_backend.set_override(f"POST {path}", **override)
    assert getattr(client, method)(local_backend.http_url) is result
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith(line), out
    assert len(local_backend.requests(path)) == 1


def test_request_bodies_and_the_backend_reply(local_backend, client, capsys):
    assert client.end_episode(local_backend.http_url) is True  # repo_id None: "repoId" null
    client.repo_id = "teleoperation"
    assert client.end_episode(local_backend.http_url) is True
    assert client.reset_episode(local_backend.http_url) is True
    ends = local_backend.requests(END)
    assert [list(r.json.items()) for r in ends] == [
        [("userId", "alice"), ("repoId", None)], [("userId", "alice"), ("repoId", "teleoperation")],
    ]
    assert ends[0].headers["Content-Type"] == "application/json" and ends[0].query == {}
    assert local_backend.requests(RESET)[0].json == {"userId": "alice"}
    assert capsys.readouterr().out.splitlines() == [
        "[gRPC Client] Episode 0 ended, total episodes: 1",
        "[gRPC Client] Episode 1 ended, total episodes: 2",
        "[gRPC Client] Episode reset, 0 frames cleared",
    ]


@pytest.mark.parametrize("url", [None, ""])
def test_default_base_is_read_from_the_settings_at_call_time(local_backend, client, monkeypatch, url):
    monkeypatch.setattr(config, "TAVEMO_HTTP_SERVER", local_backend.http_url)
    assert client.reset_episode(url) is True
    assert client.end_episode() is True
    assert len(local_backend.requests(RESET)) == 1 and len(local_backend.requests(END)) == 1


def test_trailing_slash_is_kept(local_backend, client, capsys):
    assert client.end_episode(local_backend.http_url + "/") is False  # no such route on the backend
    assert [r.raw_path for r in local_backend.requests()] == ["//sessions/episodes/end"]
    assert capsys.readouterr().out.startswith("[gRPC Client] Failed to end episode: 404")


def test_unreachable_backend(client, capsys):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert client.end_episode(f"http://127.0.0.1:{port}") is False
    assert client.reset_episode("not a url") is False
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[gRPC Client] Failed to end episode: ") and "Connection refused" in out[0]
    assert out[1].startswith("[gRPC Client] Failed to reset episode: ")


@pytest.fixture
def recorded(local_backend, make_client):
    """A client whose episode holds three frames on the backend."""
    client = make_client(local_backend.flight_url, user_id="alice")
    obs = {"state": np.zeros(3, np.float32), "timestamp": 0.0}
    for i in range(3):
        client.log_robot_data(0, i, obs, [0.0], episode_end=i == 2)
    client.wait_pending()
    return client


@pytest.mark.parametrize("method, path, line", [
    ("end_episode", END, "[gRPC Client] Failed to end episode: {}; the backend's state shows the episode still open"),
    ("reset_episode", RESET, "[gRPC Client] Failed to reset episode: {}; the backend's state shows the take still there"),
])
@pytest.mark.parametrize("override, error", [
    (dict(json=[1, 2]), "the reply is not a JSON object: [1, 2]"),
    (dict(json="done"), "the reply is not a JSON object: 'done'"),
    (dict(json=None), "the reply is not a JSON object: None"),
    (dict(text="not json"), "the reply is not JSON (JSONDecodeError: Expecting value: line 1 column 1 (char 0))"),
    (dict(status=204), "the reply is not JSON (JSONDecodeError: Expecting value: line 1 column 1 (char 0))"),
], ids=["list", "text", "null", "not-json", "no-body"])
def test_a_reply_of_no_use_is_settled_by_the_backend_state(local_backend, recorded, capsys, method, path, line,
                                                          override, error):
    # The backend answers in the override's place and does nothing: its state still holds the frames.
    capsys.readouterr()
    local_backend.set_override(f"POST {path}", **override)
    assert getattr(recorded, method)(local_backend.http_url) is False
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == line.format(error), out
    # A reset is asked again first (the same request: nothing was uploaded in between); an end never.
    assert len(local_backend.requests(path)) == (2 if method == "reset_episode" else 1)
    assert len(local_backend.requests("/api/recording")) == 1
    assert recorded._episode_request_failure().startswith(error)
    assert recorded._episode_end_unsettled() is False
