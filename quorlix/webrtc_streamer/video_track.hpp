// The camera video track (CameraVideoTrack): each camera's latest RGB image converted to a
// yuv420p frame off the event loop's thread and without the GIL, and a black frame until the
// first image arrives. Private to quorlix/webrtc_streamer.cpp (one translation unit).
#pragma once

#include "../common/work_pool.hpp"
#include "../yuv420.hpp"
#include "module.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace webrtc_streamer {

// Each frame goes to aiortc already in yuv420p, the pixel format of its encoders, so that the
// encoder has no conversion left to do. The colour conversion is ours and runs on the module's
// native thread pool (common/work_pool.hpp), not on the event loop's thread, which also carries
// the peer's packets and the control loop's command polls, nor on the loop's executor, where a
// conversion would cost two hand-overs of the GIL. The pool's thread tells the loop that a frame
// is ready through an eventfd that the loop watches, so it never takes the GIL at all; only the
// frame's allocation and a few attribute reads hold it. The library's own path would copy the RGB
// image into a frame while holding the GIL and convert it again on its encoder thread.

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

// An RGB image to convert, with the frame it goes into: both held (with their buffers) until the
// conversion is over. Made and dropped with the GIL held.
struct Conversion {
    std::optional<HeldBuffer> source;
    yuv420::RgbImage rgb{};
    FramePlanes copied;  // instead: the frame whose planes are copied (the same image again)
    bool copy = false;
    FramePlanes out;
    py::object future;  // settled on the loop with the frame
};

// Opens `image` as an RGB image (raising the ValueError of a frame that is no camera image) and
// makes the frame of its size.
std::unique_ptr<Conversion> prepare(py::handle image) {
    auto c = std::make_unique<Conversion>();
    std::optional<HeldBuffer>& source = c->source;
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

    new_yuv420p_frame(c->out, static_cast<long>(width), static_cast<long>(height));
    c->rgb = yuv420::RgbImage{static_cast<const std::uint8_t*>(view.buf), view.strides[0], view.strides[1],
                              view.strides[2], width, height};
    return c;
}

// The planes of a frame made earlier from the same image, for a frame of its own (the sender sets
// the frame's time and picture type).
std::unique_ptr<Conversion> prepare_copy(py::handle earlier) {
    auto c = std::make_unique<Conversion>();
    c->copy = true;
    const long width = earlier.attr("width").cast<long>(), height = earlier.attr("height").cast<long>();
    c->copied.frame = py::reinterpret_borrow<py::object>(earlier);
    py::sequence planes = earlier.attr("planes");
    for (size_t i = 0; i < 3; ++i) {
        py::object plane = planes[i];
        c->copied.buffers[i].emplace(plane, PyBUF_SIMPLE);
        c->copied.planes[i] = {static_cast<std::uint8_t*>(c->copied.buffers[i]->view().buf),
                               plane.attr("line_size").cast<Py_ssize_t>()};
    }
    new_yuv420p_frame(c->out, width, height);
    c->rgb.width = width;
    c->rgb.height = height;
    return c;
}

void convert(const Conversion& c) {
    if (!c.copy) {
        yuv420::from_rgb(c.rgb, c.out.planes[0], c.out.planes[1], c.out.planes[2]);
        return;
    }
    for (int i = 0; i < 3; ++i) {
        const std::ptrdiff_t rows = i == 0 ? c.rgb.height : (c.rgb.height + 1) / 2;
        const std::ptrdiff_t bytes = i == 0 ? c.rgb.width : (c.rgb.width + 1) / 2;
        for (std::ptrdiff_t row = 0; row < rows; ++row) {
            std::memcpy(c.out.planes[i].data + row * c.out.planes[i].stride,
                        c.copied.planes[i].data + row * c.copied.planes[i].stride, static_cast<size_t>(bytes));
        }
    }
}

// A yuv420p frame of an RGB image (height x width x 3, 8 bits, any strides), converted on the
// calling thread with the GIL released.
py::object frame_from_image(py::handle image) {
    std::unique_ptr<Conversion> c = prepare(image);
    {
        py::gil_scoped_release release;
        convert(*c);
    }
    return c->out.frame;
}

// The conversions of one event loop. The pool's threads touch only `Port`; the conversions and
// their futures live in `LoopConversions`, which a capsule on the loop object owns (so they go
// with the loop) and which the loop's reader of the eventfd settles.
struct Port {
    int fd = -1;
    std::mutex m;
    std::condition_variable idle;
    size_t running = 0;
    std::vector<uint64_t> finished;

    ~Port() {
        if (fd >= 0) ::close(fd);
    }

    // A conversion is over (a pool thread): noted, and the loop woken.
    void done(uint64_t id) {
        {
            std::lock_guard<std::mutex> lock(m);
            finished.push_back(id);
            --running;
        }
        idle.notify_all();
        const uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(fd, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }
};

struct LoopConversions {
    std::shared_ptr<Port> port = std::make_shared<Port>();
    std::unordered_map<uint64_t, std::unique_ptr<Conversion>> jobs;
    uint64_t next = 0;

    // Before the loop object goes, the conversions under way end (they take a millisecond at
    // most); their frames and buffers are dropped here, with the GIL held.
    ~LoopConversions() {
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(port->m);
            port->idle.wait(lock, [&] { return port->running == 0; });
        }
        // A track still waiting for its frame (its sender not stopped yet) gets none.
        for (auto& [id, c] : jobs) {
            try {
                if (!truthy(c->future.attr("done")()) && !truthy(c->future.attr("get_loop")().attr("is_closed")())) {
                    c->future.attr("cancel")();
                }
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("quorlix.webrtc_streamer frame conversion");
            }
        }
    }

    // The loop's reader of the eventfd: the finished conversions' frames to their futures.
    void settle() {
        uint64_t count = 0;
        while (::read(port->fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::vector<uint64_t> ids;
        {
            std::lock_guard<std::mutex> lock(port->m);
            ids.swap(port->finished);
        }
        for (uint64_t id : ids) {
            auto it = jobs.find(id);
            if (it == jobs.end()) continue;
            std::unique_ptr<Conversion> c = std::move(it->second);
            jobs.erase(it);
            // A track stopped meanwhile has cancelled its wait.
            if (!truthy(c->future.attr("done")())) c->future.attr("set_result")(c->out.frame);
        }
    }
};

constexpr const char* kConversionsAttr = "_quorlix_frame_conversions";

// The loop's conversions, made at the first frame (the eventfd watched by the loop), or null when
// the loop cannot watch a descriptor.
LoopConversions* loop_conversions(py::handle loop) {
    py::object held = py::getattr(loop, kConversionsAttr, py::none());
    if (!held.is_none()) return static_cast<LoopConversions*>(py::reinterpret_borrow<py::capsule>(held).get_pointer());
    auto owned = std::make_unique<LoopConversions>();
    owned->port->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (owned->port->fd < 0) return nullptr;
    LoopConversions* conversions = owned.get();
    try {
        loop.attr("add_reader")(owned->port->fd, py::cpp_function([conversions]() { conversions->settle(); }));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        return nullptr;
    }
    py::capsule capsule(owned.release(), [](void* p) { delete static_cast<LoopConversions*>(p); });
    py::setattr(loop, kConversionsAttr, capsule);
    return conversions;
}

// Lets go of the loop's conversions (a streamer's close, once its tracks have stopped): the loop no
// longer watches the eventfd, which closes once the conversions under way have ended. A loop
// object can outlive its close for a while (until the collector finds it), and its descriptor
// must not.
void release_conversions(py::handle loop) {
    py::object held = py::getattr(loop, kConversionsAttr, py::none());
    if (held.is_none()) return;
    auto* conversions = static_cast<LoopConversions*>(py::reinterpret_borrow<py::capsule>(held).get_pointer());
    try {
        loop.attr("remove_reader")(conversions->port->fd);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a closed loop watches nothing any more
    }
    py::delattr(loop, kConversionsAttr);  // the capsule goes, and with it the conversions
}

// The frame of `image`, converted on the pool while the loop goes on (or, with `earlier`, the frame
// made from the same image last time, copied); an awaitable.
py::object converted_frame(py::handle loop, py::handle image, py::handle earlier) {
    LoopConversions* conversions = loop_conversions(loop);
    if (conversions == nullptr) {
        return loop.attr("run_in_executor")(py::none(), py::handle(this_module).attr("_yuv420p_frame"), image);
    }
    std::unique_ptr<Conversion> c = earlier.is_none() ? prepare(image) : prepare_copy(earlier);
    py::object future = loop.attr("create_future")();
    c->future = future;
    const uint64_t id = conversions->next++;
    const Conversion* job = c.get();
    std::shared_ptr<Port> port = conversions->port;
    conversions->jobs.emplace(id, std::move(c));
    {
        std::lock_guard<std::mutex> lock(port->m);
        ++port->running;
    }
    quorlix::WorkPool::shared().post([port, job, id] {
        convert(*job);
        port->done(id);
    });
    return future;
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

// The image a track sent last and the frame made from it (an attribute of the track): an image
// sent again (no newer one came before the tick) is not converted again, its frame is copied.
constexpr const char* kSentAttr = "_sent_frame";

Coro<> track_recv(py::object self) {
    py::object stamp = co_await self.attr("next_timestamp")();
    py::tuple pair = stamp;
    // The reference taken here is the image converted, whatever the caller hands in meanwhile.
    py::object image = self.attr("latest_frame");
    py::object frame;
    if (image.is_none()) {
        frame = black_frame();
    } else {
        py::object sent = py::getattr(self, kSentAttr, py::none());
        py::object earlier = py::none();
        if (!sent.is_none()) {
            py::tuple pair_sent = sent;
            if (py::object(pair_sent[0]).is(image)) earlier = pair_sent[1];
        }
        frame = co_await converted_frame(global("asyncio").attr("get_running_loop")(), image, earlier);
        py::setattr(self, kSentAttr, py::make_tuple(image, frame));
    }
    frame.attr("pts") = pair[0];
    frame.attr("time_base") = pair[1];
    co_return frame;
}

}  // namespace webrtc_streamer
