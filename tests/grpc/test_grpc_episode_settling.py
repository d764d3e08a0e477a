"""Episode requests whose outcome is unknown (the reply lost, cut, unreadable or too large on the
way back, through tests/fault_proxy.py) are settled before anything depends on them: an end with
the backend's state (a second end would end an empty episode), a reset by asking again (the same
request, nothing having been uploaded in between) and then with the state. What cannot be settled
is never taken for done: an end stays unsettled and is not asked again blindly, and frames that
the robot cannot vouch for are counted as not delivered."""

import time

import numpy as np
import pytest

from tests.fault_proxy import FaultProxy

END = "POST /sessions/episodes/end"
RESET = "POST /sessions/episodes/reset"
STATE = "GET /api/recording"
LOST = "('Connection aborted.', RemoteDisconnected('Remote end closed connection without response'))"


@pytest.fixture
def proxy(local_backend):
    with FaultProxy(local_backend.http_url) as p:
        yield p


@pytest.fixture
def client(local_backend, make_client):
    return make_client(local_backend.flight_url, user_id="alice")


def record(client, episode, frames=3):
    obs = {"state": np.zeros(3, np.float32), "timestamp": 0.0}
    for i in range(frames):
        client.log_robot_data(episode, i, obs, [0.0], episode_end=i == frames - 1)
    client.wait_pending()


def progress(backend):
    return backend.state.progress("alice")


@pytest.mark.parametrize("fault, error", [
    ("lose_reply", LOST),
    ("cut_reply", "('Connection broken: IncompleteRead("),
    ("bad_json", "the reply is not JSON (JSONDecodeError: "),
    ("huge_list", "the reply is larger than 65536 bytes"),
    ("huge_object", "the reply is larger than 65536 bytes"),
], ids=["lost", "cut", "bad-json", "20MB-list", "20MB-object"])
def test_an_end_that_the_backend_made_is_confirmed_by_its_state(local_backend, proxy, client, capsys, fault, error):
    record(client, 0)
    capsys.readouterr()
    proxy.fail(END, fault, times=1)
    started = time.monotonic()
    assert client.end_episode(proxy.url) is True
    assert time.monotonic() - started < 5
    assert progress(local_backend)["episodesEnded"] == 1 and proxy.routes[END] == 1
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith(f"[gRPC Client] Episode ended: its reply was of no use ({error}"), out
    assert out[0].endswith("), but the backend's state shows the episode ended") and len(out[0]) < 500
    assert client._episode_request_failure() is None and client._episode_end_unsettled() is False


def test_an_end_that_never_reached_the_backend_is_still_open_and_asked_again(local_backend, proxy, client, capsys):
    record(client, 0)
    proxy.fail(END, "refuse", times=1)  # the request is read, the backend never sees it
    assert client.end_episode(proxy.url) is False
    assert client._episode_request_failure() == f"{LOST}; the episode is still open on the backend"
    assert client._episode_end_unsettled() is False
    assert client.end_episode(proxy.url) is True
    assert progress(local_backend)["episodesEnded"] == 1


def test_an_end_that_cannot_be_settled_is_never_asked_blindly(local_backend, proxy, client, capsys):
    record(client, 0)
    proxy.fail(END, "lose_reply", times=1)
    proxy.fail(STATE, "refuse")
    assert client.end_episode(proxy.url) is False
    assert client._episode_end_unsettled() is True
    assert "whether the backend ended the episode is unknown (its state could not be read: " in \
        client._episode_request_failure()
    # Asked again while the state cannot be read: not sent, since the first may have been taken.
    assert client.end_episode(proxy.url) is False
    assert proxy.routes[END] == 1
    assert "not asked again, since the end asked before may have been taken" in capsys.readouterr().out
    # Once the state can be read, it settles the first end: the backend made it.
    proxy.clear()
    assert client.end_episode(proxy.url) is True
    assert proxy.routes[END] == 1 and progress(local_backend)["episodesEnded"] == 1
    assert client._episode_end_unsettled() is False


def test_a_client_shut_down_with_an_unsettled_end_counts_its_frames_as_not_delivered(local_backend, proxy, client,
                                                                                      capsys):
    record(client, 0, frames=4)
    proxy.fail(END, "lose_reply")
    proxy.fail(STATE, "huge_object")
    assert client.end_episode(proxy.url) is False
    assert client.delivery_counts() == {"frames": 4, "delivered": 4, "not_delivered": 0, "pending": 0}
    client.shutdown()
    assert client.delivery_counts() == {"frames": 4, "delivered": 0, "not_delivered": 4, "pending": 0}
    assert client._unvouched_frames() == 4
    assert ("[gRPC Client] Whether the backend ended the last episode is unknown: its 4 delivered frame(s) are "
            "counted as not delivered") in capsys.readouterr().out


def test_a_reset_whose_reply_is_lost_is_asked_again(local_backend, proxy, client, capsys):
    record(client, 0)
    proxy.fail(RESET, "lose_reply", times=1)
    assert client.reset_episode(proxy.url) is True
    assert proxy.routes[RESET] == 2 and progress(local_backend)["episodeFrames"] == 0
    assert capsys.readouterr().out.splitlines()[-2:] == [
        f"[gRPC Client] Failed to reset episode: {LOST}; asking again",
        "[gRPC Client] Episode reset, 0 frames cleared",  # the first had cleared them
    ]
    assert client.delivery_counts(0)["frames"] == 0  # the take's figures start again


@pytest.mark.parametrize("state, done", [(None, True), ("refuse", False)], ids=["state-read", "state-unreadable"])
def test_a_reset_without_a_readable_reply_is_settled_by_the_state_or_disowns_the_take(local_backend, proxy, client,
                                                                                      state, done):
    record(client, 0)
    proxy.fail(RESET, "huge_list")
    if state:
        proxy.fail(STATE, state)
    assert client.reset_episode(proxy.url) is done
    assert proxy.routes[RESET] == 2 and progress(local_backend)["episodeFrames"] == 0
    if done:
        assert client._unvouched_frames() == 0 and client.delivery_counts(0)["frames"] == 0
        return
    # The backend did discard the take, but the robot cannot tell: its frames are not vouched for.
    assert client._unvouched_frames() == 3
    assert client.delivery_counts(0) == {"frames": 3, "delivered": 0, "not_delivered": 3, "pending": 0}
    assert client._episode_request_failure().endswith(
        "so 3 frame(s) of the take are counted as not delivered")
    # A later reset that is confirmed discards that take for good: nothing is held against it.
    proxy.clear()
    assert client.reset_episode(proxy.url) is True
    assert client._unvouched_frames() == 0
    assert client.delivery_counts() == {"frames": 3, "delivered": 3, "not_delivered": 0, "pending": 0}
