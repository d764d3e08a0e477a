"""The scripted browser peer against a plain aiortc offerer that uses the robot routes."""

import asyncio
import fractions
import json
import threading
import time

import aiohttp
import numpy as np
import pytest
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from aiortc.sdp import candidate_from_sdp
from av import VideoFrame

from tavemo_local.browser import BrowserPeer

WAIT = 20  # bound of every wait on the WebRTC link


class SolidTrack(VideoStreamTrack):
    """Video of one solid colour, 160x120."""

    def __init__(self, rgb):
        super().__init__()
        self.image = np.zeros((120, 160, 3), np.uint8)
        self.image[:] = rgb

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        frame = VideoFrame.from_ndarray(self.image, format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


class Robot:
    """The robot side of the exchange, as the backend's robot routes expect it."""

    def __init__(self, base, user, cameras):
        self.base, self.user, self.cameras = base, user, cameras
        self.received = []
        self.channel = None
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.http = None
        self.poll = None

    async def connect(self):
        self.http = aiohttp.ClientSession()
        for rgb in self.cameras.values():
            self.pc.addTrack(SolidTrack(rgb))
        self.channel = self.pc.createDataChannel("control")

        @self.channel.on("open")
        def on_open():
            self.channel.send(json.dumps({"type": "camera_names", "names": list(self.cameras)}))

        @self.channel.on("message")
        def on_message(message):
            self.received.append(message)

        await self.pc.setLocalDescription(await self.pc.createOffer())
        sdp = self.pc.localDescription.sdp
        body = {"type": "offer", "sdp": sdp, "userId": self.user, "hostname": "rig", "ip": "10.1.2.3",
                "cameraNames": list(self.cameras)}
        async with self.http.post(self.base + "/webrtc/offer", json=body, timeout=aiohttp.ClientTimeout(total=5)) as r:
            assert r.status == 200
        mid, index = None, -1
        for line in sdp.splitlines():
            if line.startswith("m="):
                index += 1
            elif line.startswith("a=mid:"):
                mid = line[6:]
            elif line.startswith("a=candidate:"):
                c = {"sender": "robot", "userId": self.user, "candidate": line[2:], "sdpMid": mid, "sdpMLineIndex": index}
                async with self.http.post(self.base + "/webrtc/ice", json=c, timeout=aiohttp.ClientTimeout(total=1)):
                    pass
        self.poll = asyncio.ensure_future(self._poll_candidates())
        for _ in range(WAIT * 5):
            async with self.http.get(self.base + "/webrtc/answer", params={"userId": self.user}) as r:
                reply = await r.json()
            if reply.get("sdp"):
                break
            await asyncio.sleep(0.2)
        else:
            raise TimeoutError("no answer")
        await self.pc.setRemoteDescription(RTCSessionDescription(reply["sdp"], reply.get("type") or "answer"))

    async def _poll_candidates(self):
        since = 0
        while True:
            params = {"userId": self.user, "receiver": "robot", "since": since}
            async with self.http.get(self.base + "/webrtc/ice", params=params) as r:
                reply = await r.json()
            for entry in reply["candidates"]:
                try:
                    c = candidate_from_sdp(entry["candidate"].removeprefix("candidate:"))
                    c.sdpMid, c.sdpMLineIndex = entry["sdpMid"], entry["sdpMLineIndex"]
                    await self.pc.addIceCandidate(c)
                except Exception:
                    pass
            since = reply["nextSince"]
            await asyncio.sleep(0.2)

    async def close(self):
        if self.poll:
            self.poll.cancel()
            await asyncio.gather(self.poll, return_exceptions=True)
        await self.pc.close()
        if self.http:
            await self.http.close()


async def wait_until(test, timeout=WAIT):
    for _ in range(int(timeout / 0.02)):
        if test():
            return
        await asyncio.sleep(0.02)
    raise TimeoutError


def test_two_browsers_each_get_their_robots_channel_tracks_and_commands(local_backend):
    base = local_backend.http_url
    cams = {
        "alice": {"observation.images.cam_front": (220, 30, 40), "observation.images.cam_cam_1": (20, 40, 230)},
        "bob": {"observation.images.cam_top": (30, 200, 60)},
    }

    async def scenario():
        robots = {u: Robot(base, u, c) for u, c in cams.items()}
        peers = {u: BrowserPeer(base, u, poll_interval=0.1) for u in cams}
        try:
            # the browsers start polling before the offers exist
            await asyncio.wait_for(
                asyncio.gather(*(p.connect(timeout=WAIT) for p in peers.values()),
                               *(r.connect() for r in robots.values())),
                WAIT,
            )
            for user, peer in peers.items():
                await peer.wait_connected(WAIT)
                await peer.wait_channel(WAIT)
                names = await peer.wait_for_message(lambda m: m.get("type") == "camera_names", timeout=WAIT)
                assert names == {"type": "camera_names", "names": list(cams[user])}
                assert peer.offer["cameraNames"] == list(cams[user])
                assert (peer.offer["hostname"], peer.offer["ip"]) == ("rig", "10.1.2.3")

                await peer.wait_for_frames(3, tracks=len(cams[user]), timeout=WAIT)
                assert [t.index for t in peer.tracks] == list(range(len(cams[user])))
                for track, rgb in zip(peer.tracks, cams[user].values()):
                    frame = track.last_frame
                    assert frame.shape == (120, 160, 3) and frame.dtype == np.uint8
                    assert np.abs(frame.reshape(-1, 3).mean(axis=0) - rgb).max() < 20  # lossy video

            # statuses in order, commands both ways
            robots["alice"].channel.send(json.dumps({"status": "waiting"}))
            robots["alice"].channel.send(json.dumps({"status": "recording", "episode": 1}))
            rec = await peers["alice"].wait_for_status("recording", timeout=WAIT)
            assert rec == {"status": "recording", "episode": 1}
            assert peers["alice"].messages[1:] == [{"status": "waiting"}, rec]
            assert len(peers["bob"].messages) == 1  # only its own camera_names

            peers["bob"].send({"command": "start", "repoId": "bob/set"})
            peers["bob"].send_text("not json")
            await wait_until(lambda: len(robots["bob"].received) == 2)
            assert robots["bob"].received == ['{"command": "start", "repoId": "bob/set"}', "not json"]
            assert robots["alice"].received == []

            with pytest.raises(TimeoutError):
                await peers["bob"].wait_for_status("idle", timeout=0.2)
        finally:
            for p in peers.values():
                await p.close()
            for r in robots.values():
                await r.close()
        assert peers["alice"].pc.connectionState == "closed"
        with pytest.raises(RuntimeError, match="not open"):
            peers["alice"].send({"command": "end"})

    asyncio.run(scenario())

    # the candidates went through the browser-side routes
    posted = [r.json for r in local_backend.requests("/webrtc/ice", "POST") if r.json["sender"] == "browser"]
    assert {c["userId"] for c in posted} == {"alice", "bob"}
    assert all(c["candidate"].startswith("candidate:") for c in posted)
    polls = local_backend.requests("/webrtc/ice", "GET")
    assert {r.query["receiver"] for r in polls} == {"robot", "browser"}


def test_threaded_browser_peer_fixture_plays_the_browser_for_blocking_callers(local_backend, browser_peer):
    peer = browser_peer("carol")  # waits for the offer in the background
    robot = Robot(local_backend.http_url, "carol", {"observation.images.front": (250, 250, 250)})
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(robot.connect(), WAIT))
        # the robot's loop must keep running while the blocking peer calls wait
        t = threading.Thread(target=loop.run_forever, daemon=True)
        t.start()
        try:
            peer.wait_connected(WAIT)
            peer.wait_channel(WAIT)
            assert peer.wait_for_message(timeout=WAIT) == {"type": "camera_names", "names": ["observation.images.front"]}
            peer.wait_for_frames(2, timeout=WAIT)
            assert peer.tracks[0].last_frame.mean() > 200
            peer.send({"command": "end_episode"})
            deadline = time.monotonic() + WAIT
            while not robot.received and time.monotonic() < deadline:
                time.sleep(0.02)
            assert robot.received == ['{"command": "end_episode"}']
        finally:
            asyncio.run_coroutine_threadsafe(robot.close(), loop).result(10)
            loop.call_soon_threadsafe(loop.stop)
            t.join(5)
    finally:
        loop.close()


def test_browser_peer_without_an_offer_times_out(local_backend):
    async def scenario():
        peer = BrowserPeer(local_backend.http_url, "nobody", poll_interval=0.05)
        try:
            with pytest.raises(TimeoutError, match="no offer for user 'nobody'"):
                await peer.connect(timeout=0.3)
            with pytest.raises(TimeoutError, match="control"):
                await peer.wait_channel(0.1)
        finally:
            await peer.close()

    asyncio.run(scenario())
