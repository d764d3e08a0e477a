// One webcam capture run, as a coroutine: the cameras opened, the browser connected, the camera
// choice, the episode cycle, and the closing that follows it however it ends (the open episode's
// last frame, the last status, the session's close, the summary, the cameras released).
// Private to quorlix/webcam.cpp (one translation unit).
#pragma once

#include "../common/stop_signals.hpp"
#include "episode_cycle.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace webcam {

Coro<void> webcam_capture_async(py::object cameras, py::object selected_cameras) {
    global("init_logging")();

    std::shared_ptr<Reader> r = start_reader();
    py::object session = py::none();
    CycleState state;
    bool in_cycle = false, interrupted = false, ended_by_operator = false;
    int stop_signal = SIGINT;  // the signal of an interrupt
    std::exception_ptr failure;
    std::string failure_line;
    try {
        // The job is made before the co_await: a lambda made inside a co_await expression is
        // copied into the coroutine frame bit for bit by this compiler, so its captured reference
        // would be released twice.
        std::function<py::object(Reader&)> open = [cameras](Reader& reader) { return open_cameras(reader, cameras); };
        py::object opened = submit(r, std::move(open));
        co_await opened;
        if (py::len(r->caps) == 0) {
            log::error("No cameras could be opened");
        } else {
            r->track_health = true;
            // The slowest configured rate, cameras that failed to open included.
            py::list rates;
            for (auto cfg : cameras.attr("values")()) rates.append(cfg["fps"]);
            py::object fps = import("builtins", "min")(rates);
            py::list camera_names;
            for (auto item : r->caps) camera_names.append(global("_cam_key")(item.first));
            log::info(cat("Opened ", py::len(r->caps), " camera(s): ", py::list(r->caps)));

            // Connecting (the constructor signs the user in through the browser first).
            session = global("TavemoSession")("camera_names"_a = camera_names, "repo_id"_a = "webcam_capture",
                                              "robot_type"_a = "webcam", "fps"_a = fps);
            log::info("Connecting to browser...");
            py::object connected =
                co_await session.attr("connect")("timeout"_a = kConnectTimeout, "blocking"_a = false);
            if (!truthy(connected)) {
                log::error("TavemoSession connection failed");
            } else {
                log::info("Connected!");

                // Choosing the cameras.
                py::object ports = import("quorlix.ports");
                py::object load_capture_setup = ports.attr("load_capture_setup");
                py::object save_capture_setup = ports.attr("save_capture_setup");
                py::object setup = load_capture_setup();
                py::object offered = preselection(selected_cameras, setup, camera_names);
                session.attr("send_status")("camera_selection",
                                            py::dict("cameras"_a = camera_names, "selected"_a = offered));
                log::info("Waiting for camera selection from browser...");
                py::object choice = co_await wait_on_reader(r, session, r->caps, py::str("select_cameras"), py::none());
                if (choice.equal(py::str("end"))) {
                    ended_by_operator = true;
                } else {
                    bool save = true;
                    py::list chosen = chosen_cameras(session.attr("get_camera_selection")(), camera_names, save);
                    log::info(cat("Cameras selected: ", chosen));
                    if (save && !setup.is_none()) {
                        setup.attr("selected_cameras") = chosen;
                        save_capture_setup(setup);
                    }

                    in_cycle = true;
                    state.selected = chosen;
                    co_await episode_cycle(r, session, fps, chosen, &state);
                    ended_by_operator = true;
                }
            }
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_GeneratorExit)) {
            // The coroutine is being closed: nothing may be awaited any more. The cameras are
            // still released on the reader, after a read that may be under way.
            auto job = std::make_unique<Job>();
            job->work = [](Reader& reader) {
                release_captures(reader);
                return py::object(py::none());
            };
            job->future = py::none();
            push(r, std::move(job));
            stop_reader(r);
            throw;
        }
        if (e.matches(PyExc_KeyboardInterrupt) || is_cancelled(e)) {
            interrupted = true;
            stop_signal = e.matches(PyExc_KeyboardInterrupt) ? quorlix::interrupt_signal(e.value())
                          : run_stop_signal != 0                ? run_stop_signal
                                                                : SIGINT;
            // An interrupt from the keyboard during the episode cycle ends the run normally; a
            // cancellation, or an interrupt before the cycle, goes on to the caller.
            if (!(in_cycle && e.matches(PyExc_KeyboardInterrupt))) failure = std::current_exception();
        } else {
            failure = std::current_exception();
            failure_line = quorlix::error_line(e.value(), kShownLength);
        }
    } catch (std::exception& e) {
        failure = std::current_exception();
        failure_line = cat("RuntimeError: ", e.what());
    }

    // Closing: the open episode's last frame when the browser ended the cycle, the last status,
    // then the session, then the cameras, even when one of the steps before fails. After an
    // error the episodes already ended are still exported; an interrupt exports nothing.
    std::exception_ptr closing_failure;
    std::string left_open;
    if (!session.is_none()) {
        if (interrupted) log::info("\nKeyboardInterrupt - exiting without export");
        const bool error = !failure_line.empty();
        try {
            if (state.export_on_exit && py::object(session.attr("episode_frame_count")) > py::int_(0)) {
                // An episode whose end was refused already has its closing frame.
                if (state.refused == 0) {
                    session.attr("log_frame")(closing_frame(state.start_time), global("ZERO_ACTION"),
                                              "episode_end"_a = true);
                    state.images.add_closing(state.selected);
                    state.refused = state.episode_count;
                }
                py::object first = co_await end_open_episode(session, &state, false);
                bool ended = truthy(first);
                if (!ended) {
                    py::object again = co_await end_again(session, &state, quorlix::kEndRetries);
                    ended = truthy(again);
                }
                if (!ended) {
                    left_open = quorlix::left_open_line(session, state.refused);
                }
                state.refused = 0;
            }
        } catch (...) {
            closing_failure = std::current_exception();
        }
        try {
            if ((error || interrupted) && py::object(session.attr("episode_frame_count")) > py::int_(0)) {
                log::warning(cat("Episode ", state.episode_count, " was not ended: ",
                                 session.attr("episode_frame_count"), " frame(s) recorded in it"));
            }
            std::string reason = error         ? failure_line
                                 : interrupted ? quorlix::interrupt_reason(stop_signal)
                                 : left_open.empty() ? std::string(kEndedByOperator)
                                                     : cat(kEndedByOperator, "; ", left_open);
            if (error || interrupted || ended_by_operator) {
                session.attr("send_status")("ended", py::dict("reason"_a = reason, "error"_a = error));
                co_await flush_statuses(session);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) && !is_cancelled(e) && !e.matches(PyExc_KeyboardInterrupt)) throw;
        }
        try {
            const bool do_export = state.export_on_exit || (error && state.episodes_ended > 0);
            co_await session.attr("close")("export"_a = do_export, "blocking"_a = false);
        } catch (...) {
            if (!closing_failure) closing_failure = std::current_exception();
        }
        try {
            py::object counts = delivery_counts(session, py::none());
            py::object lost = py::int_(0);
            if (!counts.is_none()) {
                for (const char* key : {"not_delivered", "pending"}) {
                    if (counts.contains(key)) lost = lost + counts[key];
                }
            }
            std::string line = cat("Session summary: ", state.episodes_ended, " episode(s), ",
                                   session.attr("total_frame_count"), " frames recorded, ", lost, " not delivered");
            quorlix::log_line(lost > py::int_(0) ? "warning" : "info", line);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        // Frames the robot cannot vouch for (a reset whose outcome stayed unknown) make it one too.
        if (left_open.empty() && quorlix::unvouched_frames(session) > 0) {
            left_open = cat(quorlix::unvouched_frames(session), " recorded frame(s) cannot be vouched for: the backend "
                            "may or may not have discarded them");
        }
        // An episode that the backend never ended is a recording that did not end well.
        if (!left_open.empty()) {
            log::warning(left_open);
            if (!failure && !closing_failure) {
                try {
                    raise(PyExc_RuntimeError, left_open);
                } catch (py::error_already_set&) {
                    closing_failure = std::current_exception();
                }
            }
        }
    }
    const int exit_status = interrupted ? quorlix::interrupted_status(stop_signal) : failure ? 1 : 0;
    try {
        co_await close_reader(r, exit_status);
    } catch (...) {
        if (!closing_failure) closing_failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (closing_failure) std::rethrow_exception(closing_failure);
}

}  // namespace webcam
