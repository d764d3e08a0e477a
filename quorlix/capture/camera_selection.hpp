// The browser's camera choice: every camera offered and preselected, the previews kept moving
// until the browser chooses, the choice kept to this robot's camera keys (the rule of
// common/camera_keys.hpp) and saved in the setup for the next start.
#pragma once

#include "waiting.hpp"

namespace capture {

py::object run_camera_selection(py::object cfg, py::object session, py::object robot,
                                py::object robot_observation_processor, py::object camera_names) {
    py::object preselected = cfg.attr("selected_cameras");
    if (!truthy(camera_names)) return truthy(preselected) ? preselected : py::list();
    if (truthy(preselected)) return preselected;

    // Every camera is offered and every camera is preselected.
    send_status(session, "camera_selection", py::dict("cameras"_a = camera_names, "selected"_a = camera_names));
    log::info("Waiting for camera selection from browser...");

    py::set accept;
    accept.add(py::str("select_cameras"));
    py::object cmd = wait_for_command_call(session, robot, robot_observation_processor, accept);
    if (equals(cmd, py::str("end"))) return py::none();

    py::list selected = quorlix::known_cameras(session.attr("get_camera_selection")(), camera_names);
    log::info(cat("Cameras selected: ", selected));

    // Kept in the saved setup, when there is one, for the next start.
    py::object setup = import("quorlix.ports", "load_capture_setup")();
    if (!setup.is_none()) {
        setup.attr("selected_cameras") = selected;
        import("quorlix.ports", "save_capture_setup")(setup);
    }
    return selected;
}

py::object run_camera_selection_call(py::handle cfg, py::handle session, py::handle robot, py::handle rop,
                                     py::handle camera_names) {
    if (py::object f = replaced(Own::run_camera_selection)) return f(cfg, session, robot, rop, camera_names);
    return run_camera_selection(borrowed(cfg), borrowed(session), borrowed(robot), borrowed(rop),
                                borrowed(camera_names));
}

}  // namespace capture
