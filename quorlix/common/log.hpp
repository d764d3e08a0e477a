// Log lines: a line at a level named at run time, and the one-line text of an error (its type and
// message, whitespace runs made one space, and the device it came from when it came from one) as
// log lines, the operator's page and the command line show it. The fixed-level lines are ix::log's
// (interop/core.hpp); every record names the C++ call site as its source.
#pragma once

#include <quorlix_interop/interop.hpp>

#include <cstddef>
#include <string>

namespace quorlix {

namespace py = pybind11;

// One line to the root logger at `level` ("debug", "info", "warning", "error").
inline void log_line(const char* level, const std::string& text,
                     const ix::log::Where& where = ix::log::Where::current()) {
    ix::log::emit(level, text, where);
}

// An error that came out of a call to a device (a robot or teleoperator call of LeRobot) carries
// the device's description, as `_quorlix_device`, so that the lines that report it say which arm
// (or which of its cameras) failed, and what to do about it when there is something to say
// (`_quorlix_device_hint`, a sentence told after the error). The innermost mark stays: a device
// that calls another is not the one that failed.
inline void mark_device(py::handle error, const std::string& device, const std::string& hint = {}) {
    try {
        if (py::hasattr(error, "_quorlix_device")) return;
        error.attr("_quorlix_device") = py::str(device);
        if (!hint.empty()) error.attr("_quorlix_device_hint") = py::str(hint);
    } catch (py::error_already_set& e) {
        if (!ix::is_ordinary(e)) throw;  // an error that takes no attribute is told without it
    }
}

// `text` followed by the sentence `next`: a full stop ends `text` first when it has none.
inline std::string then_sentence(std::string text, const std::string& next) {
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    return text + " " + next;
}

// The device an error came from (mark_device), or an empty text.
inline std::string device_of(py::handle error) {
    try {
        py::object device = py::getattr(error, "_quorlix_device", py::none());
        if (py::isinstance<py::str>(device)) return device.cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!ix::is_ordinary(e)) throw;
    }
    return {};
}

// "Type: message" on one line; the type alone when the message is empty; after "<device> failed: "
// and before the device's hint when the error came from a device; cut to `max_length` characters
// (with "...") when that is given. An error whose text cannot be made leaves its type.
inline std::string error_line(py::handle error, std::size_t max_length = 0) {
    std::string type = "error";
    std::string message;
    try {
        type = py::str(py::type::handle_of(error).attr("__name__"));
        message = py::str(error);
    } catch (py::error_already_set& e) {
        if (!ix::is_ordinary(e)) throw;
    }
    std::string line;
    bool blank = false;
    for (char c : message) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    std::string text = line.empty() ? type : type + ": " + line;
    const std::string device = device_of(error);
    if (!device.empty()) {
        text = device + " failed: " + text;
        try {
            py::object hint = py::getattr(error, "_quorlix_device_hint", py::none());
            if (py::isinstance<py::str>(hint)) text = then_sentence(text, hint.cast<std::string>());
        } catch (py::error_already_set& e) {
            if (!ix::is_ordinary(e)) throw;
        }
    }
    if (max_length > 0 && text.size() > max_length) text = text.substr(0, max_length) + "...";
    return text;
}

}  // namespace quorlix
