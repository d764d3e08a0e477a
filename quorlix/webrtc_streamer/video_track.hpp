// The camera video track (CameraVideoTrack): each camera's latest RGB image converted to a
// yuv420p frame off the event loop's thread with the GIL released, and a black frame until the
// first image arrives. Private to quorlix/webrtc_streamer.cpp (one translation unit).
#pragma once

#include "../yuv420.hpp"
#include "module.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace webrtc_streamer {

// Each frame goes to aiortc already in yuv420p, the pixel format of its VP8 encoder, so that the
// encoder has no conversion left to do. The colour conversion is ours and runs with the GIL
// released, on the event loop's executor (where aiortc also encodes), so that the loop thread
// stays free for the peer's other work and the control loop's command polls. The library's own
// path would copy the RGB image into a frame while holding the GIL and convert it again on its
// encoder thread. Only the frame's allocation and a few attribute reads hold the GIL.

constexpr long kBlackWidth = 640;
constexpr long kBlackHeight = 480;

// A buffer of a Python object, released (with the GIL held) when it goes out of scope.
class HeldBuffer {
public:
    HeldBuffer(py::handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
};

// How an image that is no camera image is described in the error: its shape and element type
// when it has them (a NumPy array), else its type.
std::string describe_image(py::handle image) {
    if (py::hasattr(image, "shape") && py::hasattr(image, "dtype")) {
        return "an array of shape " + str(image.attr("shape")) + " and type " + str(image.attr("dtype"));
    }
    return "a " + str(py::type::of(image).attr("__name__"));
}

[[noreturn]] void not_a_camera_image(py::handle image) {
    raise(PyExc_ValueError,
          "A camera frame must be an 8-bit RGB image (height x width x 3), not " + describe_image(image));
}

// The three planes of a new yuv420p frame, writable, with their row strides.
struct FramePlanes {
    py::object frame;
    std::optional<HeldBuffer> buffers[3];
    yuv420::Plane planes[3]{};
};

void new_yuv420p_frame(FramePlanes& out, long width, long height) {
    out.frame = global("VideoFrame")(width, height, "yuv420p");
    py::sequence planes = out.frame.attr("planes");
    const long chroma_rows = (height + 1) / 2;
    for (size_t i = 0; i < 3; ++i) {
        py::object plane = planes[i];
        out.buffers[i].emplace(plane, PyBUF_WRITABLE | PyBUF_SIMPLE);
        const Py_buffer& view = out.buffers[i]->view();
        const auto stride = plane.attr("line_size").cast<Py_ssize_t>();
        const long rows = i == 0 ? height : chroma_rows;
        if (stride <= 0 || view.len < stride * rows) raise(PyExc_RuntimeError, "Unexpected layout of a video frame");
        out.planes[i] = {static_cast<std::uint8_t*>(view.buf), stride};
    }
}

// A yuv420p frame of an RGB image (height x width x 3, 8 bits, any strides).
py::object frame_from_image(py::handle image) {
    std::optional<HeldBuffer> source;
    try {
        source.emplace(image, PyBUF_STRIDES | PyBUF_FORMAT);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // not a buffer at all
        not_a_camera_image(image);
    }
    const Py_buffer& view = source->view();
    const std::string format = view.format != nullptr ? view.format : "B";
    const bool bytes = view.itemsize == 1 && (format == "B" || format == "=B" || format == "<B" || format == ">B");
    if (!bytes || view.ndim != 3 || view.shape[2] != 3) not_a_camera_image(image);
    const Py_ssize_t height = view.shape[0], width = view.shape[1];
    if (height <= 0 || width <= 0) not_a_camera_image(image);

    FramePlanes out;
    new_yuv420p_frame(out, static_cast<long>(width), static_cast<long>(height));
    const yuv420::RgbImage rgb{static_cast<const std::uint8_t*>(view.buf), view.strides[0], view.strides[1],
                               view.strides[2], width, height};
    {
        py::gil_scoped_release release;
        yuv420::from_rgb(rgb, out.planes[0], out.planes[1], out.planes[2]);
    }
    return out.frame;
}

py::object black_frame() {
    FramePlanes out;
    new_yuv420p_frame(out, kBlackWidth, kBlackHeight);
    {
        py::gil_scoped_release release;
        yuv420::black(kBlackWidth, kBlackHeight, out.planes[0], out.planes[1], out.planes[2]);
    }
    return out.frame;
}

void track_init(py::object self, py::object camera_name) {
    global("VideoStreamTrack").attr("__init__")(self);
    self.attr("camera_name") = camera_name;
    self.attr("latest_frame") = py::none();
}

void track_update_frame(py::object self, py::object frame) { self.attr("latest_frame") = frame; }

Coro<> track_recv(py::object self) {
    py::object stamp = co_await self.attr("next_timestamp")();
    py::tuple pair = stamp;
    // The reference taken here is the image converted, whatever the caller hands in meanwhile.
    py::object image = self.attr("latest_frame");
    py::object frame;
    if (image.is_none()) {
        frame = black_frame();
    } else {
        py::object loop = global("asyncio").attr("get_running_loop")();
        py::object convert = py::handle(this_module).attr("_yuv420p_frame");
        frame = co_await loop.attr("run_in_executor")(py::none(), convert, image);
    }
    frame.attr("pts") = pair[0];
    frame.attr("time_base") = pair[1];
    co_return frame;
}

}  // namespace webrtc_streamer
