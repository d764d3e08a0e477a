// Log lines: a line at a level named at run time, and the one-line text of an error (its type and
// message, whitespace runs made one space) as log lines, the operator's page and the command line
// show it. The fixed-level lines are ix::log's (interop/core.hpp).
#pragma once

#include <quorlix_interop/interop.hpp>

#include <cstddef>
#include <string>

namespace quorlix {

namespace py = pybind11;

// One line to the root logger at `level` ("debug", "info", "warning", "error").
inline void log_line(const char* level, const std::string& text) { ix::log::emit(level, text); }

// "Type: message" on one line; the type alone when the message is empty; cut to `max_length`
// characters (with "...") when that is given. An error whose text cannot be made leaves its type.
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
    if (max_length > 0 && text.size() > max_length) text = text.substr(0, max_length) + "...";
    return text;
}

}  // namespace quorlix
