// The `quorlix` command line: the typer application, its callback (logging set-up and update
// check), the eight commands, and the resolution of the capture configuration from the saved
// setup or from hardware discovery into LeRobot configuration objects.
//
// Typer reads every command's options from the signature of its callable, so each command is a
// signed function whose parameter defaults are typer.Option / typer.Argument objects: `--help`
// and option parsing are typer's own.
#include <quorlix_interop/interop.hpp>

#include "cli/device_claims.hpp"
#include "cli/stop_watch.hpp"
#include "common/args.hpp"
#include "common/exit_now.hpp"
#include "common/log.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace ix;
using namespace cli;
using quorlix::error_line;
using quorlix::unpack;

// The module's imported names, looked up at call time.
Globals global;

// The package index's JSON metadata of the package, asked by the update check.
constexpr const char* kIndexUrl = "https://pypi.org/pypi/quorlix/json";

constexpr const char* kModuleDoc = "Quorlix CLI - Command-line interface for robot teleoperation and data collection.";
constexpr const char* kAppHelp = "Quorlix CLI - Robot teleoperation and data collection";

constexpr const char* kCaptureDoc =
    "Capture robot teleoperation data.\n"
    "\n"
    "Example:\n"
    "    uv run quorlix capture";
constexpr const char* kListPortsDoc = "List available serial ports and scan for connected motors.";
constexpr const char* kListCamerasDoc = "List available cameras.";
constexpr const char* kConfigureDoc =
    "Configure and save port for a robot ID.\n"
    "\n"
    "Interactively discovers available ports, scans for motors, and saves\n"
    "the configuration so you don't need to specify --robot.port every time.";
constexpr const char* kShowConfigDoc = "Show saved port configurations.";
constexpr const char* kResetDoc =
    "Reset saved configuration (setup.json).\n"
    "\n"
    "With no flags, resets everything. Use --cameras or --ports to reset\n"
    "only specific parts.\n"
    "\n"
    "Examples:\n"
    "    quorlix reset            # reset everything\n"
    "    quorlix reset --cameras  # re-detect cameras on next capture\n"
    "    quorlix reset --ports    # re-detect robot ports on next capture";
constexpr const char* kServeDoc =
    "Start always-on serve mode using hosted Quorlix backend.\n"
    "\n"
    "Uses TAVEMO_HTTP_SERVER for WebRTC signaling/session APIs and\n"
    "TAVEMO_GRPC_SERVER for Arrow Flight logging.\n"
    "\n"
    "Example:\n"
    "    quorlix serve\n"
    "    quorlix serve --keyboard";
constexpr const char* kWebcamDoc =
    "Stream webcam and capture data (no robot required).\n"
    "\n"
    "Example:\n"
    "    quorlix webcam";

// ---------------------------------------------------------------------------------------------
// Small helpers

void say(const std::string& text) { global("console").attr("print")(text); }

[[noreturn]] void exit_with(int code) { raise(global("typer").attr("Exit")("code"_a = code)); }

// A saved file ("setup.json", "ports.json") that cannot be read, written or deleted ends the
// command with one red line naming the file and what is wrong, and exit status 1; the file is
// left as it is.
//
// The saved-file functions of quorlix.ports mark their errors with the file and what was being
// done (`_quorlix_saved_file`, a pair of verb and path); `saved_file_guard` turns a marked error
// into the red line wherever it comes from inside `body`. An unmarked error of the kinds a file
// gives (bad content or the operating system's refusal) counts as the file's too when `fallback`
// names the file of a call that does nothing else; every other error goes on unchanged.
struct SavedFile {
    const char* verb;  // "read", "write" or "delete"
    const char* name;  // "setup.json" or "ports.json"
};

// The path of a saved file for messages: the configuration directory is not made here.
std::string saved_file_path(const char* name) {
    return str(import("quorlix.ports", "get_config_dir")() / py::str(name));
}

// What is wrong, in words, from the error a saved file gave.
std::string saved_file_reason(const py::error_already_set& e, const std::string& path) {
    py::object error = e.value();
    if (e.matches(import("json", "JSONDecodeError"))) return cat("not valid JSON (", error, ")");
    if (e.matches(PyExc_KeyError)) return cat("missing key ", error);
    if (e.matches(PyExc_OSError) && !error.attr("strerror").is_none()) {
        std::string reason = str(error.attr("strerror"));
        py::object filename = error.attr("filename");
        if (!filename.is_none() && str(filename) != path) reason += cat(": ", ix::repr(filename));
        return reason;
    }
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return str(error);
    return cat(py::type::of(error).attr("__name__"), ": ", error);
}

template <typename F>
auto saved_file_guard(std::optional<SavedFile> fallback, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        std::string verb, path;
        if (py::hasattr(error, "_quorlix_saved_file")) {
            py::tuple mark = error.attr("_quorlix_saved_file");
            verb = str(mark[0]);
            path = str(mark[1]);
        } else if (fallback && e.matches(py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_KeyError),
                                                         py::handle(PyExc_TypeError), py::handle(PyExc_OSError)))) {
            verb = fallback->verb;
            path = saved_file_path(fallback->name);
        } else {
            throw;
        }
        py::object escape = import("rich.markup", "escape");
        // One line, however narrow the terminal: a path cut in two is hard to copy.
        global("console").attr("print")(cat("[red]Cannot ", verb, " saved file ", escape(py::str(path)), ": ",
                                            escape(py::str(saved_file_reason(e, path))), "[/red]"),
                                        "soft_wrap"_a = true);
        exit_with(1);
    }
}

// A robot or teleoperator that cannot be connected ends the command with the one message that
// names it and says why (quorlix.capture.DeviceConnectionError), and exit status 1.
template <typename F>
void connecting_devices(F&& run) {
    try {
        run();
    } catch (py::error_already_set& e) {
        if (!e.matches(import("quorlix.capture", "DeviceConnectionError"))) throw;
        py::object escape = import("rich.markup", "escape");
        global("console").attr("print")(cat("[red]", escape(py::str(e.value())), "[/red]"), "soft_wrap"_a = true);
        exit_with(1);
    }
}

// ---------------------------------------------------------------------------------------------
// The end of a recording command

// A command that a stop signal ended exits with 128 + the signal's number, without a
// traceback; after a second signal (the clean-up was cut short, the devices released) the process
// ends at once, without the interpreter's finalisation and its waits.
[[noreturn]] void end_interrupted(const StopSignalWatch& watch, int status) {
    if (!watch.hurried()) exit_with(status);
    quorlix::exit_now(status);
}

// The status of a command that the interrupt `error` (or an error it caused) ended: the first
// signal's, as the watch saw it.
int interrupted_status(const StopSignalWatch& watch, py::handle error) {
    return watch.interrupted() ? watch.status() : interrupt_status(error);
}

// Before the arms are connected: each arm's device locked for the command's run, and the sign-in
// callback port free. A busy one ends the command with one red line and status 1, nothing
// connected.
void claim_arms(ArmLocks& locks, py::handle robot_cfg, py::handle teleop_cfg) {
    std::optional<std::string> problem = locks.claim(robot_cfg, "follower arm");
    if (!problem) problem = locks.claim(teleop_cfg, "leader arm");
    if (!problem) problem = callback_port_taken();
    if (!problem) return;
    py::object escape = import("rich.markup", "escape");
    global("console").attr("print")(cat("[red]", escape(py::str(*problem)), "[/red]"), "soft_wrap"_a = true);
    exit_with(1);
}

// Runs a recording command: `prepare` (the configuration resolution), then `record` (the
// recording entry). Ctrl-C or a stop signal at any stage ends the command with 128 + the signal's
// number (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP), without a traceback;
// an error of the recording entry (a session error, frames that did not reach the backend, a
// device that failed) with one red line naming it and status 1 (its traceback, when the entry
// did not log it already, at DEBUG).
template <typename Prepare, typename Record>
void recording_command(const char* what, Prepare&& prepare, Record&& record) {
    StopSignalWatch watch;
    // The exceptions typer ends a command with itself: its exit and abort requests and its usage
    // errors (ClickException and its kind, typer.BadParameter among them).
    py::tuple typer_exceptions = py::make_tuple(import("typer._click.exceptions", "ClickException"),
                                                global("typer").attr("Exit"), global("typer").attr("Abort"));
    try {
        auto prepared = prepare();
        try {
            record(prepared);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || e.matches(typer_exceptions) || caused_by_interrupt(e.value())) throw;
            log::emit("debug", cat(what, " ended with an error"), e.value());
            py::object escape = import("rich.markup", "escape");
            global("console").attr("print")(cat("[red]", escape(cat(what, " ended with an error: ",
                                                                    error_line(e.value()))), "[/red]"),
                                            "soft_wrap"_a = true);
            exit_with(1);
        }
    } catch (py::error_already_set& e) {
        // A prompt turns Ctrl-C into an abort, an import cut short into an ImportError; any other
        // interrupt arrives as itself.
        const bool aborted = watch.interrupted() && e.matches(global("typer").attr("Abort"));
        if (aborted || caused_by_interrupt(e.value())) end_interrupted(watch, interrupted_status(watch, e.value()));
        throw;
    }
    if (watch.interrupted()) end_interrupted(watch, watch.status());
}

// ---------------------------------------------------------------------------------------------
// Application callback, logging and update check

void check_for_updates() {
    py::object requests = import("requests");  // a declared dependency: its absence is no check failure
    try {
        py::object current = global("pkg_version")("quorlix");
        py::object resp = requests.attr("get")(global("PYPI_URL"), "timeout"_a = 3);
        resp.attr("raise_for_status")();
        py::object latest = resp.attr("json")()[py::str("info")][py::str("version")];
        if (latest.not_equal(current)) {
            py::object panel = global("Panel")("[bold yellow]uv pip install -U quorlix[/bold yellow]",
                                               "title"_a = "\u2728 Update available! \u2728",
                                               "border_style"_a = "yellow");
            global("console").attr("print")(panel, "justify"_a = "center");
        }
    } catch (py::error_already_set& e) {
        // Any ordinary failure (no metadata, no network, time-out, bad status or body) ends the
        // check silently; interrupts and exit requests go on.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (py::builtin_exception&) {
        // A failed conversion inside the check is an ordinary failure too.
    }
}

void setup_logging(py::object debug) {
    py::object logging = global("logging");
    const bool on = truthy(debug);
    logging.attr("basicConfig")(
        "level"_a = on ? logging.attr("DEBUG") : logging.attr("INFO"),
        "format"_a = on ? "%(levelname)s [%(name)s]: %(message)s" : "%(levelname)s: %(message)s");
    if (!on) {
        logging.attr("getLogger")("lerobot").attr("setLevel")(logging.attr("WARNING"));
        // The WebRTC libraries' chatter (ICE candidate checks, consent to send, the video encoder's
        // unused options) is for --debug: at the default level the terminal shows quorlix's and
        // LeRobot's own lines.
        for (const char* name : {"aioice", "aiortc"}) {
            logging.attr("getLogger")(name).attr("setLevel")(logging.attr("WARNING"));
        }
        import("warnings").attr("filterwarnings")("ignore", "message"_a = "The libvpx encoder did not use these options");
        // OpenCV's own warnings (a camera index that does not open, "[ WARN:0@3.708] global
        // cap_v4l.cpp:914 ...") are written past logging, to the terminal: quorlix says in its own
        // line which camera failed; --debug shows them.
        try {
            py::object opencv_logging = import("cv2.utils.logging");
            opencv_logging.attr("setLogLevel")(opencv_logging.attr("LOG_LEVEL_ERROR"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;  // an OpenCV without it
        }
    }
}

void main_callback(py::object debug) {
    global("setup_logging")("debug"_a = debug);
    global("check_for_updates")();
}

// ---------------------------------------------------------------------------------------------
// Capture configuration resolution

// Asks the robot id of keyboard mode with the prompt that leader-arm mode uses for it.
py::object prompt_keyboard_robot_id() {
    say("\n[bold cyan] Select your robot ID:[/bold cyan]");
    py::object robot_id = global("typer").attr("prompt")("Robot ID (e.g., 'my_follower')");
    say(cat("  Using [green]", robot_id, "[/green] as robot ID"));
    return robot_id;
}

// PortRoleConfig of one arm found by discovery.
py::object role_from_port(py::object PortRoleConfig, py::object id, py::object port) {
    py::object serial = port.attr("serial_number");
    py::object motor_type = port.attr("motor_type");
    py::object motor_ids = port.attr("motor_ids");
    return PortRoleConfig("id"_a = id, "serial_number"_a = truthy(serial) ? serial : py::str(""),
                          "last_port"_a = port.attr("device"),
                          "motor_type"_a = truthy(motor_type) ? motor_type : py::str(""),
                          "motor_count"_a = truthy(motor_ids) ? py::object(py::int_(py::len(motor_ids)))
                                                              : py::object(py::none()));
}

py::object resolve_capture_config_steps(py::object keyboard_arg) {
    py::object detect_camera_configs = import("quorlix.cameras", "detect_camera_configs");
    py::object ports_mod = import("quorlix.ports");
    py::object CaptureSetup = ports_mod.attr("CaptureSetup");
    py::object PortRoleConfig = ports_mod.attr("PortRoleConfig");
    py::object detect_leader_by_motion = ports_mod.attr("detect_leader_by_motion");
    py::object find_robot_ports = ports_mod.attr("find_robot_ports");
    py::object load_capture_setup = ports_mod.attr("load_capture_setup");
    py::object resolve_setup_ports = ports_mod.attr("resolve_setup_ports");
    py::object save_capture_setup = ports_mod.attr("save_capture_setup");
    py::object robots_mod = import("quorlix.robots");
    py::object infer_robot_type = robots_mod.attr("infer_robot_type");
    py::object prompt_robot_id = robots_mod.attr("prompt_robot_id");
    py::object prompt_robot_type = robots_mod.attr("prompt_robot_type");
    py::object CaptureConfig = global("CaptureConfig");
    const bool keyboard = truthy(keyboard_arg);

    // The saved setup, when its arms are plugged in: no scan, no question.
    py::object setup = saved_file_guard(SavedFile{"read", "setup.json"}, [&] { return load_capture_setup(); });
    if (!setup.is_none()) {
        auto [robot_port, teleop_port] = unpack<2>(resolve_setup_ports(setup));
        const bool robot_found = py::isinstance<py::str>(robot_port) && truthy(robot_port);
        const bool teleop_found = py::isinstance<py::str>(teleop_port) && truthy(teleop_port);
        if (keyboard && robot_found) {
            say(cat("[green]Using saved setup:[/green] robot=", robot_port, ", teleop=keyboard"));
            // Cameras detected here serve this run only: keyboard mode saves nothing.
            if (!truthy(setup.attr("cameras"))) setup.attr("cameras") = detect_camera_configs();
            return CaptureConfig("robot_id"_a = setup.attr("follower").attr("id"),
                                 "robot_type"_a = setup.attr("robot_type"), "robot_port"_a = robot_port,
                                 "teleop_id"_a = "keyboard", "teleop_type"_a = "keyboard",
                                 "cameras"_a = setup.attr("cameras"),
                                 "selected_cameras"_a = setup.attr("selected_cameras"));
        }
        if (!keyboard && robot_found && teleop_found) {
            say(cat("[green]Using saved setup:[/green] robot=", robot_port, ", teleop=", teleop_port));
            if (!truthy(setup.attr("cameras"))) {
                setup.attr("cameras") = detect_camera_configs();
                if (truthy(setup.attr("cameras"))) save_capture_setup(setup);
            }
            return CaptureConfig("robot_id"_a = setup.attr("follower").attr("id"),
                                 "robot_type"_a = setup.attr("robot_type"), "robot_port"_a = robot_port,
                                 "teleop_id"_a = setup.attr("leader").attr("id"),
                                 "teleop_type"_a = setup.attr("teleop_type"), "teleop_port"_a = teleop_port,
                                 "cameras"_a = setup.attr("cameras"),
                                 "selected_cameras"_a = setup.attr("selected_cameras"));
        }
        say("[yellow]Saved devices not connected, rescanning...[/yellow]");
    }

    // Discovery.
    py::list ports = py::list(find_robot_ports("verbose"_a = true));
    const size_t n = py::len(ports);

    if (keyboard) {
        if (n < 1) {
            say("[red]No motor ports found.[/red]");
            exit_with(2);
        }
        py::object inferred = infer_robot_type(ports);
        if (!truthy(inferred)) inferred = prompt_robot_type();
        py::object robot_type = unpack<2>(inferred)[0];  // the teleoperator is the keyboard
        py::object robot_id = prompt_keyboard_robot_id();
        py::object cameras = detect_camera_configs();
        py::object robot_port = py::object(ports[0]).attr("device");
        if (n > 1) say(cat("[yellow]Found ", n, " ports, using first (", robot_port, ") as robot.[/yellow]"));
        return CaptureConfig("robot_id"_a = robot_id, "robot_type"_a = robot_type, "robot_port"_a = robot_port,
                             "teleop_id"_a = "keyboard", "teleop_type"_a = "keyboard", "cameras"_a = cameras);
    }

    if (n != 2) {
        say(cat("[red]Found ", n, " motor port(s), need exactly 2 (robot + teleop).[/red]"));
        exit_with(2);
    }
    py::object inferred = infer_robot_type(ports);
    if (!truthy(inferred)) inferred = prompt_robot_type();
    auto [robot_type, teleop_type] = unpack<2>(inferred);
    auto [leader_port_info, follower_port_info] = unpack<2>(detect_leader_by_motion(py::object(ports[0]), py::object(ports[1])));
    auto [robot_id, teleop_id] = unpack<2>(prompt_robot_id());
    py::object cameras = detect_camera_configs();

    py::object leader = role_from_port(PortRoleConfig, teleop_id, leader_port_info);
    py::object follower = role_from_port(PortRoleConfig, robot_id, follower_port_info);
    py::object setup_new = CaptureSetup("robot_type"_a = robot_type, "teleop_type"_a = teleop_type,
                                        "leader"_a = leader, "follower"_a = follower, "cameras"_a = cameras);
    save_capture_setup(setup_new);
    say("[green]Setup saved![/green] Next time just run: [cyan]quorlix capture[/cyan]");
    return CaptureConfig("robot_id"_a = robot_id, "robot_type"_a = robot_type,
                         "robot_port"_a = follower_port_info.attr("device"), "teleop_id"_a = teleop_id,
                         "teleop_type"_a = teleop_type, "teleop_port"_a = leader_port_info.attr("device"),
                         "cameras"_a = cameras);
}

py::object resolve_capture_config(py::object keyboard_arg) {
    // A saved file that fails anywhere in the resolution (the load, the save after a port move
    // or after discovery) ends the command with its red line.
    return saved_file_guard(std::nullopt, [&] { return resolve_capture_config_steps(keyboard_arg); });
}

// ---------------------------------------------------------------------------------------------
// LeRobot configuration building

// The configuration class LeRobot registered under `type_name`. A type it does not know (a saved
// setup of another LeRobot release, a hand-edited file) is a KeyError whose `_quorlix_unknown_type`
// says so in one line, naming the type and the known ones (see unknown_types_reported).
py::object registered_class(py::object registry, const char* what, py::object type_name) {
    try {
        return registry.attr("get_choice_class")(type_name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        py::list names = import("builtins", "sorted")(registry.attr("get_known_choices")());
        py::object error = import("builtins", "KeyError")(type_name);
        error.attr("_quorlix_unknown_type") = cat("Unknown ", what, " type ", py::repr(type_name), " (known types: ",
                                                  py::str(", ").attr("join")(names), ")");
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        raise(error);
    }
}

// A robot or teleoperator type that LeRobot does not know ends the command with its one red line
// and exit status 1.
template <typename F>
auto unknown_types_reported(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) || !py::hasattr(e.value(), "_quorlix_unknown_type")) throw;
        py::object escape = import("rich.markup", "escape");
        global("console").attr("print")(cat("[red]", escape(e.value().attr("_quorlix_unknown_type")), "[/red]"),
                                        "soft_wrap"_a = true);
        exit_with(1);
    }
}

py::object build_robot_teleop_configs(py::object config) {
    py::object OpenCVCameraConfig = import("lerobot.cameras.opencv.configuration_opencv", "OpenCVCameraConfig");
    // The robot and teleoperator modules register their configuration classes by type name: the
    // SO modules register "so100_follower" and "so101_follower" (and the two leaders), the Koch
    // modules "koch_follower" and "koch_leader".
    py::object robots = py::module_::import("lerobot.robots");
    import("lerobot.robots.koch_follower");
    import("lerobot.robots.so_follower");
    py::object teleoperators = py::module_::import("lerobot.teleoperators");
    import("lerobot.teleoperators.keyboard");
    import("lerobot.teleoperators.koch_leader");
    import("lerobot.teleoperators.so_leader");
    py::object calibration_root = import("lerobot.utils.constants", "HF_LEROBOT_CALIBRATION");

    py::dict cameras;
    py::object table = config.attr("cameras");
    if (truthy(table)) {
        for (py::handle item : table.attr("items")()) {
            auto [name, camera_cfg] = unpack<2>(item);
            cameras[name] = OpenCVCameraConfig(
                "index_or_path"_a = camera_cfg[py::str("index_or_path")], "width"_a = camera_cfg[py::str("width")],
                "height"_a = camera_cfg[py::str("height")], "fps"_a = camera_cfg[py::str("fps")]);
        }
    }
    py::object robot_cfg_cls = registered_class(robots.attr("RobotConfig"), "robot", config.attr("robot_type"));
    py::object teleop_cfg_cls =
        registered_class(teleoperators.attr("TeleoperatorConfig"), "teleoperator", config.attr("teleop_type"));

    py::object calibration_dir = calibration_root.attr("__truediv__")("quorlix");
    calibration_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

    py::dict teleop_kwargs;
    teleop_kwargs["id"] = config.attr("teleop_id");
    teleop_kwargs["calibration_dir"] = calibration_dir.attr("__truediv__")("teleoperators");
    py::object teleop_port = config.attr("teleop_port");
    if (py::isinstance<py::str>(teleop_port) && truthy(teleop_port)) teleop_kwargs["port"] = teleop_port;

    py::object robot_cfg = robot_cfg_cls("id"_a = config.attr("robot_id"), "port"_a = config.attr("robot_port"),
                                         "cameras"_a = cameras,
                                         "calibration_dir"_a = calibration_dir.attr("__truediv__")("robots"));
    py::object teleop_cfg = teleop_cfg_cls(**teleop_kwargs);
    return py::make_tuple(robot_cfg, teleop_cfg);
}

// ---------------------------------------------------------------------------------------------
// Commands

void capture() {
    recording_command(
        "Capture",
        [] {
            py::object config = global("_resolve_capture_config")();
            auto [robot_cfg, teleop_cfg] = unpack<2>(
                unknown_types_reported([&] { return global("_build_robot_teleop_configs")(config); }));
            py::object capture_mod = import("quorlix.capture");
            return capture_mod.attr("TeleoperateConfig")("teleop"_a = teleop_cfg, "robot"_a = robot_cfg,
                                                         "selected_cameras"_a = config.attr("selected_cameras"));
        },
        [](py::object cfg) {
            ArmLocks locks;
            claim_arms(locks, cfg.attr("robot"), cfg.attr("teleop"));
            // A camera choice that cannot be saved ends the recording with the saved file's line, an
            // arm that cannot be connected with the message naming it.
            saved_file_guard(std::nullopt, [&] {
                connecting_devices([&] { import("quorlix.capture").attr("teleoperate")(cfg); });
            });
        });
}

void list_ports() { import("quorlix.ports", "find_robot_ports")("verbose"_a = true); }

void list_cameras() { import("quorlix.cameras", "detect_camera_configs")(); }

void configure(py::object robot_id) {
    py::object ports_mod = import("quorlix.ports");
    // A "ports.json" that could not take the new entry, or that holds an entry the other commands
    // refuse, is reported before the ports are scanned, and left as it is.
    saved_file_guard(SavedFile{"read", "ports.json"}, [&] { return ports_mod.attr("list_saved_configs")(); });
    saved_file_guard(std::nullopt, [&] { ports_mod.attr("interactive_port_selection")("robot_id"_a = robot_id); });
}

void show_config() {
    py::object show_saved_configs = import("quorlix.ports", "show_saved_configs");
    saved_file_guard(std::nullopt, [&] { show_saved_configs(); });
}

void reset(py::object cameras, py::object ports) {
    py::object ports_mod = import("quorlix.ports");
    py::object get_setup_config_path = ports_mod.attr("get_setup_config_path");
    py::object load_capture_setup = ports_mod.attr("load_capture_setup");
    py::object save_capture_setup = ports_mod.attr("save_capture_setup");

    const bool reset_all = !truthy(cameras) && !truthy(ports);
    const SavedFile reading{"read", "setup.json"}, deleting{"delete", "setup.json"};
    const SavedFile& first = reset_all || truthy(ports) ? deleting : reading;
    py::object path = saved_file_guard(first, [&] { return get_setup_config_path(); });
    // Only a regular file is deleted or rewritten; anything else there is reported and left.
    const bool exists =
        saved_file_guard(first, [&] { return truthy(ports_mod.attr("_saved_file_exists")(path)); });
    if (!exists) {
        say("[yellow]No saved configuration found.[/yellow]");
        return;
    }
    if (reset_all || truthy(ports)) {
        saved_file_guard(deleting, [&] { path.attr("unlink")(); });
        say("[green]Configuration reset.[/green] Hardware will be re-detected on next capture.");
        return;
    }
    py::object setup = saved_file_guard(reading, [&] { return load_capture_setup(); });
    if (setup.is_none()) {
        say("[yellow]No saved configuration found.[/yellow]");
        return;
    }
    setup.attr("cameras") = py::none();
    setup.attr("selected_cameras") = py::list();
    saved_file_guard(SavedFile{"write", "setup.json"}, [&] { return save_capture_setup(setup); });
    say("[green]Camera configuration reset.[/green] Cameras will be re-detected on next capture.");
}

void serve(py::object keyboard) {
    recording_command(
        "Serve mode",
        [&] {
            py::object config = global("_resolve_capture_config")("keyboard"_a = keyboard);
            auto [robot_cfg, teleop_cfg] = unpack<2>(
                unknown_types_reported([&] { return global("_build_robot_teleop_configs")(config); }));
            return py::make_tuple(robot_cfg, teleop_cfg, config.attr("selected_cameras"));
        },
        [](py::tuple configs) {
            ArmLocks locks;
            claim_arms(locks, configs[0], configs[1]);
            py::object run_hosted_serve = import("quorlix.serve_runtime", "run_hosted_serve");
            saved_file_guard(std::nullopt, [&] {
                connecting_devices([&] {
                    run_hosted_serve("robot_cfg"_a = configs[0], "teleop_cfg"_a = configs[1],
                                     "selected_cameras"_a = configs[2]);
                });
            });
        });
}

void webcam() {
    // Ctrl-C or a stop signal ends the command with 128 + the signal's number and no traceback,
    // wherever it comes; an error of the capture with status 1 and one line naming it (the capture
    // has closed the session and released the cameras by then; the traceback is logged with
    // --debug).
    StopSignalWatch watch;
    py::object cameras, webcam_capture;
    try {
        py::object detect_camera_configs = import("quorlix.cameras", "detect_camera_configs");
        webcam_capture = import("quorlix.webcam", "webcam_capture");
        cameras = detect_camera_configs();
    } catch (py::error_already_set& e) {
        if (caused_by_interrupt(e.value())) end_interrupted(watch, interrupted_status(watch, e.value()));
        throw;
    }
    if (!truthy(cameras)) {
        say("[red]No cameras detected.[/red]");
        exit_with(1);
    }
    try {
        // The saved setup offers and keeps the camera choice: it must be readable before the
        // session starts.
        saved_file_guard(SavedFile{"read", "setup.json"},
                         [&] { return import("quorlix.ports", "load_capture_setup")(); });
    } catch (py::error_already_set& e) {
        if (caused_by_interrupt(e.value())) end_interrupted(watch, interrupted_status(watch, e.value()));
        throw;
    }
    try {
        // A saved file that the run cannot write (the camera choice) is reported as such.
        saved_file_guard(std::nullopt, [&] { return webcam_capture("cameras"_a = cameras); });
    } catch (py::error_already_set& e) {
        if (caused_by_interrupt(e.value())) end_interrupted(watch, interrupted_status(watch, e.value()));
        // The command line's own ends (typer.Exit is a RuntimeError) go on as they are.
        if (!e.matches(PyExc_Exception) || e.matches(global("typer").attr("Exit")) ||
            e.matches(global("typer").attr("Abort"))) {
            throw;
        }
        py::object error = e.value();
        const std::string line = error_line(error);
        log::emit("debug", "Webcam capture failed", error);
        global("console").attr("print")(
            cat("[red]Webcam capture ended with an error: ", import("rich.markup", "escape")(line), "[/red]"),
            "soft_wrap"_a = true);
        exit_with(1);
    }
}

void main_entry() { global("app")(); }

// ---------------------------------------------------------------------------------------------
// The record of a resolved capture configuration

py::object make_capture_config(py::module_& m) {
    py::object dataclasses = import("dataclasses");
    py::object field = dataclasses.attr("field");
    py::object builtins = import("builtins");
    py::object str = builtins.attr("str");
    py::object optional_table = py::eval(py::str("dict[str, dict[str, Any]] | None"), m.attr("__dict__"));
    py::object list_of_str = py::eval(py::str("list[str]"), m.attr("__dict__"));
    py::list fields;
    for (const char* name : {"robot_id", "robot_type", "robot_port", "teleop_id", "teleop_type"}) {
        fields.append(py::make_tuple(name, str));
    }
    fields.append(py::make_tuple("teleop_port", str, field("default"_a = "")));
    fields.append(py::make_tuple("cameras", optional_table, field("default"_a = py::none())));
    fields.append(py::make_tuple("selected_cameras", list_of_str, field("default_factory"_a = builtins.attr("list"))));
    py::dict ns;
    ns["__doc__"] = "Structured result from auto-detection / saved setup resolution.";
    return dataclasses.attr("make_dataclass")("CaptureConfig", fields, "namespace"_a = ns,
                                              "module"_a = m.attr("__name__"));
}

}  // namespace

IX_MODULE(cli, m) {
    global.bind(m);
    m.doc() = kModuleDoc;

    // Imports, as the module binds them.
    m.attr("logging") = import("logging");
    m.attr("dataclass") = import("dataclasses", "dataclass");
    m.attr("field") = import("dataclasses", "field");
    m.attr("pkg_version") = import("importlib.metadata", "version");
    m.attr("Any") = import("typing", "Any");
    py::object typer = import("typer");
    m.attr("typer") = typer;
    m.attr("Console") = import("rich.console", "Console");
    m.attr("Panel") = import("rich.panel", "Panel");
    m.attr("PYPI_URL") = kIndexUrl;

    py::object app = typer.attr("Typer")("name"_a = "quorlix", "help"_a = kAppHelp, "add_completion"_a = false);
    m.attr("app") = app;
    m.attr("console") = m.attr("Console")();

    def(m, "check_for_updates", &check_for_updates, Sig().returns(""),
        "Check PyPI for a newer version and notify the user.");
    def(m, "setup_logging", &setup_logging, Sig().arg("debug", "bool", false).returns(""),
        "Configure logging with appropriate level.");
    py::object callback = def(
        m, "main_callback", &main_callback,
        Sig().arg("debug", "bool",
                  typer.attr("Option")(false, "--debug", "hidden"_a = true, "help"_a = "Enable debug logging"))
            .returns(""),
        "Quorlix CLI - Robot teleoperation and data collection.");
    app.attr("callback")()(callback);

    m.attr("CaptureConfig") = make_capture_config(m);
    m.attr("StopSignal") = make_stop_signal_class(m);

    auto command = [&](const char* func_name, const char* command_name, auto f, const Sig& sig, const char* doc) {
        py::object fn = def(m, func_name, f, sig, doc);
        if (command_name != nullptr) {
            app.attr("command")(command_name)(fn);
        } else {
            app.attr("command")()(fn);
        }
    };
    command("capture", nullptr, &capture, Sig().returns(""), kCaptureDoc);
    command("list_ports", "list-ports", &list_ports, Sig().returns(""), kListPortsDoc);
    command("list_cameras", "list-cameras", &list_cameras, Sig().returns(""), kListCamerasDoc);
    command("configure", nullptr, &configure,
            Sig().arg("robot_id", "str",
                      typer.attr("Argument")(py::ellipsis(), "help"_a = "Robot ID (e.g., 'my_follower')"))
                .returns(""),
            kConfigureDoc);
    command("show_config", "show-config", &show_config, Sig().returns(""), kShowConfigDoc);
    command("reset", nullptr, &reset,
            Sig().arg("cameras", "bool", typer.attr("Option")(false, "--cameras", "help"_a = "Reset camera configuration"))
                .arg("ports", "bool", typer.attr("Option")(false, "--ports", "help"_a = "Reset port/robot configuration"))
                .returns(""),
            kResetDoc);

    def(m, "_resolve_capture_config", &resolve_capture_config,
        Sig().arg("keyboard", "bool", false).returns("CaptureConfig"),
        "Resolve capture config from saved setup or hardware discovery.");
    def(m, "_build_robot_teleop_configs", &build_robot_teleop_configs,
        Sig().arg("config", "CaptureConfig").returns("tuple[Any, Any]"),
        "Build lerobot config objects from the resolved capture config.");

    command("serve", nullptr, &serve,
            Sig().arg("keyboard", "bool",
                      typer.attr("Option")(true, "--keyboard/--leader",
                                           "help"_a = "Use keyboard teleop (default) or a leader arm"))
                .returns(""),
            kServeDoc);
    command("webcam", nullptr, &webcam, Sig().returns(""), kWebcamDoc);

    def(m, "main", &main_entry, Sig().returns(""), "Entry point for the CLI.");
}
