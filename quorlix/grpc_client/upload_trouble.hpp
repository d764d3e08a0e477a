// Failed uploads as the terminal and the operator's page hear of them. A server that refuses every
// upload (a wrong credential, a permission) or cannot be reached (a wrong address) makes every
// frame fail twice: one line per failure would flood the terminal. So the first failure of a kind
// (its line and the error's type) is printed in full (the error's text cut to kOutsideTextLimit
// characters), and its repeats are counted and said in one line at most every
// kRepeatLineInterval seconds (and when the uploads go through again, and at shutdown). The page
// is told at once, with the status "upload_warning", that frames are not being delivered and
// why, and told again when an upload goes through once more. The final counts are the delivery
// accounting's, unchanged. All of it runs with the GIL held; a report is serialised by its own
// lock as well, as printing a line and telling the page run Python code, which can let the GIL
// go to the other upload worker in the middle of a report (which would then say the same repeats
// and the same resumption a second time).
// Private to quorlix/grpc_client.cpp (one translation unit).
#pragma once

#include "spool.hpp"

#include "../common/text.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace upload {

constexpr double kRepeatLineInterval = 5.0;

struct UploadTrouble {
    struct Kind {
        int64_t repeats = 0;  // failures of this kind since it was last said
    };
    std::map<std::string, Kind> kinds;  // by line and error type: "Flight error: FlightUnauthenticatedError"
    std::chrono::steady_clock::time_point said{};  // when failures were last said
    bool failing = false;    // the page was told that uploads fail, and not yet that they go through
    int64_t failed = 0;      // failures since the page was told
    std::mutex reporting;    // held through one report
};

// Holds a report's lock; a thread that has to wait for it waits without the GIL, so that the
// report under way can finish.
class Reporting {
public:
    explicit Reporting(UploadTrouble& trouble) : lock_(trouble.reporting, std::defer_lock) {
        if (!lock_.try_lock()) nogil([&] { lock_.lock(); });
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// Tells the client's notice callback (the session: the operator's page), if any; a failure to tell
// never stands in the way of the uploads.
template <typename... Extra>
void tell_notice(Spooler* spooler, const std::string& text, Extra&&... extra) {
    if (spooler == nullptr || !spooler->notice) return;
    try {
        spooler->notice(text, std::forward<Extra>(extra)...);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.discard_as_unraisable("quorlix.grpc_client upload notice");
    }
}

// The repeats not said yet, one line per kind, taken from the counts (the report's lock held).
std::vector<std::string> take_repeats(UploadTrouble& trouble) {
    std::vector<std::string> lines;
    for (auto& [kind, counts] : trouble.kinds) {
        if (counts.repeats == 0) continue;
        lines.push_back(cat("[gRPC Client] ", counts.repeats, " more upload(s) failed with ", kind, " (as above)"));
        counts.repeats = 0;
    }
    trouble.said = std::chrono::steady_clock::now();
    return lines;
}

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) print(line);
}

// Says the repeats not said yet (at shutdown).
void say_repeats(UploadTrouble& trouble) {
    Reporting reporting(trouble);
    print_lines(take_repeats(trouble));
}

// One failed upload: `line` is its line's start ("Error sending metadata: ", "Flight error: ").
void upload_failed(UploadTrouble& trouble, Spooler* spooler, const char* line, py::handle error) {
    Reporting reporting(trouble);
    const std::string text = quorlix::shown_in_log(error, quorlix::kOutsideTextLimit);
    const std::string kind = cat(line, py::str(py::type::handle_of(error).attr("__name__")));
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    auto [it, first] = trouble.kinds.try_emplace(kind);
    if (first) {
        lines.push_back(line + text);
        if (trouble.kinds.size() == 1) trouble.said = now;
    } else {
        ++it->second.repeats;
        if (std::chrono::duration<double>(now - trouble.said).count() >= kRepeatLineInterval) {
            lines = take_repeats(trouble);
        }
    }
    ++trouble.failed;
    const bool tell = !trouble.failing;
    if (tell) {
        trouble.failing = true;
        trouble.failed = 1;
    }
    print_lines(lines);
    if (tell) tell_notice(spooler, "Frames are not reaching the backend: " + std::string(line) + text, "reason"_a = text);
}

// One upload went through: when failures were told, the terminal and the page hear that uploads go
// through again.
void upload_delivered(UploadTrouble& trouble, Spooler* spooler) {
    Reporting reporting(trouble);
    if (!trouble.failing) return;
    std::vector<std::string> lines = take_repeats(trouble);
    trouble.kinds.clear();
    trouble.failing = false;
    const std::string text = cat("Frames reach the backend again (", trouble.failed, " upload(s) failed meanwhile)");
    lines.push_back("[gRPC Client] " + text);
    print_lines(lines);
    tell_notice(spooler, text, "resumed"_a = true);
}

}  // namespace upload
