// The robot side of the live browser link: one outgoing video track per camera, the "control"
// data channel with its command queue, and the HTTP-polling signalling with the backend.
#include <quorlix_interop/interop.hpp>

#include "browser_link.hpp"
#include "common/compare.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/values.hpp"
#include "yuv420.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace ix;
using browser_link::assertion_failed;
using quorlix::less_equal;

// The module's imported names, looked up at call time so that programs and tests can patch them.
Globals global;
PyObject* this_module = nullptr;  // borrowed: the module outlives its functions

// The public STUN server and the hosted TURN relay named in the ICE server list. Read from the
// module each time a peer connection is built.
constexpr const char* kStunHost = "stun.l.google.com";
constexpr const char* kTurnHost = "global.relay.metered.ca";

constexpr double kOfferTimeout = 5.0;
constexpr double kRequestTimeout = 1.0;
constexpr double kIcePollInterval = 0.5;
constexpr double kAnswerPollInterval = 1.0;
constexpr double kPeerCloseTimeout = 2.0;

// Received values quoted in log lines are cut to this many characters: a browser must not be able
// to fill the log with one message.
constexpr Py_ssize_t kLoggedValueLimit = 200;

// ---------------------------------------------------------------------------------------------
// Helpers

using quorlix::equals;
using quorlix::log_line;

bool is_set(py::handle obj) { return !obj.is_none(); }
bool is_text(py::handle obj) { return PyUnicode_Check(obj.ptr()) != 0; }

// A value received from the browser as it may appear in a log line: control characters escaped
// (so that a message cannot forge log lines), cut to kLoggedValueLimit characters.
std::string shown(py::handle value) { return quorlix::shown_in_log(value, kLoggedValueLimit); }

py::object client_timeout(double total) { return global("aiohttp").attr("ClientTimeout")("total"_a = total); }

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

// "Type: text" of an ordinary error kept by keep_if_ordinary.
std::string describe(const std::exception_ptr& err) {
    try {
        std::rethrow_exception(err);
    } catch (py::error_already_set& e) {
        std::string text = str(e.value());
        std::string type = e.type().attr("__name__").cast<std::string>();
        return text.empty() ? type : type + ": " + text;
    } catch (std::exception& e) {
        return e.what();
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
//
// Each frame goes to aiortc already in yuv420p, the pixel format of its VP8 encoder, so that the
// encoder has no conversion left to do. The colour conversion is ours and runs with the GIL
// released, on the event loop's executor (where aiortc also encodes), so that the loop thread
// stays free for the peer's other work and the control loop's command polls. The library's own
// path would copy the RGB image into a frame while holding the GIL and convert it again on its
// encoder thread. Only the frame's allocation and a few attribute reads hold the GIL.

constexpr long kBlackWidth = 640;
constexpr long kBlackHeight = 480;

// A buffer of a Python object, released (with the GIL held) when it goes out of scope.
class HeldBuffer {
public:
    HeldBuffer(py::handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
};

// How an image that is no camera image is described in the error: its shape and element type
// when it has them (a NumPy array), else its type.
std::string describe_image(py::handle image) {
    if (py::hasattr(image, "shape") && py::hasattr(image, "dtype")) {
        return "an array of shape " + str(image.attr("shape")) + " and type " + str(image.attr("dtype"));
    }
    return "a " + str(py::type::of(image).attr("__name__"));
}

[[noreturn]] void not_a_camera_image(py::handle image) {
    raise(PyExc_ValueError,
          "A camera frame must be an 8-bit RGB image (height x width x 3), not " + describe_image(image));
}

// The three planes of a new yuv420p frame, writable, with their row strides.
struct FramePlanes {
    py::object frame;
    std::optional<HeldBuffer> buffers[3];
    yuv420::Plane planes[3]{};
};

void new_yuv420p_frame(FramePlanes& out, long width, long height) {
    out.frame = global("VideoFrame")(width, height, "yuv420p");
    py::sequence planes = out.frame.attr("planes");
    const long chroma_rows = (height + 1) / 2;
    for (size_t i = 0; i < 3; ++i) {
        py::object plane = planes[i];
        out.buffers[i].emplace(plane, PyBUF_WRITABLE | PyBUF_SIMPLE);
        const Py_buffer& view = out.buffers[i]->view();
        const auto stride = plane.attr("line_size").cast<Py_ssize_t>();
        const long rows = i == 0 ? height : chroma_rows;
        if (stride <= 0 || view.len < stride * rows) raise(PyExc_RuntimeError, "Unexpected layout of a video frame");
        out.planes[i] = {static_cast<std::uint8_t*>(view.buf), stride};
    }
}

// A yuv420p frame of an RGB image (height x width x 3, 8 bits, any strides).
py::object frame_from_image(py::handle image) {
    std::optional<HeldBuffer> source;
    try {
        source.emplace(image, PyBUF_STRIDES | PyBUF_FORMAT);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // not a buffer at all
        not_a_camera_image(image);
    }
    const Py_buffer& view = source->view();
    const std::string format = view.format != nullptr ? view.format : "B";
    const bool bytes = view.itemsize == 1 && (format == "B" || format == "=B" || format == "<B" || format == ">B");
    if (!bytes || view.ndim != 3 || view.shape[2] != 3) not_a_camera_image(image);
    const Py_ssize_t height = view.shape[0], width = view.shape[1];
    if (height <= 0 || width <= 0) not_a_camera_image(image);

    FramePlanes out;
    new_yuv420p_frame(out, static_cast<long>(width), static_cast<long>(height));
    const yuv420::RgbImage rgb{static_cast<const std::uint8_t*>(view.buf), view.strides[0], view.strides[1],
                               view.strides[2], width, height};
    {
        py::gil_scoped_release release;
        yuv420::from_rgb(rgb, out.planes[0], out.planes[1], out.planes[2]);
    }
    return out.frame;
}

py::object black_frame() {
    FramePlanes out;
    new_yuv420p_frame(out, kBlackWidth, kBlackHeight);
    {
        py::gil_scoped_release release;
        yuv420::black(kBlackWidth, kBlackHeight, out.planes[0], out.planes[1], out.planes[2]);
    }
    return out.frame;
}

void track_init(py::object self, py::object camera_name) {
    global("VideoStreamTrack").attr("__init__")(self);
    self.attr("camera_name") = camera_name;
    self.attr("latest_frame") = py::none();
}

void track_update_frame(py::object self, py::object frame) { self.attr("latest_frame") = frame; }

Coro<> track_recv(py::object self) {
    py::object stamp = co_await self.attr("next_timestamp")();
    py::tuple pair = stamp;
    // The reference taken here is the image converted, whatever the caller hands in meanwhile.
    py::object image = self.attr("latest_frame");
    py::object frame;
    if (image.is_none()) {
        frame = black_frame();
    } else {
        py::object loop = global("asyncio").attr("get_running_loop")();
        py::object convert = py::handle(this_module).attr("_yuv420p_frame");
        frame = co_await loop.attr("run_in_executor")(py::none(), convert, image);
    }
    frame.attr("pts") = pair[0];
    frame.attr("time_base") = pair[1];
    co_return frame;
}

// ---------------------------------------------------------------------------------------------
// WebRTCStreamer: construction, peer connection, frames, shut-down

void streamer_init(py::object self, py::object signaling_url, py::object on_command, py::object user_id) {
    if (user_id.is_none()) {
        log_line("debug", "Authenticating with plessa...");
        user_id = global("authenticate_with_browser")("frontend_url"_a = global("config").attr("PLESSA_URL"),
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
    self.attr("_command_queue") = global("asyncio").attr("Queue")();
    self.attr("_dataset_name") = py::none();
    self.attr("_repo_id") = py::none();
    self.attr("_selected_cameras") = py::list();
}

// The handlers registered on the channel and the peer connection refer to the streamer weakly, so
// that a closed streamer and the channel it keeps do not hold each other alive.
py::object strong(const py::weakref& ref) { return ref(); }

// Stores a value that the browser sent under a known key, when it has the expected type; a value
// of another type is refused with a warning, so that it cannot break a later upload or export.
void store_value(py::object self, const py::dict& msg, const char* key, const char* attribute,
                 const char* what, bool list_of_texts) {
    if (!msg.contains(key)) return;
    py::object value = msg[key];
    bool ok;
    if (list_of_texts) {
        ok = py::isinstance<py::list>(value);
        if (ok) {
            for (auto item : value) ok = ok && is_text(item);
        }
    } else {
        ok = value.is_none() || is_text(value);
    }
    if (!ok) {
        log_line("warning", std::string("Ignored control value '") + key + "': expected " +
                                (list_of_texts ? "a list of texts" : "a text or null") + ", got " +
                                str(py::type::of(value).attr("__name__")));
        return;
    }
    self.attr(attribute) = value;
    log_line("debug", std::string(what) + " set to: " + shown(value));
}

void handle_control_message(py::object self, py::object message) {
    py::object data;
    try {
        data = global("json").attr("loads")(message);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // Not JSON, or a binary message that is not text.
        log_line("warning", "Invalid control message: " + shown(message));
        return;
    }
    if (!py::isinstance<py::dict>(data)) {
        log_line("warning", "Invalid control message: " + shown(message));
        return;
    }
    py::dict msg = data;
    py::object command = msg.attr("get")("command");
    if (!truthy(command)) return;

    log_line("debug", "WebRTC control: received command '" + shown(command) + "'");
    if (command.equal(py::str("start"))) store_value(self, msg, "repoId", "_repo_id", "Repo ID", false);
    if (command.equal(py::str("select_cameras"))) {
        store_value(self, msg, "selected", "_selected_cameras", "Selected cameras", true);
    }
    if (command.equal(py::str("end"))) store_value(self, msg, "datasetName", "_dataset_name", "Dataset name", false);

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
            log_line("warning", "Control command callback failed: " + shown(e.value()));
        }
    }
}

void on_control_message(const py::weakref& ref, py::object message) {
    py::object self = strong(ref);
    if (self.is_none()) return;
    try {
        handle_control_message(self, message);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // Whatever a message holds, it must not stop the channel or the peer connection.
        log_line("warning", "Control message not handled: " + shown(e.value()));
    }
}

void on_control_open(const py::weakref& ref, py::object camera_names) {
    log_line("debug", "WebRTC control channel opened");
    py::object self = strong(ref);
    if (self.is_none()) return;
    py::object channel = self.attr("_control_channel");
    if (is_set(channel) && py::len(camera_names) > 0) {
        py::dict message;
        message["type"] = "camera_names";
        message["names"] = camera_names;
        channel.attr("send")(global("json").attr("dumps")(message));
    }
}

Coro<> on_connection_state_change(py::weakref ref) {
    py::object self = strong(ref);
    if (self.is_none()) co_return py::none();
    py::object pc = self.attr("peer_connection");
    if (pc.is_none()) co_return py::none();
    py::object state = pc.attr("connectionState");
    log_line("debug", "WebRTC: " + str(state));
    if (state.equal(py::str("failed")) || state.equal(py::str("closed"))) {
        co_await self.attr("close")();
    }
    co_return py::none();
}

py::list ice_servers() {
    py::object module = py::handle(this_module).cast<py::object>();
    py::object config = global("config");
    py::object RTCIceServer = global("RTCIceServer");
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
    py::object configuration = global("RTCConfiguration")("iceServers"_a = servers);
    py::object pc = global("RTCPeerConnection")("configuration"_a = configuration);
    self.attr("peer_connection") = pc;

    py::object Track = py::handle(this_module).attr("CameraVideoTrack");
    py::object tracks = self.attr("video_tracks");
    for (auto name : camera_names) {
        py::object track = Track("camera_name"_a = name);
        tracks[name] = track;
        pc.attr("addTrack")(track);
    }

    py::object channel = pc.attr("createDataChannel")("control", "ordered"_a = true);
    self.attr("_control_channel") = channel;

    constexpr const char* outer = "WebRTCStreamer.create_peer_connection";
    py::weakref ref(self);
    channel.attr("on")("message")(browser_link::local_function(
        py::handle(this_module), outer, "on_control_message", [ref](py::object message) { on_control_message(ref, message); },
        Sig().arg("message", "str").returns("None")));
    channel.attr("on")("open")(browser_link::local_function(
        py::handle(this_module), outer, "on_control_open", [ref, camera_names]() { on_control_open(ref, camera_names); },
        Sig().returns("None")));
    pc.attr("on")("connectionstatechange")(browser_link::local_function(
        py::handle(this_module), outer, "on_connectionstatechange", [ref]() { return on_connection_state_change(ref); },
        Sig().returns("None").coroutine()));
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
            co_await global("asyncio").attr("wait_for")(pc.attr("close")(), "timeout"_a = kPeerCloseTimeout);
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
        co_return co_await global("asyncio").attr("wait_for")(queue.attr("get")(), "timeout"_a = timeout);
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
    if (is_set(data) && truthy(data)) message.attr("update")(data);
    channel.attr("send")(global("json").attr("dumps")(message));
}

// ---------------------------------------------------------------------------------------------
// Signalling

Coro<> streamer_send_candidates_from_sdp(py::object self, py::object sdp) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    py::object current_mid = py::none();
    long current_mline_index = -1;

    for (auto piece : sdp.attr("split")("\n")) {
        py::object line = py::reinterpret_borrow<py::object>(piece).attr("strip")();
        if (truthy(line.attr("startswith")("m="))) {
            ++current_mline_index;
        } else if (truthy(line.attr("startswith")("a=mid:"))) {
            current_mid = line[py::slice(6, std::nullopt, std::nullopt)];
        } else if (truthy(line.attr("startswith")("a=candidate:"))) {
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

// One GET of a poll. Gives (reply, problem): the parsed body when the status is 200 and the body
// is a JSON object, else None; `problem` says why a 200 reply was not a JSON object (None when it
// was, or when the status was not 200). Errors of the request itself pass to the caller.
Coro<> get_json(py::object self, std::string path, py::dict params) {
    py::object cm = self.attr("_session").attr("get")(url_for(self, path.c_str()), "params"_a = params,
                                                      "timeout"_a = client_timeout(kRequestTimeout));
    py::object response = co_await cm.attr("__aenter__")();
    std::exception_ptr err;
    py::object data = py::none();
    py::object problem = py::none();
    try {
        if (equals(response.attr("status"), py::int_(200))) {
            std::exception_ptr body_err;
            try {
                data = co_await response.attr("json")();
            } catch (...) {
                keep_if_ordinary(body_err);
            }
            if (body_err) {
                problem = py::str(describe(body_err));
                data = py::none();
            } else if (!py::isinstance<py::dict>(data)) {
                problem = py::str("the body is a JSON " + str(py::type::of(data).attr("__name__")));
                data = py::none();
            }
        }
    } catch (...) {
        err = std::current_exception();
    }
    co_await exit_request(cm, err);
    if (err) std::rethrow_exception(err);
    co_return py::make_tuple(data, problem);
}

Coro<> streamer_poll_ice_candidates(py::object self) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    py::object idx = py::int_(0);

    while (truthy(self.attr("_running")) && is_set(self.attr("peer_connection"))) {
        std::exception_ptr err;
        try {
            py::dict params;
            params["userId"] = self.attr("user_id");
            params["receiver"] = "robot";
            params["since"] = idx;
            py::tuple reply = co_await get_json(self, "/webrtc/ice", params);
            py::object data = reply[0];
            if (is_set(data)) {
                for (auto item : data.attr("get")("candidates", py::list())) {
                    py::object entry = py::reinterpret_borrow<py::object>(item);
                    py::object text = entry.attr("get")("candidate", "");
                    if (!truthy(text) || truthy(text.attr("__contains__")(".local"))) continue;
                    std::exception_ptr entry_err;
                    try {
                        py::object candidate = global("candidate_from_sdp")(text);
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
    // A signalling server that answers with something other than a JSON object is reported once
    // per poll (that is, per connect), and polled on like any other failed cycle.
    bool reported = false;
    while (truthy(self.attr("_running"))) {
        std::exception_ptr err;
        try {
            py::dict params;
            params["userId"] = self.attr("user_id");
            py::tuple reply = co_await get_json(self, "/webrtc/answer", params);
            py::object data = reply[0];
            if (is_set(data) && truthy(data.attr("get")("sdp"))) co_return data;
            if (is_set(reply[1]) && !reported) {
                reported = true;
                log_line("warning", "WebRTC answer poll: the signalling server's reply is not a JSON object (" +
                                        shown(reply[1]) + "); still polling");
            }
        } catch (...) {
            keep_if_ordinary(err);
        }
        co_await sleep_for(kAnswerPollInterval);
    }
    co_return py::none();
}

// Applies the browser's answer. Whatever makes it unusable (an SDP that is not text, a truncated
// or malformed SDP, an unknown type) gives one error that names the answer as the cause, with the
// WebRTC library's own reason, instead of an error from deep inside the library.
Coro<> apply_answer(py::object self, py::object answer) {
    py::object sdp = answer[py::str("sdp")];
    py::object type = answer.attr("get")("type");
    if (!truthy(type)) type = answer.attr("get")("sdpType");
    if (!truthy(type)) type = py::str("answer");

    std::exception_ptr err;
    std::string reason;
    if (!is_text(sdp)) {
        reason = "the SDP is not text but " + str(py::type::of(sdp).attr("__name__"));
    } else {
        try {
            py::object description = global("RTCSessionDescription")("sdp"_a = sdp, "type"_a = type);
            co_await self.attr("peer_connection").attr("setRemoteDescription")(description);
        } catch (...) {
            keep_if_ordinary(err);
        }
        if (!err) co_return py::none();
        reason = describe(err);
    }
    py::object error = py::handle(PyExc_ValueError)("Invalid answer from the browser: " + reason);
    if (err) {
        try {
            std::rethrow_exception(err);
        } catch (py::error_already_set& e) {
            error.attr("__cause__") = e.value();
        } catch (...) {
        }
    }
    raise(error);
}

Coro<> streamer_connect(py::object self, py::object camera_names) {
    self.attr("_session") = global("aiohttp").attr("ClientSession")();
    co_await self.attr("create_peer_connection")(camera_names);
    if (!is_set(self.attr("peer_connection"))) assertion_failed();

    // The offer, with the local candidates gathered into its SDP.
    py::object pc = self.attr("peer_connection");
    py::object offer = co_await pc.attr("createOffer")();
    co_await pc.attr("setLocalDescription")(offer);
    py::object local = pc.attr("localDescription");
    if (!is_set(local)) assertion_failed();

    py::object hostname = global("platform").attr("node")();
    if (!truthy(hostname)) hostname = py::str("unknown");
    py::object ip = py::str("unknown");
    try {
        py::object socket = global("socket");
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

    // Both polls run from here on; a failure while waiting for or applying the answer stops them
    // and closes the streamer before it is passed on.
    self.attr("_running") = true;
    self.attr("_ice_poll_task") = global("asyncio").attr("create_task")(self.attr("_poll_ice_candidates")());

    std::exception_ptr err;
    try {
        py::object answer = co_await self.attr("_poll_answer")();
        if (answer.is_none()) raise(PyExc_RuntimeError, "Polling stopped before receiving an answer");
        co_await apply_answer(self, answer);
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

constexpr const char* kTrackDoc =
    "Video track that always serves the latest frame handed in for one camera.\n"
    "\n"
    "Sends a black 640x480 frame until the first image arrives.";

constexpr const char* kStreamerDoc =
    "WebRTC peer that streams camera tracks to the browser and takes its commands.\n"
    "\n"
    "Makes the offer through the signalling server (HTTP polling), owns the peer connection,\n"
    "one video track per camera key and the \"control\" data channel, and keeps the values\n"
    "the browser sends with its commands (repository id, camera selection, dataset name).";

constexpr const char* kStreamerInitDoc =
    "Create the streamer.\n"
    "\n"
    "Args:\n"
    "    signaling_url: Base URL of the signalling server.\n"
    "    on_command: Optional callback called with every command received from the browser.\n"
    "    user_id: The signed-in user id; None signs in through the browser.";

constexpr const char* kWaitForCommandDoc =
    "Wait for a control command from the browser.\n"
    "\n"
    "Args:\n"
    "    timeout: Maximum time to wait in seconds. None means wait forever.\n"
    "\n"
    "Returns:\n"
    "    The command text (or the whole mapping of an arrow command), or None on timeout.";

constexpr const char* kConnectDoc =
    "Connect to the browser through the signalling server.\n"
    "\n"
    "Builds the peer connection, posts the offer and the local ICE candidates, starts the\n"
    "candidate poll, waits for the browser's answer and applies it. Returns once the remote\n"
    "description is set. Raises RuntimeError when the offer is refused or when polling stops\n"
    "before an answer arrives, and ValueError when the browser's answer cannot be applied.";

}  // namespace

IX_MODULE(webrtc_streamer, m) {
    m.doc() = "WebRTC video streaming for robot cameras.";
    global.bind(m);
    this_module = m.ptr();

    m.attr("asyncio") = import("asyncio");
    m.attr("json") = import("json");
    m.attr("logging") = import("logging");
    m.attr("platform") = import("platform");
    m.attr("socket") = import("socket");
    py::object typing = import("typing");
    for (const char* name : {"Any", "Callable", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("aiohttp") = import("aiohttp");
    m.attr("np") = import("numpy");
    py::object aiortc = import("aiortc");
    for (const char* name : {"RTCConfiguration", "RTCDataChannel", "RTCIceServer", "RTCPeerConnection",
                             "RTCSessionDescription", "VideoStreamTrack"}) {
        m.attr(name) = aiortc.attr(name);
    }
    m.attr("candidate_from_sdp") = import("aiortc.sdp", "candidate_from_sdp");
    m.attr("VideoFrame") = import("av", "VideoFrame");
    import("aioice.ice");
    m.attr("aioice") = import("aioice");
    m.attr("config") = import("quorlix.config");
    m.attr("authenticate_with_browser") = import("quorlix.auth", "authenticate_with_browser");

    // Every ICE connection of the process gives a silent peer up after three failed consent
    // checks two seconds apart.
    py::object ice = m.attr("aioice").attr("ice");
    ice.attr("CONSENT_FAILURES") = 3;
    ice.attr("CONSENT_INTERVAL") = 2;

    m.attr("STUN_HOST") = kStunHost;
    m.attr("TURN_HOST") = kTurnHost;

    ClassBuilder(m, "CameraVideoTrack", kTrackDoc, py::make_tuple(m.attr("VideoStreamTrack")))
        .method("__init__", &track_init, Sig().arg("camera_name", "str", "cam_").returns("None"),
                "Create the track for one camera key; it has no frame yet.")
        .method("update_frame", &track_update_frame, Sig().arg("frame", "np.ndarray").returns("None"),
                "Replace the frame sent from the next tick on (no copy).")
        .method("recv", &track_recv, Sig().returns("VideoFrame").coroutine(),
                "Return the next video frame: the latest image, or a black 640x480 frame (yuv420p).")
        .finish();

    def(m, "_yuv420p_frame", [](py::object image) { return frame_from_image(image); },
        Sig().arg("image", "np.ndarray").returns("VideoFrame"),
        "The yuv420p video frame of an 8-bit RGB image (height x width x 3), converted with the GIL released.");

    ClassBuilder(m, "WebRTCStreamer", kStreamerDoc)
            .method("__init__", &streamer_init,
                    Sig()
                        .arg("signaling_url", "str")
                        .arg("on_command", "Optional[Callable[[str], None]]", py::none())
                        .arg("user_id", "Optional[str]", py::none()),
                    kStreamerInitDoc)
            .method("create_peer_connection", &streamer_create_peer_connection,
                    Sig().arg("camera_names", "List[str]").returns("None").coroutine(),
                    "Create the peer connection with one video track per camera and the control channel.")
            .method("update_camera_frame", &streamer_update_camera_frame,
                    Sig().arg("camera_name", "str").arg("frame", "np.ndarray").returns("None"),
                    "Hand a new RGB frame to the camera's video track.")
            .method("connect", &streamer_connect, Sig().arg("camera_names", "List[str]").returns("None").coroutine(),
                    kConnectDoc)
            .method("_poll_answer", &streamer_poll_answer, Sig().returns("Optional[Dict[str, str]]").coroutine(),
                    "Poll the signalling server for the browser's answer.")
            .method("_poll_ice_candidates", &streamer_poll_ice_candidates, Sig().returns("None").coroutine(),
                    "Poll the signalling server for the browser's ICE candidates and add them.")
            .method("_send_candidates_from_sdp", &streamer_send_candidates_from_sdp,
                    Sig().arg("sdp", "str").returns("None").coroutine(),
                    "Send ICE candidates extracted from SDP to signaling server.")
            .method("close", &streamer_close, Sig().returns("None").coroutine(),
                    "Stop signalling and close the peer connection and HTTP session.")
            .property("is_connected", &streamer_is_connected, Sig().returns("bool"),
                      "Whether the peer connection is connected and the control channel is open.")
            .property("dataset_name", [](py::object self) { return self.attr("_dataset_name"); },
                      Sig().returns("Optional[str]"), "Dataset name provided by the browser on session end.")
            .property("repo_id", [](py::object self) { return self.attr("_repo_id"); }, Sig().returns("Optional[str]"),
                      "Repo ID provided by the browser on session start.")
            .property("selected_cameras", [](py::object self) { return self.attr("_selected_cameras"); },
                      Sig().returns("List[str]"), "Camera selection provided by the browser.")
            .method("wait_for_command", &streamer_wait_for_command,
                    Sig().arg("timeout", "Optional[float]", py::none()).returns("Any").coroutine(),
                    kWaitForCommandDoc)
            .method("send_status", &streamer_send_status,
                    Sig().arg("status", "str").arg("data", "Optional[Dict]", py::none()).returns("None"),
                    "Send status update to browser via data channel.")
            .finish();
}
