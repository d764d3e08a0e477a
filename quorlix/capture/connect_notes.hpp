// What quorlix tells when LeRobot connects an arm and something is off: why LeRobot is about to ask
// for a calibration (no file for this arm in quorlix's calibration directory, perhaps with
// LeRobot's own file for it elsewhere, or a file that does not match the motors), and the saved
// robot type when a wrong one may explain a connection that failed. Nothing here touches a file.
#pragma once

#include "observation.hpp"

#include <memory>
#include <string>
#include <utility>

namespace capture {

// The text with its first letter in capitals, to start a sentence with a device's description.
std::string sentence(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// Where LeRobot keeps a device's calibration when it is given no directory (as lerobot-calibrate
// does): <calibration root>/robots/<device name>/<id>.json, and "teleoperators" for a
// teleoperator. Null when the device or the library does not tell.
py::object default_calibration_file(py::handle device, bool is_robot) {
    py::object name = optional_attr(device, "name");
    py::object id = optional_attr(device, "id");
    if (!name || !id) return py::object();
    try {
        py::object root = import("lerobot.utils.constants", "HF_LEROBOT_CALIBRATION");
        return import("pathlib", "Path")(root, is_robot ? "robots" : "teleoperators", name, cat(id, ".json"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::object();
    }
}

// Why LeRobot asks to calibrate the device, in one line: its calibration file in quorlix's
// directory does not match the motors, or there is none. Empty when the device does not say where
// its calibration file is.
std::string calibration_reason(py::handle device, bool is_robot) {
    py::object path = optional_attr(device, "calibration_fpath");
    if (!path) return {};
    const std::string who = describe_device(device, is_robot);
    if (truthy(path.attr("is_file")())) {
        return sentence(cat(who, " does not match its calibration file ", path,
                            ": LeRobot asks whether to write that file to the motors or to calibrate again."));
    }
    return cat("No calibration file for ", who, " in quorlix's calibration directory (", path,
               " is missing): LeRobot asks to calibrate it.");
}

// Before the devices connect, one line for each that has no calibration file in quorlix's
// directory while LeRobot's own calibration of that arm exists (lerobot-calibrate made it): where
// each is and where to copy it. All of them come before LeRobot's first question, so that one stop
// serves every copy. Nothing is copied: quorlix keeps its own directory.
void note_calibration_copies(py::handle teleop, py::handle robot) {
    for (auto [device, is_robot] : {std::pair{teleop, false}, std::pair{robot, true}}) {
        try {
            py::object path = optional_attr(device, "calibration_fpath");
            if (!path || truthy(path.attr("is_file")())) continue;
            py::object own = default_calibration_file(device, is_robot);
            if (!own || own.equal(path) || !truthy(own.attr("is_file")())) continue;
            log::warning(cat("No calibration file for ", describe_device(device, is_robot),
                             " in quorlix's calibration directory: LeRobot's own calibration of this arm is ", own,
                             ": to use it, stop here (Ctrl-C), copy it to ", path, " and start again."));
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // a file that cannot be looked at: no note, LeRobot says the rest
        }
    }
}

void note_calibration_copies_fn(py::object teleop, py::object robot) { note_calibration_copies(teleop, robot); }

// While a device connects, LeRobot's questions on the terminal (builtins.input) are preceded once
// by the line that says why it asks. The previous input function comes back when the device has
// connected or failed.
class CalibrationNotice {
public:
    CalibrationNotice(py::handle device, bool is_robot) {
        py::object builtins = import("builtins");
        previous_ = builtins.attr("input");
        auto told = std::make_shared<bool>(false);
        py::object previous = previous_;
        py::object dev = py::reinterpret_borrow<py::object>(device);
        py::cpp_function ask(
            [told, previous, dev, is_robot](py::args args, py::kwargs kwargs) -> py::object {
                if (!*told) {
                    *told = true;
                    const std::string reason = calibration_reason(dev, is_robot);
                    if (!reason.empty()) log::warning(reason);
                }
                return previous(*args, **kwargs);
            },
            py::name("input"));
        builtins.attr("input") = ask;
    }

    ~CalibrationNotice() {
        try {
            import("builtins").attr("input") = previous_;
        } catch (py::error_already_set&) {
            // The interpreter is going away; nothing asks any more.
        }
    }

    CalibrationNotice(const CalibrationNotice&) = delete;
    CalibrationNotice& operator=(const CalibrationNotice&) = delete;

private:
    py::object previous_;
};

// Whether the error was raised by the motor check of a bus connecting (LeRobot's handshake: a
// motor that does not answer, or answers with another model number), which is what a device built
// for another type of arm than the one on the port meets.
bool failed_motor_check(py::handle error) {
    py::object tb = py::getattr(error, "__traceback__", py::none());
    for (int depth = 0; depth < 64 && !tb.is_none(); ++depth) {
        const std::string function = str(tb.attr("tb_frame").attr("f_code").attr("co_name"));
        if (function == "_handshake" || function == "_assert_motors_exist") return true;
        tb = tb.attr("tb_next");
    }
    return false;
}

// When a device failed its motor check and the saved setup ("setup.json") names this arm, by its
// id, with the type the device was built for: a line that names the saved type and how to detect
// the arms again. Empty otherwise (also when the saved setup cannot be read).
std::string saved_type_hint(py::handle device, bool is_robot, py::handle error) {
    try {
        if (!failed_motor_check(error)) return {};
        py::object setup = import("quorlix.ports", "load_capture_setup")();
        if (setup.is_none()) return {};
        py::object arm = setup.attr(is_robot ? "follower" : "leader");
        py::object type_name = setup.attr(is_robot ? "robot_type" : "teleop_type");
        py::object id = optional_attr(device, "id");
        py::object cfg = optional_attr(device, "config");
        if (!id || !cfg || !equals(arm.attr("id"), id)) return {};
        py::object registry = is_robot ? import("lerobot.robots", "RobotConfig")
                                       : import("lerobot.teleoperators", "TeleoperatorConfig");
        if (!registry.attr("get_choice_class")(type_name).is(py::type::handle_of(cfg))) return {};
        py::object path = import("quorlix.ports", "get_setup_config_path")();
        return cat("The saved setup (", path, ") gives this arm the ", is_robot ? "robot" : "teleoperator", " type ",
                   py::repr(type_name), ": if the arm is of another type, run `quorlix reset` to detect the arms "
                   "again.");
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return {};
    }
}

}  // namespace capture
