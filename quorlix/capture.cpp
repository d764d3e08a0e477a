// Recording with a robot: the Python-facing functions of quorlix.capture and their bindings.
// The work is in capture/, one job per file:
//   module.hpp           the module's names, its own functions and how a replacement is heard
//   observation.hpp      observation shaping: the logged frame, the action, previews, closing frame
//   control_loop.hpp     the fixed-rate control loop of one episode (its timing native)
//   waiting.hpp          the wait between episodes for the browser's next command
//   camera_selection.hpp the browser's camera choice
//   refused_end.hpp      an episode end that the backend refused: asked again, never merged
//   episode_cycle.hpp    the recording session: connection, episode cycle, how it ends
//   config_record.hpp    the configuration record TeleoperateConfig
//   entry.hpp            the capture entry: devices connected, session run, devices disconnected
//
// A program or a test that replaces one of the module's functions in the module is heard, as
// Python code would hear it: each call site looks the name up first.
#include <quorlix_interop/interop.hpp>

#include "capture/camera_selection.hpp"
#include "capture/config_record.hpp"
#include "capture/control_loop.hpp"
#include "capture/entry.hpp"
#include "capture/episode_cycle.hpp"
#include "capture/observation.hpp"
#include "capture/waiting.hpp"

#include <string>
#include <utility>

namespace capture {

// Documentation texts

constexpr const char* kModuleDoc =
    "Simple script to control a robot from teleoperation.\n"
    "\n"
    "Example:\n"
    "\n"
    "```shell\n"
    "lerobot-teleoperate \\\n"
    "    --robot.type=so101_follower \\\n"
    "    --robot.port=/dev/ttyACM0 \\\n"
    "    --robot.id=my_follower \\\n"
    "    --robot.cameras=\"{ front: {type: opencv, index_or_path: 0, width: 640, height: 480, fps: 30}}\" \\\n"
    "    --teleop.type=so101_leader \\\n"
    "    --teleop.port=/dev/ttyACM1 \\\n"
    "    --teleop.id=my_leader\n"
    "```\n";

// Each of these texts is passed as the doc argument of the own_def or def call in IX_MODULE that
// binds the function it describes, so it is the docstring that help() shows there; a change in a
// function's behaviour needs its text changed with it.
constexpr const char* kFilterCamerasDoc =
    "Keep only the selected camera images of an observation.\n"
    "\n"
    "Entries whose key does not begin with \"observation.images.\" are always kept; image\n"
    "entries are kept when their key is in `selected_cameras`. Returns a new mapping in the\n"
    "order of `obs`.";

constexpr const char* kBuildObservationDoc =
    "Shape a processed robot observation into the mapping logged for one frame.\n"
    "\n"
    "Arrays of two or more dimensions become images under \"observation.images.cam_<key>\";\n"
    "0-d and 1-d arrays and numbers become the float32 vector \"state\", in key order; a\n"
    "\"timestamp\" of the robot and any other value are dropped.";

constexpr const char* kStreamPreviewDoc =
    "Read the robot once and push every camera image (3-d arrays) to the browser preview.";

constexpr const char* kEndEpisodeDoc =
    "Log the closing frame of an episode and end the episode on the backend.\n"
    "\n"
    "Reads a fresh action and frame, logs the frame flagged as the episode end with the given\n"
    "episode clock reading, then calls the session's end_episode. The action is not sent.";

constexpr const char* kWaitForCommandDoc =
    "Wait for a browser command in `accept` while keeping every camera preview moving.\n"
    "\n"
    "Returns the accepted command, or \"end\" when the browser sends \"end\" or is no longer\n"
    "connected. Other commands are discarded. There is no time limit.";

constexpr const char* kGetStateActionDoc =
    "Read the teleoperator action and process it.\n"
    "\n"
    "The teleoperator-action pipeline gets the pair (raw action, robot state) with the robot\n"
    "state None: the robot's observation would cost a camera read on every control step, and\n"
    "LeRobot's default pipelines use none. Returns (robot_state, processed_action), the state\n"
    "being that None.";

constexpr const char* kCaptureFrameDoc =
    "Read one robot observation and shape it into the logged observation of one frame.\n"
    "\n"
    "The selected camera images, \"state\" and then \"timestamp\" set to `timestamp`.";

// By the rule stated here, with the default min_control_frequency_hz of 100.0 from the signature
// bound below, 60 fps gives the factor 2 (120 Hz) and 25 fps the factor 4 (100 Hz).
constexpr const char* kTeleopLoopDoc =
    "Drive the robot from the teleoperator at a fixed control rate and record one episode.\n"
    "\n"
    "The control rate is `fps` raised by the smallest whole factor that reaches\n"
    "`min_control_frequency_hz` (120 Hz at 30 fps). Every step polls the browser (1 ms),\n"
    "reads and sends the action (not when it names none of the robot's `action_features`,\n"
    "as a keyboard's keys do) and waits for the rest of the step. Frames are due on\n"
    "the deadlines start + k / fps of the episode clock (k = 1, 2, ...): a step that finds one\n"
    "due captures, previews and logs a frame, timestamped on the episode clock; a late step\n"
    "takes one frame and skips the deadlines already passed. \"retry_episode\" resets the\n"
    "episode on the backend and restarts the episode clock and its deadlines; when the\n"
    "backend did not confirm the reset, the take goes on (\"recording\" with \"retried\":\n"
    "false and the \"reason\").\n"
    "\n"
    "Returns (reason, clock_start): the exit reason (\"end\" when the browser sent \"end\" or\n"
    "disconnected, without a closing frame; \"end_episode\" or \"duration\" after the closing\n"
    "frame) and the time.perf_counter reading at which the episode clock started (the loop's\n"
    "beginning or its latest confirmed retry), on which a caller times a closing frame of its own.";

// run_session's text describes both its return value and its closing rules; teleoperate's text
// relies on those rules, since it raises what the session left unfinished.
constexpr const char* kRunSessionDoc =
    "Run one complete recording session with a connected robot and teleoperator.\n"
    "\n"
    "Records at the smallest camera frame rate, waits up to 600 s for the browser, asks it\n"
    "for the cameras when none are selected, then runs the waiting/recording/idle episode\n"
    "cycle until the browser ends the session, and closes the session (with the dataset\n"
    "export when the browser ended it).\n"
    "\n"
    "Returns the recorded camera keys, or None when the browser did not connect or ended the\n"
    "session during the camera choice. The session is closed on every way out, and the\n"
    "browser, while connected, is told why with the status \"ended\". A keyboard interrupt\n"
    "closes without export and is raised again; an error during the episode cycle is logged\n"
    "as \"Session error\", the open episode reported as not ended, and the episodes ended\n"
    "before it are exported; an error before the cycle is raised. After closing, a summary\n"
    "line gives the episodes ended, the frames recorded and those not delivered.";

constexpr const char* kTeleoperateDoc =
    "Teleoperate a robot and record one session through the browser.\n"
    "\n"
    "Builds and connects the teleoperator and then the robot, runs the recording session,\n"
    "and disconnects the teleoperator and then the robot, each once, also after an interrupt\n"
    "from the keyboard (which ends it normally) or an error. An error that ended the session,\n"
    "an episode that the backend did not end, a dataset export that did not start, or frames\n"
    "that did not reach the backend, are raised once both are disconnected.";

constexpr const char* kConnectDeviceDoc =
    "Connect a robot (`role` \"robot\") or a teleoperator (`role` \"teleoperator\").\n"
    "\n"
    "An error of the library while connecting (a motor that does not answer or reports another\n"
    "model, a port that cannot be opened, a calibration that does not match the motors) is raised\n"
    "as DeviceConnectionError with one message naming the device (or the robot's camera that\n"
    "failed, with the commands that list and detect the cameras), the library's error as its\n"
    "cause. Interruptions pass unchanged.";

constexpr const char* kNoteCalibrationCopiesDoc =
    "Before connecting: one warning for each device that has no calibration file in quorlix's\n"
    "directory while LeRobot's own calibration of that arm exists, naming both files, so that one\n"
    "stop before LeRobot's first question serves every copy. Nothing is copied.";

constexpr const char* kDescribeDeviceDoc =
    "What the operator knows a robot (`role` \"robot\") or teleoperator (`role` \"teleoperator\") by,\n"
    "as log lines name it: the follower or leader arm with its id and port, as far as the device tells.";

constexpr const char* kDeviceConnectionErrorDoc =
    "A robot or teleoperator could not be connected; the message names the device and says why.";

constexpr const char* kRunCameraSelectionDoc =
    "Run interactive camera selection via browser UI.\n"
    "\n"
    "Returns selected camera list, or None if the user cancelled.";

}  // namespace capture

namespace {

using namespace capture;

// Defines a module function and keeps it, with its name, as one of the module's own.
template <typename F>
void own_def(py::module_& m, Own which, F&& f, const Sig& sig, const char* doc) {
    // The name is taken from kOwnNames at the position of `which`, so the entry at each enum
    // value's position must be the name of the function bound with that value.
    const char* name = kOwnNames[static_cast<std::size_t>(which)];
    // PyUnicode_InternFromString returns a new reference, hence the steal; on failure it returns
    // null with a Python error set, which the next line turns into an exception.
    py::object interned = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!interned) throw py::error_already_set();
    // The slot for `which` keeps the interned name together with the function object that def
    // returned. `state` is dereferenced here, so every own_def call has to come after the
    // ModuleState is created in IX_MODULE.
    state->own[static_cast<std::size_t>(which)] = {interned, def(m, name, std::forward<F>(f), sig, doc)};
}

}  // namespace

// The order of the steps matters: the imported names go onto the module first, then the exception
// class, then the native state, and only then the functions that record themselves in that state.
IX_MODULE(capture, m) {
    m.doc() = kModuleDoc;
    // Binding `global` to the module lets the call sites look each name up in it at call time, so
    // a replacement set on the module is what they see.
    global.bind(m);
    // Only the raw pointer is kept; no reference is taken here, so the module's own lifetime
    // governs it.
    this_module = m.ptr();

    // Every import is stored as a module attribute rather than held natively, so the code reaches
    // it through the module and a program or test can patch it there.
    m.attr("logging") = import("logging");
    m.attr("time") = import("time");
    m.attr("asdict") = import("dataclasses", "asdict");
    m.attr("dataclass") = import("dataclasses", "dataclass");
    m.attr("field") = import("dataclasses", "field");
    m.attr("pformat") = import("pprint", "pformat");
    m.attr("Any") = import("typing", "Any");
    m.attr("np") = import("numpy");
    // The lerobot names are copied one by one onto the module, so each one is looked up, and can
    // be replaced, under the same name the module's code uses.
    py::object processor = import("lerobot.processor");
    for (const char* name : {"RobotAction", "RobotObservation", "RobotProcessorPipeline", "make_default_processors"}) {
        m.attr(name) = processor.attr(name);
    }
    py::object robots = import("lerobot.robots");
    for (const char* name : {"Robot", "RobotConfig", "make_robot_from_config"}) m.attr(name) = robots.attr(name);
    py::object teleoperators = import("lerobot.teleoperators");
    for (const char* name : {"Teleoperator", "TeleoperatorConfig", "make_teleoperator_from_config"}) {
        m.attr(name) = teleoperators.attr(name);
    }
    m.attr("precise_sleep") = import("lerobot.utils.robot_utils", "precise_sleep");
    m.attr("init_logging") = import("lerobot.utils.utils", "init_logging");
    // The whole quorlix.config module is kept, rather than names from it, so its attributes are
    // read when used.
    m.attr("config") = import("quorlix.config");

    {
        // The class is built with type(name, bases, namespace), which makes an ordinary Python
        // subclass of ConnectionError. Setting __module__ to the module's name makes the class
        // report this module as the place it was defined.
        py::dict ns;
        ns["__doc__"] = kDeviceConnectionErrorDoc;
        ns["__module__"] = m.attr("__name__");
        // Being a ConnectionError subclass, it is caught by any handler for ConnectionError or
        // OSError as well as by name.
        m.attr("DeviceConnectionError") = import("builtins", "type")(
            "DeviceConnectionError", py::make_tuple(import("builtins", "ConnectionError")), ns);
    }

    // The state is heap-allocated, and the capsule stored below owns it: it is deleted when the
    // module drops `_native_state`.
    state = new ModuleState();
    m.attr("_native_state") = py::capsule(state, [](void* p) {
        // The global pointer is cleared only when it still points to this state, so a state made
        // later, for another instance of the module, is not cut off when an older capsule is
        // freed.
        if (state == p) state = nullptr;
        delete static_cast<ModuleState*>(p);
    });
    // time.perf_counter is fetched once and held in the state; the episode clock readings that
    // teleop_loop returns are taken on this clock.
    state->perf_counter = import("time", "perf_counter");

    // kPipeline is the type name shown for every processor argument in the signatures below.
    const std::string kPipeline = "RobotProcessorPipeline";
    // Functions bound with own_def are stored in the state's own table under their interned name,
    // unlike those bound with plain def.
    own_def(m, Own::filter_cameras, &filter_cameras,
            Sig().arg("obs", "dict[str, Any]").arg("selected_cameras", "list[str]").returns("dict[str, Any]"),
            kFilterCamerasDoc);
    own_def(m, Own::build_observation_for_logging, &build_observation_for_logging,
            Sig().arg("obs_transition", "dict[str, Any]").returns("dict[str, Any]"), kBuildObservationDoc);
    own_def(m, Own::stream_preview_frames, &stream_preview_frames,
            Sig().arg("robot", "Robot").arg("robot_observation_processor", kPipeline).arg("session", "Any").returns(""),
            kStreamPreviewDoc);
    own_def(m, Own::end_episode, &end_episode,
            Sig().arg("robot", "Robot").arg("teleop", "Teleoperator").arg("robot_observation_processor", kPipeline)
                .arg("teleop_action_processor", kPipeline).arg("session", "Any")
                .arg("selected_cameras", "list[str]").arg("timestamp", "float").returns(""),
            kEndEpisodeDoc);
    own_def(m, Own::wait_for_command, &wait_for_command,
            Sig().arg("session", "Any").arg("robot", "Robot").arg("robot_observation_processor", kPipeline)
                .arg("accept", "set[str]").returns("str"),
            kWaitForCommandDoc);
    own_def(m, Own::get_robot_state_and_action, &get_robot_state_and_action,
            Sig().arg("robot", "Robot").arg("teleop", "Teleoperator").arg("teleop_action_processor", kPipeline)
                .returns("tuple[RobotObservation | None, RobotAction]"),
            kGetStateActionDoc);
    own_def(m, Own::capture_frame, &capture_frame,
            Sig().arg("robot", "Robot").arg("robot_observation_processor", kPipeline)
                .arg("selected_cameras", "list[str]").arg("timestamp", "float").returns("dict[str, Any]"),
            kCaptureFrameDoc);

    // The configuration record is built from the module after its imports are in place, and it is
    // set before the functions whose signatures name TeleoperateConfig.
    m.attr("TeleoperateConfig") = make_teleoperate_config(m);

    // duration and session default to None and min_control_frequency_hz to 100.0, so a call with
    // only the first six arguments records with no time limit and no browser session.
    own_def(m, Own::teleop_loop, &teleop_loop,
            Sig().arg("teleop", "Teleoperator").arg("robot", "Robot").arg("fps", "int")
                .arg("teleop_action_processor", kPipeline).arg("robot_observation_processor", kPipeline)
                .arg("selected_cameras", "list[str]").arg("duration", "float | None", py::none())
                .arg("session", "Any", py::none()).arg("min_control_frequency_hz", "float", 100.0)
                .returns("tuple[str, float]"),
            kTeleopLoopDoc);
    // robot_cfg, teleop_cfg, duration and user_id default to None; selected_cameras has no
    // default, so a caller must pass None explicitly for the browser to be asked for the cameras.
    own_def(m, Own::run_session, &run_session,
            Sig().arg("robot", "Robot").arg("teleop", "Teleoperator").arg("teleop_action_processor", kPipeline)
                .arg("robot_observation_processor", kPipeline).arg("camera_names", "list[str]")
                .arg("selected_cameras", "list[str] | None").arg("robot_cfg", "RobotConfig | None", py::none())
                .arg("teleop_cfg", "TeleoperatorConfig | None", py::none())
                .arg("duration", "float | None", py::none()).arg("user_id", "str | None", py::none())
                .returns("list[str] | None"),
            kRunSessionDoc);
    // teleoperate and the three underscore helpers are bound with plain def, so none of the four
    // gets a slot in the state's own table.
    def(m, "teleoperate", &teleoperate, Sig().arg("cfg", "TeleoperateConfig").returns(""), kTeleoperateDoc);
    // role takes "robot" or "teleoperator", as its text says, and picks which kind of device is
    // connected and named in a DeviceConnectionError.
    def(m, "_connect_device", &connect_device_fn, Sig().arg("device", "Any").arg("role", "str").returns(""),
        kConnectDeviceDoc);
    def(m, "_note_calibration_copies", &note_calibration_copies_fn,
        Sig().arg("teleop", "Any").arg("robot", "Any").returns(""), kNoteCalibrationCopiesDoc);
    def(m, "_describe_device", &describe_device_fn, Sig().arg("device", "Any").arg("role", "str").returns("str"),
        kDescribeDeviceDoc);
    // run_camera_selection is bound last, after TeleoperateConfig exists, since its first argument
    // is that record.
    own_def(m, Own::run_camera_selection, &run_camera_selection,
            Sig().arg("cfg", "TeleoperateConfig").arg("session", "Any").arg("robot", "Robot")
                .arg("robot_observation_processor", kPipeline).arg("camera_names", "list[str]")
                .returns("list[str] | None"),
            kRunCameraSelectionDoc);
}
