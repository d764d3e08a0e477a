// Failed uploads as the terminal and the operator's page hear of them. A server that refuses every
// upload (a wrong credential, a permission) or cannot be reached (a wrong address) makes every
// frame fail twice: one line per failure would flood the terminal. So the first failure of a kind
// (its line and the error's type) is printed in full (the error's text cut to kOutsideTextLimit
// characters), and its repeats are counted and said in one line at most every
// kRepeatLineInterval seconds (and when the uploads go through again, and at shutdown). The page
// is told at once, with the status "upload_warning", that frames are not being delivered and
// why, and told again when an upload goes through once more. The final counts are the delivery
// accounting's, unchanged. All of it runs with the GIL held, which guards the state.
// Private to quorlix/grpc_client.cpp (one translation unit).
#pragma once

#include "spool.hpp"

#include "../common/text.hpp"

#include <chrono>
#include <map>
#include <string>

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

// The repeats not said yet, one line per kind.
void say_repeats(UploadTrouble& trouble) {
    for (auto& [kind, counts] : trouble.kinds) {
        if (counts.repeats == 0) continue;
        print(cat("[gRPC Client] ", counts.repeats, " more upload(s) failed with ", kind, " (as above)"));
        counts.repeats = 0;
    }
    trouble.said = std::chrono::steady_clock::now();
}

// One failed upload: `line` is its line's start ("Error sending metadata: ", "Flight error: ").
void upload_failed(UploadTrouble& trouble, Spooler* spooler, const char* line, py::handle error) {
    const std::string text = quorlix::shown_in_log(error, quorlix::kOutsideTextLimit);
    const std::string kind = cat(line, py::str(py::type::handle_of(error).attr("__name__")));
    const auto now = std::chrono::steady_clock::now();
    auto [it, first] = trouble.kinds.try_emplace(kind);
    if (first) {
        print(line + text);
        if (trouble.kinds.size() == 1) trouble.said = now;
    } else {
        ++it->second.repeats;
        if (std::chrono::duration<double>(now - trouble.said).count() >= kRepeatLineInterval) say_repeats(trouble);
    }
    ++trouble.failed;
    if (trouble.failing) return;
    trouble.failing = true;
    trouble.failed = 1;
    tell_notice(spooler, "Frames are not reaching the backend: " + std::string(line) + text, "reason"_a = text);
}

// One upload went through: when failures were told, the terminal and the page hear that uploads go
// through again.
void upload_delivered(UploadTrouble& trouble, Spooler* spooler) {
    if (!trouble.failing) return;
    say_repeats(trouble);
    trouble.kinds.clear();
    trouble.failing = false;
    const std::string text = cat("Frames reach the backend again (", trouble.failed, " upload(s) failed meanwhile)");
    print("[gRPC Client] " + text);
    tell_notice(spooler, text, "resumed"_a = true);
}

}  // namespace upload
