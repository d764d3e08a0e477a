// The camera keys of a recording, one rule each: a camera's key is its name after
// "observation.images.cam_" ("front" -> "observation.images.cam_front"); an image entry of a
// logged observation is one whose key begins "observation.images."; and the browser's camera
// choice is kept to this recording's camera keys (names that are not are dropped with a warning
// and never saved; a choice without a known name is no selection). Used by capture, serve mode and
// webcam mode; the upload client takes the same prefix, but its own rule (the prefix anywhere in the
// key), which what it uploads depends on.
#pragma once

#include <quorlix_interop/interop.hpp>

#include "values.hpp"

namespace quorlix {

namespace py = pybind11;

constexpr const char* kImageKeyPrefix = "observation.images.";
constexpr const char* kCameraKeyPrefix = "observation.images.cam_";

// "observation.images.cam_" + format(name)
inline py::object camera_key(py::handle name) {
    PyObject* text = PyObject_Format(name.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::str(kCameraKeyPrefix) + py::reinterpret_steal<py::object>(text);
}

// key.startswith("observation.images.")
inline bool is_image_key(py::handle key) { return ix::truthy(key.attr("startswith")(kImageKeyPrefix)); }

// The camera keys of a device's cameras (its `cameras` mapping, when it has one), in its order.
inline py::list camera_keys_of(py::handle robot) {
    py::list keys;
    int has = PyObject_HasAttrWithError(robot.ptr(), py::str("cameras").ptr());
    if (has < 0) throw py::error_already_set();
    if (has == 0) return keys;
    for (py::handle name : robot.attr("cameras")) keys.append(camera_key(name));
    return keys;
}

// The browser's camera choice kept to `camera_keys`, in the browser's order. Other names (a page
// of another robot, a hand-made message, a value that is not a list of names) are dropped with
// one warning; the result holds known names only, so that an unknown name is never saved, and
// is empty (no selection) when the choice names no known camera.
inline py::list known_cameras(py::handle selected, py::handle camera_keys) {
    py::list known, unknown;
    if (PyList_Check(selected.ptr()) || PyTuple_Check(selected.ptr())) {
        for (py::handle name : selected) {
            if (PyUnicode_Check(name.ptr()) && contains(camera_keys, name)) {
                known.append(name);
            } else {
                unknown.append(name);
            }
        }
    } else {
        unknown.append(selected);
    }
    if (!unknown.empty()) {
        ix::log::warning(ix::cat("Ignoring camera name(s) from the browser that are not cameras of this robot: ",
                                 unknown, " (cameras: ", camera_keys, ")"));
    }
    return known;
}

}  // namespace quorlix
