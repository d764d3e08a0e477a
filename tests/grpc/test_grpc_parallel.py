"""The upload client with many cameras and changing routes: a frame's cameras are converted and
encoded in parallel and the two kinds upload at the same time, while each kind keeps its frames'
order, each image stays in its own column, the scores are those of each camera's grayscale image,
every frame is counted; the route the frames take follows every change a program makes, also
after frames went the native way; the pending lists are pruned as before."""

import threading
from concurrent.futures import Future, ThreadPoolExecutor

import cv2
import numpy as np
import pytest
from morvath.scores import calculate_blur_score, calculate_exposure_score

from quorlix.grpc_client import TavemoGrpcClient

MARK = "observation.images."


def camera_images(n, shape=(480, 640, 3)):
    """Camera-like images, each with a colour of its own (so that a swapped column shows)."""
    rng = np.random.default_rng(n)
    images = []
    for i in range(n):
        noise = cv2.GaussianBlur(rng.integers(0, 256, shape, dtype=np.uint8), (0, 0), 2.0)
        tint = np.array([(40 * i) % 256, (90 + 50 * i) % 256, (200 - 30 * i) % 256], np.float32)
        images.append(np.clip(noise * 0.3 + tint * 0.7, 0, 255).astype(np.uint8))
    return images


def decode(data):
    return cv2.cvtColor(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


def test_many_cameras_keep_their_columns_their_scores_and_the_order_of_each_kind(local_backend, make_client):
    cameras = 6  # more than one thread encodes each frame's images
    images = camera_images(cameras)
    keys = [f"{MARK}cam_{i}" for i in range(cameras)]
    client = make_client(local_backend.flight_url, user_id="many")
    frames = 8
    for i in range(frames):
        # each frame shows the cameras in another order, so that a frame's column mix-up shows too
        shown = images[i % cameras:] + images[: i % cameras]
        obs = dict(zip(keys, shown))
        obs.update(state=np.full(3, i, np.float32), timestamp=i / 30)
        client.log_robot_data(0, i, obs, [float(i)], episode_end=i == frames - 1, fps=30, robot_type="arm")
    client.wait_pending()
    for kind in ("data", "images"):
        batches = local_backend.wait_for_batches(frames, user_id="many", kind=kind)
        assert [b.frame_idx for b in batches] == list(range(frames))  # each kind in the order of its frames
    for b in local_backend.batches(user_id="many", kind="images"):
        i = b.frame_idx
        shown = images[i % cameras:] + images[: i % cameras]
        for key, image in zip(keys, shown):
            assert np.abs(decode(b.batch.column(key)[0].as_py()).astype(int) - image).mean() < 3, (i, key)
    for b in local_backend.batches(user_id="many", kind="data"):
        i = b.frame_idx
        shown = images[i % cameras:] + images[: i % cameras]
        for key, image in zip(keys, shown):
            gray = cv2.cvtColor(image, cv2.COLOR_RGB2GRAY)
            assert b.batch.column(f"frame_scores:{key}:blur_score")[0].as_py() == calculate_blur_score(gray)
            assert b.batch.column(f"frame_scores:{key}:exposure_score")[0].as_py() == calculate_exposure_score(gray)
    assert client.delivery_counts(0) == {"frames": frames, "delivered": frames, "not_delivered": 0, "pending": 0}


def test_the_gray_image_of_each_of_many_cameras_equals_opencvs(make_client, monkeypatch):
    import quorlix.grpc_client as grpc_client

    cameras = 14  # more than one thread converts them
    images = camera_images(cameras)
    # views of another layout among them: the conversion's other path
    images[3] = np.ascontiguousarray(images[3][:, ::-1])[:, ::-1]
    seen = {}
    monkeypatch.setattr(grpc_client, "calculate_blur_score", lambda g: seen.setdefault(len(seen), g.copy()) is None)
    client = make_client("127.0.0.1:1")
    keys = [f"{MARK}cam_{i}" for i in range(cameras)]
    scores = client._score_frame({**dict(zip(keys, images)), "state": np.zeros(1)})
    assert list(scores) == keys and len(seen) == cameras
    for i, image in enumerate(images):
        np.testing.assert_array_equal(seen[i], cv2.cvtColor(image, cv2.COLOR_RGB2GRAY), err_msg=keys[i])


def small_frame(i):
    return {f"{MARK}cam_front": np.full((24, 32, 3), i, np.uint8), "state": np.zeros(3, np.float32),
            "timestamp": i / 30}


def settle(client, local_backend, user, batches):
    client.wait_pending()
    local_backend.wait_for_batches(batches, user_id=user)


@pytest.mark.parametrize("change", ["instance worker", "instance pool", "class worker", "pool class submit"])
def test_the_route_follows_a_change_made_after_native_frames(local_backend, make_client, monkeypatch, change):
    client = make_client(local_backend.flight_url, user_id="route")
    for i in range(3):  # the native way, before the change
        client.log_robot_data(0, i, small_frame(i), [1.0])
    settle(client, local_backend, "route", 6)
    calls = []
    if change == "instance worker":
        real = client._send_data
        client._send_data = lambda **kw: calls.append(kw["frame_idx"]) or real(**kw)
    elif change == "instance pool":
        pool = ThreadPoolExecutor(max_workers=1)

        class Recording:
            def submit(self, fn, **kw):
                calls.append(kw["frame_idx"])
                return pool.submit(fn, **kw)

            def shutdown(self, wait=True):
                pool.shutdown(wait)

        client._send_images_executor = Recording()
    elif change == "class worker":
        real = TavemoGrpcClient._send_images
        monkeypatch.setattr(TavemoGrpcClient, "_send_images",
                            lambda self, **kw: calls.append(kw["frame_idx"]) or real(self, **kw))
    else:
        real = ThreadPoolExecutor.submit
        monkeypatch.setattr(ThreadPoolExecutor, "submit",
                            lambda self, fn, *a, **kw: calls.append(kw.get("frame_idx")) or real(self, fn, *a, **kw))
    client.log_robot_data(0, 3, small_frame(3), [1.0])
    settle(client, local_backend, "route", 8)
    assert calls and calls[0] == 3


def test_a_pool_shut_down_by_the_program_after_native_frames_refuses_the_next_frame(local_backend, make_client):
    client = make_client(local_backend.flight_url, user_id="shut")
    client.log_robot_data(0, 0, small_frame(0), [1.0])
    settle(client, local_backend, "shut", 2)
    client._send_images_executor.shutdown()
    with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown"):
        client.log_robot_data(0, 1, small_frame(1), [1.0])


def done_future():
    f = Future()
    f.set_result(True)
    return f


def test_pending_lists_are_pruned_as_before(local_backend, make_client):
    client = make_client(local_backend.flight_url, user_id="prune")
    for i in range(3):
        client.log_robot_data(0, i, small_frame(i), [1.0])
    local_backend.wait_for_batches(6, user_id="prune")
    for f in client._pending_data_futures + client._pending_images_futures:
        f.result(10)
    before = client._pending_data_futures
    client.log_robot_data(0, 3, small_frame(3), [1.0])
    # the finished futures are gone, the list is a new one holding the new future
    assert client._pending_data_futures is not before and len(client._pending_data_futures) == 1
    assert len(client._pending_images_futures) == 1
    new = client._pending_data_futures[0]
    new.result(10)

    # a list the program put there: its leading finished futures are dropped, up to the first that
    # is not done, and everything after it stays
    waiting, cancelled, later = Future(), Future(), done_future()
    cancelled.cancel()
    client._pending_data_futures = [done_future(), cancelled, waiting, later]
    client.log_robot_data(0, 4, small_frame(4), [1.0])
    pending = client._pending_data_futures
    assert pending[:2] == [waiting, later] and len(pending) == 3
    waiting.set_result(True)
    pending[2].result(10)

    # a list emptied in place (as the waits do) is taken up again
    client.wait_pending()
    assert client._pending_data_futures == []
    client.log_robot_data(0, 5, small_frame(5), [1.0])
    assert len(client._pending_data_futures) == 1
    client.wait_pending()
    local_backend.wait_for_batches(12, user_id="prune")
    assert client.delivery_counts(0)["delivered"] == 6


def test_a_future_cancelled_by_the_program_while_queued_is_pruned(local_backend, make_client):
    """A future that the program cancels before its upload ran is done: the next frame's prune
    drops it like a finished one (the upload itself is skipped and counted as not delivered)."""
    client = make_client(local_backend.flight_url, user_id="cancel")
    gate = threading.Event()
    local_backend.stall_uploads()
    try:
        client.log_robot_data(0, 0, small_frame(0), [1.0])  # stalls in its DoPut
        client.log_robot_data(0, 1, small_frame(1), [1.0])  # waits behind it
        queued = client._pending_data_futures[1]
        assert queued.cancel()
    finally:
        local_backend.release_uploads()
        gate.set()
    client._pending_data_futures[0].result(20)
    client.log_robot_data(0, 2, small_frame(2), [1.0])
    assert queued not in client._pending_data_futures
    client.wait_pending()
    local_backend.wait_for_batches(5, user_id="cancel")  # both kinds of frames 0 and 2, the images of frame 1
    assert client.delivery_counts(0)["not_delivered"] == 1


def voluntary_switches(tid):
    with open(f"/proc/self/task/{tid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise LookupError(tid)


def test_idle_upload_workers_sleep_until_a_frame_comes(local_backend, make_client):
    """Between frames the workers wait for the next one without looking at their queues now and
    then: over a pause of 60 ms (shorter than the time after which an idle worker ends) they are
    not woken at all, where looking every 2 ms woke them about thirty times each."""
    import time

    client = make_client(local_backend.flight_url, user_id="idle")
    client.log_robot_data(0, 0, small_frame(0), [1.0])
    client.wait_pending()
    local_backend.wait_for_batches(2, user_id="idle")
    workers = [t.native_id for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")]
    assert len(workers) >= 2
    before = {tid: voluntary_switches(tid) for tid in workers}
    time.sleep(0.06)
    after = {tid: voluntary_switches(tid) for tid in workers}
    assert all(after[tid] - before[tid] <= 2 for tid in workers), (before, after)
    client.log_robot_data(0, 1, small_frame(1), [1.0])  # and a frame after the pause goes out
    client.wait_pending()
    local_backend.wait_for_batches(4, user_id="idle")
