// Shared ground of the capture module: the module's imported names (looked up when used), the
// module's own functions and how a program's replacement of one is heard, the poll time-outs and
// small helpers over Python objects. Private to quorlix/capture.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../common/camera_keys.hpp"
#include "../common/log.hpp"
#include "../common/values.hpp"

#include <cstddef>
#include <iterator>
#include <string>

namespace capture {

using namespace ix;
using quorlix::camera_key;
using quorlix::contains;
using quorlix::equals;
using quorlix::error_line;
using quorlix::is_image_key;
using quorlix::items_of;

// The module's imported names, looked up at call time.
Globals global;

constexpr double kCommandPollLoop = 0.001;  // seconds a control step waits for a browser command
constexpr double kCommandPollWait = 0.01;   // seconds a poll between episodes waits
constexpr double kConnectTimeout = 600.0;   // seconds to wait for the browser to connect
constexpr long kFallbackFps = 30;           // recording rate when no camera reports a frame rate

// The module's functions that its own code calls, each under the name a program may replace.
enum class Own {
    filter_cameras,
    build_observation_for_logging,
    stream_preview_frames,
    end_episode,
    wait_for_command,
    get_robot_state_and_action,
    capture_frame,
    teleop_loop,
    run_session,
    run_camera_selection,
    count
};
constexpr const char* kOwnNames[] = {
    "filter_cameras",   "build_observation_for_logging", "_stream_preview_frames", "_end_episode",
    "_wait_for_command", "_get_robot_state_and_action",  "_capture_frame",         "teleop_loop",
    "run_session",      "_run_camera_selection",
};
static_assert(std::size(kOwnNames) == static_cast<std::size_t>(Own::count));

// What the module keeps from its loading, to tell a program's replacements from its own: each of
// those functions with its name, and the interpreter's time.perf_counter. Kept in a capsule in the
// module's namespace, so that they are released with the module, GIL held.
struct ModuleState {
    struct Function {
        py::object name, fn;
    };
    Function own[static_cast<std::size_t>(Own::count)];
    py::object perf_counter;
};
ModuleState* state = nullptr;
PyObject* this_module = nullptr;  // borrowed: the module outlives its functions

// The module function when a program replaced it, else null (the caller runs the C++ code). The
// module's functions call each other directly while they are the module's own; a replacement is
// heard as Python code would hear it, because each call site looks the name up.
py::object replaced(Own which) {
    const ModuleState::Function& f = state->own[static_cast<std::size_t>(which)];
    PyObject* now = PyObject_GetAttr(this_module, f.name.ptr());
    if (now == nullptr) throw py::error_already_set();
    if (now == f.fn.ptr()) {
        Py_DECREF(now);
        return py::object();
    }
    return py::reinterpret_steal<py::object>(now);
}

double as_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object seconds(double value) { return py::float_(value); }

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

bool session_connected(py::handle session) { return truthy(session.attr("is_connected")); }

void send_status(py::handle session, const char* status, const py::dict& data) {
    session.attr("send_status")(status, data);
}

// An attribute that may be missing (or whose lookup fails): a null object then, and for None.
py::object optional_attr(py::handle obj, const char* name) {
    if (!obj) return py::object();
    try {
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttrString(obj.ptr(), name, &value) < 0) throw py::error_already_set();
        if (value == nullptr || value == Py_None) {
            Py_XDECREF(value);
            return py::object();
        }
        return py::reinterpret_steal<py::object>(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

// obj.name, or null when obj has no such attribute (other errors of the lookup go on).
py::object attr_if_any(py::handle obj, const char* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object borrowed(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

}  // namespace capture
