// The episode requests to the backend's HTTP API (end and reset), each bounded as a whole and in
// the size of its reply, and settled when their outcome is unknown. Private to
// quorlix/grpc_client.cpp (one translation unit).
//
// A request whose reply is lost, cut, too large or unreadable may or may not have been acted on
// by the backend (common/backend_reply.hpp). Nothing may depend on it until it is settled:
//
// - A reset is asked again: with every upload of the take through before it was asked, and
//   nothing uploaded until it is settled, a second reset discards nothing more, so it is the same
//   request. When no reply can be read even then, the backend's state decides: the take is gone
//   when its open episode holds no frame.
// - An end is not asked again blindly: a second end of an episode that the first did end would
//   end an empty one. The backend's state decides: the episode ended when the frames it held are
//   gone from the open episode; it is still open when they are there (and may then be asked
//   again). An end that cannot be settled stays unsettled: the next end of the client settles it
//   first, and a client shut down with it counts the episode's frames as not delivered.
//
// The backend's state is the user's recording as the operator page reads it: GET
// "/api/recording?userId=U", whose "episodeFrames" counts the frames of the open episode.
#pragma once

#include "flight.hpp"
#include "settings.hpp"

#include "../common/backend_reply.hpp"

namespace upload {

using quorlix::BackendReply;
using quorlix::Answer;

// Bytes read at most of the reply to an episode request (the state request's limit is
// common/backend_reply.hpp's).
constexpr size_t kEpisodeReplyLimit = 64 * 1024;
// Requests of a reset whose outcome is unknown, the first included, before the state decides.
constexpr int kResetRequests = 2;

// Set at interpreter exit: from then on an episode request whose outcome is unknown is not settled
// (no further request is made).
bool g_requests_closed = false;

// No further request may be made for the client now: its uploads were abandoned (a close
// interrupted), its request in flight was cut off, or the program is exiting.
bool requests_given_up(py::handle self) {
    if (g_requests_closed) return true;
    auto it = g_clients->find(self.ptr());
    return it == g_clients->end() || it->second.request_cut_off || it->second.link->aborted();
}

// A new episode request of the client starts: one cut off before no longer stops it.
void start_requests(py::handle self) {
    if (auto it = g_clients->find(self.ptr()); it != g_clients->end()) it->second.request_cut_off = false;
}

// Keeps why the client's last episode request failed (None once one succeeded), for the session.
void note_request_failure(py::handle self, py::object why) {
    if (auto it = g_clients->find(self.ptr()); it != g_clients->end()) it->second.request_failure = std::move(why);
}

void set_end_unsettled(py::handle self, bool unsettled) {
    if (auto it = g_clients->find(self.ptr()); it != g_clients->end()) it->second.end_unsettled = unsettled;
}

// The base URL of the requests: the caller's when given, else the setting as it stands now.
py::object base_url(py::object http_server_url) {
    return truthy(http_server_url) ? http_server_url : py::object(global("config").attr("TAVEMO_HTTP_SERVER"));
}

// Where a request of the client keeps the callable that cuts it off, from before it goes out until
// it ends, for the abandon to find: the client's entry (which lives as long as the client, and
// whose address stays).
class CutSlot {
public:
    explicit CutSlot(py::handle self) {
        if (auto it = g_clients->find(self.ptr()); it != g_clients->end()) slot_ = &it->second.request_cut;
    }
    ~CutSlot() { *slot_ = py::object(); }
    CutSlot(const CutSlot&) = delete;
    CutSlot& operator=(const CutSlot&) = delete;
    py::object* get() { return slot_; }

private:
    py::object scratch_;
    py::object* slot_ = &scratch_;
};

// One request of the client, bounded as a whole to `_HTTP_TIMEOUT` and cut off when the client's
// uploads are abandoned (a close interrupted, the program exiting).
BackendReply client_request(py::handle self, const char* method, py::object url, py::dict kwargs,
                            size_t max_bytes) {
    CutSlot cut(self);
    return quorlix::ask_backend(global("requests"), method, std::move(url), std::move(kwargs),
                                global("_HTTP_TIMEOUT"), max_bytes, cut.get());
}

// What the backend's state says of the user's open episode: the number of its frames, or nothing
// (with `why`) when the state cannot be read.
std::optional<long long> open_episode_frames(py::handle self, py::object base, std::string& why) {
    CutSlot cut(self);
    BackendReply state = quorlix::recording_state(global("requests"), std::move(base), self.attr("user_id"),
                                                  global("_HTTP_TIMEOUT"), cut.get());
    return quorlix::state_count(state, "episodeFrames", why);
}

enum class Settled { done, not_done, unknown };

// Whether the backend ended the episode, from its state: the frames it held of it are gone, or
// still there. An episode of which no frame reached the backend leaves nothing to tell by.
Settled settle_end(py::handle self, py::object base, std::string& why) {
    ClientEntry entry = entry_of(self);
    if (requests_given_up(self)) {
        why = "the request was cut off";
        return Settled::unknown;
    }
    std::optional<long long> frames = open_episode_frames(self, base, why);
    if (!frames) return Settled::unknown;
    if (*frames > 0) return Settled::not_done;
    if (entry.accounting->delivered_in_open() > 0) return Settled::done;
    why = "no frame of the episode reached the backend to tell by";
    return Settled::unknown;
}

// Whether the take is gone from the backend, from its state: its open episode holds no frame.
Settled settle_reset(py::handle self, py::object base, std::string& why) {
    if (requests_given_up(self)) {
        why = "the request was cut off";
        return Settled::unknown;
    }
    std::optional<long long> frames = open_episode_frames(self, base, why);
    if (!frames) return Settled::unknown;
    return *frames == 0 ? Settled::done : Settled::not_done;
}

// The request's body as JSON, its URL, and its reply read.
BackendReply episode_post(py::handle self, py::object base, const char* path, py::dict body) {
    py::dict kwargs;
    kwargs["json"] = body;
    return client_request(self, "post", base.attr("__add__")(py::str(path)), kwargs, kEpisodeReplyLimit);
}

py::object failed(py::handle self, const std::string& line, const std::string& why) {
    print(line);
    note_request_failure(self, py::str(why));
    return py::bool_(false);
}

py::object end_episode(py::object self, py::object http_server_url) {
    constexpr const char* failure = "[gRPC Client] Failed to end episode: ";
    py::object base = base_url(http_server_url);
    start_requests(self);
    ClientEntry entry = entry_of(self);
    auto ended = [&](const std::string& line) {
        set_end_unsettled(self, false);
        note_request_failure(self, py::none());
        entry.accounting->episode_closed();
        print(line);
        return py::bool_(true);
    };
    if (entry.end_unsettled) {
        // An end asked before may have been taken: the state tells, before the end is asked again.
        std::string why;
        switch (settle_end(self, base, why)) {
            case Settled::done:
                return ended("[gRPC Client] Episode ended: the backend's state shows that the end asked before "
                             "was taken");
            case Settled::unknown:
                return failed(self, cat(failure, "not asked again, since the end asked before may have been taken (",
                                        why, ")"),
                              cat("whether the backend ended the episode is unknown (", why, ")"));
            case Settled::not_done: set_end_unsettled(self, false); break;
        }
    }
    py::dict body;
    body["userId"] = self.attr("user_id");
    body["repoId"] = self.attr("repo_id");
    BackendReply reply = episode_post(self, base, "/sessions/episodes/end", body);
    if (reply.outcome == Answer::taken) {
        return ended(cat("[gRPC Client] Episode ", reply.value.attr("get")("episodeIndex"),
                         " ended, total episodes: ", reply.value.attr("get")("totalEpisodes")));
    }
    if (reply.outcome == Answer::failed) return failed(self, failure + reply.error, reply.why);
    std::string why;
    switch (settle_end(self, base, why)) {
        case Settled::done:
            return ended(cat("[gRPC Client] Episode ended: its reply was of no use (", reply.error,
                             "), but the backend's state shows the episode ended"));
        case Settled::not_done:
            return failed(self, cat(failure, reply.error, "; the backend's state shows the episode still open"),
                          reply.why + "; the episode is still open on the backend");
        case Settled::unknown: break;
    }
    set_end_unsettled(self, true);
    return failed(self, cat(failure, reply.error, "; whether the backend ended the episode is unknown (", why, ")"),
                  cat(reply.why, "; whether the backend ended the episode is unknown (", why, ")"));
}

py::object reset_episode(py::object self, py::object http_server_url) {
    constexpr const char* failure = "[gRPC Client] Failed to reset episode: ";
    py::object base = base_url(http_server_url);
    start_requests(self);
    py::dict body;
    body["userId"] = self.attr("user_id");
    ClientEntry entry = entry_of(self);
    // The discarded take no longer counts in its episode's delivery figures: the next take of
    // the same episode index starts from nothing (the client's totals keep every frame).
    auto reset = [&](const std::string& line) {
        note_request_failure(self, py::none());
        entry.accounting->restart_last_episode();
        print(line);
        return py::bool_(true);
    };
    std::string error, why;
    for (int request = 1;; ++request) {
        BackendReply reply = episode_post(self, base, "/sessions/episodes/reset", body);
        if (reply.outcome == Answer::taken) {
            return reset(cat("[gRPC Client] Episode reset, ", reply.value.attr("get")("framesCleared"),
                             " frames cleared"));
        }
        // Refused by the backend when no earlier request may have been taken: nothing happened.
        if (reply.outcome == Answer::failed && error.empty()) return failed(self, failure + reply.error, reply.why);
        error = reply.error;
        why = reply.why;
        if (request >= kResetRequests || requests_given_up(self)) break;
        print(cat(failure, reply.error, "; asking again"));
    }
    std::string state;
    switch (settle_reset(self, base, state)) {
        case Settled::done:
            return reset(cat("[gRPC Client] Episode reset: its reply was of no use (", error,
                             "), but the backend's state shows the take discarded"));
        case Settled::not_done:
            return failed(self, cat(failure, error, "; the backend's state shows the take still there"),
                          why + "; the take is still there on the backend");
        case Settled::unknown: break;
    }
    // The backend may or may not have discarded what it held of the take: the robot cannot vouch
    // for those frames.
    const int64_t disowned = entry.accounting->disown_open();
    return failed(self,
                  cat(failure, error, "; whether the backend reset the episode is unknown (", state, "): ", disowned,
                      " frame(s) of the take are counted as not delivered"),
                  cat(why, "; whether the backend reset the episode is unknown (", state, "), so ", disowned,
                      " frame(s) of the take are counted as not delivered"));
}

// Why the last episode request failed, or None when it succeeded (or none was made).
py::object episode_request_failure(py::object self) {
    auto it = g_clients->find(self.ptr());
    if (it == g_clients->end() || !it->second.request_failure) return py::none();
    return it->second.request_failure;
}

// Whether the last episode end's outcome is unknown (neither its reply nor the backend's state
// told whether the episode ended).
bool episode_end_unsettled(py::object self) {
    auto it = g_clients->find(self.ptr());
    return it != g_clients->end() && it->second.end_unsettled;
}

// At shutdown: an end still unsettled leaves the episode's frames on the backend in an episode
// that may or may not have ended: the robot cannot vouch for them.
void disown_unsettled_end(py::handle self) {
    auto it = g_clients->find(self.ptr());
    if (it == g_clients->end() || !it->second.end_unsettled) return;
    const int64_t disowned = it->second.accounting->disown_open();
    if (disowned > 0) {
        print(cat("[gRPC Client] Whether the backend ended the last episode is unknown: its ", disowned,
                  " delivered frame(s) are counted as not delivered"));
    }
}

// Frames that reached the server but that the robot cannot vouch for (counted as not delivered).
long long unvouched_frames(py::object self) { return entry_of(self).accounting->disowned(); }

// Cuts off the episode request in flight, if any (GIL held); its outcome is then not settled by a
// further request (it stays unknown).
void cut_request(py::handle self) {
    auto it = g_clients->find(self.ptr());
    if (it == g_clients->end()) return;
    it->second.request_cut_off = true;
    if (!it->second.request_cut) return;
    py::object cut = it->second.request_cut;
    cut();
}

void cut_episode_request(py::object self) { cut_request(self); }

}  // namespace upload
