// quorlix.cameras: camera probing (each camera the system lists opened through OpenCV, one at a
// time, and its frame size and rate read) and the camera table made from what it found (names
// and OpenCV configurations).
#include <quorlix_interop/interop.hpp>

#include "common/compare.hpp"
#include "common/progress.hpp"

namespace {

using namespace ix;
using quorlix::less;
using quorlix::transient_spinner;
using quorlix::with_context;

// The module's imported names, looked up at call time.
Globals global;

// ---------------------------------------------------------------------------------------------
// Camera probing

py::object detect_cameras() {
    py::object platform, cv2, enumerate_cameras;
    try {
        platform = import("platform");
        cv2 = import("cv2");
        py::object enumeration = import("cv2_enumerate_cameras");
        if (!py::hasattr(enumeration, "enumerate_cameras")) {
            raise(PyExc_ImportError, "cannot import name 'enumerate_cameras' from 'cv2_enumerate_cameras'");
        }
        enumerate_cameras = enumeration.attr("enumerate_cameras");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) return py::list();  // no OpenCV or no enumeration: no cameras
        throw;
    }
    py::list found;
    with_context(transient_spinner("[cyan]Scanning for cameras...", global("console")), [&](py::object progress) {
        progress.attr("add_task")("scan", "total"_a = py::none());
        py::object system = platform.attr("system")();
        py::object backend;
        if (system.equal(py::str("Windows"))) {
            backend = cv2.attr("CAP_DSHOW");
        } else if (system.equal(py::str("Linux"))) {
            backend = cv2.attr("CAP_V4L2");
        } else if (system.equal(py::str("Darwin"))) {
            backend = cv2.attr("CAP_AVFOUNDATION");
        } else {
            raise(PyExc_ValueError, cat("Unsupported system: ", system));
        }
        py::object builtins_int = import("builtins", "int");
        // The enumeration package raises NotImplementedError for a back end it does not list on
        // this system: no camera can be found through it.
        py::object descriptions;
        try {
            descriptions = enumerate_cameras(backend);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_NotImplementedError)) throw;
            descriptions = py::list();
        }
        // One camera at a time: each capture is released before the next one opens.
        for (py::handle description : descriptions) {
            py::object index = description.attr("index");
            py::object capture = cv2.attr("VideoCapture")(index);
            if (!truthy(capture.attr("isOpened")())) {
                capture.attr("release")();
                continue;
            }
            py::tuple frame = capture.attr("read")();
            if (truthy(frame[0])) {
                py::object width = builtins_int(capture.attr("get")(cv2.attr("CAP_PROP_FRAME_WIDTH")));
                py::object height = builtins_int(capture.attr("get")(cv2.attr("CAP_PROP_FRAME_HEIGHT")));
                py::object fps = builtins_int(capture.attr("get")(cv2.attr("CAP_PROP_FPS")));
                if (!truthy(fps)) fps = py::int_(30);
                if (less(fps, py::int_(10))) fps = py::int_(10);
                found.append(py::make_tuple(index, width, height, fps));
            }
            capture.attr("release")();
        }
        found.attr("sort")("key"_a = import("operator", "itemgetter")(0));
    });
    return found;
}

// ---------------------------------------------------------------------------------------------
// The camera table

py::object detect_camera_configs() {
    py::list cameras = global("detect_cameras")();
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

constexpr const char* kDetectCamerasDoc =
    "Probe OpenCV camera indices.\n"
    "\n"
    "Returns list of (index, width, height, fps) for each available camera.";

}  // namespace

IX_MODULE(cameras, m) {
    m.doc() = "Camera detection and configuration utilities.";
    global.bind(m);

    m.attr("Console") = import("rich.console", "Console");
    m.attr("console") = m.attr("Console")();

    ix::def(m, "detect_cameras", &detect_cameras, Sig().returns("list[tuple[int, int, int, int]]"),
            kDetectCamerasDoc);
    ix::def(m, "detect_camera_configs", &detect_camera_configs, Sig().returns("dict[str, dict] | None"),
            "Probe for cameras and return config dicts, or None if none found.");
}
