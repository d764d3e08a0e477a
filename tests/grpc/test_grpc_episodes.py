"""Episode end and reset requests of the upload client against the local HTTP API."""

import socket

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
        ("end_episode", END, dict(text="not json"), "[gRPC Client] Failed to end episode: ", False),
        ("end_episode", END, dict(status=204), "[gRPC Client] Failed to end episode: ", False),
        ("reset_episode", RESET, dict(status=500), "[gRPC Client] Failed to reset episode: 500 Server Error", False),
        ("reset_episode", RESET, dict(text="<html>"), "[gRPC Client] Failed to reset episode: ", False),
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


@pytest.mark.parametrize("method, path, line", [
    ("end_episode", END, "[gRPC Client] Failed to end episode: the reply is not a JSON object: "),
    ("reset_episode", RESET, "[gRPC Client] Failed to reset episode: the reply is not a JSON object: "),
])
@pytest.mark.parametrize("reply", [[1, 2], "done", 3, None])
def test_a_reply_that_is_not_a_json_object_is_a_failed_request(local_backend, client, capsys, method, path, line,
                                                                reply):
    local_backend.set_override(f"POST {path}", json=reply)
    assert getattr(client, method)(local_backend.http_url) is False
    assert capsys.readouterr().out == line + repr(reply) + "\n"
