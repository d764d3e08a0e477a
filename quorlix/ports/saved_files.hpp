// The two saved files in the configuration directory, "ports.json" (a port per robot id) and
// "setup.json" (the capture setup): reading and checking them, saving them, following an adapter
// that moved to another device, and marking an error that leaves them with the file it concerns.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "common.hpp"
#include "files.hpp"
#include "validation.hpp"

#include <string>

namespace discovery {

// ---------------------------------------------------------------------------------------------
// Errors of the saved files
//
// An error that leaves one of the saved-file functions (reading or writing "setup.json" or
// "ports.json", or making their directory) carries the file and what was being done with it:
// the attribute `_quorlix_saved_file` (verb, path), which the command line turns into its one
// red line, and a note with the file's path for a traceback. The first function to see the
// error marks it.

void mark_saved_file_error(py::error_already_set& e, const char* verb, const char* name) {
    py::object error = e.value();
    if (py::hasattr(error, "_quorlix_saved_file")) return;
    std::string path;
    try {
        path = str(global("get_config_dir")() / py::str(name));
    } catch (py::error_already_set&) {
        return;  // no path to name: the error goes on as it is
    }
    error.attr("_quorlix_saved_file") = py::make_tuple(verb, path);
    error.attr("add_note")(cat("(", verb == std::string("read") ? "reading" : "writing", " the saved file ", path, ")"));
}

template <typename F>
auto on_saved_file(const char* verb, const char* name, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) mark_saved_file_error(e, verb, name);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Configuration directory and "ports.json"

py::object get_config_dir() { return global("Path")(global("config").attr("HF_LEROBOT_HOME")) / py::str("quorlix"); }

py::object config_file_path(const char* name) {
    py::object config_dir = global("get_config_dir")();
    try {
        config_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } catch (py::error_already_set& e) {
        // Something that is not a directory in its place: say so, rather than "File exists".
        if (!e.matches(PyExc_FileExistsError)) throw;
        raise_os_error(ENOTDIR, str(config_dir));
    }
    return config_dir / py::str(name);
}

py::object get_ports_config_path() { return config_file_path("ports.json"); }

// The parsed "ports.json" (a mapping of robot id to entry, entries unchecked), or None when
// there is no file.
py::object read_ports_file() {
    return on_saved_file("read", "ports.json", [&]() -> py::object {
        py::object config_path = global("get_ports_config_path")();
        if (!saved_file_exists(config_path)) return py::none();
        py::object configs = read_json(config_path);
        require_file_object(configs);
        return configs;
    });
}

// One entry of "ports.json" as a record, its values checked.
py::object port_config_from(py::handle robot_id, py::handle entry) {
    const std::string key = str(robot_id);
    py::object record = record_from(key, global("RobotPortConfig"), entry);
    require_string(key + ".port", record.attr("port"));
    require_string(key + ".serial_number", record.attr("serial_number"), true);
    require_string(key + ".description", record.attr("description"), true);
    require_count(key + ".motor_count", record.attr("motor_count"));
    return record;
}

py::object save_port_config(py::object robot_id, py::object port_config) {
    return on_saved_file("write", "ports.json", [&]() -> py::object {
        py::object configs = global("_read_ports_file")();
        if (configs.is_none()) configs = py::dict();
        configs[robot_id] = global("asdict")(port_config);
        py::object config_path = global("get_ports_config_path")();
        write_json(config_path, configs);
        return config_path;
    });
}

py::object load_port_config(py::object robot_id) {
    return on_saved_file("read", "ports.json", [&]() -> py::object {
        py::object configs = global("_read_ports_file")();
        if (configs.is_none() || !configs.contains(robot_id)) return py::none();
        return port_config_from(robot_id, configs[robot_id]);
    });
}

py::object list_saved_configs() {
    return on_saved_file("read", "ports.json", [&]() -> py::object {
        py::dict result;
        py::object configs = global("_read_ports_file")();
        if (configs.is_none()) return result;
        for (py::handle item : configs.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            result[pair[0]] = port_config_from(pair[0], pair[1]);
        }
        return result;
    });
}

py::object get_port_for_robot(py::object robot_id) {
    py::object port_config = global("load_port_config")(robot_id);
    if (port_config.is_none()) return py::none();

    py::dict current_ports;
    for (py::handle port : global("list_serial_ports")("filter_usb"_a = false)) {
        current_ports[port.attr("device")] = port;
    }
    py::object saved_port = port_config.attr("port");
    if (current_ports.contains(saved_port)) return saved_port;

    py::object serial_number = port_config.attr("serial_number");
    if (!truthy(serial_number)) return py::none();
    for (auto item : current_ports) {
        py::object info = py::reinterpret_borrow<py::object>(item.second);
        py::object listed_serial = info.attr("serial_number");
        if (!listed_serial.equal(serial_number)) continue;
        py::object device = info.attr("device");
        console_print(py::str(cat("[yellow]Note:[/yellow] ", escaped_for_markup(robot_id), " moved from ", escaped_for_markup(saved_port),
                                  " to ", escaped_for_markup(device))));
        port_config.attr("port") = device;
        global("save_port_config")(robot_id, port_config);
        return device;
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// "setup.json"

py::object get_setup_config_path() { return config_file_path("setup.json"); }

py::object save_capture_setup(py::object setup) {
    py::object path = on_saved_file("write", "setup.json", [&]() -> py::object {
        py::object path = global("get_setup_config_path")();
        write_json(path, global("asdict")(setup));
        return path;
    });
    console_print(py::str(cat("[dim]Config saved to ", escaped_for_markup(path), "[/dim]")));
    return path;
}

py::object load_capture_setup() {
    return on_saved_file("read", "setup.json", [&]() -> py::object {
        py::object path = global("get_setup_config_path")();
        if (!saved_file_exists(path)) return py::none();
        py::object data = read_json(path);
        require_file_object(data);
        py::object PortRoleConfig = global("PortRoleConfig");
        py::object robot_type = data["robot_type"];
        require_string("robot_type", robot_type);
        py::object teleop_type = data["teleop_type"];
        require_string("teleop_type", teleop_type);
        py::object leader = record_from("leader", PortRoleConfig, data["leader"]);
        check_port_role("leader", leader);
        py::object follower = record_from("follower", PortRoleConfig, data["follower"]);
        check_port_role("follower", follower);
        py::object cameras = data.contains("cameras") ? py::object(data["cameras"]) : py::object(py::none());
        check_camera_table(cameras);
        py::object selected = data.contains("selected_cameras") ? py::object(data["selected_cameras"]) : py::list();
        check_selection(selected);
        return global("CaptureSetup")("robot_type"_a = robot_type, "teleop_type"_a = teleop_type, "leader"_a = leader,
                                      "follower"_a = follower, "cameras"_a = cameras, "selected_cameras"_a = selected);
    });
}

py::object resolve_setup_ports(py::object setup) {
    py::dict current;
    for (py::handle port : global("list_serial_ports")("filter_usb"_a = true)) {
        py::object serial_number = port.attr("serial_number");
        if (truthy(serial_number)) current[serial_number] = port.attr("device");
    }
    py::object follower = setup.attr("follower"), leader = setup.attr("leader");
    py::object robot_port = current.attr("get")(follower.attr("serial_number"));
    py::object teleop_port = current.attr("get")(leader.attr("serial_number"));
    bool changed = false;
    if (truthy(robot_port) && robot_port.not_equal(follower.attr("last_port"))) {
        follower.attr("last_port") = robot_port;
        changed = true;
    }
    if (truthy(teleop_port) && teleop_port.not_equal(leader.attr("last_port"))) {
        leader.attr("last_port") = teleop_port;
        changed = true;
    }
    if (changed) global("save_capture_setup")(setup);
    return py::make_tuple(robot_port, teleop_port);
}

}  // namespace discovery
