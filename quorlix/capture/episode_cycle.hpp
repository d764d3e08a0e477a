// The recording session and its episode cycle: the browser connected, the cameras chosen when
// none are, then waiting, recording and idle until the browser ends the session; how a session
// ends (the final status to the browser, the close with or without export, the summary line).
#pragma once

#include "../common/stop_signals.hpp"
#include "../common/text.hpp"
#include "camera_selection.hpp"
#include "control_loop.hpp"
#include "refused_end.hpp"
#include "waiting.hpp"

#include <exception>
#include <string>
#include <utility>

namespace capture {

constexpr const char* kEndedByOperator = "Session ended by the operator";
// Why a session ends when the browser ended it without "End session" (the WebRTC library's own
// word for it, if any, is only seen with --debug).
constexpr const char* kBrowserGone = "The browser went away (its page was closed or the connection was lost): "
                                     "the session ends";

py::dict episode_data(long long episode) { return py::dict("episode"_a = episode); }

// The recording frame rate: the smallest non-zero camera frame rate.
py::object recording_fps(py::handle robot) {
    py::list cam_fps;
    for (py::handle camera : robot.attr("config").attr("cameras").attr("values")()) {
        py::object fps = camera.attr("fps");
        if (truthy(fps)) cam_fps.append(fps);
    }
    py::object camera_fps;
    if (cam_fps.empty()) {
        camera_fps = py::int_(kFallbackFps);
        log::warning(cat("No camera has a non-zero frame rate: recording at ", camera_fps, " fps"));
    } else {
        camera_fps = import("builtins", "min")(cam_fps);
        if (py::len(py::set(cam_fps)) > 1) {
            log::warning(cat("Cameras have different FPS values: ", cam_fps, ". Using minimum (", camera_fps,
                             ") to avoid dropping frames."));
        }
    }
    log::info(cat("Using camera FPS: ", camera_fps));
    return camera_fps;
}

py::object robot_type_of(py::handle robot) {
    py::object name = attr_if_any(robot, "name");
    return name ? name : py::str("unknown");
}

// An error of this module's C++ code (never expected) as the Python error it would be.
py::error_already_set as_python_error(const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return py::error_already_set();
}

// The final status "ended" to the browser, sent just before the session is closed, while the
// control channel is still open: why the session ends, and whether an error ended it. Nothing is
// sent once the browser is gone. Telling the browser never stands in the way of closing the
// session: a failure to send is let go.
void send_ended(py::handle session, const std::string& reason, bool error) {
    try {
        if (!session_connected(session)) return;
        // A library's error text is the page's to show in a few hundred characters, not whole.
        constexpr Py_ssize_t limit = 2 * quorlix::kOutsideTextLimit;
        py::str text(reason);
        py::object shown = text;
        if (py::len(text) > limit) shown = py::object(text[py::slice(0, limit, 1)]) + py::str("...");
        send_status(session, "ended", py::dict("reason"_a = shown, "error"_a = error));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

// Whether the browser is gone (its connection closed or lost). Asking never stands in the way of
// closing the session: a failure to tell counts as connected.
bool browser_gone(py::handle session) {
    try {
        return !session_connected(session);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// The session's delivery figures (a mapping of "frames", "delivered", "not_delivered" and
// "pending") for one upload episode, or for the whole session with None; null when the session
// keeps no such figures.
py::object delivery_counts(py::handle session, py::handle episode) {
    py::object method = attr_if_any(session, "delivery_counts");
    return method ? method(episode) : py::object();
}

// What the capture entry learns of a session it ran: the error that ended the episode cycle
// (already logged as "Session error"), and the session's frames and how many of them did not
// reach the backend (null when the session keeps no delivery figures).
struct SessionOutcome {
    py::object error;
    py::object frames;
    py::object undelivered;
    std::string left_open;       // the line of an episode that the backend did not end, or empty
    std::string export_failure;  // why the dataset export did not start, or empty
};

// Logs the end-of-session summary once the session is closed: the episodes the backend confirmed,
// the frames recorded and, where the session counts them, the frames not delivered (given up or
// still pending), at WARNING when there are any.
void log_summary(py::handle session, SessionOutcome* outcome) {
    py::object episodes = session.attr("episode_index");
    py::object counts = delivery_counts(session, py::none());
    if (!counts) {
        py::object frames = session.attr("total_frame_count");
        log::info(cat("Session summary: ", episodes, " episode(s), ", frames, " frames recorded"));
        if (outcome != nullptr) outcome->frames = frames;
        return;
    }
    py::object frames = counts["frames"];
    py::object undelivered = py::object(counts["not_delivered"]) + py::object(counts["pending"]);
    const std::string line = cat("Session summary: ", episodes, " episode(s), ", frames, " frames recorded, ",
                                 undelivered, " not delivered");
    quorlix::log_line(undelivered > py::int_(0) ? "warning" : "info", line);
    if (outcome != nullptr) {
        outcome->frames = frames;
        outcome->undelivered = undelivered;
    }
}

// Closes the session on a way out that carries an error or an interrupt, which goes on
// afterwards: a failure of the close is logged in one line, unless it is itself an interrupt (a
// second Ctrl-C), which then goes on in its place. A session that had connected is summed up.
void close_quietly(py::handle session, bool with_export, bool connected, SessionOutcome* outcome) {
    try {
        session.attr("close")("export"_a = with_export, "blocking"_a = true);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log::warning("Closing the session failed: " + error_line(e.value()));
        return;
    }
    if (!connected) return;
    try {
        log_summary(session, outcome);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

// The episode cycle: waiting, recording, idle, until the browser ends the session ("end" while
// waiting or recording, or the browser gone). Returns whether the dataset is exported; `left_open`
// is set to the episode that the backend did not end, when the session ends with one.
bool episode_cycle(py::handle session, py::handle robot, py::handle teleop, py::handle teleop_action_processor,
                   py::handle robot_observation_processor, py::handle camera_fps, py::handle duration,
                   py::handle selected_cameras, long long* left_open) {
    const Clock clock = Clock::current();
    py::set accept_start;
    accept_start.add(py::str("start"));
    const bool counted = static_cast<bool>(attr_if_any(session, "delivery_counts"));
    long long episode_count = 0;
    // The episode whose end the backend refused (0: none), and its upload episode.
    long long refused = 0;
    py::object refused_upload;
    // What became of the frames of an upload episode, as the upload client counts them right after
    // its end.
    auto with_counts = [&](py::dict idle, py::handle upload_episode) {
        if (!counted) return idle;
        py::object counts = delivery_counts(session, upload_episode);
        for (const char* key : {"frames", "delivered", "not_delivered", "pending"}) {
            if (contains(counts, py::str(key))) idle[key] = counts[key];
        }
        return idle;
    };
    for (;;) {
        send_status(session, "waiting", episode_data(episode_count + 1));
        py::object cmd = wait_for_command_call(session, robot, robot_observation_processor, accept_start);
        if (refused != 0) {
            // The open episode is ended before anything else: a new take never goes into it.
            if (end_again(session, 1, true)) {
                log::info(cat("Episode ", refused, " ended on the backend"));
                py::dict idle = episode_data(refused);
                idle["completed"] = true;
                send_status(session, "idle", with_counts(idle, refused_upload));
                refused = 0;
            } else if (!equals(cmd, py::str("end"))) {
                log::warning(quorlix::not_started_line(episode_count + 1, refused));
                report_refused_end(session, refused, with_counts(episode_data(refused), refused_upload));
                continue;
            }
        }
        if (equals(cmd, py::str("end"))) {
            *left_open = refused;
            return true;
        }
        ++episode_count;
        send_status(session, "recording", episode_data(episode_count));
        // The upload episode being recorded (a retry records it again under the same index).
        py::object upload_episode = counted ? py::object(session.attr("episode_index")) : py::object(py::none());
        py::object result = teleop_loop_call(teleop, robot, camera_fps, duration, teleop_action_processor,
                                             robot_observation_processor, session, selected_cameras);
        py::object reason = result[py::int_(0)];
        if (equals(reason, py::str("end"))) {
            // The open episode gets its closing frame on its own clock when it holds frames.
            if (py::object(session.attr("episode_frame_count")) > py::int_(0)) {
                const double clock_start = as_double(result[py::int_(1)]);
                end_episode_call(robot, teleop, robot_observation_processor, teleop_action_processor, session,
                                 selected_cameras, clock.now() - clock_start);
                if (episode_left_open(session) && !end_again(session, kEndRetries, false)) {
                    *left_open = episode_count;
                }
            }
            return true;
        }
        py::dict idle = episode_data(episode_count);
        if (episode_left_open(session)) {
            // The page hears at once that the episode did not complete; the end is asked again.
            report_refused_end(session, episode_count, with_counts(idle, upload_episode));
            if (!end_again(session, kEndRetries, false)) {
                refused = episode_count;
                refused_upload = upload_episode;
                continue;
            }
            log::info(cat("Episode ", episode_count, " ended on the backend"));
            idle = episode_data(episode_count);
        }
        idle["completed"] = true;
        send_status(session, "idle", with_counts(idle, upload_episode));
    }
}

py::object run_session_impl(py::object robot, py::object teleop, py::object teleop_action_processor,
                            py::object robot_observation_processor, py::object camera_names,
                            py::object selected_cameras, py::object robot_cfg, py::object teleop_cfg,
                            py::object duration, py::object user_id, SessionOutcome* outcome) {
    py::object camera_fps = recording_fps(robot);

    // Connection. From here on the session is closed on every way out: its loop thread and the
    // peer must not outlive it.
    py::object session_class = import("quorlix.session", "TavemoSession");
    py::object session = session_class("camera_names"_a = camera_names, "repo_id"_a = "teleoperation",
                                       "robot_type"_a = robot_type_of(robot), "fps"_a = camera_fps,
                                       "user_id"_a = user_id);
    bool connected = false;
    try {
        connected = truthy(session.attr("connect")("timeout"_a = kConnectTimeout));
    } catch (py::error_already_set&) {
        close_quietly(session, false, false, nullptr);
        throw;
    }
    if (!connected) {
        log::warning("Connection timeout");
        session.attr("close")();
        return py::none();
    }
    log::info("Browser connected");

    // Camera choice, when none is known. An error or interrupt during the choice closes the
    // session, telling the browser why, and goes on to the caller.
    if (!truthy(selected_cameras)) {
        try {
            py::object cfg = global("TeleoperateConfig")("teleop"_a = teleop_cfg, "robot"_a = robot_cfg,
                                                         "selected_cameras"_a = py::list());
            selected_cameras =
                run_camera_selection_call(cfg, session, robot, robot_observation_processor, camera_names);
        } catch (py::error_already_set& e) {
            const bool interrupted = e.matches(PyExc_KeyboardInterrupt);
            send_ended(session,
                       interrupted ? quorlix::interrupt_reason(quorlix::interrupt_signal(e.value()))
                                   : error_line(e.value()),
                       !interrupted);
            close_quietly(session, false, true, outcome);
            throw;
        }
        if (selected_cameras.is_none()) {
            if (browser_gone(session)) log::warning(kBrowserGone);
            send_ended(session, kEndedByOperator, false);
            session.attr("close")();
            log_summary(session, outcome);
            return py::none();
        }
    }

    auto close = [&](bool with_export) { session.attr("close")("export"_a = with_export, "blocking"_a = true); };
    bool export_dataset = false;
    long long left_open = 0;
    try {
        try {
            export_dataset = episode_cycle(session, robot, teleop, teleop_action_processor, robot_observation_processor,
                                           camera_fps, duration, selected_cameras, &left_open);
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::exception& e) {
            throw as_python_error(e);
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            log::info("KeyboardInterrupt - exiting without export");
            send_ended(session, quorlix::interrupt_reason(quorlix::interrupt_signal(e.value())), false);
            close_quietly(session, false, true, outcome);
            throw;
        }
        if (!e.matches(PyExc_Exception)) {
            close(false);
            throw;
        }
        if (quorlix::device_of(e.value()).empty()) {
            log::emit("error", "Session error", e.value());
        } else {
            // A device failed: one line naming it, its traceback with --debug.
            log::error("Session error: " + error_line(e.value()));
            log::emit("debug", "Session error", e.value());
        }
        if (outcome != nullptr) outcome->error = e.value();
        // The episode that was open is not ended: its frames are reported, not passed off as an
        // episode. The episodes ended before the error are still exported.
        bool any_ended = false;
        try {
            py::object open_frames = session.attr("episode_frame_count");
            if (open_frames > py::int_(0)) {
                log::warning(cat("Episode ", session.attr("episode_index"), " not ended: its ", open_frames,
                                 " frames were recorded before the session error"));
            }
            any_ended = py::object(session.attr("episode_index")) > py::int_(0);
        } catch (py::error_already_set& inner) {
            if (!is_ordinary(inner)) {
                close_quietly(session, false, true, outcome);
                throw;
            }
        }
        send_ended(session, error_line(e.value()), true);
        close(any_ended);
        log_summary(session, outcome);
        return selected_cameras;
    }
    const std::string open_line = left_open != 0 ? left_open_line(session, left_open) : std::string();
    if (browser_gone(session)) log::warning(kBrowserGone);
    send_ended(session, open_line.empty() ? std::string(kEndedByOperator) : cat(kEndedByOperator, "; ", open_line),
               false);
    close(export_dataset);
    log_summary(session, outcome);
    if (!open_line.empty()) {
        log::warning(open_line);
        if (outcome != nullptr) outcome->left_open = open_line;
    }
    // An export that did not start leaves the frames on the backend, unexported.
    if (export_dataset) {
        py::object failure = optional_attr(session, "_export_failure");
        if (failure && outcome != nullptr) outcome->export_failure = py::str(failure);
    }
    return selected_cameras;
}

py::object run_session(py::object robot, py::object teleop, py::object teleop_action_processor,
                       py::object robot_observation_processor, py::object camera_names, py::object selected_cameras,
                       py::object robot_cfg, py::object teleop_cfg, py::object duration, py::object user_id) {
    return run_session_impl(std::move(robot), std::move(teleop), std::move(teleop_action_processor),
                            std::move(robot_observation_processor), std::move(camera_names),
                            std::move(selected_cameras), std::move(robot_cfg), std::move(teleop_cfg),
                            std::move(duration), std::move(user_id), nullptr);
}

py::object run_session_call(py::handle robot, py::handle teleop, py::handle tap, py::handle rop,
                            py::handle camera_names, py::handle selected, py::handle robot_cfg, py::handle teleop_cfg,
                            py::handle duration, SessionOutcome* outcome) {
    if (py::object f = replaced(Own::run_session)) {
        return f(robot, teleop, tap, rop, camera_names, selected, "robot_cfg"_a = robot_cfg,
                 "teleop_cfg"_a = teleop_cfg, "duration"_a = duration);
    }
    return run_session_impl(borrowed(robot), borrowed(teleop), borrowed(tap), borrowed(rop), borrowed(camera_names),
                            borrowed(selected), borrowed(robot_cfg), borrowed(teleop_cfg), borrowed(duration),
                            py::none(), outcome);
}

}  // namespace capture
