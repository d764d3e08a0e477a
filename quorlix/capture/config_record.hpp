// The configuration record that the capture command hands to `teleoperate`: TeleoperateConfig, a
// dataclass made when the module loads (the signalling URL's default is the setting as it stands
// then).
#pragma once

#include "module.hpp"

namespace capture {

constexpr const char* kTeleoperateConfigDoc =
    "What the capture command hands to `teleoperate`: the LeRobot teleoperator and robot\n"
    "configurations, a per-episode time limit, the WebRTC settings, the repository id and the\n"
    "preselected camera keys.";

py::object make_teleoperate_config(py::module_& m) {
    py::object field = m.attr("field");
    auto annotation = [&](const char* text) { return detail::eval_annotation(text, m); };
    py::list fields;
    fields.append(py::make_tuple("teleop", m.attr("TeleoperatorConfig")));
    fields.append(py::make_tuple("robot", m.attr("RobotConfig")));
    fields.append(py::make_tuple("teleop_time_s", annotation("float | None"), py::none()));
    fields.append(py::make_tuple("use_webrtc", annotation("bool"), true));
    fields.append(py::make_tuple("webrtc_server_url", annotation("str"), m.attr("config").attr("TAVEMO_HTTP_SERVER")));
    fields.append(py::make_tuple("repo_id", annotation("str"), "teleoperation"));
    fields.append(py::make_tuple("selected_cameras", annotation("list[str]"),
                                 field("default_factory"_a = annotation("list"))));
    py::dict ns;
    ns["__doc__"] = kTeleoperateConfigDoc;
    return import("dataclasses", "make_dataclass")("TeleoperateConfig", fields, "namespace"_a = ns,
                                                   "module"_a = m.attr("__name__"));
}

}  // namespace capture
