// The robot side of the live browser link: one outgoing video track per camera, the "control"
// data channel with its command queue, and the HTTP-polling signalling with the backend.
#include <quorlix_interop/interop.hpp>

#include <exception>
#include <optional>
#include <string>

namespace {

using namespace ix;

// The public STUN server and the hosted TURN relay named in the ICE server list. Read from the
// module each time a peer connection is built.
constexpr const char* kStunHost = "stun.l.google.com";
constexpr const char* kTurnHost = "global.relay.metered.ca";

constexpr double kOfferTimeout = 5.0;
constexpr double kRequestTimeout = 1.0;
constexpr double kIcePollInterval = 0.5;
constexpr double kAnswerPollInterval = 1.0;
constexpr double kPeerCloseTimeout = 2.0;

// ---------------------------------------------------------------------------------------------
// Helpers

py::object this_module() { return import("quorlix.webrtc_streamer"); }

[[noreturn]] void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

bool is_set(py::handle obj) { return !obj.is_none(); }

// value == other, as the interpreter compares them.
bool equals(py::handle value, py::handle other) {
    return py::reinterpret_borrow<py::object>(value).equal(other);
}

py::object client_timeout(double total) { return import("aiohttp", "ClientTimeout")("total"_a = total); }

std::string url_for(py::handle self, const char* path) {
    return str(self.attr("signaling_url")) + path;
}

// The exception held by `err` when it is an ordinary error (what `except Exception` catches);
// anything else (cancellation, GeneratorExit, interrupts) is thrown on.
void keep_if_ordinary(std::exception_ptr& slot) {
    try {
        throw;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        slot = std::current_exception();
    } catch (std::exception&) {
        slot = std::current_exception();
    }
}

// Leaves an `async with` block of an aiohttp request context, passing on the exception that
// ended the block, if any.
Coro<> exit_request(py::object cm, std::exception_ptr err) {
    if (!err) {
        co_await cm.attr("__aexit__")(py::none(), py::none(), py::none());
        co_return py::none();
    }
    py::object type = py::none(), value = py::none(), trace = py::none();
    try {
        std::rethrow_exception(err);
    } catch (py::error_already_set& e) {
        type = e.type();
        value = e.value();
        trace = e.trace();
    } catch (...) {
    }
    co_await cm.attr("__aexit__")(type, value, trace);
    co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// CameraVideoTrack

void track_init(py::object self, py::object camera_name) {
    import("aiortc", "VideoStreamTrack").attr("__init__")(self);
    self.attr("camera_name") = camera_name;
    self.attr("latest_frame") = py::none();
}

void track_update_frame(py::object self, py::object frame) { self.attr("latest_frame") = frame; }

Coro<> track_recv(py::object self) {
    static py::object* zeros = new py::object(import("numpy", "zeros"));
    static py::object* uint8 = new py::object(import("numpy", "uint8"));
    static py::object* from_ndarray = new py::object(import("av", "VideoFrame").attr("from_ndarray"));

    py::object stamp = co_await self.attr("next_timestamp")();
    py::tuple pair = stamp;
    py::object image = self.attr("latest_frame");
    if (image.is_none()) image = (*zeros)(py::make_tuple(480, 640, 3), "dtype"_a = *uint8);
    py::object frame = (*from_ndarray)(image, "format"_a = "rgb24");
    frame.attr("pts") = pair[0];
    frame.attr("time_base") = pair[1];
    co_return frame;
}

// ---------------------------------------------------------------------------------------------
// WebRTCStreamer: construction, peer connection, frames, shut-down

void streamer_init(py::object self, py::object signaling_url, py::object on_command, py::object user_id) {
    if (user_id.is_none()) {
        log::debug("Authenticating with plessa...");
        py::object config = import("quorlix.config");
        user_id = this_module().attr("authenticate_with_browser")("frontend_url"_a = config.attr("PLESSA_URL"),
                                                                  "callback_port"_a = 8765);
    }
    self.attr("user_id") = user_id;
    self.attr("signaling_url") = signaling_url;
    self.attr("peer_connection") = py::none();
    self.attr("video_tracks") = py::dict();
    self.attr("_running") = false;
    self.attr("_session") = py::none();
    self.attr("_ice_poll_task") = py::none();
    self.attr("_control_channel") = py::none();
    self.attr("_on_command") = on_command;
    self.attr("_command_queue") = import("asyncio", "Queue")();
    self.attr("_dataset_name") = py::none();
    self.attr("_repo_id") = py::none();
    self.attr("_selected_cameras") = py::list();
}

// The handlers registered on the channel and the peer connection refer to the streamer weakly, so
// that a closed streamer and the channel it keeps do not hold each other alive.
py::object strong(const py::weakref& ref) { return ref(); }

void on_control_message(const py::weakref& ref, py::object message) {
    py::object self = strong(ref);
    if (self.is_none()) return;

    py::object data;
    try {
        data = import("json", "loads")(message);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // Not JSON, or a binary message that is not text.
        log::warning("Invalid control message: " + str(message));
        return;
    }
    if (!py::isinstance<py::dict>(data)) {
        log::warning("Invalid control message: " + str(message));
        return;
    }
    py::dict msg = data;
    py::object command = msg.attr("get")("command");
    if (!py::bool_(command)) return;

    log::debug("WebRTC control: received command '" + str(command) + "'");
    if (command.equal(py::str("start")) && msg.contains("repoId")) {
        self.attr("_repo_id") = msg["repoId"];
        log::debug("Repo ID set to: " + str(self.attr("_repo_id")));
    }
    if (command.equal(py::str("select_cameras")) && msg.contains("selected")) {
        self.attr("_selected_cameras") = msg["selected"];
        log::debug("Selected cameras set to: " + str(self.attr("_selected_cameras")));
    }
    if (command.equal(py::str("end")) && msg.contains("datasetName")) {
        self.attr("_dataset_name") = msg["datasetName"];
        log::debug("Dataset name set to: " + str(self.attr("_dataset_name")));
    }
    py::object queue = self.attr("_command_queue");
    if (command.equal(py::str("arrow")) || command.equal(py::str("arrow_release"))) {
        queue.attr("put_nowait")(msg);
    } else {
        queue.attr("put_nowait")(command);
    }

    py::object callback = self.attr("_on_command");
    if (is_set(callback)) {
        try {
            callback(command);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            // A failing callback must not take the channel down with it.
            log::warning("Control command callback failed: " + str(e.value()));
        }
    }
}

void on_control_open(const py::weakref& ref, py::object camera_names) {
    log::debug("WebRTC control channel opened");
    py::object self = strong(ref);
    if (self.is_none()) return;
    py::object channel = self.attr("_control_channel");
    if (is_set(channel) && py::len(camera_names) > 0) {
        py::dict message;
        message["type"] = "camera_names";
        message["names"] = camera_names;
        channel.attr("send")(import("json", "dumps")(message));
    }
}

Coro<> on_connection_state_change(py::weakref ref) {
    py::object self = strong(ref);
    if (self.is_none()) co_return py::none();
    py::object pc = self.attr("peer_connection");
    if (pc.is_none()) co_return py::none();
    py::object state = pc.attr("connectionState");
    log::debug("WebRTC: " + str(state));
    if (state.equal(py::str("failed")) || state.equal(py::str("closed"))) {
        co_await self.attr("close")();
    }
    co_return py::none();
}

py::list ice_servers() {
    py::object module = this_module();
    py::object config = import("quorlix.config");
    py::object RTCIceServer = import("aiortc", "RTCIceServer");
    std::string stun = str(module.attr("STUN_HOST"));
    std::string turn = str(module.attr("TURN_HOST"));
    py::list servers;
    py::list stun_urls;
    stun_urls.append("stun:" + stun + ":19302");
    servers.append(RTCIceServer("urls"_a = stun_urls));
    py::list turn_urls;
    turn_urls.append("turn:" + turn + ":80");
    turn_urls.append("turn:" + turn + ":80?transport=tcp");
    turn_urls.append("turn:" + turn + ":443");
    turn_urls.append("turns:" + turn + ":443?transport=tcp");
    servers.append(RTCIceServer("urls"_a = turn_urls, "username"_a = config.attr("TURN_USERNAME"),
                                "credential"_a = config.attr("TURN_CREDENTIAL")));
    return servers;
}

Coro<> streamer_create_peer_connection(py::object self, py::object camera_names) {
    py::list servers = ice_servers();
    py::object configuration = import("aiortc", "RTCConfiguration")("iceServers"_a = servers);
    py::object pc = import("aiortc", "RTCPeerConnection")("configuration"_a = configuration);
    self.attr("peer_connection") = pc;

    py::object Track = this_module().attr("CameraVideoTrack");
    py::object tracks = self.attr("video_tracks");
    for (auto name : camera_names) {
        py::object track = Track("camera_name"_a = name);
        tracks[name] = track;
        pc.attr("addTrack")(track);
    }

    py::object channel = pc.attr("createDataChannel")("control", "ordered"_a = true);
    self.attr("_control_channel") = channel;

    py::weakref ref(self);
    channel.attr("on")("message")(
        py::cpp_function([ref](py::object message) { on_control_message(ref, message); }, py::name("on_control_message")));
    channel.attr("on")("open")(
        py::cpp_function([ref, camera_names]() { on_control_open(ref, camera_names); }, py::name("on_control_open")));
    pc.attr("on")("connectionstatechange")(py::cpp_function(
        [ref]() { return on_connection_state_change(ref); }, py::name("on_connectionstatechange")));
    co_return py::none();
}

void streamer_update_camera_frame(py::object self, py::object camera_name, py::object frame) {
    py::object track = self.attr("video_tracks").attr("get")(camera_name);
    if (is_set(track)) track.attr("update_frame")(frame);
}

Coro<> streamer_close(py::object self) {
    self.attr("_running") = false;

    if (is_set(self.attr("_ice_poll_task"))) {
        py::object task = self.attr("_ice_poll_task");
        task.attr("cancel")();
        try {
            co_await task;
        } catch (py::error_already_set& e) {
            if (!is_cancelled(e)) throw;
        }
        self.attr("_ice_poll_task") = py::none();
    }

    if (is_set(self.attr("peer_connection"))) {
        py::object pc = self.attr("peer_connection");
        try {
            co_await import("asyncio", "wait_for")(pc.attr("close")(), "timeout"_a = kPeerCloseTimeout);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // the time-out and every other error of the close are dropped
        }
        self.attr("peer_connection") = py::none();
    }

    if (is_set(self.attr("_session"))) {
        py::object session = self.attr("_session");
        try {
            co_await session.attr("close")();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
        self.attr("_session") = py::none();
    }

    self.attr("video_tracks").attr("clear")();
    co_return py::none();
}

bool streamer_is_connected(py::object self) {
    py::object pc = self.attr("peer_connection");
    py::object channel = self.attr("_control_channel");
    return is_set(pc) && equals(pc.attr("connectionState"), py::str("connected")) && is_set(channel) &&
           equals(channel.attr("readyState"), py::str("open"));
}

// ---------------------------------------------------------------------------------------------
// Commands and statuses

Coro<> streamer_wait_for_command(py::object self, py::object timeout) {
    py::object queue = self.attr("_command_queue");
    if (timeout.is_none()) co_return co_await queue.attr("get")();
    try {
        co_return co_await import("asyncio", "wait_for")(queue.attr("get")(), "timeout"_a = timeout);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
    }
    co_return py::none();
}

void streamer_send_status(py::object self, py::object status, py::object data) {
    py::object channel = self.attr("_control_channel");
    if (!is_set(channel) || !equals(channel.attr("readyState"), py::str("open"))) return;
    py::dict message;
    message["status"] = status;
    if (is_set(data) && py::bool_(data)) message.attr("update")(data);
    channel.attr("send")(import("json", "dumps")(message));
}

// ---------------------------------------------------------------------------------------------
// Signalling

Coro<> streamer_send_candidates_from_sdp(py::object self, py::object sdp) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    py::object current_mid = py::none();
    long current_mline_index = -1;

    for (auto piece : sdp.attr("split")("\n")) {
        py::object line = py::reinterpret_borrow<py::object>(piece).attr("strip")();
        if (py::bool_(line.attr("startswith")("m="))) {
            ++current_mline_index;
        } else if (py::bool_(line.attr("startswith")("a=mid:"))) {
            current_mid = line[py::slice(6, std::nullopt, std::nullopt)];
        } else if (py::bool_(line.attr("startswith")("a=candidate:"))) {
            std::exception_ptr err;
            py::object cm;
            try {
                py::dict body;
                body["sender"] = "robot";
                body["userId"] = self.attr("user_id");
                body["candidate"] = line[py::slice(2, std::nullopt, std::nullopt)];
                body["sdpMid"] = current_mid;
                body["sdpMLineIndex"] = current_mline_index;
                cm = self.attr("_session").attr("post")(url_for(self, "/webrtc/ice"), "json"_a = body,
                                                        "timeout"_a = client_timeout(kRequestTimeout));
                co_await cm.attr("__aenter__")();
            } catch (...) {
                keep_if_ordinary(err);  // a failed post is dropped; the next candidate is still sent
            }
            if (!err && cm) {
                try {
                    co_await exit_request(cm, nullptr);
                } catch (...) {
                    keep_if_ordinary(err);
                }
            }
        }
    }
    co_return py::none();
}

// One GET of a poll: the parsed JSON body when the reply status is 200, else None. Errors of the
// request and of the body pass to the caller.
Coro<> get_json(py::object self, std::string path, py::dict params) {
    py::object cm = self.attr("_session").attr("get")(url_for(self, path.c_str()), "params"_a = params,
                                                      "timeout"_a = client_timeout(kRequestTimeout));
    py::object response = co_await cm.attr("__aenter__")();
    std::exception_ptr err;
    py::object data = py::none();
    try {
        if (equals(response.attr("status"), py::int_(200))) data = co_await response.attr("json")();
    } catch (...) {
        err = std::current_exception();
    }
    co_await exit_request(cm, err);
    if (err) std::rethrow_exception(err);
    co_return data;
}

Coro<> streamer_poll_ice_candidates(py::object self) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    static py::object* candidate_from_sdp = new py::object(import("aiortc.sdp", "candidate_from_sdp"));
    py::object idx = py::int_(0);

    while (py::bool_(self.attr("_running")) && is_set(self.attr("peer_connection"))) {
        std::exception_ptr err;
        try {
            py::dict params;
            params["userId"] = self.attr("user_id");
            params["receiver"] = "robot";
            params["since"] = idx;
            py::object data = co_await get_json(self, "/webrtc/ice", params);
            if (is_set(data)) {
                for (auto item : data.attr("get")("candidates", py::list())) {
                    py::object entry = py::reinterpret_borrow<py::object>(item);
                    py::object text = entry.attr("get")("candidate", "");
                    if (!py::bool_(text) || PySequence_Contains(text.ptr(), py::str(".local").ptr()) != 0) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        continue;
                    }
                    std::exception_ptr entry_err;
                    try {
                        py::object candidate = (*candidate_from_sdp)(text);
                        candidate.attr("sdpMid") = entry.attr("get")("sdpMid");
                        candidate.attr("sdpMLineIndex") = entry.attr("get")("sdpMLineIndex");
                        co_await self.attr("peer_connection").attr("addIceCandidate")(candidate);
                    } catch (...) {
                        keep_if_ordinary(entry_err);  // this entry only is dropped
                    }
                }
                idx = data.attr("get")("nextSince", idx);
            }
        } catch (...) {
            keep_if_ordinary(err);  // a failed cycle changes nothing; the next one follows
        }
        co_await sleep_for(kIcePollInterval);
    }
    co_return py::none();
}

Coro<> streamer_poll_answer(py::object self) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    while (py::bool_(self.attr("_running"))) {
        std::exception_ptr err;
        try {
            py::dict params;
            params["userId"] = self.attr("user_id");
            py::object data = co_await get_json(self, "/webrtc/answer", params);
            if (is_set(data) && py::bool_(data.attr("get")("sdp"))) co_return data;
        } catch (...) {
            keep_if_ordinary(err);
        }
        co_await sleep_for(kAnswerPollInterval);
    }
    co_return py::none();
}

std::string text_or(py::object value, const char* fallback) {
    std::string s = str(value);
    return s.empty() ? fallback : s;
}

Coro<> streamer_connect(py::object self, py::object camera_names) {
    self.attr("_session") = import("aiohttp", "ClientSession")();
    co_await self.attr("create_peer_connection")(camera_names);
    if (!is_set(self.attr("peer_connection"))) assertion_failed();

    py::object pc = self.attr("peer_connection");
    py::object offer = co_await pc.attr("createOffer")();
    co_await pc.attr("setLocalDescription")(offer);
    py::object local = pc.attr("localDescription");
    if (!is_set(local)) assertion_failed();

    std::string hostname = text_or(import("platform", "node")(), "unknown");
    py::object ip = py::str("unknown");
    try {
        py::object socket = import("socket");
        ip = socket.attr("gethostbyname")(socket.attr("gethostname")());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }

    if (!is_set(self.attr("_session"))) raise(PyExc_RuntimeError, "HTTP session not initialized");

    py::dict body;
    body["type"] = "offer";
    body["sdp"] = local.attr("sdp");
    body["userId"] = self.attr("user_id");
    body["hostname"] = hostname;
    body["ip"] = ip;
    body["cameraNames"] = camera_names;
    py::object cm = self.attr("_session").attr("post")(url_for(self, "/webrtc/offer"), "json"_a = body,
                                                       "timeout"_a = client_timeout(kOfferTimeout));
    py::object response = co_await cm.attr("__aenter__")();
    py::object status = response.attr("status");
    co_await exit_request(cm, nullptr);
    if (!status.equal(py::int_(200))) raise(PyExc_RuntimeError, "Failed to send offer: " + str(status));

    co_await self.attr("_send_candidates_from_sdp")(local.attr("sdp"));

    self.attr("_running") = true;
    self.attr("_ice_poll_task") = import("asyncio", "create_task")(self.attr("_poll_ice_candidates")());

    std::exception_ptr err;
    try {
        py::object answer = co_await self.attr("_poll_answer")();
        if (answer.is_none()) raise(PyExc_RuntimeError, "Polling stopped before receiving an answer");
        py::object type = answer.attr("get")("type");
        if (!py::bool_(type)) type = answer.attr("get")("sdpType");
        if (!py::bool_(type)) type = py::str("answer");
        py::object description =
            import("aiortc", "RTCSessionDescription")("sdp"_a = answer[py::str("sdp")], "type"_a = type);
        co_await self.attr("peer_connection").attr("setRemoteDescription")(description);
    } catch (...) {
        keep_if_ordinary(err);
    }
    if (err) {
        self.attr("_running") = false;
        if (is_set(self.attr("_ice_poll_task"))) self.attr("_ice_poll_task").attr("cancel")();
        co_await self.attr("close")();
        std::rethrow_exception(err);
    }
    co_return py::none();
}

}  // namespace

IX_MODULE(webrtc_streamer, m) {
    m.doc() = "WebRTC video streaming for robot cameras.";

    // Every ICE connection of the process gives a silent peer up after three failed consent
    // checks two seconds apart.
    py::object ice = import("aioice.ice");
    ice.attr("CONSENT_FAILURES") = 3;
    ice.attr("CONSENT_INTERVAL") = 2;

    m.attr("config") = import("quorlix.config");
    m.attr("authenticate_with_browser") = import("quorlix.auth", "authenticate_with_browser");
    m.attr("STUN_HOST") = kStunHost;
    m.attr("TURN_HOST") = kTurnHost;

    ClassBuilder(m, "CameraVideoTrack", "Video track that serves the latest frame handed in for one camera.",
                 py::make_tuple(import("aiortc", "VideoStreamTrack")))
        .def("__init__", &track_init, py::arg("camera_name") = "cam_")
        .def("update_frame", &track_update_frame, py::arg("frame"),
             py::doc("Replace the frame sent from the next tick on (no copy)."))
        .def("recv", &track_recv, py::doc("Return the next video frame: the latest image, or black 640x480."))
        .finish();

    ClassBuilder(m, "WebRTCStreamer", "WebRTC peer that streams camera tracks to the browser and takes its commands.")
        .def("__init__", &streamer_init, py::arg("signaling_url"), py::arg("on_command") = py::none(),
             py::arg("user_id") = py::none())
        .def("create_peer_connection", &streamer_create_peer_connection, py::arg("camera_names"),
             py::doc("Create the peer connection with one video track per camera and the control channel."))
        .def("update_camera_frame", &streamer_update_camera_frame, py::arg("camera_name"), py::arg("frame"),
             py::doc("Hand a new RGB frame to the camera's video track."))
        .def("connect", &streamer_connect, py::arg("camera_names"),
             py::doc("Offer the connection through the signalling server and apply the browser's answer."))
        .def("_poll_answer", &streamer_poll_answer, py::doc("Poll for the browser's answer."))
        .def("_poll_ice_candidates", &streamer_poll_ice_candidates,
             py::doc("Poll for the browser's ICE candidates and add them."))
        .def("_send_candidates_from_sdp", &streamer_send_candidates_from_sdp, py::arg("sdp"),
             py::doc("Send ICE candidates extracted from SDP to signaling server."))
        .def("close", &streamer_close, py::doc("Stop signalling and close the peer connection and HTTP session."))
        .property("is_connected", &streamer_is_connected,
                  "True when the peer connection is connected and the control channel is open.")
        .property("dataset_name", [](py::object self) { return self.attr("_dataset_name"); },
                  "Dataset name provided by the browser on session end.")
        .property("repo_id", [](py::object self) { return self.attr("_repo_id"); },
                  "Repo ID provided by the browser on session start.")
        .property("selected_cameras", [](py::object self) { return self.attr("_selected_cameras"); },
                  "Camera selection provided by the browser.")
        .def("wait_for_command", &streamer_wait_for_command, py::arg("timeout") = py::none(),
             py::doc("Wait for a control command from the browser.\n"
                     "\n"
                     "Args:\n"
                     "    timeout: Maximum time to wait in seconds. None means wait forever.\n"
                     "\n"
                     "Returns:\n"
                     "    The command, or None on timeout.\n"))
        .def("send_status", &streamer_send_status, py::arg("status"), py::arg("data") = py::none(),
             py::doc("Send status update to browser via data channel."))
        .finish();
}
