"""The camera tracks' real-time encoders and their frames: VP8 payloads as RFC 7741 has them, that
decode to the picture; a key frame when asked; the bit rate within aiortc's limits; H.264 that
decodes; the encoders aiortc's senders use for VP8 and H.264 once a streamer made a peer
connection; the frame conversion exact whatever the image's memory layout; the tracks' frames
converted off the event loop, each to its own track, leaving no descriptor behind."""

import asyncio
import fractions
import gc
import os

import av
import cv2
import numpy as np
import pytest

from aiortc.mediastreams import VIDEO_TIME_BASE, convert_timebase

import quorlix.webrtc_streamer as ws
from quorlix.webrtc_streamer import CameraVideoTrack, WebRTCStreamer


def moving_images(n, shape=(240, 320, 3)):
    rng = np.random.default_rng(3)
    base = cv2.GaussianBlur(rng.integers(0, 256, (shape[0], shape[1] + 8 * n, 3), dtype=np.uint8), (0, 0), 3.0)
    return [np.ascontiguousarray(base[:, 8 * i: 8 * i + shape[1]]) for i in range(n)]


def frames_of(images):
    out = []
    for i, image in enumerate(images):
        frame = ws._yuv420p_frame(image)
        frame.pts, frame.time_base = 3000 * i, fractions.Fraction(1, 90000)
        out.append(frame)
    return out


def rgb_of(frame):
    return frame.to_ndarray(format="rgb24").astype(int)


def vp8_frame_bytes(payloads, picture_id):
    """The VP8 frame carried by one frame's payloads, after checking their descriptors."""
    data = b""
    for k, payload in enumerate(payloads):
        assert len(payload) <= 1300
        assert payload[0] == (0x90 if k == 0 else 0x80)  # X, S on the first payload, partition 0
        assert payload[1] == 0x80  # a picture id follows
        assert ((payload[2] & 0x7F) << 8 | payload[3]) == picture_id and payload[2] & 0x80
        data += payload[4:]
    return data


def test_vp8_payloads_decode_to_the_pictures_and_a_key_frame_comes_when_asked():
    images = moving_images(12)
    encoder = ws._RealtimeVp8Encoder()
    first_id = encoder.picture_id
    decoder = av.CodecContext.create("libvpx", "r")
    stream = []
    for i, frame in enumerate(frames_of(images)):
        payloads, timestamp = encoder.encode(frame, force_keyframe=i == 7)
        assert timestamp == convert_timebase(frame.pts, frame.time_base, VIDEO_TIME_BASE)  # as aiortc times it
        data = vp8_frame_bytes(payloads, (first_id + i) % 32768)
        key = data[0] & 1 == 0  # the frame tag's key frame bit is 0 on a key frame
        assert key == (i in (0, 7)), i
        stream.append(data)
        [picture] = decoder.decode(av.Packet(data))
        assert np.abs(rgb_of(picture) - images[i]).mean() < 6, i
    # from the key frame asked for, a new decoder shows the picture
    fresh = av.CodecContext.create("libvpx", "r")
    [picture] = fresh.decode(av.Packet(stream[7]))
    assert np.abs(rgb_of(picture) - images[7]).mean() < 6


def test_vp8_bit_rate_stays_within_aiortcs_limits_and_a_new_rate_starts_a_new_stream():
    encoder = ws._RealtimeVp8Encoder()
    assert encoder.target_bitrate == 500000
    encoder.target_bitrate = 10
    assert encoder.target_bitrate == 250000
    encoder.target_bitrate = 10**12
    assert encoder.target_bitrate == 1500000
    frames = frames_of(moving_images(3))
    encoder.encode(frames[0])
    encoder.encode(frames[1])
    encoder.target_bitrate = 700000  # moved by more than a tenth: a new encoder, a key frame
    payloads, _ = encoder.encode(frames[2])
    assert payloads[0][4] & 1 == 0
    encoder.reset()
    assert encoder.codec is None


def test_h264_decodes_to_the_pictures_and_a_key_frame_comes_when_asked():
    images = moving_images(8)
    encoder = ws._RealtimeH264Encoder()
    decoder = av.CodecContext.create("h264", "r")
    shown = 0
    for i, frame in enumerate(frames_of(images)):
        nals = list(encoder._encode_frame(frame, i == 5))
        assert nals
        types = {nal[0] & 0x1F for nal in nals}
        assert (5 in types) == (i in (0, 5)), (i, types)  # IDR slices on the key frames only
        payloads, _ = encoder._packetize(nals), None
        assert all(len(p) <= 1300 for p in payloads)
        for picture in decoder.decode(av.Packet(b"".join(b"\x00\x00\x00\x01" + nal for nal in nals))):
            assert np.abs(rgb_of(picture) - images[shown]).mean() < 8
            shown += 1
    assert shown >= 6


def test_the_senders_use_the_real_time_encoders_for_vp8_and_h264_once_a_streamer_made_a_peer():
    from aiortc import RTCRtpCodecParameters
    import aiortc.rtcrtpsender as sender

    async def body():
        streamer = WebRTCStreamer("http://127.0.0.1:9", user_id="u")
        await streamer.create_peer_connection(["observation.images.cam_front"])
        await streamer.close()

    asyncio.run(body())
    vp8 = RTCRtpCodecParameters(mimeType="video/VP8", clockRate=90000, payloadType=96)
    h264 = RTCRtpCodecParameters(mimeType="video/H264", clockRate=90000, payloadType=97)
    opus = RTCRtpCodecParameters(mimeType="audio/opus", clockRate=48000, channels=2, payloadType=111)
    assert type(sender.get_encoder(vp8)) is ws._RealtimeVp8Encoder
    assert type(sender.get_encoder(h264)) is ws._RealtimeH264Encoder
    from aiortc.codecs.opus import OpusEncoder

    assert type(sender.get_encoder(opus)) is OpusEncoder
    asyncio.run(body())  # a second streamer does not wrap the function again
    assert type(sender.get_encoder(vp8)) is ws._RealtimeVp8Encoder


def planes(frame):
    return [np.frombuffer(memoryview(p), np.uint8).reshape(p.height, p.line_size)[:, : p.width].copy()
            for p in frame.planes]


@pytest.mark.parametrize("shape", [(1, 1), (2, 16), (7, 13), (31, 65), (240, 320)])
def test_the_conversion_is_the_same_whatever_the_layout(shape):
    """The packed layout takes the vector path, other layouts the plain one: the same planes."""
    image = np.random.default_rng(shape[0]).integers(0, 256, (*shape, 3), dtype=np.uint8)
    wide = np.zeros((shape[0], 2 * shape[1], 3), np.uint8)
    wide[:, ::2] = image
    reference = planes(ws._yuv420p_frame(image))
    for other in (wide[:, ::2], np.asfortranarray(image)):
        for a, b in zip(reference, planes(ws._yuv420p_frame(other))):
            np.testing.assert_array_equal(a, b)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_many_tracks_get_their_own_frames_and_a_loop_leaves_no_descriptor():
    colours = [(20 * i, 255 - 20 * i, (70 * i) % 256) for i in range(10)]

    async def body():
        tracks = [CameraVideoTrack(camera_name=f"observation.images.cam_{i}") for i in range(len(colours))]
        for track, colour in zip(tracks, colours):
            track.update_frame(np.full((48, 64, 3), colour, np.uint8))
        previous = None
        for _ in range(3):
            frames = await asyncio.gather(*(track.recv() for track in tracks))
            for frame, colour in zip(frames, colours):
                assert np.abs(rgb_of(frame) - colour).max() <= 4
            if previous is not None:  # the same images again: frames of their own, the same planes
                for a, b in zip(previous, frames):
                    assert a is not b and a.pts != b.pts
                    for pa, pb in zip(planes(a), planes(b)):
                        np.testing.assert_array_equal(pa, pb)
            previous = frames
        # a wait given up while its frame is converted leaves the next frames right
        pending = asyncio.ensure_future(tracks[0].recv())
        await asyncio.sleep(0)
        pending.cancel()
        frame = await tracks[0].recv()
        assert np.abs(rgb_of(frame) - colours[0]).max() <= 4
        for track in tracks:
            track.stop()

    asyncio.run(body())  # once, for the pool's threads
    gc.collect()
    before = open_descriptors()
    for _ in range(3):
        asyncio.run(body())
        gc.collect()
    assert open_descriptors() == before
