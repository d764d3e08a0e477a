// quorlix.ports: port discovery and the saved hardware configuration, as the module's Python
// functions and records and their bindings. The work is in ports/: serial listing and the
// parallel motor scan (scan.hpp, with our own wire-protocol checks in wire.hpp), the saved files
// "ports.json" and "setup.json" (saved_files.hpp, on the file layer of files.hpp and the checks of
// validation.hpp), the records (records.hpp), the operator's prompts (prompts.hpp) and leader
// detection by motion (leader.hpp). Camera probing is quorlix.cameras' (re-exported here).
#include "ports/leader.hpp"
#include "ports/prompts.hpp"
#include "ports/records.hpp"
#include "ports/saved_files.hpp"
#include "ports/scan.hpp"

namespace {

using namespace discovery;

// Module docstring, set as the module's `__doc__` by `m.doc()` in the module body below.
constexpr const char* kModuleDoc =
    "Port discovery and configuration utilities for robot hardware.\n"
    "\n"
    "Provides auto-discovery of robot motor controllers and persistent port configuration.";

// Docstring of `list_serial_ports`; its `filter_usb` default of true is set by the binding's
// `Sig`, not here, so the two must be kept in step by hand.
constexpr const char* kListSerialPortsDoc =
    "List available serial ports with metadata.\n"
    "\n"
    "Args:\n"
    "    filter_usb: Only return USB ports (those with a vendor id); leaves out built-in serial\n"
    "        ports and Bluetooth devices.\n"
    "\n"
    "Returns:\n"
    "    List of PortInfo objects, in listing order.";

// Docstring of `scan_port_for_motors`. The binding keeps `timeout` with a default of 1.0 so that
// callers passing it still bind. The "Feetech first" order described here matches the order of
// `SUPPORTED_MOTOR_TYPES` below.
constexpr const char* kScanPortDoc =
    "Scan a serial port for connected motors.\n"
    "\n"
    "The port is first pinged at each rate of the motor family: a port that answers, but\n"
    "only with its own echo, a trickle or an endless stream, is not scanned further. The\n"
    "motor library's scan then lists the motors, and each one it reports counts only when it\n"
    "answers alone with a well-formed status packet of its own.\n"
    "\n"
    "Args:\n"
    "    port: Serial port device path.\n"
    "    motor_type: \"feetech\" or \"dynamixel\"; None tries both, Feetech first.\n"
    "    timeout: Accepted and not used.\n"
    "\n"
    "Returns:\n"
    "    (mapping of baud rate to motor ids, motor type) for the first protocol that answered,\n"
    "    or (None, None) when no motor answered.";

// Docstring for the private `_create_ports_table`; its default title "USB Serial Ports" comes from
// the binding's `Sig`.
constexpr const char* kCreatePortsTableDoc = "Create a Rich table displaying port information.";

// Docstring of `find_robot_ports`. The argument defaults it describes (`motor_type` None,
// `verbose` true, `limit` None, `filter_known_vids` true) are declared in the binding's `Sig`, not
// here.
constexpr const char* kFindRobotPortsDoc =
    "Find serial ports with robot motors connected.\n"
    "\n"
    "Every candidate port is scanned at the same time, one worker per port.\n"
    "\n"
    "Args:\n"
    "    motor_type: Type of motors to scan for (\"feetech\" or \"dynamixel\"); None tries both.\n"
    "    verbose: Print the scanning line, a progress of the ports scanned while they are, the\n"
    "        ports table and the summary.\n"
    "    limit: Stop once this many ports with motors are found; None or 0 for no limit.\n"
    "    filter_known_vids: Only scan the adapters of known motor-controller vendors (all USB\n"
    "        ports when none is present).\n"
    "\n"
    "Returns:\n"
    "    List of PortInfo with motor_ids, baudrate and motor_type set, in the order the scans\n"
    "    finished.";

// Docstring of `save_port_config`, which is bound to return a `Path`.
constexpr const char* kSavePortConfigDoc =
    "Save port configuration for a robot ID.\n"
    "\n"
    "Args:\n"
    "    robot_id: Unique identifier for the robot (same as --robot.id)\n"
    "    port_config: Port configuration to save\n"
    "\n"
    "Returns:\n"
    "    Path to the saved configuration file.";

// Docstring of `load_port_config`, which is bound to return `RobotPortConfig | None`.
constexpr const char* kLoadPortConfigDoc =
    "Load saved port configuration for a robot ID.\n"
    "\n"
    "Args:\n"
    "    robot_id: Unique identifier for the robot\n"
    "\n"
    "Returns:\n"
    "    RobotPortConfig if found, None otherwise.";

// Docstring of `get_port_for_robot`, which is bound to return `str | None`.
constexpr const char* kGetPortForRobotDoc =
    "Get the saved port for a robot ID.\n"
    "\n"
    "Also validates that the port still exists and optionally checks if the serial number matches\n"
    "(for USB port changes).\n"
    "\n"
    "Args:\n"
    "    robot_id: Unique identifier for the robot\n"
    "\n"
    "Returns:\n"
    "    Port device path if found and valid, None otherwise.";

// Docstring of `list_saved_configs`, which is bound to return `dict[str, RobotPortConfig]`.
constexpr const char* kListSavedConfigsDoc =
    "List all saved port configurations.\n"
    "\n"
    "Returns:\n"
    "    Dictionary mapping robot IDs to their port configurations.";

// Docstring of `interactive_port_selection`; the binding gives `robot_type` the default "follower"
// and `motor_type` the default None.
constexpr const char* kInteractivePortSelectionDoc =
    "Interactively help user select and save a port for their robot.\n"
    "\n"
    "Args:\n"
    "    robot_id: Unique identifier for the robot\n"
    "    robot_type: Type of robot (for display purposes)\n"
    "    motor_type: Type of motors to scan for. If None, auto-detects.\n"
    "\n"
    "Returns:\n"
    "    RobotPortConfig if selection was successful, None if cancelled.";

// Docstring of `resolve_setup_ports`; each slot of the returned pair is None on its own when its
// device is not found, so one port can resolve while the other does not.
constexpr const char* kResolveSetupPortsDoc =
    "Resolve current device paths from saved serial numbers.\n"
    "\n"
    "Returns (robot_port, teleop_port) or None for any device not found.";

// Docstring of `detect_leader_by_motion`; `duration` defaults to 10.0 in the binding, and
// `threshold` is bound with a default of 30.
constexpr const char* kDetectLeaderDoc =
    "Detect which port is the leader by asking the user to move it.\n"
    "\n"
    "Opens both ports, reads motor positions, and detects which port sees the most\n"
    "movement over `duration` seconds. Returns (leader_port, follower_port).";

}  // namespace

// Fills the module in a fixed order: the imports, then the shared console, the constants, the
// records, and then the functions and classes. A statement that reads an attribute, such as the
// console built from `Console`, must come after the statement that sets it.
IX_MODULE(ports, m) {
    // Gives the module its `__doc__` from the constant above.
    m.doc() = kModuleDoc;
    global.bind(m);

    // Imported names, reached by the functions through the module at call time; a few
    // (contextmanager, dataclass, field, Generator) only stay importable from here as before.
    m.attr("json") = import("json");
    // A call that passes one argument binds a whole module; a call that passes two binds just the
    // named attribute of that module.
    m.attr("logging") = import("logging");
    m.attr("ThreadPoolExecutor") = import("concurrent.futures", "ThreadPoolExecutor");
    m.attr("as_completed") = import("concurrent.futures", "as_completed");
    m.attr("contextmanager") = import("contextlib", "contextmanager");
    m.attr("asdict") = import("dataclasses", "asdict");
    m.attr("dataclass") = import("dataclasses", "dataclass");
    m.attr("field") = import("dataclasses", "field");
    m.attr("Path") = import("pathlib", "Path");
    m.attr("Any") = import("typing", "Any");
    m.attr("Generator") = import("typing", "Generator");
    m.attr("Console") = import("rich.console", "Console");
    m.attr("Panel") = import("rich.panel", "Panel");
    m.attr("Confirm") = import("rich.prompt", "Confirm");
    m.attr("Prompt") = import("rich.prompt", "Prompt");
    m.attr("Table") = import("rich.table", "Table");
    // Bound as the module itself, so functions reach its members as `list_ports.<name>` at call
    // time.
    m.attr("list_ports") = import("serial.tools.list_ports");
    m.attr("ListPortInfo") = import("serial.tools.list_ports_common", "ListPortInfo");
    // The project's own config module, reached through this module's attribute like the other
    // imports.
    m.attr("config") = import("quorlix.config");

    // One console, created once when the module loads, for the functions to share. It needs
    // `Console` from the import above, so this line must stay after it.
    m.attr("console") = m.attr("Console")();

    // USB vendor ids of the USB-to-serial chips used by motor controller boards.
    py::dict adapters;
    // Keys are Python ints, so a vendor id read as an int matches whether it is written in hex or
    // in decimal; the value is only a display name.
    adapters[py::int_(0x1A86)] = "CH340 (Feetech/Waveshare)";
    adapters[py::int_(0x0403)] = "FTDI (Dynamixel)";
    adapters[py::int_(0x10C4)] = "CP210x (Silicon Labs)";
    adapters[py::int_(0x067B)] = "Prolific PL2303";
    adapters[py::int_(0x1546)] = "U2D2 (Dynamixel)";
    // Exported as a plain dict, so Python code can read it and also change it at run time.
    m.attr("KNOWN_MOTOR_ADAPTERS") = adapters;

    // Defines the record types (`PortInfo`, `RobotPortConfig`, `CaptureSetup` and others) on the
    // module; the `Sig` type strings below refer to them by name.
    define_records(m);

    // `Sig` only describes the signature and its return annotation for Python; the C++ function
    // itself decides what is returned.
    ix::def(m, "get_config_dir", &get_config_dir, Sig().returns("Path"), "Get the quorlix configuration directory.");
    ix::def(m, "get_ports_config_path", &get_ports_config_path, Sig().returns("Path"),
            "Get path to the ports configuration file.");
    // Underscore-prefixed helper; it returns the stored entries unchecked, or None when there is
    // no file.
    ix::def(m, "_read_ports_file", &read_ports_file, Sig().returns("dict[str, Any] | None"),
            "Read \"ports.json\": its robot entries as stored (not checked), or None when there is none.");
    // Wrapped in a lambda that takes a single `py::object`, so the binding exposes exactly one
    // `path` parameter.
    ix::def(m, "_saved_file_exists", [](py::object path) { return saved_file_exists(path); },
            Sig().arg("path", "Path").returns("bool"),
            "Whether a saved file is at path; raise OSError when something else than a regular file is.");
    // Defaults to USB-only listing; pass `filter_usb=False` to include built-in and Bluetooth
    // ports.
    ix::def(m, "list_serial_ports", &list_serial_ports, Sig().arg("filter_usb", "bool", true).returns("list[PortInfo]"),
            kListSerialPortsDoc);

    // Order matters for readers of the list: "feetech" comes before "dynamixel", the same order
    // the scan docstring describes for `motor_type=None`.
    py::list motor_types;
    motor_types.append("feetech");
    motor_types.append("dynamixel");
    m.attr("SUPPORTED_MOTOR_TYPES") = motor_types;

    // What sys.stdout and sys.stderr are while the ports are scanned (see scan_output.hpp).
    ClassBuilder(m, "_ScanOutput", "A standard stream while the ports are scanned: the scanning threads' writes are dropped.")
        .method("__init__", &scan_output_init, Sig().arg("stream", "Any").returns("None"),
                "Stand for `stream`; the threads running now write through it.")
        .method("write", &scan_output_write, Sig().arg("text", "str").returns("int"),
                "Write `text` to the stream from a thread that was running when this was made; drop it otherwise.")
        .method("flush", &scan_output_flush, Sig().returns("None"), "Flush the stream.")
        .method("__getattr__", &scan_output_getattr, Sig().arg("name", "str").returns("Any"),
                "Any other attribute of the stream.")
        .finish();

    // The guard of the "lerobot" logger while the operator moves an arm (see leader.hpp).
    py::object contextlib = import("contextlib");
    // Deriving from `ContextDecorator` lets an instance wrap a function as a decorator as well as
    // a `with` block. Because `__enter__` returns None, `with ... as x` binds None. Because
    // `__exit__` returns None, an exception raised in the block is not suppressed.
    ClassBuilder(m, "_LerobotLoggingGuard", "Lowers the \"lerobot\" logger to WARNING inside a `with` block.",
                 py::make_tuple(contextlib.attr("AbstractContextManager"), contextlib.attr("ContextDecorator")))
        .method("__enter__", [](py::object self) { lerobot_logging_lower(self); }, Sig().returns("None"),
                "Lower the logger to WARNING, keeping its level.")
        .method("__exit__", [](py::object self, py::tuple) { lerobot_logging_restore(self); },
                Sig().varargs("exc_info", "Any").returns("None"), "Give the logger its level back.")
        .finish();
    // Returns a new guard object; the logger is only lowered once that guard is entered.
    ix::def(m, "_suppress_lerobot_logging", &suppress_lerobot_logging, Sig().returns("_LerobotLoggingGuard"),
            "Temporarily suppress lerobot's noisy INFO logging.");

    // Present-position register (address, size in bytes) of each motor family.
    py::dict present_position;
    // The keys are the same strings as in `SUPPORTED_MOTOR_TYPES`, so the two families read their
    // positions at different register widths, two bytes and four bytes.
    present_position["feetech"] = py::make_tuple(56, 2);
    present_position["dynamixel"] = py::make_tuple(132, 4);
    m.attr("_PRESENT_POSITION_ADDR") = present_position;

    // `motor_type=None` lets the scan try each family in turn.
    ix::def(m, "scan_port_for_motors", &scan_port_for_motors,
            Sig()
                .arg("port", "str")
                .arg("motor_type", "str | None", py::none())
                .arg("timeout", "float", 1.0)
                .returns("tuple[dict[int, list[int]] | None, str | None]"),
            kScanPortDoc);
    // Private helper; returns a Rich `Table` built from the given `PortInfo` records.
    ix::def(m, "_create_ports_table", &create_ports_table,
            Sig().arg("ports", "list[PortInfo]").arg("title", "str", "USB Serial Ports").returns("Table"),
            kCreatePortsTableDoc);
    // All four arguments have defaults, so `find_robot_ports()` scans every candidate port
    // verbosely with no limit.
    ix::def(m, "find_robot_ports", &find_robot_ports,
            Sig()
                .arg("motor_type", "str | None", py::none())
                .arg("verbose", "bool", true)
                .arg("limit", "int | None", py::none())
                .arg("filter_known_vids", "bool", true)
                .returns("list[PortInfo]"),
            kFindRobotPortsDoc);
    // Takes a `RobotPortConfig` record for one robot id and returns the path of the saved file.
    ix::def(m, "save_port_config", &save_port_config,
            Sig().arg("robot_id", "str").arg("port_config", "RobotPortConfig").returns("Path"), kSavePortConfigDoc);
    // Returns None for a robot id with no saved entry.
    ix::def(m, "load_port_config", &load_port_config,
            Sig().arg("robot_id", "str").returns("RobotPortConfig | None"), kLoadPortConfigDoc);
    // Returns None when the saved port is missing or no longer valid.
    ix::def(m, "get_port_for_robot", &get_port_for_robot, Sig().arg("robot_id", "str").returns("str | None"),
            kGetPortForRobotDoc);
    ix::def(m, "list_saved_configs", &list_saved_configs, Sig().returns("dict[str, RobotPortConfig]"),
            kListSavedConfigsDoc);
    // The `robot_type` string is only for display, per its docstring.
    ix::def(m, "interactive_port_selection", &interactive_port_selection,
            Sig()
                .arg("robot_id", "str")
                .arg("robot_type", "str", "follower")
                .arg("motor_type", "str | None", py::none())
                .returns("RobotPortConfig | None"),
            kInteractivePortSelectionDoc);
    ix::def(m, "show_saved_configs", &show_saved_configs, Sig().returns(""), "Display all saved port configurations.");
    // Path of the capture setup file, kept separate from the ports file.
    ix::def(m, "get_setup_config_path", &get_setup_config_path, Sig().returns("Path"),
            "Get path to the capture setup configuration file.");
    // Takes a `CaptureSetup` record and returns the path it was written to.
    ix::def(m, "save_capture_setup", &save_capture_setup, Sig().arg("setup", "CaptureSetup").returns("Path"),
            "Save capture setup for zero-arg capture on subsequent runs.");
    // Returns None when no setup has been saved.
    ix::def(m, "load_capture_setup", &load_capture_setup, Sig().returns("CaptureSetup | None"),
            "Load saved capture setup, if any.");
    // Takes the `CaptureSetup` read back by `load_capture_setup`.
    ix::def(m, "resolve_setup_ports", &resolve_setup_ports,
            Sig().arg("setup", "CaptureSetup").returns("tuple[str | None, str | None]"), kResolveSetupPortsDoc);
    // Both ports are `PortInfo` records, and the pair comes back ordered as (leader, follower).
    ix::def(m, "detect_leader_by_motion", &detect_leader_by_motion,
            Sig()
                .arg("port_a", "PortInfo")
                .arg("port_b", "PortInfo")
                .arg("duration", "float", 10.0)
                .arg("threshold", "int", 30)
                .returns("tuple[PortInfo, PortInfo]"),
            kDetectLeaderDoc);
    // Private fallback with the same argument and return shape as `detect_leader_by_motion`, so a
    // caller can switch to it without reshaping the result.
    ix::def(m, "_manual_role_picker", &manual_role_picker,
            Sig().arg("port_a", "PortInfo").arg("port_b", "PortInfo").returns("tuple[PortInfo, PortInfo]"),
            "Fallback: let user manually pick which port is the leader.");
    // Camera probing lives in quorlix.cameras; its function stays importable from here.
    m.attr("detect_cameras") = import("quorlix.cameras", "detect_cameras");
}
