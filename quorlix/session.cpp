// The session object: one WebRTC peer towards the browser and one upload client towards the
// backend, usable from blocking code (with its own event-loop thread) or from a caller's loop.
#include <quorlix_interop/interop.hpp>

namespace {

using namespace ix;

// The module's imported names, looked up at call time.
Globals global;

// ---------------------------------------------------------------------------------------------
// Construction and the loop thread

void session_init(py::object self, py::object camera_names, py::object repo_id, py::object robot_type,
                  py::object fps, py::object server_url, py::object user_id) {
    // 1-2
    self.attr("_server_url") =
        truthy(server_url) ? server_url : global("config").attr("TAVEMO_HTTP_SERVER");
    self.attr("_camera_names") = camera_names;
    self.attr("_repo_id") = repo_id;
    self.attr("_robot_type") = robot_type;
    self.attr("_fps") = fps;
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    // 3
    if (self.attr("_server_url").is_none()) raise(PyExc_AssertionError, "");
    // 4-5
    py::object streamer = global("WebRTCStreamer")("signaling_url"_a = self.attr("_server_url"),
                                                    "user_id"_a = user_id);
    self.attr("_streamer") = streamer;
    self.attr("_grpc") = global("TavemoGrpcClient")("user_id"_a = streamer.attr("user_id"));
    // 6
    if (py::isinstance<py::str>(repo_id) && truthy(repo_id)) {
        streamer.attr("_repo_id") = repo_id;
        self.attr("_grpc").attr("repo_id") = repo_id;
    }
    // 7
    self.attr("_episode_index") = 0;
    self.attr("_episode_frame_count") = 0;
    self.attr("_total_frame_count") = 0;
}

void ensure_loop(py::object self) {
    if (!self.attr("_loop").is_none()) return;
    py::object asyncio = global("asyncio");
    self.attr("_loop") = asyncio.attr("new_event_loop")();
    py::cpp_function run_loop(
        [self]() {
            global("asyncio").attr("set_event_loop")(self.attr("_loop"));
            self.attr("_loop").attr("run_forever")();
        },
        py::name("run_loop"));
    self.attr("_thread") = global("threading").attr("Thread")("target"_a = run_loop, "daemon"_a = true);
    self.attr("_thread").attr("start")();
}

py::object run_async(py::object self, py::object coro, double timeout) {
    self.attr("_ensure_loop")();
    py::object loop = self.attr("_loop");
    if (loop.is_none()) raise(PyExc_AssertionError, "");
    py::object future = global("asyncio").attr("run_coroutine_threadsafe")(coro, loop);
    return future.attr("result")("timeout"_a = timeout);
}

void cleanup_thread(py::object self) {
    py::object loop = self.attr("_loop");
    if (loop.is_none()) return;
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    py::object thread = self.attr("_thread");
    if (!thread.is_none()) thread.attr("join")("timeout"_a = 2);
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
}

// ---------------------------------------------------------------------------------------------
// connect, wait_for_command, close

// True when this coroutine runs on the session's own loop thread (blocking use).
bool on_own_loop_thread(py::object self) {
    py::object thread = self.attr("_thread");
    return !thread.is_none() && global("threading").attr("current_thread")().is(thread);
}

Coro<bool> connect_async(py::object self, double timeout) {
    py::object streamer = self.attr("_streamer");
    log::debug(cat("Connecting WebRTC for cameras: ", self.attr("_camera_names")));
    py::object signalling = streamer.attr("connect")("camera_names"_a = self.attr("_camera_names"));
    if (on_own_loop_thread(self)) {
        // Blocking use: the caller's result wait bounds the whole connect.
        co_await signalling;
    } else {
        // Coroutine use: nothing else bounds the wait for the browser's answer, so it gets the
        // same time-out as the rest of connect.
        try {
            co_await global("asyncio").attr("wait_for")(signalling, timeout);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            log::error("WebRTC connection timeout");
            co_return false;
        }
    }
    log::debug("Waiting for WebRTC connection...");
    long n = static_cast<long>(timeout / 0.5);
    for (long i = 0; i < n; ++i) {
        if (truthy(streamer.attr("is_connected"))) break;
        co_await sleep_for(0.5);
    }
    if (!truthy(streamer.attr("is_connected"))) {
        log::error("WebRTC connection timeout");
        co_return false;
    }
    log::debug("WebRTC connected!");
    streamer.attr("send_status")("waiting");
    co_return true;
}

py::object connect(py::object self, double timeout, bool blocking) {
    py::object coro = self.attr("_connect_async")(timeout);
    if (!blocking) return coro;
    return self.attr("_run_async")(coro, "timeout"_a = timeout + 5);
}

Coro<> wait_for_command_async(py::object self, py::object timeout) {
    co_return co_await self.attr("_streamer").attr("wait_for_command")("timeout"_a = timeout);
}

py::object wait_for_command(py::object self, py::object timeout, bool blocking) {
    py::object coro = self.attr("_wait_for_command_async")(timeout);
    if (!blocking) return coro;
    return self.attr("_run_async")(coro, "timeout"_a = timeout + py::int_(1));
}

Coro<void> close_async(py::object self, bool export_dataset) {
    py::object grpc = self.attr("_grpc");
    py::object streamer = self.attr("_streamer");
    grpc.attr("shutdown")();
    grpc.attr("close")();
    if (export_dataset && self.attr("_total_frame_count").cast<long long>() > 0) {
        py::object name = streamer.attr("dataset_name");
        py::object dataset = py::isinstance<py::str>(name) && truthy(name) ? name : self.attr("_repo_id");
        long long episodes = self.attr("_episode_index").cast<long long>() + 1;
        log::info(cat("Exporting dataset '", dataset, "' with ", episodes, " episode(s)..."));
        try {
            py::dict body;
            body["userId"] = streamer.attr("user_id");
            body["repoId"] = dataset;
            body["robotType"] = self.attr("_robot_type");
            body["fps"] = self.attr("_fps");
            py::object url = py::object(self.attr("_server_url")) + py::str("/sessions/end");
            py::object response = global("requests").attr("post")(url, "json"_a = body, "timeout"_a = 30.0);
            response.attr("raise_for_status")();
            log::info(cat("Dataset export started: ", response.attr("json")()));
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            log::error(cat("Failed to export dataset: ", e.value()));
        }
    }
    log::debug("Closing WebRTC...");
    co_await streamer.attr("close")();
}

py::object session_close(py::object self, bool export_dataset, bool blocking) {
    py::object coro = self.attr("_close_async")(export_dataset);
    if (!blocking) return coro;
    self.attr("_run_async")(coro, "timeout"_a = 60);
    self.attr("_cleanup_thread")();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Recording

void update_frame(py::object self, py::object camera_key, py::object frame) {
    self.attr("_streamer").attr("update_camera_frame")(camera_key, frame);
}

void log_frame(py::object self, py::object observation, py::object action, py::object episode_end) {
    self.attr("_grpc").attr("log_robot_data")(
        "episode_idx"_a = self.attr("_episode_index"), "frame_idx"_a = self.attr("_episode_frame_count"),
        "observation"_a = observation, "action"_a = action, "episode_end"_a = episode_end,
        "fps"_a = self.attr("_fps"), "robot_type"_a = self.attr("_robot_type"));
    self.attr("_episode_frame_count") = py::object(self.attr("_episode_frame_count")) + py::int_(1);
    self.attr("_total_frame_count") = py::object(self.attr("_total_frame_count")) + py::int_(1);
}

py::object end_episode(py::object self) {
    py::object grpc = self.attr("_grpc");
    grpc.attr("wait_pending_data")();
    py::object own = self.attr("_repo_id");
    grpc.attr("repo_id") = truthy(own) ? own : self.attr("_streamer").attr("repo_id");
    py::object success = grpc.attr("end_episode")("http_server_url"_a = self.attr("_server_url"));
    if (truthy(success)) {
        log::info(cat("Episode ", self.attr("_episode_index"), " ended with ",
                      self.attr("_episode_frame_count"), " frames"));
        self.attr("_episode_index") = py::object(self.attr("_episode_index")) + py::int_(1);
        self.attr("_episode_frame_count") = 0;
    }
    return success;
}

py::object reset_episode(py::object self) {
    py::object grpc = self.attr("_grpc");
    grpc.attr("wait_pending")();
    py::object success = grpc.attr("reset_episode")("http_server_url"_a = self.attr("_server_url"));
    if (truthy(success)) {
        log::info(cat("Episode ", self.attr("_episode_index"), " reset, ",
                      self.attr("_episode_frame_count"), " frames cleared"));
        self.attr("_episode_frame_count") = 0;
    }
    return success;
}

void send_status(py::object self, py::object status, py::object data) {
    py::object loop = self.attr("_loop");
    if (!loop.is_none() && !self.attr("_thread").is_none()) {
        py::object _status = status, _data = data;
        py::cpp_function callback(
            [self, _status, _data]() { self.attr("_streamer").attr("send_status")(_status, _data); },
            py::name("send_status_on_loop"));
        loop.attr("call_soon_threadsafe")(callback);
        return;
    }
    self.attr("_streamer").attr("send_status")(status, data);
}

py::object get_camera_selection(py::object self) { return self.attr("_streamer").attr("selected_cameras"); }

constexpr const char* kModuleDoc =
    "Unified session manager for WebRTC streaming and gRPC recording.\n"
    "\n"
    "Combines WebRTCStreamer and TavemoGrpcClient into one interface that supports\n"
    "synchronous (blocking=True) and asynchronous (blocking=False) use.";

constexpr const char* kClassDoc =
    "Unified session manager for WebRTC streaming and gRPC recording.\n"
    "\n"
    "Methods support both sync (blocking=True, default) and async (blocking=False) usage.\n"
    "\n"
    "Sync usage:\n"
    "    session = TavemoSession(camera_names=[\"observation.images.cam_front\"])\n"
    "    session.connect()\n"
    "    cmd = session.wait_for_command()\n"
    "    session.log_frame(observation, action)\n"
    "    session.close(export=True)\n"
    "\n"
    "Async usage:\n"
    "    await session.connect(blocking=False)\n"
    "    cmd = await session.wait_for_command(blocking=False)\n"
    "    session.log_frame(observation, action)\n"
    "    await session.close(export=True, blocking=False)";

}  // namespace

IX_MODULE(session, m) {
    m.doc() = kModuleDoc;
    global.bind(m);

    m.attr("asyncio") = import("asyncio");
    m.attr("logging") = import("logging");
    m.attr("threading") = import("threading");
    m.attr("Any") = import("typing", "Any");
    m.attr("np") = import("numpy");
    m.attr("requests") = import("requests");
    m.attr("TavemoGrpcClient") = import("quorlix.grpc_client", "TavemoGrpcClient");
    m.attr("WebRTCStreamer") = import("quorlix.webrtc_streamer", "WebRTCStreamer");
    m.attr("config") = import("quorlix.config");

    ClassBuilder(m, "TavemoSession", kClassDoc)
        .def("__init__", &session_init, py::arg("camera_names"), py::arg("repo_id") = "dataset",
             py::arg("robot_type") = "unknown", py::arg("fps") = 30, py::arg("server_url") = py::none(),
             py::arg("user_id") = py::none(),
             py::doc("Initialize the session.\n\n"
                     "Args:\n"
                     "    camera_names: Camera keys, one video track each, in this order.\n"
                     "    repo_id: Repository id of the recording.\n"
                     "    robot_type: Robot type sent with the export.\n"
                     "    fps: Recording frame rate.\n"
                     "    server_url: Base URL of the backend's HTTP API (default: TAVEMO_HTTP_SERVER).\n"
                     "    user_id: User id; None signs in through the browser."))
        .def("_ensure_loop", &ensure_loop, py::doc("Lazily create background event loop for sync operations."))
        .def("_run_async", &run_async, py::arg("coro"), py::arg("timeout") = 30.0,
             py::doc("Run an async coroutine from sync context."))
        .def("_connect_async", &connect_async, py::arg("timeout") = 15.0,
             py::doc("Async implementation of connect.\n\n"
                     "Offers the WebRTC connection, waits for the browser's answer, then polls the\n"
                     "connection every 0.5 s for up to `timeout` seconds and sends \"waiting\" once\n"
                     "connected. Returns False after logging \"WebRTC connection timeout\" when the\n"
                     "browser does not connect in time. Awaited on the caller's own loop (coroutine\n"
                     "use), the wait for the browser's answer is bounded by the same `timeout`; in\n"
                     "blocking use the caller's result wait of `timeout` + 5 s bounds it."))
        .def("connect", &connect, py::arg("timeout") = 15.0, py::arg("blocking") = true,
             py::doc("Connect WebRTC and gRPC, wait for browser connection.\n\n"
                     "Args:\n"
                     "    timeout: Seconds to wait for the browser (answer and connection).\n"
                     "    blocking: True runs on the session's loop thread and returns the result;\n"
                     "        False returns the coroutine to await on the caller's loop.\n\n"
                     "Returns:\n"
                     "    True when the browser is connected, False otherwise."))
        .def("_wait_for_command_async", &wait_for_command_async, py::arg("timeout") = 1.0,
             py::doc("Async implementation of wait_for_command."))
        .def("wait_for_command", &wait_for_command, py::arg("timeout") = 1.0, py::arg("blocking") = true,
             py::doc("Wait for a control command from the browser.\n\n"
                     "Returns:\n"
                     "    The next command text (or the whole mapping of an arrow command), or None\n"
                     "    when none arrived within `timeout` seconds."))
        .def("_close_async", &close_async, py::arg("export") = true,
             py::doc("Async implementation of close."))
        .def("_cleanup_thread", &cleanup_thread,
             py::doc("Stop background event loop and join thread (must be called from main thread)."))
        .def("close", &session_close, py::arg("export") = true, py::arg("blocking") = true,
             py::doc("Cleanup: optionally export dataset, close connections.\n\n"
                     "Args:\n"
                     "    export: Request the dataset export when frames were recorded.\n"
                     "    blocking: True runs on the session's loop thread (bounded to 60 s) and then\n"
                     "        stops it; False returns the coroutine."))
        .def("update_frame", &update_frame, py::arg("camera_key"), py::arg("frame"),
             py::doc("Update camera frame for WebRTC streaming."))
        .def("log_frame", &log_frame, py::arg("observation"), py::arg("action"), py::arg("episode_end") = false,
             py::doc("Log frame data via gRPC (non-blocking)."))
        .def("end_episode", &end_episode,
             py::doc("End the current episode and prepare for the next one.\n\n"
                     "The last frame must have been sent with episode_end=True."))
        .def("reset_episode", &reset_episode, py::doc("Reset the current episode to start over from scratch."))
        .def("send_status", &send_status, py::arg("status"), py::arg("data") = py::none(),
             py::doc("Send status update to browser via data channel."))
        .property("user_id", [](py::object self) { return self.attr("_streamer").attr("user_id"); },
                  "Session identifier (from authentication).")
        .property("is_connected", [](py::object self) { return self.attr("_streamer").attr("is_connected"); },
                  "Whether WebRTC is connected to browser.")
        .property("dataset_name", [](py::object self) { return self.attr("_streamer").attr("dataset_name"); },
                  "Dataset name provided by browser on session end.")
        .property("repo_id", [](py::object self) { return self.attr("_streamer").attr("repo_id"); },
                  "Repo ID provided by browser on session start.")
        .property("episode_index", [](py::object self) { return self.attr("_episode_index"); },
                  "Current episode index (0-based).")
        .property("episode_frame_count", [](py::object self) { return self.attr("_episode_frame_count"); },
                  "Number of frames in current episode.")
        .property("total_frame_count", [](py::object self) { return self.attr("_total_frame_count"); },
                  "Total number of frames across all episodes.")
        .def("get_camera_selection", &get_camera_selection, py::doc("Camera selection provided by the browser."))
        .finish();
}
