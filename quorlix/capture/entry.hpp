// The capture entry: the devices built from the configuration record and connected (a device
// that cannot be connected named in one message), the recording session run, the devices
// disconnected once each however it ends, and the session's error or undelivered frames raised.
#pragma once

#include "../common/args.hpp"
#include "../common/stop_signals.hpp"
#include "camera_errors.hpp"
#include "connect_notes.hpp"
#include "episode_cycle.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace capture {

// `the follower arm "my_follower" on /dev/ttyACM0`: what the operator knows the device by (the
// type name is left out: one configuration class of the library serves several arm models).
// Whatever the device does not tell is left out.
std::string describe_device(py::handle device, bool is_robot) {
    py::object cfg = optional_attr(device, "config");
    py::object id = optional_attr(device, "id");
    if (!id) id = optional_attr(cfg, "id");
    py::object port = optional_attr(cfg, "port");
    std::string text = "the ";
    text += is_robot ? "follower arm" : (port ? "leader arm" : "teleoperator");
    if (id) text += cat(" \"", id, "\"");
    if (port) text += cat(" on ", port);
    return text;
}

// Connects one device. An ordinary error of the library (a motor that does not answer or has the
// wrong model, a port that cannot be opened, a calibration that does not match the motors) comes
// out as DeviceConnectionError with one message that names the device, the library's error as its
// cause. LeRobot asks on the terminal when no calibration file matches the motors; without a
// terminal that question ends in EOFError, which is told as what it means.
void connect_device(py::handle device, bool is_robot) {
    try {
        {
            const CalibrationNotice notice(device, is_robot);  // why LeRobot asks, if it asks
            device.attr("connect")();
        }
        // A device can come back from connect() unconnected: LeRobot's keyboard teleoperator
        // only warns when it finds no X display to listen to, and then fails on its first read.
        py::object connected = optional_attr(device, "is_connected");
        if (connected && !truthy(connected)) {
            std::string reason = "it reports that it is not connected after connecting";
            if (!is_robot && !optional_attr(optional_attr(device, "config"), "port")) {
                reason += " (LeRobot's keyboard teleoperator listens to the keys of an X display through pynput, "
                          "and finds none here: no DISPLAY, a Wayland session, or pynput is missing; use --leader "
                          "or run it in the robot computer's desktop session)";
            }
            raise(global("DeviceConnectionError")(cat("Could not connect ", describe_device(device, is_robot), ": ",
                                                      reason)));
        }
    } catch (py::error_already_set& e) {
        if (e.matches(global("DeviceConnectionError"))) throw;
        if (!e.matches(PyExc_Exception)) throw;
        std::string reason;
        // A camera of the robot that failed to connect is named itself, not the arm.
        if (py::object camera = is_robot ? camera_of_error(device, e.value()) : py::object()) {
            py::object error = global("DeviceConnectionError")(quorlix::then_sentence(
                cat("Could not connect ", describe_camera(device, camera), ": ", camera_error_text(e.value())),
                kCameraCommands));
            PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
            raise(error);
        }
        if (e.matches(PyExc_EOFError)) {
            reason = "it needs calibrating: its motors do not match its calibration file";
            PyObject* path = nullptr;
            if (PyObject_GetOptionalAttrString(device.ptr(), "calibration_fpath", &path) < 0) PyErr_Clear();
            if (path != nullptr) {
                reason += cat(" (", py::reinterpret_steal<py::object>(path), ")");
            }
            reason += ", or it has none, and LeRobot asks on the terminal, which this run does not have. "
                      "Run the command in a terminal to calibrate it.";
        } else {
            // The library's text, without its blank lines; a multi-line diagnosis (the motors
            // found and expected) keeps its lines.
            py::object text = py::str(e.value());
            std::string lines;
            for (py::handle line : text.attr("splitlines")()) {
                py::object stripped = line.attr("rstrip")();
                if (!truthy(stripped.attr("strip")())) continue;
                if (!lines.empty()) lines += "\n";
                lines += py::str(stripped).cast<std::string>();
            }
            if (lines.empty()) lines = py::str(py::type::of(e.value()).attr("__name__")).cast<std::string>();
            const std::string hint = saved_type_hint(device, is_robot, e.value());
            if (!hint.empty()) lines += "\n" + hint;
            reason = lines;
        }
        std::string message = cat("Could not connect ", describe_device(device, is_robot), ": ", reason);
        py::object error = global("DeviceConnectionError")(message);
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        raise(error);
    }
}

// Whether `role` is "robot" (else "teleoperator"; anything else is refused).
bool is_robot_role(py::handle role) {
    bool is_robot = equals(role, py::str("robot"));
    if (!is_robot && !equals(role, py::str("teleoperator"))) {
        raise(PyExc_ValueError, cat("role must be 'robot' or 'teleoperator', got ", py::repr(role)));
    }
    return is_robot;
}

void connect_device_fn(py::object device, py::object role) { connect_device(device, is_robot_role(role)); }

std::string describe_device_fn(py::object device, py::object role) {
    return describe_device(device, is_robot_role(role));
}

// Disconnects the teleoperator and then the robot, each once, whatever the other one did. With
// `quiet` (another error or an interrupt is on its way out) a failure is logged in one line;
// otherwise the first failure is raised once both were attempted, and a second one logged.
// A stop signal that arrives meanwhile waits until both are released (the arm's torque off).
void disconnect_devices(py::handle teleop, py::handle robot, bool quiet) {
    std::optional<py::error_already_set> first;
    quorlix::signals_deferred([&] {
        for (py::handle device : {teleop, robot}) {
            try {
                device.attr("disconnect")();
            } catch (py::error_already_set& e) {
                if (!is_ordinary(e)) throw;
                if (!quiet && !first) {
                    quorlix::mark_device(e.value(), describe_device(device, device.is(robot)));
                    first.emplace(std::move(e));
                    continue;
                }
                log::warning(cat("Disconnecting ", describe_device(device, device.is(robot)), " failed: ",
                                 error_line(e.value())));
            }
        }
    });
    if (first) throw std::move(*first);
}

void teleoperate(py::object cfg) {
    global("init_logging")();
    log::info(py::str(global("pformat")(global("asdict")(cfg))));

    py::object teleop = global("make_teleoperator_from_config")(cfg.attr("teleop"));
    py::object robot = global("make_robot_from_config")(cfg.attr("robot"));
    auto [teleop_action_processor, robot_action_processor, robot_observation_processor] =
        quorlix::unpack<3>(global("make_default_processors")());

    // The teleoperator first, then the robot. A robot that cannot be connected leaves nothing
    // connected behind it; from then on both are disconnected in that order whatever happens.
    note_calibration_copies(teleop, robot);
    connect_device(teleop, false);
    try {
        connect_device(robot, true);
    } catch (py::error_already_set& e) {
        try {
            teleop.attr("disconnect")();
        } catch (py::error_already_set& inner) {
            if (!is_ordinary(inner)) throw;
            log::warning(cat("Disconnecting ", describe_device(teleop, false), " failed: ", error_line(inner.value())));
        }
        throw;
    }
    SessionOutcome outcome;
    try {
        py::list camera_names = quorlix::camera_keys_of(robot);
        run_session_call(robot, teleop, teleop_action_processor, robot_observation_processor, camera_names,
                         cfg.attr("selected_cameras"), cfg.attr("robot"), cfg.attr("teleop"),
                         cfg.attr("teleop_time_s"), &outcome);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            disconnect_devices(teleop, robot, true);
            throw;
        }
        log::info("Shutting down...");
        disconnect_devices(teleop, robot, true);
        return;
    } catch (...) {
        disconnect_devices(teleop, robot, true);
        throw;
    }
    disconnect_devices(teleop, robot, static_cast<bool>(outcome.error));

    // A session that failed, or whose frames did not all reach the backend, is not a good
    // recording: the caller is told so (the session's error was logged with its traceback).
    if (outcome.error) {
        PyErr_SetRaisedException(outcome.error.release().ptr());
        throw py::error_already_set();
    }
    // An episode left open on the backend, or an export that did not start, is said in one line.
    std::string unfinished = outcome.left_open;
    if (!outcome.export_failure.empty()) {
        if (!unfinished.empty()) unfinished += "; ";
        unfinished += cat("the dataset export did not start (", outcome.export_failure,
                          "): the recorded frames are on the backend");
    }
    if (!unfinished.empty()) raise(PyExc_RuntimeError, unfinished);
    if (outcome.undelivered && outcome.undelivered > py::int_(0)) {
        raise(PyExc_RuntimeError,
              cat(outcome.undelivered, " of ", outcome.frames, " recorded frames were not delivered to the backend"));
    }
}

}  // namespace capture
