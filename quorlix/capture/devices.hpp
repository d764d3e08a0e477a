// The devices of a recording, held from their connection to their release, and the release itself:
// each device disconnected once (its torque off) before anything that can wait, however the
// recording ends.
//
// A stop signal (Ctrl-C, SIGTERM, SIGHUP) that finds the main thread between two device calls
// releases the devices at once, in its handler, before its interrupt is raised; one that finds it
// inside a device call releases them as soon as that call is left. A further signal while they
// are being released is held back until they are, and then goes on as it came: it can shorten what
// follows the release, never the release itself.
//
// When a device's own disconnect fails (LeRobot's SO arms disconnect their bus first, and never
// reach their cameras when the bus raises on a port that vanished), what it left behind is
// stopped: the bus (its torque, its port), then each camera through its own disconnect. A camera's
// reading thread left running into the interpreter's finalisation aborts the process when it comes
// back from OpenCV; one that still runs after all this is noted, and the process then ends without
// the interpreter's finalisation, by its exit status.
#pragma once

#include "../common/exit_now.hpp"
#include "../common/stop_signals.hpp"
#include "camera_errors.hpp"

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace capture {

std::string describe_device(py::handle device, bool is_robot);  // entry.hpp

// ---------------------------------------------------------------------------------------------
// A failing port, in words

// The port of a device, or an empty text when it has none (a keyboard).
std::string device_port(py::handle device) {
    py::object port = optional_attr(optional_attr(device, "config"), "port");
    if (!port || !py::isinstance<py::str>(port)) return {};
    return py::str(port).cast<std::string>();
}

// Whether one error of a chain comes from the device's serial link: the operating system's error
// of a port that is gone (an input/output error, no such device), the serial library's or the
// motor bus's own errors, or the motor library's report that no reply came.
bool link_error(py::handle error) {
    py::object number = optional_attr(error, "errno");
    if (number && PyLong_Check(number.ptr())) {
        const long code = PyLong_AsLong(number.ptr());
        if (code == EIO || code == ENXIO || code == ENODEV || code == EBADF) return true;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    py::handle type = py::type::handle_of(error);
    const std::string module = str(py::getattr(type, "__module__", py::str("")));
    for (const char* origin :
         {"termios", "serial", "lerobot.motors", "lerobot._native", "scservo_sdk", "dynamixel_sdk"}) {
        const std::string prefix(origin);
        if (module == prefix || module.rfind(prefix + ".", 0) == 0) return true;
    }
    try {
        return str(error).find("[TxRxResult]") != std::string::npos;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// "its port /dev/ttyACM0 stopped answering or vanished (...)" when the error (or one it came from)
// is the device's serial link failing; empty otherwise (a camera's error, for example).
std::string port_trouble(py::handle device, py::handle error) {
    const std::string port = device_port(device);
    if (port.empty()) return {};
    py::handle seen = error;
    bool from_link = false;
    for (int depth = 0; depth < 16 && seen && !seen.is_none() && !from_link; ++depth) {
        from_link = link_error(seen);
        PyObject* cause = PyException_GetCause(seen.ptr());
        PyObject* next = cause != nullptr ? cause : PyException_GetContext(seen.ptr());
        Py_XDECREF(next);  // the chain is held by `error`
        seen = next;
    }
    if (!from_link) return {};
    return cat("its port ", port, " stopped answering or vanished (is the arm unplugged, or without power?)");
}

// Marks an error that came out of a device with the device (or the robot's camera that raised
// it, with the commands that list and detect the cameras again), and with what became of the
// device's port when that is what failed, so that the lines reporting it say what failed and why.
void mark_failure(py::handle error, py::handle device, bool is_robot) {
    py::object camera = is_robot ? camera_of_error(device, error) : py::object();
    if (camera) {
        quorlix::mark_device(error, describe_camera(device, camera), kCameraCommands);
        return;
    }
    quorlix::mark_device(error, describe_device(device, is_robot), {}, port_trouble(device, error));
}

// ---------------------------------------------------------------------------------------------
// The hold

struct DeviceHold {
    py::object teleop, robot;
    bool released = false;
    bool releasing = false;
    bool release_due = false;  // a stop signal came during a device call: release when it is left
    int calls = 0;             // device calls under way in the main thread
    py::object interrupt;      // the interrupt raised by the stop signal that released the devices
    std::vector<int> held;     // stop signals held back while the devices were released
    std::vector<std::pair<int, py::object>> wrapped;  // the handlers that were there, by signal
    py::object failure;        // the first failed disconnect, marked with its device

    bool holds(py::handle device) const { return device.is(robot) || device.is(teleop); }
    py::object previous_of(int signum) const {
        for (const auto& [number, handler] : wrapped) {
            if (number == signum) return handler;
        }
        return py::object();
    }
};

// The hold of the recording that runs (one per process), and whether a camera thread of a
// released device still runs. The hold's Python objects are let go when the capture entry ends,
// when the next recording holds its devices, or by the exit hook at the latest.
std::shared_ptr<DeviceHold> active_hold;
bool threads_left_running = false;

// The hold that a call of `device` counts in: the active one, while it holds the device.
DeviceHold* hold_of(py::handle device) {
    DeviceHold* h = active_hold.get();
    return h != nullptr && h->holds(device) ? h : nullptr;
}

// The handlers that were there before the hold's own, back in place (once).
void unwrap_signals(DeviceHold& h) {
    if (h.wrapped.empty()) return;
    py::object signal = import("signal");
    for (auto& [signum, handler] : h.wrapped) {
        try {
            signal.attr("signal")(signum, handler);
        } catch (py::error_already_set&) {
            // The interpreter is ending: nothing left to hand a signal to.
        }
    }
    h.wrapped.clear();
}

// The signals held back during the release, sent again now that the handlers that were there are
// back: each reaches its handler at the interpreter's next check, as if it came now.
void redeliver(DeviceHold& h) {
    std::vector<int> held = std::move(h.held);
    h.held.clear();
    for (int signum : held) std::raise(signum);
}

// The reading threads of a device's cameras (LeRobot's cameras keep theirs as `thread`), by name.
std::vector<std::pair<py::object, py::object>> camera_threads(py::handle cameras) {
    std::vector<std::pair<py::object, py::object>> threads;
    if (!cameras || !PyDict_Check(cameras.ptr())) return threads;
    for (auto& [name, camera] : items_of(cameras)) {
        py::object thread = optional_attr(camera, "thread");
        if (thread && truthy(thread.attr("is_alive")())) threads.emplace_back(name, thread);
    }
    return threads;
}

// What a failed disconnect left behind: the bus, when its port is still open, disconnected as the
// library's own disconnect does it (torque off, then the port closed; when that fails too, the
// port closed alone), then every camera still connected, through its own disconnect. The bus's
// failure is the one already reported; each camera's is told in one line.
void stop_leftovers(py::handle device, const std::string& who, py::handle cameras) {
    py::object bus = optional_attr(device, "bus");
    py::object bus_open = optional_attr(bus, "is_connected");
    if (bus_open && truthy(bus_open)) {
        try {
            bus.attr("disconnect")();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            try {
                py::object port = optional_attr(bus, "port_handler");
                if (port) port.attr("closePort")();
            } catch (py::error_already_set& inner) {
                if (!is_ordinary(inner)) throw;
            }
        }
    }
    if (!cameras || !PyDict_Check(cameras.ptr())) return;
    for (auto& [name, camera] : items_of(cameras)) {
        try {
            py::object connected = optional_attr(camera, "is_connected");
            if (!connected || !truthy(connected)) continue;
            camera.attr("disconnect")();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            log::warning(cat("Disconnecting camera '", name, "' of ", who, " failed: ", error_line(e.value())));
        }
    }
}

// Disconnects one device; when that fails, stops what it left behind. The failure is told in one
// line (after `report`), before what is stopped; it is given back either way (null: none).
py::object release_device(py::handle device, bool is_robot, bool report) {
    py::object cameras = optional_attr(device, "cameras");
    std::vector<std::pair<py::object, py::object>> threads = camera_threads(cameras);
    const std::string who = describe_device(device, is_robot);
    py::object failure;
    try {
        device.attr("disconnect")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    if (failure) {
        if (report) {
            const std::string reason = port_trouble(device, failure);
            log::warning(cat("Disconnecting ", who, " failed: ",
                             reason.empty() ? error_line(failure) : reason + ": " + error_line(failure)));
        }
        stop_leftovers(device, who, cameras);
    }
    for (auto& [name, thread] : threads) {
        if (!truthy(thread.attr("is_alive")())) continue;
        threads_left_running = true;
        log::warning(cat("Camera '", name, "' of ", who, " did not stop: the program ends without waiting for it"));
    }
    return failure;
}

// Releases the held devices, the teleoperator first, each once whatever the other did. A failure
// is told in one line, except the first one when `keep_failure` is set: that one is kept in the
// hold (marked with its device) for the caller to raise. Stop signals that come meanwhile are held
// back; once the devices are released the handlers that were there are back in place, and the
// held signals are left for the caller to send again.
void release_held(DeviceHold& h, bool keep_failure) {
    if (h.released || h.releasing) return;
    h.releasing = true;
    ++h.calls;
    try {
        for (py::handle device : {py::handle(h.teleop), py::handle(h.robot)}) {
            const bool is_robot = device.is(h.robot);
            const bool keep = keep_failure && !h.failure;
            py::object failure = release_device(device, is_robot, !keep);
            if (failure && keep) {
                mark_failure(failure, device, is_robot);
                h.failure = failure;
            }
        }
    } catch (...) {
        --h.calls;
        h.releasing = false;
        h.released = true;
        unwrap_signals(h);
        throw;
    }
    --h.calls;
    h.releasing = false;
    h.released = true;
    unwrap_signals(h);
}

// Releases the active hold's devices where a recording ends. A signal held back meanwhile is
// raised here, once they are released, through the handler it would have met.
void release_devices(bool keep_failure) {
    std::shared_ptr<DeviceHold> h = active_hold;
    if (!h || h->released) return;
    release_held(*h, keep_failure);
    if (h->held.empty()) return;
    redeliver(*h);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// A stop signal while the devices are held (see the top of this file).
py::object on_stop_signal(const std::shared_ptr<DeviceHold>& hold, py::object signum, py::object frame) {
    DeviceHold& h = *hold;
    const int received = signum.cast<int>();
    if (h.releasing || h.release_due) {
        h.held.push_back(received);
        return py::none();
    }
    py::object previous = h.previous_of(received);
    if (h.released || !previous) return previous ? previous(signum, frame) : py::object(py::none());
    if (h.calls > 0) {
        // Inside a device call: its interrupt goes through it, and the devices are released as the
        // call is left.
        h.release_due = true;
        try {
            return previous(signum, frame);
        } catch (py::error_already_set& e) {
            h.interrupt = e.value();
            throw;
        }
    }
    release_held(h, false);
    try {
        previous(signum, frame);
    } catch (py::error_already_set& e) {
        h.interrupt = e.value();
        redeliver(h);
        throw;
    }
    redeliver(h);
    return py::none();
}

// Holds the devices of a recording from here on (the previous hold, if any, is let go).
void hold_devices(py::object teleop, py::object robot) {
    if (active_hold) unwrap_signals(*active_hold);
    auto hold = std::make_shared<DeviceHold>();
    hold->teleop = std::move(teleop);
    hold->robot = std::move(robot);
    active_hold = hold;
    py::object signal = import("signal");
    py::object threading = import("threading");
    // Only the main thread receives signals, and only a handler of Python's is wrapped.
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    std::weak_ptr<DeviceHold> weak = hold;
    py::cpp_function handler(
        [weak](py::object signum, py::object frame) -> py::object {
            std::shared_ptr<DeviceHold> h = weak.lock();
            if (!h) return py::none();
            return on_stop_signal(h, std::move(signum), std::move(frame));
        },
        py::name("release_devices_first"));
    for (int signum : quorlix::kStopSignals) {
        py::object previous = signal.attr("getsignal")(signum);
        if (previous.is_none() || !PyCallable_Check(previous.ptr())) continue;
        signal.attr("signal")(signum, handler);
        hold->wrapped.emplace_back(signum, previous);
    }
}

// Lets the hold go: its handlers are put back and its objects dropped (the devices stay as they are).
void drop_hold() {
    std::shared_ptr<DeviceHold> h = std::move(active_hold);
    active_hold.reset();
    if (h) unwrap_signals(*h);
}

// The first failed disconnect of the release, taken from the hold (null when there was none).
py::object take_release_failure() {
    if (!active_hold) return py::object();
    return std::exchange(active_hold->failure, py::object());
}

bool devices_released() { return active_hold && active_hold->released; }

// Before a device call: a device that a stop signal already released is not called; its interrupt,
// lost on the way (a handler that let it go), goes on from here.
void enter_device_call(DeviceHold* h) {
    if (h == nullptr) return;
    if (h->released && h->interrupt) raise(h->interrupt);
    ++h->calls;
}

// After a device call: the release that a stop signal asked for during the call. The signals held
// back meanwhile reach their handlers at the interpreter's next check.
void leave_device_call(DeviceHold* h) {
    if (h == nullptr) return;
    --h->calls;
    if (!h->release_due || h->calls > 0 || h->released) return;
    std::shared_ptr<DeviceHold> keep = active_hold;  // the release may drop the last other reference
    release_held(*h, false);
    redeliver(*h);
}

// After a device call that returned: a stop signal's interrupt that the device let go (it
// released the devices meanwhile) goes on from here.
void after_device_call(DeviceHold* h) {
    if (h != nullptr && h->released && h->interrupt) raise(h->interrupt);
}

// The exit hook: the hold's objects are let go before the interpreter finalises; when a camera
// thread of a released device still runs, the process ends here, before the finalisation that it
// would not survive (status 1: a device could not be stopped).
void exit_guard() {
    drop_hold();
    if (threads_left_running) quorlix::exit_now(1);
}

}  // namespace capture
