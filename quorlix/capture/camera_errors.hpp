// Errors that come from one of the robot's cameras, connecting or reading: which camera raised
// (the camera object whose method was running when the error was raised), named as the operator
// knows it: its name in the saved setup, its camera key and its index or path, with the commands
// that show and detect the cameras again. LeRobot's own text names the camera by its index only
// and points to its own tool; the error would otherwise be told as the arm's.
#pragma once

#include "module.hpp"

#include <string>

namespace capture {

constexpr const char* kCameraCommands =
    "`quorlix list-cameras` lists the cameras found now, and `quorlix reset --cameras` makes the next start "
    "detect them again.";

// The name (a key of the robot's `cameras` mapping) of the camera whose code raised `error`: the
// one that is `self` in a frame of the error's traceback. Null when no camera's code was running.
py::object camera_of_error(py::handle robot, py::handle error) {
    try {
        py::object cameras = optional_attr(robot, "cameras");
        if (!cameras || !PyDict_Check(cameras.ptr()) || py::len(cameras) == 0) return py::object();
        py::object tb = py::getattr(error, "__traceback__", py::none());
        for (int depth = 0; depth < 256 && !tb.is_none(); ++depth) {
            py::object frame_locals = tb.attr("tb_frame").attr("f_locals");
            py::object self = frame_locals.attr("get")("self");
            if (!self.is_none()) {
                for (auto item : py::reinterpret_borrow<py::dict>(cameras)) {
                    if (item.second.is(self)) return py::reinterpret_borrow<py::object>(item.first);
                }
            }
            tb = tb.attr("tb_next");
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    return py::object();
}

// `the camera "front" (observation.images.cam_front) at index 3`, or `at /dev/video4` for a path.
std::string describe_camera(py::handle robot, py::handle name) {
    std::string text = cat("the camera \"", name, "\" (", camera_key(name), ")");
    py::object cameras = robot.attr("cameras");
    py::object where = optional_attr(cameras[name], "index_or_path");
    if (!where) {
        py::object configs = optional_attr(optional_attr(robot, "config"), "cameras");
        if (configs && configs.contains(name)) where = optional_attr(configs[name], "index_or_path");
    }
    if (where) text += PyLong_Check(where.ptr()) ? cat(" at index ", where) : cat(" at ", where);
    return text;
}

// The library's text of a camera's error on one line, without its pointer to LeRobot's own camera
// tool (the commands of kCameraCommands take its place); the error's type when it has no text.
std::string camera_error_text(py::handle error) {
    std::string text;
    bool blank = false;
    for (char c : py::str(error).cast<std::string>()) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            blank = !text.empty();
            continue;
        }
        if (blank) text += ' ';
        blank = false;
        text += c;
    }
    if (const std::size_t tool = text.find("Run `lerobot-find-cameras"); tool != std::string::npos) {
        text.erase(tool);
        while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    if (text.empty()) text = py::str(py::type::handle_of(error).attr("__name__")).cast<std::string>();
    return text;
}

}  // namespace capture
