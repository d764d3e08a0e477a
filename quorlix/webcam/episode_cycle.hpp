// The capture session's episodes: the cameras opened and chosen, the episode cycle (waiting,
// recording on the deadlines of the episode clock, idle) with its count of frames recorded
// without an image, the end of an episode at the backend, and the flush of the last status.
// Private to quorlix/webcam.cpp (one translation unit).
#pragma once

#include "../common/episode_end.hpp"
#include "frames.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace webcam {

double wall_clock() { return global("time").attr("time")().cast<double>(); }
double perf_clock() { return global("time").attr("perf_counter")().cast<double>(); }

py::dict closing_frame(double start_time) {
    return py::dict("state"_a = global("ZERO_STATE"), "timestamp"_a = wall_clock() - start_time);
}

// Opens every camera of the table that opens, in the table's order (on the reader thread).
py::object open_cameras(Reader& r, py::object cameras) {
    py::object cv2 = global("cv2");
    py::object cap;
    try {
        for (auto item : cameras.attr("items")()) {
            auto [name, cfg] = unpack<2>(item);
            py::object device = cfg["index_or_path"];
            r.reading = name;
            cap = cv2.attr("VideoCapture")(device);
            if (!truthy(cap.attr("isOpened")())) {
                log::warning(cat("Failed to open camera '", name, "' at index ", device));
                cap = py::object();
                continue;
            }
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_WIDTH"), cfg["width"]);
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_HEIGHT"), cfg["height"]);
            cap.attr("set")(cv2.attr("CAP_PROP_FPS"), cfg["fps"]);
            r.caps[name] = cap;
            cap = py::object();
        }
        r.reading = py::none();
    } catch (...) {
        // What opened so far is released here and now, with the capture whose opening or
        // settings failed.
        r.reading = py::none();
        release_captures(r);
        if (cap) cap.attr("release")();
        throw;
    }
    return r.caps;
}

// What the browser is offered as already chosen: the given keys, else the saved choice, else all.
py::object preselection(py::object selected_cameras, py::object setup, py::object camera_names) {
    py::object chosen = selected_cameras;
    if ((chosen.is_none() || !truthy(chosen)) && !setup.is_none()) {
        py::object saved = setup.attr("selected_cameras");
        chosen = truthy(saved) ? saved : camera_names;
    }
    if (chosen.is_none() || !truthy(chosen)) chosen = camera_names;
    return chosen;
}

// The browser's camera choice, kept to this session's camera keys by the rule that capture
// follows too (unknown names dropped with a warning, never saved). A choice that names no camera
// of this session is no selection: a webcam recording without images would hold nothing at all
// (its state and action are zeros), so every camera is recorded, and nothing is saved (`save`
// false).
py::list chosen_cameras(py::object chosen, py::list camera_names, bool& save) {
    py::list known = quorlix::known_cameras(chosen, camera_names);
    save = !known.empty();
    if (save) return known;
    log::warning("The browser's camera choice names no camera of this session: every camera is recorded");
    return py::list(camera_names);
}

// Frames of the current episode (or of its current try, after a retry) whose image of a
// selected camera is missing: because the camera's read failed, or in the closing frame, which
// carries no image. The count is told when a read failed.
struct ImageCount {
    long frames = 0;
    long without_image = 0;
    long closing = 0;  // closing frames among them
    py::dict missing;  // camera key -> frames without its image

    void reset() {
        frames = 0;
        without_image = 0;
        closing = 0;
        missing = py::dict();
    }
    bool reads_failed() const { return without_image > closing; }
    void add_closing(py::handle expected) {
        add(py::dict(), expected);
        ++closing;
    }
    void add(py::handle frames_read, py::handle expected) {
        ++frames;
        bool lacking = false;
        for (auto key : expected) {
            if (contains(frames_read, key)) continue;
            lacking = true;
            missing[key] = (missing.contains(key) ? missing[key].cast<long>() : 0L) + 1;
        }
        if (lacking) ++without_image;
    }
    std::string summary() const {
        return cat(without_image, " of ", frames, " frame(s) recorded without an image (", missing, ")");
    }
};

// How the run went, for the closing step.
struct CycleState {
    bool export_on_exit = false;
    long long episode_count = 0;
    long long episodes_ended = 0;  // episode ends the backend confirmed
    long long refused = 0;         // the episode whose end the backend refused, while it stays open
    py::object refused_upload;     // its upload episode
    py::object selected;           // the camera keys recorded
    double start_time = 0.0;
    ImageCount images;
};

// The upload client's figures of one episode (or of the session with None), when it gives them.
py::object delivery_counts(py::object session, py::object episode) {
    py::object counts = py::getattr(session, "delivery_counts", py::none());
    if (counts.is_none()) return py::none();
    return counts(episode);
}

// An episode request of the session (`end_episode`, `reset_episode`) made through its coroutine
// form (`_end_episode_async`, `_reset_episode_async`), whose wait on the uploads lets the event
// loop run meanwhile: the link to the browser lives on it, so that the page hears from the wait
// and an "end" from the browser cuts it short. A session without the coroutine form blocks the
// loop for its wait. Gives the request's result (true when the backend confirmed it).
Coro<> episode_request(py::object session, const char* coroutine, const char* blocking) {
    py::object request = py::getattr(session, coroutine, py::none());
    if (request.is_none()) co_return session.attr(blocking)();
    py::object awaited = request();
    co_return co_await awaited;
}

// Ends the session's open episode at the backend; logs how the episode went when frames lack images.
// False when the backend did not end it: the episode stays open, with its counts (see
// common/episode_end.hpp).
Coro<> end_open_episode(py::object session, CycleState* state, bool log_line) {
    py::object ended = co_await episode_request(session, "_end_episode_async", "end_episode");
    if (!truthy(ended) && py::object(session.attr("episode_frame_count")) > py::int_(0)) co_return py::bool_(false);
    ++state->episodes_ended;
    if (state->images.reads_failed()) {
        log::warning(cat("Episode ", state->episode_count, " ended. ", state->images.summary()));
    } else if (log_line) {
        log::info(cat("Episode ", state->episode_count, " ended."));
    }
    state->images.reset();
    co_return py::bool_(true);
}

// Asks the backend again to end the episode it refused to end, up to `attempts` times, each
// after a pause (none once the browser asked to end the session); true once it has.
Coro<> end_again(py::object session, CycleState* state, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (!quorlix::session_ending(session)) co_await sleep_for(quorlix::kEndRetryPause);
        py::object ended = co_await end_open_episode(session, state, true);
        if (truthy(ended)) co_return py::bool_(true);
    }
    co_return py::bool_(false);
}

// The delivery figures of an upload episode added to a status, when the session gives them.
void add_counts(py::dict& status, py::object session, py::object upload_episode, long long episode) {
    try {
        py::object counts = delivery_counts(session, upload_episode);
        if (!counts.is_none()) {
            for (const char* key : {"frames", "delivered", "not_delivered", "pending"}) {
                if (counts.contains(key)) status[key] = counts[key];
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log::warning(cat("No delivery figures for episode ", episode, ": ", e.what()));
    }
}

// The episode still open on the backend after a refused end: the page's "idle" status says it did
// not complete and why, and the terminal that the episode is still open there.
void report_refused_end(py::object session, CycleState* state) {
    const std::string reason = quorlix::episode_end_failure(session);
    py::dict idle("episode"_a = state->refused, "completed"_a = false, "reason"_a = reason);
    add_counts(idle, session, state->refused_upload, state->refused);
    log::warning(quorlix::not_ended_line(session, state->refused, reason));
    session.attr("send_status")("idle", idle);
}

// The episode cycle: waiting, recording, idle, until "end" (or an exception leaves it).
Coro<void> episode_cycle(std::shared_ptr<Reader> r, py::object session, py::object fps, py::object selected,
                         CycleState* state) {
    py::str start("start"), end("end"), end_episode("end_episode"), retry_episode("retry_episode");
    py::object period = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::float_(1.0).ptr(), fps.ptr()));
    if (!period) throw py::error_already_set();
    const double interval = period.cast<double>();
    py::object zero_action = global("ZERO_ACTION");
    py::object caps = r->caps;
    py::object pending = py::none();
    try {
        for (;;) {
            long long next = state->episode_count + 1;
            session.attr("send_status")("waiting", py::dict("episode"_a = next));
            log::info(cat("\nWaiting for 'start' command... (Episode ", next, ")"));
            py::object cmd = co_await wait_on_reader(r, session, caps, start, selected);
            if (state->refused != 0) {
                // The open episode is ended before anything else: a new take never goes into it.
                py::object ended = co_await end_open_episode(session, state, false);
                if (truthy(ended)) {
                    log::info(cat("Episode ", state->refused, " ended on the backend"));
                    py::dict idle("episode"_a = state->refused, "completed"_a = true);
                    add_counts(idle, session, state->refused_upload, state->refused);
                    session.attr("send_status")("idle", idle);
                    state->refused = 0;
                } else if (!cmd.equal(end)) {
                    log::warning(quorlix::not_started_line(next, state->refused));
                    report_refused_end(session, state);
                    continue;
                }
            }
            if (cmd.equal(end)) {
                state->export_on_exit = true;
                co_return;
            }
            long long episode = ++state->episode_count;
            session.attr("send_status")("recording", py::dict("episode"_a = episode));
            log::info(cat("\nStarting episode ", episode, "..."));
            state->images.reset();
            // Frames are due on fixed deadlines of the episode clock: frame k at clock_start + k *
            // interval. A pass that finds a frame due takes it; when it finds more than one due
            // (a slow read, a stalled camera), it takes one and the next deadline is the first one
            // still ahead, so lost time is not made up with a burst of frames.
            state->start_time = wall_clock();
            double clock_start = perf_clock();
            double due_index = 0.0;

            for (;;) {
                cmd = co_await session.attr("wait_for_command")("timeout"_a = kRecordingPoll, "blocking"_a = false);
                if (cmd.equal(end)) {
                    give_up(pending);
                    state->export_on_exit = true;
                    co_return;
                }
                if (cmd.equal(end_episode)) {
                    give_up(pending);
                    py::object index = session.attr("episode_index");
                    session.attr("log_frame")(closing_frame(state->start_time), zero_action, "episode_end"_a = true);
                    state->images.add_closing(selected);
                    py::object ended = co_await end_open_episode(session, state, true);
                    if (!truthy(ended)) {
                        // The page hears at once that the episode did not complete; the end is
                        // asked again.
                        state->refused = episode;
                        state->refused_upload = index;
                        report_refused_end(session, state);
                        py::object again = co_await end_again(session, state, quorlix::kEndRetries);
                        if (!truthy(again)) break;
                        state->refused = 0;
                        log::info(cat("Episode ", episode, " ended on the backend"));
                    }
                    py::dict idle("episode"_a = episode, "completed"_a = true);
                    add_counts(idle, session, index, episode);
                    session.attr("send_status")("idle", idle);
                    log::info(cat("Episode ", episode, " complete!"));
                    break;
                }
                if (cmd.equal(retry_episode)) {
                    give_up(pending);
                    py::object reset = co_await episode_request(session, "_reset_episode_async", "reset_episode");
                    if (!truthy(reset)) {
                        // Not reset on the backend: the take goes on, on its clock and its frame
                        // numbering, so that the episode never holds two takes.
                        const std::string reason = quorlix::episode_reset_failure(session);
                        session.attr("send_status")(
                            "recording", py::dict("episode"_a = episode, "retried"_a = false, "reason"_a = reason));
                        log::warning(quorlix::not_retried_line(reason));
                        continue;
                    }
                    session.attr("send_status")("recording", py::dict("episode"_a = episode, "retried"_a = true));
                    state->start_time = wall_clock();
                    clock_start = perf_clock();
                    due_index = 0.0;
                    state->images.reset();
                    log::info("Episode reset.");
                    continue;
                }
                if (pending.is_none()) {
                    const double now = perf_clock();
                    const double due = clock_start + due_index * interval;
                    if (now < due) {
                        co_await sleep_for(due - now);
                        continue;  // the command poll comes first in every pass
                    }
                    // Every open camera is read (and previewed); unselected images are dropped
                    // before logging.
                    pending = start_read(r, caps, session, py::none());
                    due_index = std::max(due_index + 1.0, std::floor((now - clock_start) / interval) + 1.0);
                }
                py::object done = co_await read_done_within(r, pending, kReadGrace);
                if (!truthy(done)) continue;  // a slow camera: the browser's commands still count
                py::object finished = pending;
                pending = py::none();
                py::dict frames = finished.attr("result")();
                py::dict obs("state"_a = global("ZERO_STATE"), "timestamp"_a = wall_clock() - state->start_time);
                for (auto item : frames) obs[item.first] = item.second;
                py::object logged = global("filter_cameras")(obs, selected);
                session.attr("log_frame")(logged, zero_action);
                state->images.add(frames, selected);
            }
        }
    } catch (...) {
        give_up(pending);
        throw;
    }
}

// Waits a moment for the last status to leave on the control channel before the session's close,
// whose first step (the upload client's shutdown) holds the event loop: the status goes out
// meanwhile. The streamer's close then waits, a few seconds at most, until the browser has
// acknowledged it.
Coro<void> flush_statuses(py::object session) {
    py::object streamer = py::getattr(session, "_streamer", py::none());
    if (streamer.is_none()) co_return;
    py::object channel = py::getattr(streamer, "_control_channel", py::none());
    if (channel.is_none()) co_return;
    py::object transport = py::getattr(channel, "transport", py::none());
    const double deadline = perf_clock() + kStatusFlush;
    while (perf_clock() < deadline) {
        if (!py::str(channel.attr("readyState")).equal(py::str("open"))) co_return;
        bool queued = truthy(channel.attr("bufferedAmount"));
        if (!queued && !transport.is_none()) {
            // Sent and acknowledged by the browser: nothing left in the association's queues.
            for (const char* q : {"_outbound_queue", "_sent_queue"}) {
                py::object items = py::getattr(transport, q, py::none());
                if (!items.is_none() && truthy(items)) queued = true;
            }
        }
        if (!queued) co_return;
        co_await sleep_for(0.01);
    }
}

}  // namespace webcam
