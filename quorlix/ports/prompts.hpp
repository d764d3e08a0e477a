// The operator's prompts: choosing the port of a robot among those found, the table of the saved
// port configurations, and choosing the leader by hand when no motion was seen.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "common.hpp"

#include <string>

namespace discovery {

// Asks for the ports of `motor_type` (listed verbosely), lets the operator take one, then saves a
// RobotPortConfig for it under `robot_id` and returns that config. None comes back, with nothing
// saved, when no port is found, the only port is declined, or the operator cancels.
py::object interactive_port_selection(py::object robot_id, py::object robot_type, py::object motor_type) {
    console_print(global("Panel")(cat("Configuring port for [cyan]", escaped_for_markup(robot_id), "[/cyan]"),
                                  "title"_a = "Port Configuration", "border_style"_a = "blue"));
    py::list ports = global("find_robot_ports")("motor_type"_a = motor_type, "verbose"_a = true);
    if (py::len(ports) == 0) {
        console_print(py::str("\n[red]No USB serial ports found![/red]"));
        console_print(py::str("Make sure your robot is connected via USB."));
        return py::none();
    }

    py::object selected;
    // With exactly one port, a yes/no question that defaults to yes takes the place of the
    // numbered menu.
    if (py::len(ports) == 1) {
        selected = ports[0];
        console_print(py::str(cat("\n[green]Found one port:[/green] ", escaped_for_markup(selected.attr("device")))));
        if (!truthy(global("Confirm").attr("ask")("Use this port?", "default"_a = true))) return py::none();
    } else {
        console_print(py::str("\n[yellow]Multiple ports found. Select one:[/yellow]"));
        py::list choices;
        // Menu numbers start at 1 and each is also added to `choices` as text, so the answer maps
        // back by subtracting one: "3" selects ports[2].
        size_t number = 0;
        for (py::handle port : ports) {
            ++number;
            py::object ids = port.attr("motor_ids");
            // A port with empty or missing motor_ids shows no count rather than "(0 motors)".
            std::string note = truthy(ids) ? cat(" (", py::len(ids), " motors)") : "";
            console_print(py::str(cat("  [", number, "] ", escaped_for_markup(port.attr("device")), " - ",
                                      escaped_for_markup(port.attr("description")), note)));
            choices.append(py::str(std::to_string(number)));
        }
        console_print(py::str("  [0] Cancel"));
        // "0" is added to the choices after the port numbers and is checked before the answer is
        // turned into an index, so cancelling never reaches `ports[-1]`.
        choices.append(py::str("0"));
        py::object answer =
            global("Prompt").attr("ask")("Enter number", "choices"_a = choices, "show_choices"_a = false);
        if (answer.equal(py::str("0"))) return py::none();
        selected = ports[py::int_(answer) - py::int_(1)];
    }

    py::object ids = selected.attr("motor_ids");
    // motor_count is the number of motor ids, or None when the port reported none, so a zero count
    // is never stored.
    py::object port_config = global("RobotPortConfig")(
        "port"_a = selected.attr("device"), "serial_number"_a = selected.attr("serial_number"),
        "description"_a = selected.attr("description"),
        "motor_count"_a = truthy(ids) ? py_len(ids) : py::object(py::none()));
    // The config is saved before the success line is printed; an error from saving propagates and
    // the message is not shown.
    global("save_port_config")(robot_id, port_config);
    // The saved entry is what `show-config` reads (and follows when the adapter moves).
    console_print(py::str("\n[green]Saved![/green] You can now use: [cyan]quorlix show-config[/cyan]"));
    return port_config;
}

// Prints a hint and returns when nothing is saved; otherwise builds one table row per saved robot,
// checking each against the ports present now.
void show_saved_configs() {
    py::object configs = global("list_saved_configs")();
    if (py::len(configs) == 0) {
        console_print(py::str("[yellow]No saved port configurations.[/yellow]"));
        console_print(py::str("Use [cyan]quorlix configure <robot_id>[/cyan] to set up a robot."));
        return;
    }
    py::object table =
        global("Table")("title"_a = "Saved Port Configurations", "show_header"_a = true, "header_style"_a = "bold cyan");
    table.attr("add_column")("Robot ID", "style"_a = "green");
    table.attr("add_column")("Port");
    table.attr("add_column")("Description", "style"_a = "dim");
    table.attr("add_column")("Motors", "style"_a = "magenta");
    table.attr("add_column")("Status");
    py::object get_port = global("get_port_for_robot");
    for (py::handle item : configs.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object robot_id = pair[0], record = pair[1];
        // A robot found at a new path shows that path, as the note printed for the move says.
        py::object found = get_port(robot_id);
        const bool port_exists = !found.is_none();
        py::object port = port_exists ? found : py::object(record.attr("port"));
        py::object count = record.attr("motor_count");
        py::object description = record.attr("description");
        // Each text cell is escaped for markup, so brackets in a name or path print as they are;
        // an empty description or motor count shows "-".
        table.attr("add_row")(escaped_for_markup(robot_id), escaped_for_markup(port),
                              truthy(description) ? escaped_for_markup(description) : std::string("-"),
                              truthy(count) ? str(count) : std::string("-"),
                              port_exists ? "[green]OK[/green]" : "[red]NOT FOUND[/red]");
    }
    console_print(table);
}

// Returns (leader, follower): "1" makes port_a the leader, and any other answer makes port_b the
// leader.
py::object manual_role_picker(py::object port_a, py::object port_b) {
    console_print(py::str("\nWhich port is the [bold]LEADER[/bold] (the arm you move by hand)?"));
    console_print(py::str(cat("  [1] ", escaped_for_markup(port_a.attr("device")))));
    console_print(py::str(cat("  [2] ", escaped_for_markup(port_b.attr("device")))));
    py::list choices;
    choices.append("1");
    choices.append("2");
    py::object answer = global("Prompt").attr("ask")("Selection", "choices"_a = choices);
    if (answer.equal(py::str("1"))) return py::make_tuple(port_a, port_b);
    return py::make_tuple(port_b, port_a);
}

}  // namespace discovery
