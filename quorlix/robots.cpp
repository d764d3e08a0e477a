// Robot type inference from the discovered motor hardware, the robot type menu and the id
// prompts of the first-run discovery.
#include <quorlix_interop/interop.hpp>

#include "common/text.hpp"

namespace {

using namespace ix;
using quorlix::escaped_for_markup;

// The module's imported names and tables, looked up at call time.
Globals global;

// Prints through the module's shared rich Console, so the [green] and [bold cyan] tags in the text
// are read as markup.
void console_print(const std::string& text) { global("console").attr("print")(text); }

// Walks the ports in order; the first port whose motor_type is set and is a key of
// _MOTOR_TYPE_TO_ROBOT decides, even if a later port names another type. Ports without the
// attribute are skipped, and None comes back when no port matches.
py::object infer_robot_type(py::object ports) {
    py::object table = global("_MOTOR_TYPE_TO_ROBOT");
    for (py::handle port : ports) {
        py::object motor_type = py::getattr(port, "motor_type", py::none());
        if (!truthy(motor_type) || !table.contains(motor_type)) continue;
        // Each entry is (display name, robot type, teleoperator type): the name is printed and the
        // other two are returned.
        py::tuple entry = table[motor_type];
        console_print(cat("[green]Detected robot type:[/green] ", entry[0]));
        return py::make_tuple(entry[1], entry[2]);
    }
    return py::none();
}

py::object prompt_robot_type() {
    py::list presets;
    presets.append(py::make_tuple("SO-101", "so101_follower", "so101_leader"));
    presets.append(py::make_tuple("SO-100", "so100_follower", "so100_leader"));
    presets.append(py::make_tuple("Koch v1.1", "koch_follower", "koch_leader"));

    console_print("\n[bold cyan]Select your robot type:[/bold cyan]");
    size_t number = 0;
    for (py::handle preset : presets) {
        // Numbering starts at 1, which the choice - 1 index below relies on.
        console_print(cat("  [", ++number, "] ", py::reinterpret_borrow<py::tuple>(preset)[0]));
    }
    console_print("  [0] Other (enter manually)");

    py::object prompt = global("typer").attr("prompt");
    py::object answer = prompt("Selection", "default"_a = "1");
    // Stays 0 when int() raises ValueError, which sends the user to the manual prompts; any other
    // error propagates.
    py::object choice = py::int_(0);
    try {
        choice = import("builtins", "int")(answer);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // a word or a fraction counts as 0
    }
    py::object count = py::int_(py::len(presets));
    // Only 1 to 3 pick a preset: "2" gives presets[1], so ("so100_follower", "so100_leader").
    // Inputs "0", "-1", "4" and "abc" all end at the two manual prompts.
    if (py::int_(1) <= choice && choice <= count) {
        py::tuple preset = presets[choice - py::int_(1)];
        console_print(cat("  Using [green]", preset[0], "[/green]"));
        return py::make_tuple(preset[1], preset[2]);
    }
    py::object robot_type = prompt("Robot type (e.g., so101_follower)");
    py::object teleop_type = prompt("Teleop type (e.g., so101_leader)");
    return py::make_tuple(robot_type, teleop_type);
}

py::object prompt_robot_id() {
    py::object prompt = global("typer").attr("prompt");
    console_print("\n[bold cyan] Select your teleoperator ID:[/bold cyan]");
    // The teleoperator is asked first, but the tuple returned puts the robot id first.
    py::object teleop_id = prompt("Teleoperator ID (e.g., 'my_leader')");
    console_print("\n[bold cyan] Select your robot ID:[/bold cyan]");
    py::object robot_id = prompt("Robot ID (e.g., 'my_follower')");
    // The typed ids go through escaped_for_markup before they are placed between the [green] tags.
    console_print(cat("  Using [green]", escaped_for_markup(robot_id), "[/green] as robot ID"));
    console_print(cat("  Using [green]", escaped_for_markup(teleop_id), "[/green] as teleoperator ID"));
    return py::make_tuple(robot_id, teleop_id);
}

constexpr const char* kInferDoc =
    "Try to infer robot/teleop type from detected motor type.\n"
    "\n"
    "Returns (robot_type, teleop_type) or None if ambiguous/unknown.";

}  // namespace

IX_MODULE(robots, m) {
    m.doc() = "Robot type inference and selection utilities.";
    // Binding comes first, so later global("...") lookups resolve against this module's attributes
    // at call time.
    global.bind(m);

    m.attr("Any") = import("typing", "Any");
    m.attr("typer") = import("typer");
    m.attr("Console") = import("rich.console", "Console");
    m.attr("console") = m.attr("Console")();

    // Motor type -> (display name, robot type, teleoperator type).
    py::dict motor_type_to_robot;
    // These two tuples match menu presets 1 and 3 of prompt_robot_type.
    motor_type_to_robot["feetech"] = py::make_tuple("SO-101", "so101_follower", "so101_leader");
    motor_type_to_robot["dynamixel"] = py::make_tuple("Koch v1.1", "koch_follower", "koch_leader");
    m.attr("_MOTOR_TYPE_TO_ROBOT") = motor_type_to_robot;
    m.attr("__annotations__") = py::dict("_MOTOR_TYPE_TO_ROBOT"_a = detail::eval_annotation("dict[str, tuple[str, str, str]]", m));

    ix::def(m, "infer_robot_type", &infer_robot_type,
            Sig().arg("ports", "list[Any]").returns("tuple[str, str] | None"), kInferDoc);
    ix::def(m, "prompt_robot_type", &prompt_robot_type, Sig().returns("tuple[str, str]"),
            "Fallback: prompt user to select their robot type.");
    ix::def(m, "prompt_robot_id", &prompt_robot_id, Sig().returns("tuple[str, str]"),
            "Fallback: prompt user to enter their robot ID.");
}
