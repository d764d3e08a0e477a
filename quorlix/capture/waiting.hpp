// The wait between episodes: the browser is polled for the command that goes on (or "end"), and
// every camera preview is kept moving meanwhile.
#pragma once

#include "observation.hpp"

namespace capture {

// Polls the browser until it sends an accepted command or "end", or is gone ("end"), pushing one
// preview frame per camera between polls.
py::object wait_for_command(py::object session, py::object robot, py::object robot_observation_processor,
                            py::object accept) {
    py::str end("end");
    for (;;) {
        py::object command = session.attr("wait_for_command")("timeout"_a = kCommandPollWait);
        if (PyUnicode_Check(command.ptr()) && (contains(accept, command) || equals(command, end))) return command;
        if (!session_connected(session)) return end;
        if (py::object f = replaced(Own::stream_preview_frames)) {
            f(robot, robot_observation_processor, session);
        } else {
            stream_preview_frames(robot, robot_observation_processor, session);
        }
        check_signals();
    }
}

py::object wait_for_command_call(py::handle session, py::handle robot, py::handle rop, py::handle accept) {
    if (py::object f = replaced(Own::wait_for_command)) return f(session, robot, rop, "accept"_a = accept);
    return wait_for_command(borrowed(session), borrowed(robot), borrowed(rop), borrowed(accept));
}

}  // namespace capture
