// Ending the process at once: `exit_now(status)` flushes what the root logger's handlers and the
// standard streams still hold, so that the last lines are not lost, then ends the process with
// os._exit, without the interpreter's finalisation and its waits (threads it would join, a camera
// read that never returns). For a command whose clean-up was cut short or cannot finish.
#pragma once

#include <quorlix_interop/interop.hpp>

#include <cstdlib>

namespace quorlix {

namespace py = pybind11;

[[noreturn]] inline void exit_now(int status) {
    for (py::handle handler : ix::import("logging").attr("getLogger")().attr("handlers")) {
        try {
            handler.attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    py::object sys = ix::import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            py::object s = sys.attr(stream);
            if (!s.is_none()) s.attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    ix::import("os").attr("_exit")(status);
    std::_Exit(status);  // not reached: os._exit does not return
}

}  // namespace quorlix
