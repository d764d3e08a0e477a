// The dataset export at a close: the request (bounded as a whole and in the size of its reply, cut
// off when the close is interrupted or the program exits), and, when its reply is lost or of no
// use, the backend's state asked whether the export started. Private to quorlix/session.cpp (one
// translation unit).
#pragma once

#include "../common/backend_reply.hpp"
#include "../common/text.hpp"
#include "module.hpp"

#include <string>

namespace session {

// Bytes read at most of the reply to the export request.
constexpr size_t kExportReplyLimit = 256 * 1024;

// Set when the interpreter starts to shut down: a close still running then (one interrupted by
// Ctrl-C) skips the dataset export, so that the exit is not held by a request of up to 30 s.
bool exiting = false;

// Cuts the export request in flight, if any (GIL held): set while export_dataset waits for the
// backend, called by the exit hook. Never destroyed (it may hold a Python object at exit).
py::object& export_cut = *new py::object();

// Cuts off the export in flight, if any.
void cut_export() {
    if (export_cut) {
        py::object cut = export_cut;
        cut();
    }
}

// Whether the export started, from the backend's state, once the export's reply was of no use: an
// export starts the user's next recording from nothing, so that its state then counts no ended
// episode and no frame in an open one, where it counted this session's before. A session that
// left nothing on the backend leaves nothing to tell by. Gives None when the export started, else
// why it is not known to have started.
py::object settle_export(py::object self, py::object user_id, const quorlix::BackendReply& reply) {
    std::string why;
    quorlix::BackendReply state = quorlix::recording_state(global("requests"), self.attr("_server_url"), user_id,
                                                           global("_EXPORT_TIMEOUT"), &export_cut);
    std::optional<long long> ended = quorlix::state_count(state, "episodesEnded", why);
    std::optional<long long> open = ended ? quorlix::state_count(state, "episodeFrames", why) : std::nullopt;
    if (ended && open) {
        py::dict counts = self.attr("delivery_counts")(self.attr("_episode_index"));
        const bool left_some = less_equal(py::int_(1), self.attr("_episode_index")) ||
                               less_equal(py::int_(1), counts["delivered"]);
        if (*ended > 0 || *open > 0) {
            const std::string shown = "the backend's state shows the recording not exported";
            log_line("error", cat("Failed to export dataset: ", reply.error, "; ", shown));
            return py::str(cat(reply.why, "; ", shown));
        }
        if (left_some) {
            log_line("info", cat("Dataset export started: its reply was of no use (", reply.error,
                                 "), but the backend's state shows the recording exported"));
            return py::none();
        }
        why = "nothing of the session is on the backend to tell by";
    }
    const std::string line = cat(reply.error, "; whether the export started is unknown (", why, ")");
    log_line("error", "Failed to export dataset: " + line);
    return py::str(cat(reply.why, "; whether the export started is unknown (", why, ")"));
}

// Requests the dataset export. Returns why the export did not start (one line), or None when it
// started. Runs on a thread of its own, so that the event loop that carries the link to the
// browser goes on meanwhile.
py::object request_export(py::object self, py::object streamer) {
    py::object name = streamer.attr("dataset_name");
    py::object dataset = PyUnicode_Check(name.ptr()) && truthy(name) ? name : py::object(self.attr("_repo_id"));
    // The episodes the backend confirmed as ended (the index counts them).
    py::object episodes = self.attr("_episode_index");
    log_line("info", cat("Exporting dataset '", quorlix::shown_in_log(dataset, quorlix::kOutsideTextLimit), "' with ",
                         episodes, " episode(s)..."));
    py::object user_id = streamer.attr("user_id");
    py::dict body;
    body["userId"] = user_id;
    body["repoId"] = dataset;
    body["robotType"] = self.attr("_robot_type");
    body["fps"] = self.attr("_fps");
    py::dict kwargs;
    kwargs["json"] = body;
    py::object url = py::object(self.attr("_server_url")) + py::str("/sessions/end");
    // The exit hook and an interrupted close cut the export still running.
    struct Forget {
        ~Forget() { export_cut = py::object(); }
    } forget;
    // The whole request, reply body included, is bounded: a backend that trickles its reply must
    // not hold the close.
    quorlix::BackendReply reply = quorlix::ask_backend(global("requests"), "post", url, kwargs,
                                                       global("_EXPORT_TIMEOUT"), kExportReplyLimit, &export_cut);
    const bool cut_short = exiting || truthy(py::getattr(self, "_close_abandoned", py::bool_(false)));
    if (reply.outcome != quorlix::Answer::taken && cut_short) {
        std::string why = exiting ? "the program is exiting" : "the close was interrupted";
        log_line("error", cat("Failed to export dataset: cut off, ", why));
        return py::str(cat("the export was cut off: ", why));
    }
    if (reply.outcome == quorlix::Answer::failed) {
        log_line("error", "Failed to export dataset: " + reply.error);
        return py::str(reply.why);
    }
    if (reply.outcome == quorlix::Answer::unknown) return settle_export(self, user_id, reply);
    log_line("info", "Dataset export started: " + quorlix::shown_in_log(reply.value, quorlix::kOutsideTextLimit));
    return py::none();
}

// request_export with every ordinary error logged and dropped (a value that cannot be sent, say).
py::object export_dataset(py::object self, py::object streamer) {
    try {
        return request_export(self, streamer);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        const std::string why = quorlix::error_line(e.value(), quorlix::kOutsideTextLimit);
        log_line("error", "Failed to export dataset: " + why);
        return py::str(why);
    }
}

}  // namespace session
