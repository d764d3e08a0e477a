// The camera table: names and OpenCV configurations of the cameras that probing found.
#include <quorlix_interop/interop.hpp>

namespace {

using namespace ix;

// The module's imported names, looked up at call time.
Globals global;

py::object detect_camera_configs() {
    // Imported here so that loading this module does not load the port discovery.
    py::list cameras = import("quorlix.ports", "detect_cameras")();
    const size_t count = py::len(cameras);
    if (count == 0) return py::none();

    py::dict table;
    std::string listed;
    size_t position = 0;
    for (py::handle camera : cameras) {
        py::tuple probe(py::reinterpret_borrow<py::object>(camera));  // any 4-item sequence
        py::object index = probe[0], width = probe[1], height = probe[2], fps = probe[3];
        std::string name = count == 1 ? "front" : "cam_" + std::to_string(position);
        py::dict config;
        config["type"] = "opencv";
        config["index_or_path"] = index;
        config["width"] = width;
        config["height"] = height;
        config["fps"] = fps;
        table[py::str(name)] = config;
        if (position > 0) listed += ", ";
        listed += cat("idx=", index, " (", width, "x", height, ")");
        ++position;
    }
    global("console").attr("print")(cat("[green]Detected ", count, " camera(s):[/green] ", listed));
    return table;
}

}  // namespace

IX_MODULE(cameras, m) {
    m.doc() = "Camera detection and configuration utilities.";
    global.bind(m);

    m.attr("Console") = import("rich.console", "Console");
    m.attr("console") = m.attr("Console")();

    ix::def(m, "detect_camera_configs", &detect_camera_configs, Sig().returns("dict[str, dict] | None"),
            "Probe for cameras and return config dicts, or None if none found.");
}
