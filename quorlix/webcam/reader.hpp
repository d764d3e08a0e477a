// The reader thread of a run: every OpenCV call on a capture of the run (open, settings, read,
// release) goes to it, one job at a time, and the run's coroutine awaits the result; the release
// of the cameras at the end of a run, and the exit hook that ends the process when a reader is
// still inside OpenCV at exit. A read of several cameras is spread over one more reading thread
// per camera (its lanes), so that the cameras are read in parallel: a read waits for the
// camera's next frame and decodes it, and one after the other they made a pass over eight
// cameras last longer than a frame period.
//
// Cameras are never touched on the event loop: the loop also carries the WebRTC peer and the
// signalling polls, and a camera read waits for the device's next frame, or stalls for good when
// the device hangs. OpenCV drops the GIL while it works, so the loop keeps serving the browser.
//
// A stalled read must not hold the process at its end either. The reader is a daemon thread, so
// the interpreter does not wait for it; but a thread that comes back from OpenCV while the
// interpreter finalises is ended by the interpreter with a forced unwind, which OpenCV's
// exception handlers turn into an abort ("FATAL: exception not rethrown"). So a run gives its
// stuck reader up (after a short wait for the read), and an exit hook ends the process without
// the interpreter's finalisation when a reader is still inside OpenCV at exit: the read can then
// never come back into a finalising interpreter.
// Private to quorlix/webcam.cpp (one translation unit).
#pragma once

#include "../common/exit_now.hpp"
#include "module.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace webcam {

struct Reader;

// One piece of camera work; `stop` ends the thread instead.
struct Job {
    std::function<py::object(Reader&)> work;
    py::object future;  // asyncio future settled on `loop` with the result, or None
    py::object loop;
    bool stop = false;
};

struct Reader {
    // Used with the GIL held, by the run's coroutine and by the thread.
    py::dict caps;            // camera name -> open capture, in the camera table's order
    py::dict failed_reads;    // camera name -> reads failed in a row
    py::object reading;       // name of the camera being read, while a read is under way
    bool stall_reported = false;
    bool abandoned = false;   // the run ended without it: a read never came back
    std::vector<std::shared_ptr<Reader>> lanes;  // the reading threads of the cameras (GIL), made at the first read
    bool track_health = false;
    int exit_status = 1;      // the process's status when the exit hook has to end it

    // Shared with waits that run without the GIL.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Job>> jobs;
    bool busy = false;        // inside a job, that is inside OpenCV
    double busy_since = 0.0;
    bool stopping = false;    // told to end
    bool running = true;      // the thread has not ended

    // True when the thread cannot be inside OpenCV any more, nor be woken: it has ended, or it
    // sleeps with nothing to do.
    bool settled() const { return !running || (!busy && !stopping && jobs.empty()); }
};

// Every reader made, for the exit hook; nothing here holds a Python object.
std::mutex registry_mutex;
std::vector<std::weak_ptr<Reader>>* registry = new std::vector<std::weak_ptr<Reader>>();
bool exiting = false;  // the exit hook ran: no reader may be woken any more

void settle(py::object future, py::object value, py::object error) {
    if (truthy(future.attr("done")())) return;  // given up by the run
    if (!error.is_none()) {
        future.attr("set_exception")(error);
    } else {
        future.attr("set_result")(value);
    }
}

// The thread's loop: one job at a time, in order, until a stop job. It waits without the GIL.
void work(const std::shared_ptr<Reader>& r) {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(r->m);
            r->cv.wait(lock, [&] { return !r->jobs.empty(); });
            job = std::move(r->jobs.front());
            r->jobs.pop_front();
            if (!job->stop) {
                r->busy = true;
                r->busy_since = now_seconds();
            }
        }
        if (job->stop) break;
        py::object value = py::none(), error = py::none();
        try {
            value = job->work(*r);
        } catch (py::error_already_set& e) {
            error = e.value();
        } catch (std::exception& e) {
            error = import("builtins", "RuntimeError")(e.what());
        }
        const double took = now_seconds() - r->busy_since;
        {
            std::lock_guard<std::mutex> lock(r->m);
            r->busy = false;
        }
        r->cv.notify_all();
        if (r->stall_reported) {
            r->stall_reported = false;
            log::warning(cat("Cameras answer again, after ", format("{:.1f}", took), " s"));
        }
        if (!job->future.is_none()) {
            try {
                job->loop.attr("call_soon_threadsafe")(global("_settle"), job->future, value, error);
            } catch (py::error_already_set&) {
                // The run's loop is closed: nobody waits for this result any more.
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->running = false;
    }
    r->cv.notify_all();
}

std::shared_ptr<Reader> start_reader() {
    auto r = std::make_shared<Reader>();
    r->reading = py::none();
    py::cpp_function target([r]() { work(r); }, py::name("camera_reader"));
    py::object thread = import("threading", "Thread")("target"_a = target, "name"_a = "quorlix-webcam-read",
                                                     "daemon"_a = true);
    thread.attr("start")();
    std::lock_guard<std::mutex> lock(registry_mutex);
    std::erase_if(*registry, [](const std::weak_ptr<Reader>& weak) { return weak.expired(); });
    registry->push_back(r);
    return r;
}

// Hands a job to the reader; false once the process is ending (the thread is then left asleep:
// waking it inside a finalising interpreter would end it with a forced unwind).
bool push(const std::shared_ptr<Reader>& r, std::unique_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> registry_lock(registry_mutex);
        if (exiting || Py_IsFinalizing()) return false;
    }
    {
        std::lock_guard<std::mutex> lock(r->m);
        if (job->stop) r->stopping = true;
        r->jobs.push_back(std::move(job));
    }
    r->cv.notify_all();
    return true;
}

// An asyncio future of `work` run on the reader.
py::object submit(const std::shared_ptr<Reader>& r, std::function<py::object(Reader&)> work) {
    py::object loop = global("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    auto job = std::make_unique<Job>();
    job->work = std::move(work);
    job->future = future;
    job->loop = loop;
    if (!push(r, std::move(job))) raise(PyExc_RuntimeError, "the process is ending");
    return future;
}

void stop_reader(const std::shared_ptr<Reader>& r) {
    for (const std::shared_ptr<Reader>& lane : r->lanes) stop_reader(lane);
    auto job = std::make_unique<Job>();
    job->stop = true;
    push(r, std::move(job));
}

// The camera a read is waiting for, for the stall reports: the first of the run's cameras still
// being read, or None.
py::object camera_being_read(const Reader& r) {
    for (const std::shared_ptr<Reader>& lane : r.lanes) {
        if (!lane->reading.is_none()) return lane->reading;
    }
    return r.reading;
}

void release_captures(Reader& r) {
    for (auto item : r.caps) {
        try {
            item.second.attr("release")();
        } catch (py::error_already_set& e) {
            log::warning(cat("Cannot release camera '", item.first, "': ", e.what()));
        }
    }
    r.caps.clear();
}

// Releases the run's cameras on the reader (after any read under way) and ends the reader. A read
// that does not come back in time is given up: its cameras are left to the operating system, and
// the exit hook sees that the thread is still inside OpenCV.
Coro<void> close_reader(std::shared_ptr<Reader> r, int exit_status) {
    r->exit_status = exit_status;
    py::object released = py::none();
    try {
        released = submit(r, [](Reader& reader) {
            release_captures(reader);
            return py::object(py::none());
        });
    } catch (py::error_already_set&) {
    }
    stop_reader(r);
    if (released.is_none()) co_return;
    try {
        co_await global("asyncio").attr("wait")(py::make_tuple(released), "timeout"_a = kReleaseWait);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) && !is_cancelled(e)) throw;
    }
    if (!truthy(released.attr("done")())) {
        released.attr("cancel")();
        r->abandoned = true;
        for (const std::shared_ptr<Reader>& lane : r->lanes) lane->abandoned = true;
        py::object name = camera_being_read(*r);
        log::warning(cat(name.is_none() ? std::string("A camera") : cat("Camera '", name, "'"),
                         " does not answer: the cameras are left to the operating system"));
    } else if (!truthy(released.attr("cancelled")())) {
        released.attr("result")();
    }
}

// The exit hook: a reader still inside OpenCV gets a moment to come back; one that does not ends
// the process here, before the interpreter finalises (see the top of this file).
void exit_guard() {
    std::vector<std::shared_ptr<Reader>> readers;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        exiting = true;
        for (auto& weak : *registry) {
            if (auto r = weak.lock()) readers.push_back(r);
        }
    }
    std::shared_ptr<Reader> stuck;
    {
        py::gil_scoped_release nogil;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kExitWait);
        for (auto& r : readers) {
            std::unique_lock<std::mutex> lock(r->m);
            if (r->abandoned && r->busy) {  // already waited for at the end of its run
                stuck = r;
                break;
            }
            if (!r->cv.wait_until(lock, deadline, [&] { return r->settled(); })) {
                stuck = r;
                break;
            }
        }
    }
    if (!stuck) return;
    py::object name = stuck->reading;
    log::warning(cat(name.is_none() ? std::string("A camera") : cat("Camera '", name, "'"),
                     " still does not answer: the process ends without waiting for it"));
    quorlix::exit_now(stuck->exit_status);
}

}  // namespace webcam
