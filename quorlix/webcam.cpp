// Webcam-only capture: records datasets from cameras alone (no robot, no teleoperator), with an
// all-zero state and action, through the browser's episode cycle. The whole run is one coroutine
// on a new event loop in the caller's thread, using the session's coroutine forms only.
//
// Camera reads never run on the event loop: the loop also carries the WebRTC peer and the
// signalling polls, and a camera read waits for the device's next frame (or stalls when the device
// hangs). Every read of the run goes to one reader thread and the coroutine awaits its result, so
// the loop keeps serving the browser while a read waits; OpenCV's read and colour conversion drop
// the GIL while they work. The same thread also releases the cameras at the end, after any read
// still in flight, so a capture is never released while it is being read.
#include <quorlix_interop/interop.hpp>

#include <exception>
#include <string>

namespace {

using namespace ix;

// The module's imported names, looked up at call time.
Globals global;

constexpr const char* kKeyPrefix = "observation.images.cam_";
constexpr double kConnectTimeout = 30.0;   // seconds to wait for the browser
constexpr double kPreviewPoll = 0.01;      // command poll while choosing cameras and waiting
constexpr double kRecordingPoll = 0.001;   // command poll of each recording iteration

// The module itself, for the attribute that holds the reader thread (it outlives its functions).
PyObject* module_object = nullptr;

// ---------------------------------------------------------------------------------------------
// The reader thread

// The one worker that reads and releases the cameras of every run, made on first use.
py::object reader() {
    py::handle module(module_object);
    py::object pool = module.attr("_reader");
    if (pool.is_none()) {
        pool = import("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = 1,
                                                                  "thread_name_prefix"_a = "quorlix-webcam-read");
        module.attr("_reader") = pool;
    }
    return pool;
}

// An awaitable of _read_frames(caps, session, selected=selected), run on the reader thread.
py::object read_frames_off_loop(py::object caps, py::object session, py::object selected) {
    py::object call = import("functools", "partial")(global("_read_frames"), caps, session, "selected"_a = selected);
    return global("asyncio").attr("get_running_loop")().attr("run_in_executor")(reader(), call);
}

void release_captures(py::object caps) {
    for (auto cap : caps.attr("values")()) cap.attr("release")();
}

// Releases every capture, in order, on the reader thread: after a read that may still be running.
Coro<void> release_all(py::object caps) {
    if (py::len(caps) == 0) co_return;
    py::cpp_function release(&release_captures, py::name("release_captures"));
    co_await global("asyncio").attr("get_running_loop")().attr("run_in_executor")(reader(), release, caps);
}

// ---------------------------------------------------------------------------------------------
// Frame reading and command waiting

py::object cam_key(py::object name) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Format(name.ptr(), py::str("").ptr()));
    if (!text) throw py::error_already_set();
    return py::str(kKeyPrefix) + text;
}

bool contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Unpacks a pair the way `a, b = value` does.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::tuple t = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
    if (!t) throw py::error_already_set();
    if (t.size() != 2) {
        raise(PyExc_ValueError, t.size() > 2 ? "too many values to unpack (expected 2)"
                                             : cat("not enough values to unpack (expected 2, got ", t.size(), ")"));
    }
    return {t[0], t[1]};
}

py::dict read_frames(py::object caps, py::object session, py::object selected) {
    py::dict frames;
    const bool filtered = !selected.is_none() && truthy(selected);
    py::object cv2 = global("cv2");
    for (auto item : caps.attr("items")()) {
        auto [name, cap] = unpack_pair(item);
        auto [ret, frame] = unpack_pair(cap.attr("read")());
        if (!truthy(ret)) continue;
        py::object key = global("_cam_key")(name);
        // An unselected camera is still read, so that its device keeps delivering fresh frames.
        if (filtered && !contains(selected, key)) continue;
        py::object rgb = cv2.attr("cvtColor")(frame, cv2.attr("COLOR_BGR2RGB"));
        frames[key] = rgb;
        session.attr("update_frame")(key, rgb);
    }
    return frames;
}

Coro<> wait_for(py::object session, py::object caps, py::object target, py::object selected) {
    py::str end("end");
    for (;;) {
        py::object cmd =
            co_await session.attr("wait_for_command")("timeout"_a = kPreviewPoll, "blocking"_a = false);
        if (cmd.equal(target) || cmd.equal(end)) co_return cmd;
        // Keep the previews moving while waiting; the frames themselves are not kept.
        co_await read_frames_off_loop(caps, session, selected);
    }
}

// ---------------------------------------------------------------------------------------------
// The capture session

double wall_clock() { return global("time").attr("time")().cast<double>(); }
double perf_clock() { return global("time").attr("perf_counter")().cast<double>(); }

py::dict closing_frame(double start_time) {
    return py::dict("state"_a = global("ZERO_STATE"), "timestamp"_a = wall_clock() - start_time);
}

// Opens every camera of the table that opens, in the table's order.
py::dict open_cameras(py::object cameras) {
    py::object cv2 = global("cv2");
    py::dict caps;
    py::object cap;
    try {
        for (auto item : cameras.attr("items")()) {
            auto [name, cfg] = unpack_pair(item);
            py::object device = cfg["index_or_path"];
            cap = cv2.attr("VideoCapture")(device);
            if (!truthy(cap.attr("isOpened")())) {
                log::warning(cat("Failed to open camera '", name, "' at index ", device));
                cap = py::object();
                continue;
            }
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_WIDTH"), cfg["width"]);
            cap.attr("set")(cv2.attr("CAP_PROP_FRAME_HEIGHT"), cfg["height"]);
            cap.attr("set")(cv2.attr("CAP_PROP_FPS"), cfg["fps"]);
            caps[name] = cap;
            cap = py::object();
        }
    } catch (...) {
        // Nothing reads them yet: what opened so far is released here and now, with the
        // capture whose opening or settings failed.
        release_captures(caps);
        if (cap) cap.attr("release")();
        throw;
    }
    return caps;
}

// What the browser is offered as already chosen: the given keys, else the saved choice, else all.
py::object preselection(py::object selected_cameras, py::object setup, py::object camera_names) {
    py::object chosen = selected_cameras;
    if ((chosen.is_none() || !truthy(chosen)) && !setup.is_none()) {
        py::object saved = setup.attr("selected_cameras");
        chosen = truthy(saved) ? saved : camera_names;
    }
    if (chosen.is_none() || !truthy(chosen)) chosen = camera_names;
    return chosen;
}

// How the episode cycle was left.
struct CycleState {
    bool export_on_exit = false;
    long long episode_count = 0;
    double start_time = 0.0;
};

// The episode cycle: waiting, recording, idle, until "end" (or an exception leaves it).
Coro<void> episode_cycle(py::object session, py::object caps, py::object fps, py::object selected_cameras,
                         CycleState* state) {
    py::str start("start"), end("end"), end_episode("end_episode"), retry_episode("retry_episode");
    py::object period = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(py::float_(1.0).ptr(), fps.ptr()));
    if (!period) throw py::error_already_set();
    const double interval = period.cast<double>();
    py::object zero_action = global("ZERO_ACTION");
    for (;;) {
        long long next = state->episode_count + 1;
        session.attr("send_status")("waiting", py::dict("episode"_a = next));
        log::info(cat("\nWaiting for 'start' command... (Episode ", next, ")"));
        py::object cmd = co_await global("_wait_for")(session, caps, start, "selected"_a = selected_cameras);
        if (cmd.equal(end)) {
            state->export_on_exit = true;
            co_return;
        }
        long long episode = ++state->episode_count;
        session.attr("send_status")("recording", py::dict("episode"_a = episode));
        log::info(cat("\nStarting episode ", episode, "..."));
        state->start_time = wall_clock();

        for (;;) {
            const double loop_start = perf_clock();
            cmd = co_await session.attr("wait_for_command")("timeout"_a = kRecordingPoll, "blocking"_a = false);
            if (cmd.equal(end)) {
                state->export_on_exit = true;
                co_return;
            }
            if (cmd.equal(end_episode)) {
                session.attr("log_frame")(closing_frame(state->start_time), zero_action, "episode_end"_a = true);
                session.attr("end_episode")();
                log::info(cat("Episode ", episode, " ended."));
                break;
            }
            if (cmd.equal(retry_episode)) {
                session.attr("reset_episode")();
                session.attr("send_status")("recording", py::dict("episode"_a = episode, "retried"_a = true));
                state->start_time = wall_clock();
                log::info("Episode reset.");
                continue;
            }
            // Every open camera is read (and previewed); unselected images are dropped before logging.
            py::dict frames = co_await read_frames_off_loop(caps, session, py::none());
            py::dict obs("state"_a = global("ZERO_STATE"), "timestamp"_a = wall_clock() - state->start_time);
            for (auto item : frames) obs[item.first] = item.second;
            py::object logged = global("filter_cameras")(obs, selected_cameras);
            session.attr("log_frame")(logged, zero_action);
            const double left = interval - (perf_clock() - loop_start);
            co_await sleep_for(left > 0.0 ? left : 0.0);
        }
        session.attr("send_status")("idle", py::dict("episode"_a = episode, "completed"_a = true));
        log::info(cat("Episode ", episode, " complete!"));
    }
}

Coro<void> webcam_capture_async(py::object cameras, py::object selected_cameras) {
    global("init_logging")();

    py::dict caps = open_cameras(cameras);
    if (py::len(caps) == 0) {
        log::error("No cameras could be opened");
        co_return;
    }

    // From here on the cameras are released however the run ends, and so is the session once it
    // exists (without export unless the browser ended the episode cycle).
    py::object session = py::none();
    CycleState state;
    bool in_cycle = false;
    std::exception_ptr failure;
    try {
        // The slowest configured rate, cameras that failed to open included.
        py::list rates;
        for (auto cfg : cameras.attr("values")()) rates.append(cfg["fps"]);
        py::object fps = import("builtins", "min")(rates);
        py::list camera_names;
        for (auto item : caps) camera_names.append(global("_cam_key")(item.first));
        log::info(cat("Opened ", py::len(caps), " camera(s): ", py::list(caps)));

        // Connecting (the constructor signs the user in through the browser first).
        session = global("TavemoSession")("camera_names"_a = camera_names, "repo_id"_a = "webcam_capture",
                                          "robot_type"_a = "webcam", "fps"_a = fps);
        log::info("Connecting to browser...");
        py::object connected =
            co_await session.attr("connect")("timeout"_a = kConnectTimeout, "blocking"_a = false);
        if (!truthy(connected)) {
            log::error("TavemoSession connection failed");
        } else {
            log::info("Connected!");

            // Choosing the cameras.
            py::object ports = import("quorlix.ports");
            py::object load_capture_setup = ports.attr("load_capture_setup");
            py::object save_capture_setup = ports.attr("save_capture_setup");
            py::object setup = load_capture_setup();
            py::object offered = preselection(selected_cameras, setup, camera_names);
            session.attr("send_status")("camera_selection",
                                        py::dict("cameras"_a = camera_names, "selected"_a = offered));
            log::info("Waiting for camera selection from browser...");
            py::object choice = co_await global("_wait_for")(session, caps, "select_cameras");
            if (!choice.equal(py::str("end"))) {
                py::object chosen = session.attr("get_camera_selection")();
                log::info(cat("Cameras selected: ", chosen));
                if (!setup.is_none()) {
                    setup.attr("selected_cameras") = chosen;
                    save_capture_setup(setup);
                }

                in_cycle = true;
                co_await episode_cycle(session, caps, fps, chosen, &state);
            }
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_GeneratorExit)) {
            // The coroutine is being closed: nothing may be awaited any more. The cameras are
            // still released on the reader thread, after a read that may be under way.
            reader().attr("submit")(py::cpp_function(&release_captures, py::name("release_captures")), caps);
            throw;
        }
        if (in_cycle && e.matches(PyExc_KeyboardInterrupt)) {
            // An interrupt from the keyboard during the episode cycle ends the run normally.
            log::info("\nKeyboardInterrupt - exiting without export");
        } else {
            failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // Closing: the open episode's last frame when the browser ended the cycle, then the session,
    // then the cameras, even when one of the steps before fails.
    std::exception_ptr closing_failure;
    try {
        if (!session.is_none()) {
            if (state.export_on_exit && py::object(session.attr("episode_frame_count")) > py::int_(0)) {
                session.attr("log_frame")(closing_frame(state.start_time), global("ZERO_ACTION"),
                                          "episode_end"_a = true);
                session.attr("end_episode")();
            }
            co_await session.attr("close")("export"_a = state.export_on_exit, "blocking"_a = false);
        }
    } catch (...) {
        closing_failure = std::current_exception();
    }
    co_await release_all(caps);
    if (failure) std::rethrow_exception(failure);
    if (closing_failure) std::rethrow_exception(closing_failure);
}

void webcam_capture(py::object cameras, py::object selected_cameras) {
    global("asyncio").attr("run")(global("_webcam_capture_async")(cameras, selected_cameras));
}

constexpr const char* kModuleDoc = "Webcam-only capture mode (no robot required).";

constexpr const char* kWebcamCaptureDoc =
    "Capture from webcams without a robot.\n"
    "\n"
    "Args:\n"
    "    cameras: Camera configs from detect_camera_configs().\n"
    "    selected_cameras: Pre-selected camera keys (from saved setup).";

constexpr const char* kWebcamCaptureAsyncDoc =
    "Run one webcam capture session: open the cameras, connect the browser, let it choose the\n"
    "cameras, record the episodes it commands, then close the session and release the cameras.";

}  // namespace

IX_MODULE(webcam, m) {
    m.doc() = kModuleDoc;
    global.bind(m);
    module_object = m.ptr();

    m.attr("asyncio") = import("asyncio");
    m.attr("logging") = import("logging");
    m.attr("time") = import("time");
    m.attr("cv2") = import("cv2");
    m.attr("np") = import("numpy");
    m.attr("init_logging") = import("lerobot.utils.utils", "init_logging");
    m.attr("filter_cameras") = import("quorlix.capture", "filter_cameras");
    m.attr("TavemoSession") = import("quorlix.session", "TavemoSession");

    m.attr("NUM_JOINTS") = 6;
    py::object np = m.attr("np");
    m.attr("ZERO_STATE") = np.attr("zeros")(m.attr("NUM_JOINTS"), "dtype"_a = np.attr("float32"));
    m.attr("ZERO_ACTION") = np.attr("zeros")(m.attr("NUM_JOINTS")).attr("tolist")();
    m.attr("_reader") = py::none();

    def(m, "_cam_key", &cam_key, Sig().arg("name", "str").returns("str"),
        "Camera key of a camera name: \"observation.images.cam_\" followed by the name.");
    def(m, "_read_frames", &read_frames,
        Sig()
            .arg("caps", "dict[str, cv2.VideoCapture]")
            .arg("session", "TavemoSession")
            .arg("selected", "list[str] | None", py::none())
            .returns("dict[str, np.ndarray]"),
        "Read all cameras, stream to WebRTC, return {cam_key: rgb_frame}.");
    def(m, "_wait_for", &wait_for,
        Sig()
            .arg("session", "TavemoSession")
            .arg("caps", "dict[str, cv2.VideoCapture]")
            .arg("target", "str")
            .arg("selected", "list[str] | None", py::none())
            .returns("str")
            .coroutine(),
        "Stream preview frames until *target* command or 'end'. Returns the command.");
    def(m, "_webcam_capture_async", &webcam_capture_async,
        Sig()
            .arg("cameras", "dict[str, dict]")
            .arg("selected_cameras", "list[str] | None", py::none())
            .returns("None")
            .coroutine(),
        kWebcamCaptureAsyncDoc);
    def(m, "webcam_capture", &webcam_capture,
        Sig()
            .arg("cameras", "dict[str, dict]")
            .arg("selected_cameras", "list[str] | None", py::none())
            .returns("None"),
        kWebcamCaptureDoc);
}
