// Always-on serve mode: the devices are connected and the user signs in once, then one recording
// session after another is offered to the browser until the operator interrupts the program.
#include <quorlix_interop/interop.hpp>

#include "common/args.hpp"
#include "common/camera_keys.hpp"
#include "common/log.hpp"
#include "common/stop_signals.hpp"

#include <exception>
#include <string>
#include <tuple>
#include <utility>

namespace {

using namespace ix;

// The module's imported names, looked up at call time.
Globals global;

constexpr int kCallbackPort = 8765;
constexpr const char* kBannerFormat = "\n%s\n  quorlix serve\n  HTTP  : %s\n  Flight: %s\n%s";

constexpr int kReconnectAttempts = 3;
constexpr double kReconnectPause = 1.0;  // seconds before each attempt

// Disconnects `device`. Serve mode only ever ends with an interrupt or an error on its way out,
// which a failed disconnect must not replace: the failure is logged in one line.
void disconnect(py::handle device, const char* role) {
    try {
        device.attr("disconnect")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log::warning(cat("Disconnecting ", global("_describe_device")(device, role), " failed: ",
                         quorlix::error_line(e.value())));
    }
}

// Connects the teleoperator, then the robot; a robot that cannot be connected leaves nothing
// connected. An error of the library comes out naming the device (DeviceConnectionError).
void connect_both(py::handle teleop, py::handle robot) {
    py::object connect_device = global("_connect_device");
    connect_device(teleop, "teleoperator");
    try {
        connect_device(robot, "robot");
    } catch (py::error_already_set&) {
        disconnect(teleop, "teleoperator");
        throw;
    }
}

// The first line of an error's text.
std::string first_line(py::handle error) {
    std::string text = py::str(error).cast<std::string>();
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Builds and connects the devices again after one of them failed: up to kReconnectAttempts
// attempts, a second apart, each told in one line. Gives (teleoperator, robot), connected; when
// they do not come back, raises DeviceConnectionError naming the device, its port and what to do
// (nothing is left connected).
std::pair<py::object, py::object> reconnect(py::handle robot_cfg, py::handle teleop_cfg) {
    py::object sleep = import("time", "sleep");
    py::object last;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        sleep(kReconnectPause);
        const std::string which = cat("Reconnecting the devices, attempt ", attempt, " of ", kReconnectAttempts, ": ");
        py::object teleop, robot;
        try {
            teleop = global("make_teleoperator_from_config")(teleop_cfg);
            robot = global("make_robot_from_config")(robot_cfg);
            connect_both(teleop, robot);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            last = e.value();
            log::warning(which + first_line(last));
            continue;
        }
        log::info(which + "connected");
        return {teleop, robot};
    }
    std::string line = first_line(last);
    while (!line.empty() && (line.back() == '.' || line.back() == ' ')) line.pop_back();
    raise(global("_DeviceConnectionError")(cat(line, " (", kReconnectAttempts, " attempts after the device failed). "
                                               "Reconnect it (its USB cable, its power), then start quorlix serve "
                                               "again.")));
}

void run_hosted_serve(py::object robot_cfg, py::object teleop_cfg, py::object selected_cameras) {
    // Set-up: an error while building the devices propagates at once.
    global("init_logging")();
    py::object teleop = global("make_teleoperator_from_config")(teleop_cfg);
    py::object robot = global("make_robot_from_config")(robot_cfg);
    // The robot-action pipeline is not used.
    auto [teleop_action_processor, robot_action_processor, robot_observation_processor] =
        quorlix::unpack<3>(global("make_default_processors")());
    global("_note_calibration_copies")(teleop, robot);
    connect_both(teleop, robot);

    // From here on both devices are released first however serve mode ends, and at once on a stop
    // signal (quorlix.capture's hold): after an interrupt from the keyboard or a stop signal
    // ("Shutting down..."; during the sessions a normal return, at the sign-in the interrupt goes
    // on to the caller), and after an error, which then propagates. A session that a device's
    // failure ended has released them: they are connected again before the next session, or
    // serve mode ends.
    global("_hold_devices")(teleop, robot);
    std::exception_ptr failure;
    bool signed_in = false;
    try {
        py::list cameras = quorlix::camera_keys_of(robot);

        py::object settings = global("quorlix_config");
        py::str rule(std::string(60, '='));
        log::info(str(py::str(kBannerFormat).attr("__mod__")(py::make_tuple(
            rule, settings.attr("TAVEMO_HTTP_SERVER"), settings.attr("TAVEMO_GRPC_SERVER"), rule))));

        // A backend that cannot be reached is told now, before the sign-in waits for the user.
        global("_check_backend_reachable")(settings.attr("TAVEMO_HTTP_SERVER"));
        py::object user_id = global("authenticate_with_browser")("frontend_url"_a = settings.attr("PLESSA_URL"),
                                                                 "callback_port"_a = kCallbackPort);
        signed_in = true;

        // The serving loop; only an exception leaves it.
        for (;;) {
            log::info(cat("Waiting for browser connection via ", global("quorlix_config").attr("TAVEMO_HTTP_SERVER")));
            // The session's result is the next session's camera choice: a non-empty list is
            // carried over, None (no browser, or no choice made) makes the next one ask again.
            selected_cameras = global("run_session")(robot, teleop, teleop_action_processor,
                                                     robot_observation_processor, cameras, selected_cameras,
                                                     "robot_cfg"_a = robot_cfg, "teleop_cfg"_a = teleop_cfg,
                                                     "user_id"_a = user_id);
            // A device failed and the session released the devices: no session is offered on a
            // dead device.
            if (truthy(global("_devices_released")())) {
                std::tie(teleop, robot) = reconnect(robot_cfg, teleop_cfg);
                global("_hold_devices")(teleop, robot);
            }
            log::info("Session ended. Waiting for next browser connection...");
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            global("_release_devices")();
            log::info("Shutting down...");
            if (!signed_in) failure = std::current_exception();
        } else {
            failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // Each device is disconnected once, whatever the other did; a stop signal that arrives
    // meanwhile waits until both are released.
    global("_release_devices")();
    if (failure) std::rethrow_exception(failure);
}

constexpr const char* kModuleDoc = "Runtime orchestration for `quorlix serve` using hosted backend.";
constexpr const char* kRunHostedServeDoc =
    "Run always-on serve mode against hosted backend with reconnectable sessions.";

}  // namespace

IX_MODULE(serve_runtime, m) {
    m.doc() = kModuleDoc;
    global.bind(m);

    m.attr("logging") = import("logging");
    m.attr("Any") = import("typing", "Any");
    m.attr("make_default_processors") = import("lerobot.processor", "make_default_processors");
    m.attr("make_robot_from_config") = import("lerobot.robots", "make_robot_from_config");
    m.attr("make_teleoperator_from_config") = import("lerobot.teleoperators", "make_teleoperator_from_config");
    m.attr("init_logging") = import("lerobot.utils.utils", "init_logging");
    m.attr("quorlix_config") = import("quorlix", "config");
    m.attr("authenticate_with_browser") = import("quorlix.auth", "authenticate_with_browser");
    m.attr("_check_backend_reachable") = import("quorlix.webrtc_streamer", "_check_backend_reachable");
    m.attr("run_session") = import("quorlix.capture", "run_session");
    m.attr("_connect_device") = import("quorlix.capture", "_connect_device");
    m.attr("_describe_device") = import("quorlix.capture", "_describe_device");
    m.attr("_note_calibration_copies") = import("quorlix.capture", "_note_calibration_copies");
    m.attr("_DeviceConnectionError") = import("quorlix.capture", "DeviceConnectionError");
    for (const char* name : {"_hold_devices", "_release_devices", "_devices_released"}) {
        m.attr(name) = import("quorlix.capture", name);
    }

    def(m, "run_hosted_serve", &run_hosted_serve,
        Sig()
            .arg("robot_cfg", "Any")
            .arg("teleop_cfg", "Any")
            .arg("selected_cameras", "list[str] | None")
            .returns("None"),
        kRunHostedServeDoc);
}
