// The wait before an episode request (an end or a reset) on the uploads that must reach the
// backend first. An end waits for the episode's frame data (the backend takes frame data of an
// episode it has already ended as the start of a new recording), then briefly for its images,
// which may follow the end. A reset waits for every upload of the take, images included: the
// backend keeps whatever reaches it after the reset as part of the next take.
//
// The wait is bounded as a whole; while it lasts the operator's page gets a status every second
// with what is pending, and an "end" from the browser (left in the command queue for the
// recording loop) or an interrupt (Ctrl-C, a stop signal) cuts it short. What is still pending
// then stays queued in order; the request is not made, and a later call waits (and asks) again.
// One wait serves both callers: blocking code (the capture loop, a program) and a coroutine on
// the event loop that also carries the WebRTC link (webcam mode), which must keep running.
// Private to quorlix/session.cpp (one translation unit).
#pragma once

#include "../common/episode_end.hpp"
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
constexpr auto kUploadWaitPoll = std::chrono::milliseconds(50);
constexpr double kUploadStatusInterval = 1.0;
// Seconds an episode end waits in all for the episode's image uploads, once its frame data is
// through (images may reach the backend after the end: it adds them to the ended episode).
constexpr double kEpisodeImagesWait = 1.0;
// Seconds the uploads are given after the browser asked to end the session: the closing
// episode's end is asked when they are through by then (a link that keeps up), and the session
// ends all the same when they are not.
constexpr double kEndingGrace = 1.0;

using SteadyClock = std::chrono::steady_clock;

double steady_seconds(SteadyClock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Notes on the session that the browser asked to end the session, when first seen.
void note_end_requested(py::handle self) {
    if (!quorlix::session_ending(self)) {
        self.attr(quorlix::kEndRequestedAt) = py::float_(steady_seconds(SteadyClock::now()));
    }
}

// The same for a command handed to the recording loop.
void note_if_end(py::handle self, py::handle command) {
    if (PyUnicode_Check(command.ptr()) && py::str(command).equal(py::str("end"))) note_end_requested(self);
}

// What one kind of wait is for.
struct WaitPurpose {
    const char* status;  // the page's status while it lasts
    const char* limit;   // the module global holding its limit in seconds
    const char* what;    // what the uploads belong to, as the reasons name it
    bool images_follow;  // the images may follow the request (they get a short wait only)
};

constexpr WaitPurpose kEndWait{"ending_episode", "_EPISODE_END_WAIT", "the episode", true};
constexpr WaitPurpose kResetWait{"retrying_episode", "_EPISODE_RESET_WAIT", "the take", false};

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

// One wait on the uploads, looked at in passes by a driver that sleeps between them (below).
class UploadWait {
public:
    enum class Step { waiting, ready, cut_short };

    UploadWait(py::object self, const WaitPurpose& purpose)
        : self_(std::move(self)),
          purpose_(purpose),
          limit_(seconds_or_none(global(purpose.limit))),
          start_(Clock::now()) {
        py::object grpc = self_.attr("_grpc");
        data_ = still_pending(grpc.attr("_pending_data_futures"));
        images_ = still_pending(grpc.attr("_pending_images_futures"));
        if (quorlix::session_ending(self_)) {
            const double since = steady_seconds(start_) - self_.attr(quorlix::kEndRequestedAt).cast<double>();
            ending_left_ = std::max(0.0, kEndingGrace - since);
        }
    }

    // One look at the uploads: ready when the request may be made, cut short (see `why`) when it
    // may not, else waiting (the page told where it stands once a second).
    Step look() {
        data_ = still_pending(data_);
        images_ = still_pending(images_);
        const size_t held = py::len(data_) + (purpose_.images_follow ? 0 : py::len(images_));
        if (held > 0) {
            if (limit_ && waited() >= *limit_) {
                why_ = cat(held, " upload(s) of ", purpose_.what, " are still pending after ", shown_seconds(*limit_),
                           " s");
                return Step::cut_short;
            }
            if (end_command_queued(self_)) note_end_requested(self_);
            if (ending_left_ ? waited() >= *ending_left_ : quorlix::session_ending(self_)) {
                why_ = cat("the session is ending (\"end\" from the browser) with ", held, " upload(s) of ",
                           purpose_.what, " still pending");
                return Step::cut_short;
            }
            tell_if_due();
            return Step::waiting;
        }
        if (!purpose_.images_follow) return Step::ready;
        // The images get a short wait too (within what is left of the limit), so that the counts
        // are final in the usual case; what is still queued then (a slow link) is reported as
        // pending.
        if (!images_until_) {
            double grace = kEpisodeImagesWait;
            if (limit_) grace = std::max(0.0, std::min(grace, *limit_ - waited()));
            images_until_ = waited() + grace;
        }
        if (py::len(images_) == 0 || waited() >= *images_until_ || end_command_queued(self_)) return Step::ready;
        if (ending_left_ && waited() >= *ending_left_) return Step::ready;
        tell_if_due();
        return Step::waiting;
    }

    // Why the wait was cut short (one line).
    const std::string& why() const { return why_; }

private:
    using Clock = SteadyClock;

    double waited() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    // The page hears where the wait stands once a second, the images' short wait included.
    void tell_if_due() {
        if (waited() < next_status_) return;
        send_status();
        next_status_ += kUploadStatusInterval;
    }

    // Sends the page where the wait stands: the episode's delivery figures, the seconds waited
    // and the limit of the wait.
    void send_status() {
        py::dict data;
        data["episode"] = self_.attr("_episode_index");
        py::dict counts = self_.attr("delivery_counts")(self_.attr("_episode_index"));
        for (const char* key : {"frames", "delivered", "not_delivered", "pending"}) data[key] = counts[key];
        data["waited"] = static_cast<long long>(waited());
        data["limit"] = limit_ ? py::object(py::float_(*limit_)) : py::object(py::none());
        self_.attr("send_status")(purpose_.status, data);
    }

    py::object self_;
    const WaitPurpose& purpose_;
    std::optional<double> limit_;
    Clock::time_point start_;
    double next_status_ = kUploadStatusInterval / 2;
    py::object data_, images_;
    std::optional<double> images_until_;  // the end of the images' short wait, once it started
    std::optional<double> ending_left_;   // seconds left of the grace after an "end", when one came first
    std::string why_;
};

// Waits on the calling thread, the GIL released between looks. Returns nothing when the request
// may be made, else why not (one line). Raises the interrupt of a signal handler.
std::optional<std::string> wait_for_uploads(py::object self, const WaitPurpose& purpose) {
    UploadWait wait(std::move(self), purpose);
    for (;;) {
        switch (wait.look()) {
            case UploadWait::Step::ready: return std::nullopt;
            case UploadWait::Step::cut_short: return wait.why();
            case UploadWait::Step::waiting: break;
        }
        nogil([] { std::this_thread::sleep_for(kUploadWaitPoll); });
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// The same wait in a coroutine: the event loop runs between looks (the WebRTC link, the
// browser's commands, the signal handlers). Gives None when the request may be made, else why
// not.
Coro<> wait_for_uploads_async(py::object self, const WaitPurpose* purpose) {
    UploadWait wait(self, *purpose);
    constexpr double pause = std::chrono::duration<double>(kUploadWaitPoll).count();
    for (;;) {
        switch (wait.look()) {
            case UploadWait::Step::ready: co_return py::none();
            case UploadWait::Step::cut_short: co_return py::str(wait.why());
            case UploadWait::Step::waiting: break;
        }
        co_await sleep_for(pause);
    }
}

}  // namespace session
