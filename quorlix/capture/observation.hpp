// Observation shaping: the logged observation of a frame (the selected camera images under their
// camera keys, the float32 "state" vector, the "timestamp" of the episode clock), the action of a
// control step, the camera previews, and the closing frame that ends an episode.
#pragma once

#include "camera_errors.hpp"
#include "module.hpp"

namespace capture {

std::string describe_device(py::handle device, bool is_robot);  // entry.hpp

// Calls a device (LeRobot's robot or teleoperator): an ordinary error that comes out of it is
// marked with the device, so that the lines reporting the session's error name the arm, or the
// robot's camera that raised it (with the commands that list and detect the cameras again).
template <typename F>
py::object device_call(py::handle device, bool is_robot, F&& call) {
    try {
        return call();
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) {
            py::object camera = is_robot ? camera_of_error(device, e.value()) : py::object();
            if (camera) {
                quorlix::mark_device(e.value(), describe_camera(device, camera), kCameraCommands);
            } else {
                quorlix::mark_device(e.value(), describe_device(device, is_robot));
            }
        }
        throw;
    }
}

// Keeps the image entries of `obs` whose key is in `selected_cameras`, and every other entry.
py::object filter_cameras(py::object obs, py::object selected_cameras) {
    py::dict out;
    for (auto& [key, value] : items_of(obs)) {
        if (!is_image_key(key) || contains(selected_cameras, key)) out[key] = value;
    }
    return out;
}

// Fills `out` with the image entries and then "state" of a processed observation: arrays of two
// or more dimensions are images under their camera keys (left out when `selected` is given and
// does not hold the key), 0-d and 1-d arrays and numbers make the state vector in key order
// (converted by NumPy, as Python values: a bool is its truth value), the robot's "timestamp" and
// anything else are dropped.
void build_observation(py::handle processed, py::dict& out, py::handle selected) {
    py::object np = global("np");
    py::object ndarray = np.attr("ndarray");
    py::object numbers = py::make_tuple(borrowed(reinterpret_cast<PyObject*>(&PyLong_Type)),
                                        borrowed(reinterpret_cast<PyObject*>(&PyFloat_Type)), np.attr("floating"),
                                        np.attr("integer"));
    py::str timestamp("timestamp");
    py::list state;
    for (auto& [key, value] : items_of(processed)) {
        if (equals(key, timestamp)) continue;
        if (py::isinstance(value, ndarray)) {
            const long ndim = value.attr("ndim").cast<long>();
            if (ndim >= 2) {
                py::object camera = camera_key(key);
                if (selected && !contains(selected, camera)) continue;
                out[camera] = value;
            } else if (ndim == 0) {
                state.append(value.attr("item")());
            } else if (ndim == 1) {
                for (py::handle x : value.attr("tolist")()) state.append(x);
            }
            continue;
        }
        if (py::isinstance(value, numbers)) {
            PyObject* number = PyNumber_Float(value.ptr());
            if (number == nullptr) throw py::error_already_set();
            state.append(py::reinterpret_steal<py::object>(number));
        }
    }
    out["state"] = np.attr("array")(state, "dtype"_a = np.attr("float32"));
}

py::object build_observation_for_logging(py::object obs_transition) {
    py::dict out;
    build_observation(obs_transition, out, py::handle());
    return out;
}

py::object process_observation(py::handle robot, py::handle robot_observation_processor) {
    return robot_observation_processor(device_call(robot, true, [&] { return robot.attr("get_observation")(); }));
}

// The logged observation of one frame: the robot read once, its images filtered by the
// selection, "state" and then "timestamp". A replaced shaping or filter function is called.
py::object capture_frame(py::object robot, py::object robot_observation_processor, py::object selected_cameras,
                         py::object timestamp) {
    py::object processed = process_observation(robot, robot_observation_processor);
    py::object build = replaced(Own::build_observation_for_logging);
    py::object filter = replaced(Own::filter_cameras);
    if (!build && !filter) {
        py::dict out;
        build_observation(processed, out, selected_cameras);
        out["timestamp"] = timestamp;
        return out;
    }
    py::object obs = build ? build(processed) : build_observation_for_logging(processed);
    obs["timestamp"] = timestamp;
    return filter ? filter(obs, selected_cameras) : filter_cameras(obs, selected_cameras);
}

py::object capture_frame_call(py::handle robot, py::handle rop, py::handle selected, py::handle timestamp) {
    if (py::object f = replaced(Own::capture_frame)) return f(robot, rop, selected, timestamp);
    return capture_frame(borrowed(robot), borrowed(rop), borrowed(selected), borrowed(timestamp));
}

// The processed teleoperator action: the raw action through the pipeline, paired with the robot
// state. No robot has a state apart from its observation, and reading the observation means
// reading the cameras, which no control step can afford; LeRobot's default pipelines take the
// pair with no observation (None) and use none, so None is the state given.
py::object read_action(py::handle teleop, py::handle teleop_action_processor) {
    py::object action = device_call(teleop, false, [&] { return teleop.attr("get_action")(); });
    return teleop_action_processor(py::make_tuple(action, py::none()));
}

py::object get_robot_state_and_action(py::object robot, py::object teleop, py::object teleop_action_processor) {
    return py::make_tuple(py::none(), read_action(teleop, teleop_action_processor));
}

// The action of this control step, through the module name.
py::object read_action_call(py::handle robot, py::handle teleop, py::handle tap) {
    if (py::object f = replaced(Own::get_robot_state_and_action)) return f(robot, teleop, tap)[py::int_(1)];
    return read_action(teleop, tap);
}

// list(action.values())
py::object action_list(py::handle action) { return py::list(action.attr("values")()); }

void stream_preview_frames(py::object robot, py::object robot_observation_processor, py::object session) {
    py::object ndarray = global("np").attr("ndarray");
    py::object processed = process_observation(robot, robot_observation_processor);
    for (auto& [key, value] : items_of(processed)) {
        if (py::isinstance(value, ndarray) && value.attr("ndim").cast<long>() == 3) {
            session.attr("update_frame")(camera_key(key), value);
        }
    }
}

// Logs the closing frame of an episode (a fresh action and frame, flagged as the episode's end)
// and ends the episode on the backend.
void end_episode(py::object robot, py::object teleop, py::object robot_observation_processor,
                 py::object teleop_action_processor, py::object session, py::object selected_cameras,
                 py::object timestamp) {
    py::object action = read_action_call(robot, teleop, teleop_action_processor);
    py::object frame = capture_frame_call(robot, robot_observation_processor, selected_cameras, timestamp);
    session.attr("log_frame")(frame, action_list(action), "episode_end"_a = true);
    session.attr("end_episode")();
}

void end_episode_call(py::handle robot, py::handle teleop, py::handle rop, py::handle tap, py::handle session,
                      py::handle selected, double timestamp) {
    py::object ts = seconds(timestamp);
    if (py::object f = replaced(Own::end_episode)) {
        f(robot, teleop, rop, tap, session, selected, ts);
        return;
    }
    end_episode(borrowed(robot), borrowed(teleop), borrowed(rop), borrowed(tap), borrowed(session),
                borrowed(selected), ts);
}

}  // namespace capture
