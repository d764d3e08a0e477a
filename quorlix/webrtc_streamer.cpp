// The robot side of the live browser link: one outgoing video track per camera, the "control"
// data channel with its command queue, and the HTTP-polling signalling with the backend. This
// file holds the Python-facing classes, their docstrings and bindings; the work is in
// webrtc_streamer/, one job per file:
//   module.hpp           the module's names and the helpers its parts share
//   video_track.hpp      the camera video track and its frame conversion
//   control_channel.hpp  the browser's commands in, the statuses out
//   peer_connection.hpp  the peer connection, its handlers and the streamer's close
//   signalling.hpp       the offer, the candidate and answer polls, the connect
#include <quorlix_interop/interop.hpp>

#include "common/backend_check.hpp"
#include "webrtc_streamer/control_channel.hpp"
#include "webrtc_streamer/encoder.hpp"
#include "webrtc_streamer/module.hpp"
#include "webrtc_streamer/peer_connection.hpp"
#include "webrtc_streamer/signalling.hpp"
#include "webrtc_streamer/video_track.hpp"

namespace {

using namespace webrtc_streamer;

// ---------------------------------------------------------------------------------------------
// WebRTCStreamer: construction and frames

void streamer_init(py::object self, py::object signaling_url, py::object on_command, py::object user_id) {
    // A given user_id skips both network steps; only None leads to the reachability check and the
    // browser sign-in, whose result then replaces the None and is stored below like a passed-in
    // id.
    if (user_id.is_none()) {
        // A backend that cannot be reached is told now, before the sign-in waits for the user.
        global("_check_backend_reachable")(signaling_url);
        log_line("debug", "Authenticating with plessa...");
        user_id = global("authenticate_with_browser")("frontend_url"_a = global("config").attr("PLESSA_URL"),
                                                      "callback_port"_a = 8765);
    }
    // Every attribute the other methods read is set here, so connect, close, send_status and the
    // properties work on a fresh streamer; None or an empty container means the connection, task
    // or browser value has not come yet.
    self.attr("user_id") = user_id;
    self.attr("signaling_url") = signaling_url;
    self.attr("peer_connection") = py::none();
    // Keyed by camera name; update_camera_frame looks tracks up here, so a name with no entry has
    // nowhere for its frames to go.
    self.attr("video_tracks") = py::dict();
    self.attr("_running") = false;
    self.attr("_session") = py::none();
    self.attr("_ice_poll_task") = py::none();
    self.attr("_control_channel") = py::none();
    self.attr("_on_command") = on_command;
    // Filled by handle_control_message with put_nowait (the command text, or the whole message for
    // arrow and arrow_release) and drained by wait_for_command. asyncio.Queue() is unbounded by
    // default, so put_nowait does not raise QueueFull.
    self.attr("_command_queue") = global("asyncio").attr("Queue")();
    // These three are written by store_value when a start, end or select_cameras command carries a
    // value of the right type, and are read back by the dataset_name, repo_id and selected_cameras
    // properties.
    self.attr("_dataset_name") = py::none();
    self.attr("_repo_id") = py::none();
    // Starts as an empty list, so the selected_cameras property returns a list even before the
    // browser has chosen.
    self.attr("_selected_cameras") = py::list();
}

void streamer_update_camera_frame(py::object self, py::object camera_name, py::object frame) {
    // dict.get gives None for a camera with no track, including every camera before the peer
    // connection makes its tracks; the check then drops the frame instead of raising.
    py::object track = self.attr("video_tracks").attr("get")(camera_name);
    if (is_set(track)) track.attr("update_frame")(frame);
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

// global.bind and this_module come first: the helpers reach the module's names through
// global(...), and realtime_get_encoder finds the encoder classes through this_module.
IX_MODULE(webrtc_streamer, m) {
    m.doc() = "WebRTC video streaming for robot cameras.";
    global.bind(m);
    this_module = m.ptr();

    // The libraries are put on the module as attributes so the parts can look them up by name, as
    // control_channel.hpp does with global("json") and global("asyncio").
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
    // streamer_init reads PLESSA_URL from this config and calls the sign-in bound on the next line
    // when no user id is given.
    m.attr("config") = import("quorlix.config");
    m.attr("authenticate_with_browser") = import("quorlix.auth", "authenticate_with_browser");

    // Every ICE connection of the process gives a silent peer up after three failed consent
    // checks two seconds apart.
    py::object ice = m.attr("aioice").attr("ice");
    ice.attr("CONSENT_FAILURES") = 3;
    ice.attr("CONSENT_INTERVAL") = 2;

    // The constants from module.hpp are exposed on the module for the code and callers that look
    // them up there.
    m.attr("STUN_HOST") = kStunHost;
    m.attr("TURN_HOST") = kTurnHost;

    // A subclass of aiortc's VideoStreamTrack: update_frame only swaps the frame reference, and
    // aiortc awaits recv for each frame it sends, which returns the latest image or the black
    // 640x480 frame.
    ClassBuilder(m, "CameraVideoTrack", kTrackDoc, py::make_tuple(m.attr("VideoStreamTrack")))
        .method("__init__", &track_init, Sig().arg("camera_name", "str", "cam_").returns("None"),
                "Create the track for one camera key; it has no frame yet.")
        .method("update_frame", &track_update_frame, Sig().arg("frame", "np.ndarray").returns("None"),
                "Replace the frame sent from the next tick on (no copy).")
        .method("recv", &track_recv, Sig().returns("VideoFrame").coroutine(),
                "Return the next video frame: the latest image, or a black 640x480 frame (yuv420p).")
        .finish();

    // Registers _RealtimeVp8Encoder and _RealtimeH264Encoder, the names realtime_get_encoder
    // instantiates through this_module, so they exist before any streamer is made.
    define_encoders(m);
    // Bound here so streamer_init can reach it through global("_check_backend_reachable") before
    // the sign-in starts waiting for the user.
    def(m, "_check_backend_reachable", [](py::object base_url) { quorlix::check_backend_reachable(base_url); },
        Sig().arg("base_url", "str").returns("None"),
        "Make one request to the backend's HTTP API at `base_url` (any reply will do; 5 s in all) and\n"
        "raise ConnectionError naming the address and the reason when it cannot be reached.");

    // A module-level entry to the frame conversion that the track's recv uses, taking an 8-bit RGB
    // image of height x width x 3.
    def(m, "_yuv420p_frame", [](py::object image) { return frame_from_image(image); },
        Sig().arg("image", "np.ndarray").returns("VideoFrame"),
        "The yuv420p video frame of an 8-bit RGB image (height x width x 3), converted with the GIL released.");

    // Each method is bound to a free function in the webrtc_streamer headers with self as a plain
    // object; the three value properties return the underscore attributes that streamer_init sets
    // and store_value overwrites, and is_connected, connect and close work on the peer connection
    // and control channel that create_peer_connection stores.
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
