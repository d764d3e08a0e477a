// What a scan of the ports shows. LeRobot's scan draws a progress bar of its own for each port and
// prints the motors it finds at each baud rate, from the scanning threads, all at once and over one
// another: at the default level that is kept out of the terminal, and the scan's own progress shows
// instead (one line, labelled, counting the ports done). With --debug (the "lerobot" logger at
// DEBUG) the library's output shows as it comes. Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "../common/progress.hpp"
#include "common.hpp"

#include <string>
#include <vector>

namespace discovery {

// _ScanOutput(stream) stands for sys.stdout or sys.stderr while the ports are scanned: the threads
// that were running when it was made (the command's, the terminal display's) write to `stream`;
// threads started since (the scanning workers, and those a library starts from them, such as a
// progress bar's monitor) write nowhere. Every other attribute is the stream's.
void scan_output_init(py::object self, py::object stream) {
    self.attr("_stream") = stream;
    py::list running;
    for (py::handle thread : import("threading", "enumerate")()) running.append(thread.attr("ident"));
    self.attr("_threads") = py::frozenset(running);
}

py::object scan_output_write(py::object self, py::object text) {
    if (self.attr("_threads").contains(py::int_(PyThread_get_thread_ident()))) {
        return self.attr("_stream").attr("write")(text);
    }
    return py::int_(py::len(text));
}

void scan_output_flush(py::object self) { self.attr("_stream").attr("flush")(); }

py::object scan_output_getattr(py::object self, py::str name) { return self.attr("_stream").attr(name); }

// Whether the library's own output of a scan is shown: with --debug.
bool library_scan_output_shown() {
    py::object logging = import("logging");
    return truthy(logging.attr("getLogger")("lerobot").attr("isEnabledFor")(logging.attr("DEBUG")));
}

// For its lifetime (made before the scanning threads start), sys.stdout and sys.stderr keep the
// writes of threads started since out of the terminal, unless the library's output is shown.
class LibraryScanOutputHeld {
public:
    LibraryScanOutputHeld() {
        if (library_scan_output_shown()) return;
        try {
            py::object sys = import("sys");
            for (const char* name : {"stdout", "stderr"}) {
                py::object stream = sys.attr(name);
                if (stream.is_none()) continue;
                py::object stand_in = global("_ScanOutput")(stream);
                sys.attr(name) = stand_in;
                held_.push_back({name, stream, stand_in});
            }
        } catch (...) {
            give_back();
            throw;
        }
    }

    ~LibraryScanOutputHeld() { give_back(); }

    LibraryScanOutputHeld(const LibraryScanOutputHeld&) = delete;
    LibraryScanOutputHeld& operator=(const LibraryScanOutputHeld&) = delete;

private:
    void give_back() noexcept {
        try {
            py::object sys = import("sys");
            for (const Held& h : held_) {
                // Put back unless someone else replaced it meanwhile.
                if (py::object(sys.attr(h.name)).is(h.stand_in)) sys.attr(h.name) = h.stream;
            }
        } catch (...) {
            // The interpreter is going away: there is no terminal to give back.
        }
        held_.clear();
    }

    struct Held {
        const char* name;
        py::object stream, stand_in;
    };
    std::vector<Held> held_;
};

// The scan's own progress: a spinner, "Scanning for motors", the ports done of all, and the time
// taken; removed from the terminal when the scan ends.
py::object scan_progress() {
    py::object progress = import("rich.progress");
    return progress.attr("Progress")(progress.attr("SpinnerColumn")(),
                                     progress.attr("TextColumn")("[cyan]{task.description}"),
                                     progress.attr("MofNCompleteColumn")(), progress.attr("TextColumn")("port(s)"),
                                     progress.attr("TimeElapsedColumn")(), "console"_a = global("console"),
                                     "transient"_a = true);
}

}  // namespace discovery
