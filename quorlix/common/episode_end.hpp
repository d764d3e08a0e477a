// An episode end that the backend refused: the episode is still open there, so it is not reported
// as ended, and no later take may be recorded into it (one episode would then hold the frames of
// two takes, with timestamps that go back). Capture and webcam mode follow one rule: the page
// hears at once that the episode did not complete ("idle" with "completed": false and the
// "reason"), and the terminal that it is still open on the backend; the end is asked again a few
// times (an "idle" with "completed": true follows when the backend takes it), again before the
// next take starts (which waits until the backend has ended it: the operator is told why), and
// once more when the session ends. An episode that the backend never ended is told in the summary
// and by the command's exit status. Here: the retries' bounds, the reason, and the lines; and the
// same for a retry of an episode that the backend did not reset (below).
#pragma once

#include <quorlix_interop/interop.hpp>

#include <string>

namespace quorlix {

namespace py = pybind11;

inline constexpr int kEndRetries = 2;          // further requests right after a refused end
inline constexpr double kEndRetryPause = 1.0;  // seconds before each of them

// The session's note that the browser asked to end the session (an "end" seen in its command
// queue or handed to the recording loop): the steady-clock seconds when it was first seen, or
// None. From then on the waits on uploads before an episode request are short, so that the
// session ends within about a second of the "end", and a refused end is asked again without
// pauses.
inline constexpr const char* kEndRequestedAt = "_end_requested_at";

// Whether the browser asked to end the session.
inline bool session_ending(py::handle session) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(session.ptr(), kEndRequestedAt, &value) < 0) {
        PyErr_Clear();
        return false;
    }
    if (value == nullptr) return false;
    return !py::reinterpret_steal<py::object>(value).is_none();
}

// A reason kept on the session (an attribute holding one line, or None), or `fallback`.
inline std::string session_reason(py::handle session, const char* attribute, const char* fallback) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(session.ptr(), attribute, &value) < 0) {
        PyErr_Clear();
        return fallback;
    }
    py::object reason = py::reinterpret_steal<py::object>(value);
    if (!reason || reason.is_none()) return fallback;
    const std::string text = py::str(reason);
    return text.empty() ? std::string(fallback) : text;
}

// Why the backend did not end the episode, as the session tells it (`_episode_end_failure`), or
// a text of ours.
inline std::string episode_end_failure(py::handle session) {
    return session_reason(session, "_episode_end_failure", "the backend did not confirm the episode's end");
}

// The terminal's line after a refused end.
inline std::string still_open_line(long long episode, const std::string& reason) {
    return ix::cat("Episode ", episode, " is still open on the backend, which did not end it (", reason,
                   "): its end is asked again, and before the next episode starts");
}

// The terminal's line when a "start" finds the last episode still open.
inline std::string not_started_line(long long episode, long long open) {
    return ix::cat("Episode ", episode, " not started: episode ", open,
                   " is still open on the backend, whose end was refused again");
}

// The line that tells an episode was left open on the backend when the session ended.
inline std::string left_open_line(long long episode, py::handle frames, const std::string& reason) {
    return ix::cat("Episode ", episode, " was left open on the backend with ", frames,
                   " frames: the backend did not end it (", reason, ")");
}

// Whether the outcome of the session's last episode end is unknown: its reply was lost or of no
// use, and the backend's state did not tell either, so that the episode may or may not have ended
// (the upload client counts its frames as not delivered when the session ends so).
inline bool end_outcome_unknown(py::handle session) {
    try {
        py::object grpc = py::getattr(session, "_grpc", py::none());
        py::object unsettled = py::getattr(grpc, "_episode_end_unsettled", py::none());
        return !unsettled.is_none() && PyObject_IsTrue(unsettled().ptr()) == 1;
    } catch (py::error_already_set& e) {
        if (!ix::is_ordinary(e)) throw;
        return false;
    }
}

// The terminal's line after an end that did not happen, or whose outcome is unknown.
inline std::string not_ended_line(py::handle session, long long episode, const std::string& reason) {
    if (!end_outcome_unknown(session)) return still_open_line(episode, reason);
    return ix::cat("Episode ", episode, " may or may not have been ended by the backend (", reason,
                   "): its end is settled before it is asked again, and before the next episode starts");
}

// The line that tells how an episode stayed when the session ended: left open on the backend, or
// with an end whose outcome is unknown.
inline std::string left_open_line(py::handle session, long long episode) {
    const std::string reason = episode_end_failure(session);
    if (!end_outcome_unknown(session)) return left_open_line(episode, session.attr("episode_frame_count"), reason);
    return ix::cat("Episode ", episode, " may or may not have been ended by the backend (", reason,
                   "): its frames on the backend are counted as not delivered");
}

// Frames that reached the backend but that the robot cannot vouch for (an episode request whose
// outcome stayed unknown), as the session's upload client counts them; 0 when it does not.
inline long long unvouched_frames(py::handle session) {
    try {
        py::object grpc = py::getattr(session, "_grpc", py::none());
        py::object count = py::getattr(grpc, "_unvouched_frames", py::none());
        return count.is_none() ? 0 : count().cast<long long>();
    } catch (py::error_already_set& e) {
        if (!ix::is_ordinary(e)) throw;
        return 0;
    }
}

// A retry that did not happen: the backend did not confirm the reset of the episode (it refused,
// or the wait on the take's uploads was cut short, so the reset was never asked). The take is not
// restarted: its clock, its frame numbering and its frames on the backend go on, so that the
// episode never holds two takes with timestamps that go back. The page hears it in its
// "recording" status ("retried": false and the "reason"), the terminal in one line; the operator
// may retry again, end the episode or end the session.

// Why the reset did not happen, as the session tells it (`_episode_reset_failure`), or a text of
// ours.
inline std::string episode_reset_failure(py::handle session) {
    return session_reason(session, "_episode_reset_failure", "the backend did not confirm the reset");
}

// The terminal's line after a retry that did not happen.
inline std::string not_retried_line(const std::string& reason) {
    return "The retry did not happen (" + reason +
           "): the take goes on; retry again, end the episode or end the session";
}

}  // namespace quorlix
