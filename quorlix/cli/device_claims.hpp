// What a recording command makes sure of before it connects an arm or opens a camera: one quorlix
// per arm and per camera (each device locked for as long as the command uses it) and a free
// sign-in callback port. A second program on the same arms or cameras ends here, before anything
// is connected or opened, and the one that holds them is left untouched.
// Private to quorlix/cli.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../common/serial_lock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace cli {

using namespace ix;

// The device files of the cameras that the system lists (for OpenCV's index N, /dev/videoN on
// Linux), by index; empty where the listing is not available.
py::dict listed_camera_files() {
    py::dict files;
    try {
        py::object system = import("platform").attr("system")();
        py::object cv2 = import("cv2");
        const char* backend = system.equal(py::str("Linux"))     ? "CAP_V4L2"
                              : system.equal(py::str("Windows")) ? "CAP_DSHOW"
                              : system.equal(py::str("Darwin"))  ? "CAP_AVFOUNDATION"
                                                                 : nullptr;
        if (backend == nullptr) return files;
        for (py::handle camera : import("cv2_enumerate_cameras", "enumerate_cameras")(cv2.attr(backend))) {
            py::object path = py::getattr(camera, "path", py::none());
            if (py::isinstance<py::str>(path)) files[camera.attr("index")] = path;
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;  // no OpenCV, no listing: nothing to lock by index
    }
    return files;
}

// The device file of a camera given as OpenCV takes it: a path as it is, an index as the system
// lists it (else /dev/videoN on Linux). Empty when there is none.
std::string camera_file(py::handle index_or_path, const py::dict& listed) {
    if (py::isinstance<py::str>(index_or_path)) return py::str(index_or_path).cast<std::string>();
    if (!PyLong_Check(index_or_path.ptr())) return {};
    if (listed.contains(index_or_path)) return py::str(listed[index_or_path]).cast<std::string>();
    if (!import("platform").attr("system")().equal(py::str("Linux"))) return {};
    return cat("/dev/video", index_or_path);
}

// The locks of the arms' and cameras' devices, held while this object lives.
class ArmLocks {
public:
    // Locks a camera's device file (see camera_file); `name` is the camera's name, when it has
    // one yet. Returns the line that tells why the camera cannot be used when another process
    // holds it.
    std::optional<std::string> claim_camera(const std::string& name, const std::string& path) {
        if (path.empty()) return std::nullopt;
        quorlix::SerialLock lock(path);
        if (!lock.busy()) {
            locks_.push_back(std::move(lock));
            return std::nullopt;
        }
        std::string camera = name.empty() ? std::string("The camera") : cat("The camera \"", name, "\"");
        return cat(camera, " on ", path, " is in use by ", quorlix::holder_text(lock.holder()),
                   ": one program at a time can record from a camera; end that one first");
    }

    // Locks the device of every camera of a LeRobot robot configuration (its `cameras` mapping of
    // name to camera configuration).
    std::optional<std::string> claim_cameras(py::handle robot_cfg) {
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttrString(robot_cfg.ptr(), "cameras", &found) < 0) throw py::error_already_set();
        py::object cameras = py::reinterpret_steal<py::object>(found);
        if (!cameras || !PyDict_Check(cameras.ptr()) || py::len(cameras) == 0) return std::nullopt;
        const py::dict listed = listed_camera_files();
        for (auto item : py::reinterpret_borrow<py::dict>(cameras)) {
            py::object source = py::getattr(item.second, "index_or_path", py::none());
            if (auto problem = claim_camera(str(item.first), camera_file(source, listed))) return problem;
        }
        return std::nullopt;
    }

    // Locks the device of the arm configured by `cfg` (a LeRobot robot or teleoperator
    // configuration; one without a port, such as the keyboard, has nothing to lock). Returns the
    // line that tells why the arm cannot be used when another process holds its device.
    std::optional<std::string> claim(py::handle cfg, const char* role) {
        PyObject* port = nullptr;
        if (PyObject_GetOptionalAttrString(cfg.ptr(), "port", &port) < 0) throw py::error_already_set();
        py::object device = py::reinterpret_steal<py::object>(port);
        if (!device || !py::isinstance<py::str>(device) || !truthy(device)) return std::nullopt;
        const std::string path = py::str(device);
        quorlix::SerialLock lock(path);
        if (!lock.busy()) {
            locks_.push_back(std::move(lock));
            return std::nullopt;
        }
        std::string arm = cat("The ", role);
        PyObject* id = nullptr;
        if (PyObject_GetOptionalAttrString(cfg.ptr(), "id", &id) < 0) PyErr_Clear();
        py::object id_obj = py::reinterpret_steal<py::object>(id);
        if (id_obj && !id_obj.is_none()) arm += cat(" \"", id_obj, "\"");
        return cat(arm, " on ", path, " is in use by ", quorlix::holder_text(lock.holder()),
                   ": one program at a time can drive an arm; end that one first");
    }

private:
    std::vector<quorlix::SerialLock> locks_;
};

// The port on which the browser sign-in waits for its callback (authenticate_with_browser's
// own default).
py::object sign_in_callback_port() {
    py::object parameters = import("inspect", "signature")(import("quorlix.auth", "authenticate_with_browser"))
                                .attr("parameters");
    return parameters["callback_port"].attr("default");
}

// The line that tells the sign-in callback port is taken, when it is: the sign-in binds it on
// 127.0.0.1 (with SO_REUSEADDR, as Python's HTTP server does). Any other failure to bind is left
// for the sign-in to report.
std::optional<std::string> callback_port_taken() {
    py::object port_obj = sign_in_callback_port();
    const long port = py::int_(port_obj).cast<long>();
    if (port <= 0 || port > 65535) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    ::close(fd);
    if (rc == 0 || err != EADDRINUSE) return std::nullopt;
    return cat("The sign-in callback port ", port, " on 127.0.0.1 is in use by another program (another quorlix "
               "waiting for its sign-in?): end that one first");
}

}  // namespace cli
