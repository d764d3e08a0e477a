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
#include <optional>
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

// Closes the session on a way out of the episode cycle that carries nothing on, then sums it up.
// A close cut short by an interrupt (Ctrl-C or a stop signal during the upload wait or the export)
// is still summed up, and the interrupt then goes on.
void close_summed_up(py::handle session, bool with_export, SessionOutcome* outcome) {
    try {
        session.attr("close")("export"_a = with_export, "blocking"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        try {
            log_summary(session, outcome);
        } catch (py::error_already_set& inner) {
            if (!is_ordinary(inner)) throw;
        }
        throw;
    }
    log_summary(session, outcome);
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

// Releases the devices of this session when they are held (devices.hpp) and not released yet:
// the first step of every way out that ends the program, or that came from a device. A stop
// signal that came meanwhile is raised once they are released.
void release_first(py::handle robot, py::handle teleop, bool keep_failure) {
    DeviceHold* hold = hold_of(robot);
    if (hold == nullptr || !hold->holds(teleop) || hold->released) return;
    release_devices(keep_failure);
}

// The same where an error (or nothing) is on its way out: a stop signal raised by the release is
// kept in `failure`, in the place of what was there, and is the one the caller handles.
void release_first_during(py::handle robot, py::handle teleop, std::optional<py::error_already_set>& failure,
                          bool keep_failure = false) {
    try {
        release_first(robot, teleop, keep_failure);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        failure.emplace(std::move(e));
    }
}

bool is_interrupt(const std::optional<py::error_already_set>& failure) {
    return failure && failure->matches(PyExc_KeyboardInterrupt);
}

// `ends_program`: the caller ends when the session does (the capture entry), so that the devices
// are released first on every way out, a normal end included; otherwise (serve mode, a program)
// they are released first on the ways out that pass an error or an interrupt on, and after a
// device's failure.
py::object run_session_impl(py::object robot, py::object teleop, py::object teleop_action_processor,
                            py::object robot_observation_processor, py::object camera_names,
                            py::object selected_cameras, py::object robot_cfg, py::object teleop_cfg,
                            py::object duration, py::object user_id, SessionOutcome* outcome, bool ends_program) {
    py::object camera_fps = recording_fps(robot);
    py::object session;
    // Releases the devices first where the program ends with the session; a stop signal that came
    // during the release ends the session as an interrupt does (closed without export, the browser
    // told why).
    auto release_at_end = [&] {
        if (!ends_program) return;
        std::optional<py::error_already_set> stop;
        release_first_during(robot, teleop, stop, true);
        if (!stop) return;
        log::info("KeyboardInterrupt - exiting without export");
        send_ended(session, quorlix::interrupt_reason(quorlix::interrupt_signal(stop->value())), false);
        close_quietly(session, false, true, outcome);
        throw std::move(*stop);
    };

    // Connection. From here on the session is closed on every way out: its loop thread and the
    // peer must not outlive it. The devices are released before anything else (the sign-in, a
    // failed connection, the close).
    py::object session_class = import("quorlix.session", "TavemoSession");
    try {
        session = session_class("camera_names"_a = camera_names, "repo_id"_a = "teleoperation",
                                "robot_type"_a = robot_type_of(robot), "fps"_a = camera_fps, "user_id"_a = user_id);
    } catch (py::error_already_set& e) {
        std::optional<py::error_already_set> failure;
        release_first_during(robot, teleop, failure);
        if (failure) throw std::move(*failure);
        throw;
    }
    bool connected = false;
    try {
        connected = truthy(session.attr("connect")("timeout"_a = kConnectTimeout));
    } catch (py::error_already_set& e) {
        std::optional<py::error_already_set> failure;
        release_first_during(robot, teleop, failure);
        close_quietly(session, false, false, nullptr);
        if (failure) throw std::move(*failure);
        throw;
    }
    if (!connected) {
        release_at_end();
        log::warning("Connection timeout");
        session.attr("close")();
        return py::none();
    }
    log::info("Browser connected");

    // Camera choice, when none is known. An error or interrupt during the choice closes the
    // session, telling the browser why, and goes on to the caller.
    if (!truthy(selected_cameras)) {
        std::optional<py::error_already_set> failure;
        try {
            py::object cfg = global("TeleoperateConfig")("teleop"_a = teleop_cfg, "robot"_a = robot_cfg,
                                                         "selected_cameras"_a = py::list());
            selected_cameras =
                run_camera_selection_call(cfg, session, robot, robot_observation_processor, camera_names);
        } catch (py::error_already_set& e) {
            failure.emplace(std::move(e));
        }
        if (failure) {
            release_first_during(robot, teleop, failure);
            const bool interrupted = is_interrupt(failure);
            send_ended(session,
                       interrupted ? quorlix::interrupt_reason(quorlix::interrupt_signal(failure->value()))
                                   : error_line(failure->value()),
                       !interrupted);
            close_quietly(session, false, true, outcome);
            throw std::move(*failure);
        }
        if (selected_cameras.is_none()) {
            release_at_end();
            if (browser_gone(session)) log::warning(kBrowserGone);
            send_ended(session, kEndedByOperator, false);
            session.attr("close")();
            log_summary(session, outcome);
            return py::none();
        }
    }

    bool export_dataset = false;
    long long left_open = 0;
    std::optional<py::error_already_set> failure;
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
        failure.emplace(std::move(e));
    }
    if (failure) {
        // The devices first: after an interrupt (a stop signal has released them already), an
        // error that ends the program, or a device's failure.
        if (ends_program || !failure->matches(PyExc_Exception) || !quorlix::device_of(failure->value()).empty()) {
            release_first_during(robot, teleop, failure);
        }
        if (is_interrupt(failure)) {
            log::info("KeyboardInterrupt - exiting without export");
            send_ended(session, quorlix::interrupt_reason(quorlix::interrupt_signal(failure->value())), false);
            close_quietly(session, false, true, outcome);
            throw std::move(*failure);
        }
        if (!failure->matches(PyExc_Exception)) {
            session.attr("close")("export"_a = false, "blocking"_a = true);
            throw std::move(*failure);
        }
        py::object error = failure->value();
        if (quorlix::device_of(error).empty()) {
            log::emit("error", "Session error", error);
        } else {
            // A device failed: one line naming it, its traceback with --debug.
            log::error("Session error: " + error_line(error));
            log::emit("debug", "Session error", error);
        }
        if (outcome != nullptr) outcome->error = error;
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
        send_ended(session, error_line(error), true);
        close_summed_up(session, any_ended, outcome);
        return selected_cameras;
    }
    // The browser ended the session: when the program ends with it, the devices are released before
    // the close waits on the uploads and the export.
    release_at_end();
    const std::string open_line = left_open != 0 ? left_open_line(session, left_open) : std::string();
    if (browser_gone(session)) log::warning(kBrowserGone);
    send_ended(session, open_line.empty() ? std::string(kEndedByOperator) : cat(kEndedByOperator, "; ", open_line),
               false);
    close_summed_up(session, export_dataset, outcome);
    if (!open_line.empty()) {
        log::warning(open_line);
        if (outcome != nullptr) outcome->left_open = open_line;
    }
    // An export that did not start leaves the frames on the backend, unexported.
    if (export_dataset) {
        py::object failure_text = optional_attr(session, "_export_failure");
        if (failure_text && outcome != nullptr) outcome->export_failure = py::str(failure_text);
    }
    return selected_cameras;
}

py::object run_session(py::object robot, py::object teleop, py::object teleop_action_processor,
                       py::object robot_observation_processor, py::object camera_names, py::object selected_cameras,
                       py::object robot_cfg, py::object teleop_cfg, py::object duration, py::object user_id) {
    return run_session_impl(std::move(robot), std::move(teleop), std::move(teleop_action_processor),
                            std::move(robot_observation_processor), std::move(camera_names),
                            std::move(selected_cameras), std::move(robot_cfg), std::move(teleop_cfg),
                            std::move(duration), std::move(user_id), nullptr, false);
}

py::object run_session_call(py::handle robot, py::handle teleop, py::handle tap, py::handle rop,
                            py::handle camera_names, py::handle selected, py::handle robot_cfg, py::handle teleop_cfg,
                            py::handle duration, SessionOutcome* outcome, bool ends_program) {
    if (py::object f = replaced(Own::run_session)) {
        return f(robot, teleop, tap, rop, camera_names, selected, "robot_cfg"_a = robot_cfg,
                 "teleop_cfg"_a = teleop_cfg, "duration"_a = duration);
    }
    return run_session_impl(borrowed(robot), borrowed(teleop), borrowed(tap), borrowed(rop), borrowed(camera_names),
                            borrowed(selected), borrowed(robot_cfg), borrowed(teleop_cfg), borrowed(duration),
                            py::none(), outcome, ends_program);
}

}  // namespace capture
