// An episode end that the backend refused, in the capture session (the rule is
// common/episode_end.hpp's): whether the episode is still open, the end asked again, and the
// operator told.
#pragma once

#include "../common/episode_end.hpp"
#include "module.hpp"

#include <string>

namespace capture {

using quorlix::kEndRetries;

// Whether the session's current episode holds frames that no confirmed end has closed. A session
// that counts no frames has none.
bool episode_left_open(py::handle session) {
    py::object frames = attr_if_any(session, "episode_frame_count");
    return frames && PyLong_Check(frames.ptr()) && frames > py::int_(0);
}

// Asks the backend to end the open episode again, up to `attempts` times, each after a pause
// (but the first when `at_once`, and none once the browser asked to end the session); true once
// it confirms. The pauses take signals (Ctrl-C, a stop signal) as any wait does.
bool end_again(py::handle session, int attempts, bool at_once) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if ((attempt > 0 || !at_once) && !quorlix::session_ending(session)) {
            global("time").attr("sleep")(quorlix::kEndRetryPause);
        }
        if (truthy(session.attr("end_episode")()) || !episode_left_open(session)) return true;
    }
    return false;
}

// The episode still open on the backend after a refused end: the page's "idle" status says it did
// not complete and why, and the terminal that the episode is still open there.
void report_refused_end(py::handle session, long long episode, py::dict idle) {
    const std::string reason = quorlix::episode_end_failure(session);
    idle["completed"] = false;
    idle["reason"] = reason;
    log::warning(quorlix::not_ended_line(session, episode, reason));
    send_status(session, "idle", idle);
}

// The line that tells an episode was left open on the backend when the session ended.
std::string left_open_line(py::handle session, long long episode) {
    return quorlix::left_open_line(session, episode);
}

}  // namespace capture
