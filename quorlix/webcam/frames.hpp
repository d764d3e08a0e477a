// Frame reading and command waiting: one read of every camera on the reader (each frame also
// pushed to its preview, failing cameras reported when they start and stop failing), a read that
// has not come back reported as a stall, and the wait for a browser command with the previews
// kept moving.
// Private to quorlix/webcam.cpp (one translation unit).
#pragma once

#include "reader.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webcam {

py::object cam_key(py::object name) { return quorlix::camera_key(name); }

// A camera whose reads start or stop failing is reported once each way.
void note_read(Reader& r, py::handle name, bool ok) {
    py::object count = r.failed_reads.contains(name) ? py::object(r.failed_reads[name]) : py::object(py::int_(0));
    const long failed = count.cast<long>();
    if (ok) {
        if (failed > 0) {
            r.failed_reads[name] = 0;
            log::warning(cat("Camera '", name, "' delivers frames again, after ", failed, " failed read(s)"));
        }
        return;
    }
    if (failed == 0) {
        log::warning(cat("Camera '", name,
                         "' failed to deliver a frame: frames are recorded without its image until it does"));
    }
    r.failed_reads[name] = failed + 1;
}

// One read of every capture, on the calling thread: the RGB frames of the selected cameras, each
// also pushed to its preview. With a reader, the camera being read is kept for the stall report,
// and failing cameras are reported when the reader tracks them.
py::dict read_cameras(py::object caps, py::object session, py::object selected, Reader* r) {
    py::dict frames;
    const bool filtered = !selected.is_none() && truthy(selected);
    py::object cv2 = global("cv2");
    for (auto item : caps.attr("items")()) {
        auto [name, cap] = unpack<2>(item);
        if (r) r->reading = name;
        auto [ret, frame] = unpack<2>(cap.attr("read")());
        if (r) r->reading = py::none();
        const bool ok = truthy(ret);
        if (r && r->track_health) note_read(*r, name, ok);
        if (!ok) continue;
        py::object key = global("_cam_key")(name);
        // An unselected camera is still read, so that its device keeps delivering fresh frames.
        if (filtered && !contains(selected, key)) continue;
        py::object rgb = cv2.attr("cvtColor")(frame, cv2.attr("COLOR_BGR2RGB"));
        frames[key] = rgb;
        session.attr("update_frame")(key, rgb);
    }
    return frames;
}

py::dict read_frames(py::object caps, py::object session, py::object selected) {
    return read_cameras(caps, session, selected, nullptr);
}

// The cameras' reads in parallel: each camera is read (and its frame converted) on its own lane,
// on the reader's thread the frames are then taken in the table's order as read_cameras takes
// them: failing cameras reported, the selection applied, the previews pushed. The first error of a
// read, in the table's order, is raised once every read has ended.
struct LaneRead {
    py::object name, ret = py::none(), frame = py::none(), rgb = py::none(), error = py::none();
};

struct Latch {
    std::mutex m;
    std::condition_variable cv;
    size_t left;
    explicit Latch(size_t n) : left(n) {}
    void count_down() {
        {
            std::lock_guard<std::mutex> lock(m);
            --left;
        }
        cv.notify_all();
    }
};

py::dict read_cameras_in_parallel(Reader& r, py::object caps, py::object session, py::object selected) {
    const bool filtered = !selected.is_none() && truthy(selected);
    std::vector<py::object> names, captures;
    for (auto item : caps.attr("items")()) {
        auto [name, cap] = unpack<2>(item);
        names.push_back(name);
        captures.push_back(cap);
    }
    while (r.lanes.size() < names.size()) r.lanes.push_back(start_reader());
    std::vector<std::shared_ptr<LaneRead>> reads;
    auto latch = std::make_shared<Latch>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        auto read = std::make_shared<LaneRead>();
        read->name = names[i];
        reads.push_back(read);
        auto job = std::make_unique<Job>();
        job->future = py::none();
        py::object cap = captures[i];
        job->work = [read, latch, cap, filtered, selected](Reader& lane) {
            try {
                lane.reading = read->name;
                auto [ret, frame] = unpack<2>(cap.attr("read")());
                lane.reading = py::none();
                read->ret = ret;
                read->frame = frame;
                // An unselected camera is read, not converted (read_cameras drops its frame).
                if (truthy(ret) && (!filtered || contains(selected, global("_cam_key")(read->name)))) {
                    py::object cv2 = global("cv2");
                    read->rgb = cv2.attr("cvtColor")(frame, cv2.attr("COLOR_BGR2RGB"));
                }
            } catch (py::error_already_set& e) {
                lane.reading = py::none();
                read->error = e.value();
            }
            latch->count_down();
            return py::object(py::none());
        };
        if (!push(r.lanes[i], std::move(job))) latch->count_down();  // the process is ending
    }
    {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(latch->m);
        latch->cv.wait(lock, [&] { return latch->left == 0; });
    }
    for (const auto& read : reads) {
        if (!read->error.is_none()) raise(read->error);
    }
    py::dict frames;
    for (const auto& read : reads) {
        const bool ok = truthy(read->ret);
        if (r.track_health) note_read(r, read->name, ok);
        if (!ok || read->rgb.is_none()) continue;
        py::object key = global("_cam_key")(read->name);
        frames[key] = read->rgb;
        session.attr("update_frame")(key, read->rgb);
    }
    return frames;
}

// A read of every camera on the reader (several cameras in parallel, on their lanes), as a future.
py::object start_read(const std::shared_ptr<Reader>& r, py::object caps, py::object session, py::object selected) {
    return submit(r, [caps, session, selected](Reader& reader) {
        if (py::len(caps) > 1) return py::object(read_cameras_in_parallel(reader, caps, session, selected));
        return py::object(read_cameras(caps, session, selected, &reader));
    });
}

// Waits up to `seconds` for a read; true when it is done. A read that has been under way for
// long is reported once.
Coro<> read_done_within(std::shared_ptr<Reader> r, py::object future, double seconds) {
    if (!truthy(future.attr("done")())) {
        co_await global("asyncio").attr("wait")(py::make_tuple(future), "timeout"_a = seconds);
    }
    if (truthy(future.attr("done")())) co_return py::bool_(true);
    double since = 0.0;
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(r->m);
        busy = r->busy;
        since = r->busy_since;
    }
    if (busy && !r->stall_reported && now_seconds() - since >= kStallReport) {
        r->stall_reported = true;
        py::object name = camera_being_read(*r);
        log::warning(cat("Camera ", name.is_none() ? std::string("read") : cat("'", name, "'"),
                         " has not answered for ", format("{:.1f}", now_seconds() - since),
                         " s: no frame is taken until it does"));
    }
    co_return py::bool_(false);
}

void give_up(py::object& future) {
    if (!future.is_none()) future.attr("cancel")();
    future = py::none();
}

// Previews (through reads on the reader) until the browser sends `target` or "end".
Coro<> wait_on_reader(std::shared_ptr<Reader> r, py::object session, py::object caps, py::object target,
                      py::object selected) {
    py::str end("end");
    py::object pending = py::none();
    try {
        for (;;) {
            py::object cmd =
                co_await session.attr("wait_for_command")("timeout"_a = kPreviewPoll, "blocking"_a = false);
            if (cmd.equal(target) || cmd.equal(end)) {
                give_up(pending);
                co_return cmd;
            }
            // Keep the previews moving while waiting; the frames themselves are not kept.
            if (pending.is_none()) pending = start_read(r, caps, session, selected);
            py::object done = co_await read_done_within(r, pending, kReadGrace);
            if (truthy(done)) {
                py::object finished = pending;
                pending = py::none();
                finished.attr("result")();  // a failed read ends the wait with its error
            }
        }
    } catch (...) {
        give_up(pending);
        throw;
    }
}

Coro<> wait_for(py::object session, py::object caps, py::object target, py::object selected) {
    std::shared_ptr<Reader> r = start_reader();
    try {
        py::object cmd = co_await wait_on_reader(r, session, caps, target, selected);
        stop_reader(r);
        co_return cmd;
    } catch (...) {
        stop_reader(r);
        throw;
    }
}

}  // namespace webcam
