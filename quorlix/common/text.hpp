// Text from the outside (device names, adapter descriptions, robot ids, paths, values a browser
// sent) as the package shows it: inside rich markup, and quoted in a log line. Shared by the
// modules of the package; header-only.
//
//     console.print(cat("[green]Found one port:[/green] ", quorlix::escaped_for_markup(device)));
//     log_line("warning", "Invalid control message: " + quorlix::shown_in_log(message, 200));
#pragma once

#include <quorlix_interop/interop.hpp>

#include <string>

namespace quorlix {

namespace py = pybind11;

// Text that comes from the outside (a reply of the backend, a library's error) is cut to this many
// characters wherever it is shown, in the terminal or on the operator's page.
inline constexpr Py_ssize_t kOutsideTextLimit = 300;

// str(value) for a place inside rich markup: square brackets in it are shown as they are instead
// of being read as style tags (a pytest directory such as "test_x[a]0" or an adapter named
// "[USB]" would otherwise lose text or make the print fail).
inline std::string escaped_for_markup(py::handle value) {
    return ix::str(ix::import("rich.markup", "escape")(ix::str(value)));
}

// str(value) as it may appear in a log line: line breaks and other control characters escaped
// (so that a value cannot forge log lines), cut to `limit` characters with the full length noted
// (so that a sender cannot fill the log with one message).
inline std::string shown_in_log(py::handle value, Py_ssize_t limit) {
    py::str text = py::str(value);
    const Py_ssize_t length = py::len(text);
    py::object head = length > limit ? py::object(text[py::slice(0, limit, 1)]) : py::object(text);
    // Lone surrogates (possible through JSON escapes) are written as escapes, never raised.
    std::string raw = head.attr("encode")("utf-8", "backslashreplace").cast<std::string>();
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        const bool nel = c == 0xc2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x85;
        const bool separator = c == 0xe2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                               (static_cast<unsigned char>(raw[i + 2]) == 0xa8 ||
                                static_cast<unsigned char>(raw[i + 2]) == 0xa9);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (nel) {
            out += "\\x85";
            ++i;
        } else if (separator) {
            out += static_cast<unsigned char>(raw[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (length > limit) out += "... (" + std::to_string(length) + " characters)";
    return out;
}

}  // namespace quorlix
