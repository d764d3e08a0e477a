// What a recording command makes sure of before it connects an arm: one quorlix per arm (each
// arm's serial device locked for as long as the command uses it) and a free sign-in callback
// port. A second program on the same arms ends here, before anything is connected, and the one
// that holds them is left untouched.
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

// The locks of the arms' devices, held while this object lives.
class ArmLocks {
public:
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
