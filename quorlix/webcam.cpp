// Webcam-only capture: records datasets from cameras alone (no robot, no teleoperator), with an
// all-zero state and action, through the browser's episode cycle. The whole run is one coroutine
// on a new event loop in the caller's thread, using the session's coroutine forms only; every
// camera call goes to a reader thread of the run, never to the event loop. This file holds the
// module's docstrings and bindings; the work is in webcam/, one job per file:
//   module.hpp         the module's names, time limits and the reasons a session ends
//   reader.hpp         the reader thread, the cameras' release and the exit hook
//   frames.hpp         camera reads, stall reports and the wait for a browser command
//   episode_cycle.hpp  the cameras opened and chosen, the episode cycle, an episode's end
//   run.hpp            one run as a coroutine, and its closing however it ends
//   entry.hpp          the run on an event loop, with Ctrl-C and the stop signals handled
#include <quorlix_interop/interop.hpp>

#include "webcam/entry.hpp"

namespace {

using namespace webcam;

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

    m.attr("_settle") = py::cpp_function(&settle, py::name("_settle"));
    import("atexit").attr("register")(py::cpp_function(&exit_guard, py::name("_exit_guard")));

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
