// The package initialisation of quorlix: the settings module and the four names with which a
// program runs a browser session and uploads recorded frames itself.
#include <quorlix_interop/interop.hpp>

IX_MODULE(quorlix, m) {
    using namespace ix;
    m.doc() = "Quorlix SDK - Python SDK for robot teleoperation and data collection.";

    // The settings (read from the environment now), then the session, which loads the upload
    // client and the streamer (and with it the sign-in and the process-wide ICE consent values).
    m.attr("config") = import("importlib", "import_module")(".config", "package"_a = m.attr("__name__"));
    m.attr("TavemoSession") = import("quorlix.session", "TavemoSession");
    m.attr("TavemoGrpcClient") = import("quorlix.grpc_client", "TavemoGrpcClient");
    m.attr("WebRTCStreamer") = import("quorlix.webrtc_streamer", "WebRTCStreamer");
    m.attr("authenticate_with_browser") = import("quorlix.auth", "authenticate_with_browser");

    py::list all;
    for (const char* name : {"config", "TavemoSession", "TavemoGrpcClient", "WebRTCStreamer",
                             "authenticate_with_browser"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}
