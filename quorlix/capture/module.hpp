// Shared ground of the capture module: the module's imported names (looked up when used), the
// module's own functions and how a program's replacement of one is heard, the poll time-outs and
// small helpers over Python objects. Private to quorlix/capture.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../common/camera_keys.hpp"
#include "../common/log.hpp"
#include "../common/values.hpp"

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

// What the module keeps from its loading, to tell a program's replacements from its own: its
// functions by name, as defined, and the interpreter's time.perf_counter. Kept in a capsule in the
// module's namespace, so that they are released with the module, GIL held.
struct ModuleState {
    py::dict own;
    py::object perf_counter;
};
ModuleState* state = nullptr;
PyObject* this_module = nullptr;  // borrowed: the module outlives its functions

// The module function `name` when a program replaced it, else null (the caller runs the C++
// code). The module's functions call each other directly while they are the module's own; a
// replacement is heard as Python code would hear it, because each call site looks the name up.
py::object replaced(const char* name) {
    py::object now = py::reinterpret_borrow<py::module_>(this_module).attr(name);
    return now.is(state->own[name]) ? py::object() : now;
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
