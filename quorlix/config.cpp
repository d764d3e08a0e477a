// Settings of the whole package, read once from the environment when the module is imported.
#include <quorlix_interop/interop.hpp>

namespace {

using namespace ix;

// Built-in endpoints of the hosted services, used when the environment names none.
constexpr const char* kDefaultHttpServer = "https://api.tavemo.quorlix.io";
constexpr const char* kDefaultGrpcServer = "grpc://flight.tavemo.quorlix.io:50051";
constexpr const char* kDefaultPlessaUrl = "https://app.plessa.quorlix.io";

}  // namespace

IX_MODULE(config, m) {
    m.doc() = "Centralized configuration for Quorlix SDK.";
    py::object environ = import("os", "environ");
    auto setting = [&](const char* name, py::object fallback) -> py::object {
        // A variable set to the empty text counts as set.
        return environ.attr("get")(name, fallback);
    };

    m.attr("TAVEMO_HTTP_SERVER") = setting("TAVEMO_HTTP_SERVER", py::str(kDefaultHttpServer));
    m.attr("TAVEMO_GRPC_SERVER") = setting("TAVEMO_GRPC_SERVER", py::str(kDefaultGrpcServer));
    m.attr("PLESSA_URL") = setting("PLESSA_URL", py::str(kDefaultPlessaUrl));
    m.attr("TURN_USERNAME") = setting("TURN_USERNAME", py::none());
    m.attr("TURN_CREDENTIAL") = setting("TURN_CREDENTIAL", py::none());

    py::object Path = import("pathlib", "Path");
    py::object hf_home = environ.attr("get")("HF_HOME");
    if (hf_home.is_none()) {
        hf_home = py::str(Path.attr("home")().attr("__truediv__")(".cache").attr("__truediv__")("huggingface"));
    }
    m.attr("HF_HOME") = hf_home;
    py::object lerobot_home = environ.attr("get")("HF_LEROBOT_HOME");
    if (lerobot_home.is_none()) {
        lerobot_home = py::str(Path(hf_home).attr("__truediv__")("lerobot"));
    }
    m.attr("HF_LEROBOT_HOME") = lerobot_home;
}
