// The camera tracks' real-time encoders: VP8 and H.264, whichever the browser takes, encoded by
// the video library's libvpx and libx264 (PyAV) with settings for live previews, packed into RTP
// payloads natively. Private to quorlix/webrtc_streamer.cpp (one translation unit).
//
// aiortc encodes each track's frames with its own encoders, set for one camera: VP8 at libvpx's
// speed 6 with its noise filter (about 3 ms of processor time per 640x480 frame here, twice the
// rest of a frame's way through quorlix), H.264 at libx264's default preset (more than that). With
// eight cameras and more, the previews fell behind. These encoders take the fastest real-time
// settings of each library, no noise filter, one thread per encoder (the cameras' encoders run in
// parallel on the event loop's executor), and keep everything the browser sees as aiortc sends
// it: the codec, the constant bit rate that follows the browser's estimate (aiortc's limits),
// a key frame when the browser asks for one, and the packets' format (RFC 7741 for VP8, RFC 6184
// for H.264). The encoding itself runs without the GIL (inside the library); the GIL is held only
// to hand the frame over and to make the payloads.
//
// aiortc picks a sender's encoder with `get_encoder` of its RTP sender's module; the first peer
// connection of a streamer puts these two in for VP8 and H.264 (every other codec keeps aiortc's).
#pragma once

#include "module.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace webrtc_streamer {

// aiortc's limits of the VP8 bit rate (bits per second), which the browser's estimate moves in.
constexpr long kVp8DefaultBitrate = 500000;
constexpr long kVp8MinBitrate = 250000;
constexpr long kVp8MaxBitrate = 1500000;
// The largest RTP payload, as aiortc's.
constexpr size_t kPacketMax = 1300;
// VP8 picture ids are 15 bits.
constexpr long kPictureIds = 1L << 15;

// libvpx: real-time deadline at its fastest speed, no look-ahead, constant bit rate within the
// buffer that aiortc sets (one second), no noise filter, one token partition.
py::dict vp8_options(long bitrate) {
    py::dict o;
    const std::string rate = std::to_string(bitrate);
    o["bufsize"] = rate;
    o["cpu-used"] = "16";
    o["deadline"] = "realtime";
    o["lag-in-frames"] = "0";
    o["minrate"] = rate;
    o["maxrate"] = rate;
    o["noise-sensitivity"] = "0";
    o["overshoot-pct"] = "15";
    o["static-thresh"] = "1";
    o["undershoot-pct"] = "100";
    return o;
}

// The bytes of the packets the library produced, one after the other.
std::string packet_bytes(py::handle packets) {
    std::string data;
    for (py::handle packet : packets) {
        Py_buffer view;
        if (PyObject_GetBuffer(packet.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        data.append(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
        PyBuffer_Release(&view);
    }
    return data;
}

// VP8 payloads (RFC 7741): each starts with the payload descriptor carrying the 15-bit picture id,
// the first one flagged as the start of the partition; the frame is cut into payloads of at most
// kPacketMax bytes.
py::list vp8_payloads(const std::string& data, long picture_id) {
    py::list payloads;
    const unsigned char id_high = static_cast<unsigned char>(0x80 | ((picture_id >> 8) & 0x7F));
    const unsigned char id_low = static_cast<unsigned char>(picture_id & 0xFF);
    constexpr size_t kDescriptor = 4;
    size_t pos = 0;
    bool first = true;
    while (pos < data.size()) {
        const size_t size = std::min(data.size() - pos, kPacketMax - kDescriptor);
        py::bytes payload = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kDescriptor + size)));
        if (!payload) throw py::error_already_set();
        auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(payload.ptr()));
        out[0] = first ? 0x90 : 0x80;  // X, and S on the first payload; partition 0
        out[1] = 0x80;                  // I: a picture id follows
        out[2] = id_high;               // M: the long (15-bit) form
        out[3] = id_low;
        std::memcpy(out + kDescriptor, data.data() + pos, size);
        payloads.append(payload);
        pos += size;
        first = false;
    }
    return payloads;
}

long clamp_bitrate(py::handle value, long low, long high) {
    const long rate = py::int_(py::reinterpret_borrow<py::object>(value)).cast<long>();
    return std::clamp(rate, low, high);
}

// The encoder's bit rate moved by more than a tenth from the one it was made with (aiortc makes a
// new one then).
bool bitrate_moved(py::handle codec, long target) {
    const long made = codec.attr("bit_rate").cast<long>();
    return made <= 0 || std::abs(static_cast<double>(target - made)) / static_cast<double>(made) > 0.1;
}

py::object as_yuv420p(py::object frame) {
    if (!py::str(frame.attr("format").attr("name")).equal(py::str("yuv420p"))) {
        frame = frame.attr("reformat")("format"_a = "yuv420p");
    }
    return frame;
}

void vp8_init(py::object self) {
    self.attr("codec") = py::none();
    self.attr("picture_id") = import("random").attr("randint")(0, kPictureIds - 1);
    self.attr("_target_bitrate") = kVp8DefaultBitrate;
}

// The frame's time in the RTP clock of video (90 kHz), as aiortc converts it.
py::object rtp_time(py::handle frame) {
    py::object streams = import("aiortc.mediastreams");
    return streams.attr("convert_timebase")(frame.attr("pts"), frame.attr("time_base"), streams.attr("VIDEO_TIME_BASE"));
}

py::tuple vp8_encode(py::object self, py::object frame, py::object force_keyframe) {
    frame = as_yuv420p(frame);
    const long target = self.attr("_target_bitrate").cast<long>();
    py::object codec = self.attr("codec");
    if (!codec.is_none() && (!frame.attr("width").equal(codec.attr("width")) ||
                             !frame.attr("height").equal(codec.attr("height")) || bitrate_moved(codec, target))) {
        codec = py::none();
    }
    if (truthy(force_keyframe)) frame.attr("pict_type") = import("av.video.frame").attr("PictureType").attr("I");
    if (codec.is_none()) {
        codec = import("av").attr("CodecContext").attr("create")("libvpx", "w");
        codec.attr("width") = frame.attr("width");
        codec.attr("height") = frame.attr("height");
        codec.attr("bit_rate") = target;
        codec.attr("pix_fmt") = "yuv420p";
        codec.attr("gop_size") = 3000;
        codec.attr("qmin") = 2;
        codec.attr("qmax") = 56;
        codec.attr("options") = vp8_options(target);
        codec.attr("thread_count") = 1;
        self.attr("codec") = codec;
    }
    const std::string data = packet_bytes(codec.attr("encode")(frame));
    const long picture_id = self.attr("picture_id").cast<long>();
    py::list payloads = vp8_payloads(data, picture_id);
    py::object timestamp = rtp_time(frame);
    self.attr("picture_id") = (picture_id + 1) % kPictureIds;
    return py::make_tuple(payloads, timestamp);
}

py::tuple vp8_pack(py::object self, py::object packet) {
    const long picture_id = self.attr("picture_id").cast<long>();
    py::list payloads = vp8_payloads(packet_bytes(py::make_tuple(packet)), picture_id);
    py::object timestamp = rtp_time(packet);
    self.attr("picture_id") = (picture_id + 1) % kPictureIds;
    return py::make_tuple(payloads, timestamp);
}

// A new stream (another track, another codec) gets a new encoder; the picture id goes on
// increasing by one per frame (RFC 7741).
void vp8_reset(py::object self) { self.attr("codec") = py::none(); }

// H.264 through aiortc's own encoder (its Annex B splitting, STAP-A and FU-A packets, limits of
// the bit rate), with libx264's real-time settings: the fastest presets keep Baseline's tools
// and no frame is held back (zero latency).
py::object h264_encode_frame(py::object self, py::object frame, py::object force_keyframe) {
    py::object codec = self.attr("codec");
    const long target = py::int_(self.attr("target_bitrate")).cast<long>();
    if (!codec.is_none() && (!frame.attr("width").equal(codec.attr("width")) ||
                             !frame.attr("height").equal(codec.attr("height")) || bitrate_moved(codec, target))) {
        self.attr("reset")();
        codec = py::none();
    }
    py::object types = import("av.video.frame").attr("PictureType");
    frame.attr("pict_type") = truthy(force_keyframe) ? types.attr("I") : types.attr("NONE");
    if (codec.is_none()) {
        py::object fractions = import("fractions");
        codec = import("av").attr("CodecContext").attr("create")("libx264", "w");
        codec.attr("width") = frame.attr("width");
        codec.attr("height") = frame.attr("height");
        codec.attr("bit_rate") = target;
        codec.attr("pix_fmt") = "yuv420p";
        codec.attr("framerate") = fractions.attr("Fraction")(30, 1);
        codec.attr("time_base") = fractions.attr("Fraction")(1, 30);
        py::dict options;
        options["level"] = "31";
        options["tune"] = "zerolatency";
        options["preset"] = "superfast";
        codec.attr("options") = options;
        codec.attr("profile") = "Baseline";
        codec.attr("thread_count") = 1;
        self.attr("codec") = codec;
    }
    const std::string data = packet_bytes(codec.attr("encode")(frame));
    if (data.empty()) return py::list();
    return py::list(self.attr("_split_bitstream")(py::bytes(data)));
}

// The encoder aiortc's sender makes for a codec: ours for VP8 and H.264, aiortc's for the rest.
py::object realtime_get_encoder(py::object original, py::object codec) {
    const std::string mime = py::str(codec.attr("mimeType").attr("lower")());
    if (mime == "video/vp8") return py::handle(this_module).attr("_RealtimeVp8Encoder")();
    if (mime == "video/h264") return py::handle(this_module).attr("_RealtimeH264Encoder")();
    return original(codec);
}

// Puts the encoders in (again, when something else has replaced the function since).
void install_encoders() {
    static PyObject* installed = nullptr;  // compared only, never used: no reference is held
    py::object sender = import("aiortc.rtcrtpsender");
    py::object current = sender.attr("get_encoder");
    if (current.ptr() == installed) return;
    py::object wrapper = py::cpp_function([current](py::object codec) { return realtime_get_encoder(current, codec); },
                                          py::name("get_encoder"));
    sender.attr("get_encoder") = wrapper;
    installed = wrapper.ptr();
}

py::object vp8_target_bitrate(py::object self) { return self.attr("_target_bitrate"); }
void vp8_set_target_bitrate(py::object self, py::object bitrate) {
    self.attr("_target_bitrate") = clamp_bitrate(bitrate, kVp8MinBitrate, kVp8MaxBitrate);
}

constexpr const char* kVp8Doc =
    "VP8 encoder of a camera track: libvpx at its fastest real-time settings, constant bit rate.";
constexpr const char* kH264Doc =
    "H.264 encoder of a camera track: aiortc's, with libx264's real-time settings.";

void define_encoders(py::module_& m) {
    ClassBuilder(m, "_RealtimeVp8Encoder", kVp8Doc, py::make_tuple(import("aiortc.codecs.base").attr("Encoder")))
        .method("__init__", &vp8_init, Sig().returns("None"), "Create the encoder; the library's encoder comes with the first frame.")
        .method("encode", &vp8_encode,
                Sig().arg("frame", "VideoFrame").arg("force_keyframe", "bool", false).returns("tuple[list[bytes], int]"),
                "Encode one frame into RTP payloads; returns them with the frame's RTP time.")
        .method("pack", &vp8_pack, Sig().arg("packet", "Any").returns("tuple[list[bytes], int]"),
                "Pack an encoded frame into RTP payloads; returns them with the frame's RTP time.")
        .method("reset", &vp8_reset, Sig().returns("None"), "Start a new stream with the next frame.")
        .attr("target_bitrate", import("builtins").attr("property")(
                                    py::cpp_function(&vp8_target_bitrate), py::cpp_function(&vp8_set_target_bitrate),
                                    py::none(), "Target bit rate in bits per second."))
        .finish();
    ClassBuilder(m, "_RealtimeH264Encoder", kH264Doc, py::make_tuple(import("aiortc.codecs.h264").attr("H264Encoder")))
        .method("_encode_frame", &h264_encode_frame,
                Sig().arg("frame", "VideoFrame").arg("force_keyframe", "bool").returns("list[bytes]"),
                "Encode one frame; returns its NAL units.")
        .finish();
}

}  // namespace webrtc_streamer
