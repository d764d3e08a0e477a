// An episode end that the backend refused: the episode is still open there, so it is not reported
// as ended, and no later take may be recorded into it (one episode would then hold the frames of
// two takes, with timestamps that go back). Capture and webcam mode follow one rule: the page
// hears at once that the episode did not complete ("idle" with "completed": false and the
// "reason"), and the terminal that it is still open on the backend; the end is asked again a few
// times (an "idle" with "completed": true follows when the backend takes it), again before the
// next take starts (which waits until the backend has ended it: the operator is told why), and
// once more when the session ends. An episode that the backend never ended is told in the summary
// and by the command's exit status. Here: the retries' bounds, the reason, and the lines.
#pragma once

#include <quorlix_interop/interop.hpp>

#include <string>

namespace quorlix {

namespace py = pybind11;

inline constexpr int kEndRetries = 2;          // further requests right after a refused end
inline constexpr double kEndRetryPause = 1.0;  // seconds before each of them

// Why the backend did not end the episode, as the session tells it (`_episode_end_failure`), or
// a text of ours.
inline std::string episode_end_failure(py::handle session) {
    constexpr const char* kUnconfirmed = "the backend did not confirm the episode's end";
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(session.ptr(), "_episode_end_failure", &value) < 0) {
        PyErr_Clear();
        return kUnconfirmed;
    }
    py::object reason = py::reinterpret_steal<py::object>(value);
    if (!reason || reason.is_none()) return kUnconfirmed;
    const std::string text = py::str(reason);
    return text.empty() ? std::string(kUnconfirmed) : text;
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

}  // namespace quorlix
