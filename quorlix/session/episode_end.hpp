// The wait before an episode-end request: the episode's frame data must have reached the backend
// (or been given up) before the end is asked, since the backend takes frame data of an episode it
// has already ended as the start of a new recording. The wait is bounded as a whole; while it
// lasts the operator's page gets a status every second with what is pending, and an interrupt
// (Ctrl-C, a stop signal) or an "end" from the browser cuts it short. What is still pending then
// stays queued in order; the end is not asked, and a later call waits (and asks) again.
// Private to quorlix/session.cpp (one translation unit).
#pragma once

#include "module.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

namespace session {

// How often the wait looks at the uploads, the signals and the command queue, and how often the
// page hears from it.
constexpr auto kEndWaitPoll = std::chrono::milliseconds(50);
constexpr double kEndStatusInterval = 1.0;
// Seconds an episode end waits in all for the episode's image uploads, once its frame data is
// through (images may reach the backend after the end: it adds them to the ended episode).
constexpr double kEpisodeImagesWait = 1.0;

// A number of seconds from a module global, as Python's float() reads it: None and infinity are
// no limit, a negative number is none at all.
std::optional<double> seconds_or_none(py::handle value) {
    if (value.is_none()) return std::nullopt;
    double s = PyFloat_AsDouble(value.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(s)) raise(PyExc_ValueError, "a time limit must be a number, not NaN");
    if (std::isinf(s) && s > 0) return std::nullopt;
    return std::max(s, 0.0);
}

// Seconds as an operator reads them: "10", "2.5".
std::string shown_seconds(double s) {
    if (s == std::floor(s) && s < 1e15) return std::to_string(static_cast<long long>(s));
    return py::str(py::repr(py::float_(s))).cast<std::string>();
}

// An "end" (end session) command is waiting in the streamer's queue: looked at, not taken, so that
// the recording loop's next poll ends the session.
bool end_command_queued(py::handle self) {
    try {
        py::object queue = self.attr("_streamer").attr("_command_queue").attr("_queue");
        return PySequence_Contains(queue.ptr(), py::str("end").ptr()) == 1;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// The futures of `list` not done yet, in order (they finish in order: the scan stops at the first
// one still running).
py::list still_pending(py::handle futures) {
    py::list out;
    bool running = false;
    for (py::handle f : futures) {
        if (!running && truthy(f.attr("done")())) continue;
        running = true;
        out.append(f);
    }
    return out;
}

// Sends the page where the episode end stands: the episode's delivery figures, the seconds waited
// and the limit of the wait.
void send_end_wait_status(py::object self, double waited, std::optional<double> limit) {
    py::dict data;
    data["episode"] = self.attr("_episode_index");
    py::dict counts = self.attr("delivery_counts")(self.attr("_episode_index"));
    for (const char* key : {"frames", "delivered", "not_delivered", "pending"}) data[key] = counts[key];
    data["waited"] = static_cast<long long>(waited);
    data["limit"] = limit ? py::object(py::float_(*limit)) : py::object(py::none());
    self.attr("send_status")("ending_episode", data);
}

// Waits for the frame data uploads queued so far, then briefly for the images. Returns nothing
// when the end may be asked, else why not (one line). Raises the interrupt of a signal handler.
std::optional<std::string> wait_for_episode_uploads(py::object self, py::object grpc) {
    using Clock = std::chrono::steady_clock;
    std::optional<double> limit = seconds_or_none(global("_EPISODE_END_WAIT"));
    const Clock::time_point start = Clock::now();
    auto waited = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    double next_status = kEndStatusInterval / 2;
    py::object data = still_pending(grpc.attr("_pending_data_futures"));
    while (py::len(data) > 0) {
        if (limit && waited() >= *limit) {
            return cat(py::len(data), " upload(s) of the episode are still pending after ",
                       shown_seconds(*limit), " s");
        }
        if (end_command_queued(self)) {
            return cat("the session is ending (\"end\" from the browser) with ", py::len(data),
                       " upload(s) of the episode still pending");
        }
        if (waited() >= next_status) {
            send_end_wait_status(self, waited(), limit);
            next_status += kEndStatusInterval;
        }
        nogil([] { std::this_thread::sleep_for(kEndWaitPoll); });
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        data = still_pending(data);
    }
    // The images get a short wait too (within what is left of the limit), so that the counts are
    // final in the usual case; what is still queued then (a slow link) is reported as pending.
    double images_wait = kEpisodeImagesWait;
    if (limit) images_wait = std::max(0.0, std::min(images_wait, *limit - waited()));
    const double images_until = waited() + images_wait;
    py::object images = still_pending(grpc.attr("_pending_images_futures"));
    while (py::len(images) > 0 && waited() < images_until && !end_command_queued(self)) {
        nogil([] { std::this_thread::sleep_for(kEndWaitPoll); });
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        images = still_pending(images);
    }
    return std::nullopt;
}

}  // namespace session
