// The episode requests to the backend's HTTP API (end and reset), each bounded as a whole.
// Private to quorlix/grpc_client.cpp (one translation unit).
#pragma once

#include "flight.hpp"
#include "settings.hpp"

#include "../common/request_failure.hpp"

namespace upload {

// ---------------------------------------------------------------------------------------------
// Episode requests
//
// The HTTP library's time-out bounds each read, so a server that trickles its reply could hold a
// request without end: each request is bounded as a whole to `_HTTP_TIMEOUT` seconds.

// Keeps why the client's last episode request failed (None once one succeeded), for the session.
void note_request_failure(py::handle self, py::object why) {
    if (auto it = g_clients->find(self.ptr()); it != g_clients->end()) it->second.request_failure = std::move(why);
}

py::object episode_request(py::object self, py::object http_server_url, const char* path,
                           py::dict body, const char* failure,
                           std::string (*success)(py::handle reply)) {
    py::object requests = global("requests");
    py::object base = http_server_url;
    if (!truthy(base)) base = global("config").attr("TAVEMO_HTTP_SERVER");
    py::object url = base.attr("__add__")(py::str(path));

    py::object limit = global("_HTTP_TIMEOUT");
    bool expired = false;
    py::object reply;
    try {
        reply = post_within(requests, url, body, limit, expired, [](py::object response) {
            response.attr("raise_for_status")();
            return response.attr("json")();
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(requests.attr("exceptions").attr("RequestException"))) throw;
        if (expired) {
            std::string why = cat("no complete reply within ", limit, " s");
            print(cat(failure, why));
            note_request_failure(self, py::str(why));
        } else {
            print(cat(failure, e.value()));
            note_request_failure(self, py::str(quorlix::request_failure_text(e.value())));
        }
        return py::bool_(false);
    }
    if (expired) {
        std::string why = cat("no complete reply within ", limit, " s");
        print(cat(failure, why));
        note_request_failure(self, py::str(why));
        return py::bool_(false);
    }
    // The backend answers with a JSON object; any other JSON value is a failed request.
    if (!PyDict_Check(reply.ptr())) {
        std::string why = cat("the reply is not a JSON object: ", py::repr(reply));
        print(cat(failure, why));
        note_request_failure(self, py::str(why));
        return py::bool_(false);
    }
    note_request_failure(self, py::none());
    print(success(reply));
    return py::bool_(true);
}

py::object end_episode(py::object self, py::object http_server_url) {
    py::dict body;
    body["userId"] = self.attr("user_id");
    body["repoId"] = self.attr("repo_id");
    return episode_request(self, http_server_url, "/sessions/episodes/end", body,
                           "[gRPC Client] Failed to end episode: ", [](py::handle reply) {
                               return cat("[gRPC Client] Episode ",
                                          reply.attr("get")("episodeIndex"),
                                          " ended, total episodes: ",
                                          reply.attr("get")("totalEpisodes"));
                           });
}

py::object reset_episode(py::object self, py::object http_server_url) {
    py::dict body;
    body["userId"] = self.attr("user_id");
    py::object done = episode_request(self, http_server_url, "/sessions/episodes/reset", body,
                                      "[gRPC Client] Failed to reset episode: ", [](py::handle reply) {
                                          return cat("[gRPC Client] Episode reset, ",
                                                     reply.attr("get")("framesCleared"), " frames cleared");
                                      });
    // The discarded take no longer counts in its episode's delivery figures: the next take of
    // the same episode index starts from nothing (the client's totals keep every frame).
    if (truthy(done)) entry_of(self).accounting->restart_last_episode();
    return done;
}

// Why the last episode request failed, or None when it succeeded (or none was made).
py::object episode_request_failure(py::object self) {
    auto it = g_clients->find(self.ptr());
    if (it == g_clients->end() || !it->second.request_failure) return py::none();
    return it->second.request_failure;
}

}  // namespace upload
