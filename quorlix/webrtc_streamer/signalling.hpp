// Signalling with the backend over HTTP: the offer with its local candidates, the polls for the
// browser's candidates and answer, the answer applied, and the connect that runs them in turn.
// Private to quorlix/webrtc_streamer.cpp (one translation unit).
#pragma once

#include "module.hpp"

#include <exception>
#include <optional>
#include <string>

namespace webrtc_streamer {

constexpr double kOfferTimeout = 5.0;
constexpr double kRequestTimeout = 1.0;
constexpr double kIcePollInterval = 0.5;
constexpr double kAnswerPollInterval = 1.0;
// Bytes read at most of a poll's reply: the browser's candidates (a few hundred bytes each) and
// its answer (an SDP of a few kilobytes per track). A larger reply is a failed cycle, read no
// further, so that neither the memory nor the event loop that carries the video is at its mercy.
constexpr size_t kIceReplyLimit = 64 * 1024;
constexpr size_t kAnswerReplyLimit = 256 * 1024;

// A signalling request made again and again (a poll, the candidate posts): its first failure is
// said with the reason, the following ones are counted, and the count is said when it answers
// again or when the requests stop while it still fails. A server that cannot be reached is so
// never waited on in silence, nor does it fill the log.
class FailureNote {
public:
    explicit FailureNote(std::string what) : what_(std::move(what)) {}

    // A failed request, and why; `first_line` is said at the first of a run of failures.
    void failed(const std::string& reason, const std::string& first_line) {
        if (failures_++ == 0) log_line("warning", first_line);
        last_ = reason;
    }
    void failed(const std::string& reason, double interval) {
        failed(reason, cat("Signalling: ", what_, " failed (", reason, "); asked again every ",
                           py::repr(py::float_(interval)).cast<std::string>(), " s"));
    }

    void succeeded() {
        if (failures_ == 0) return;
        log_line("info", cat("Signalling: ", what_, " answered again after ", failures_, " failed request(s)"));
        failures_ = 0;
    }

    // The requests stop (the poll ends) while the last ones failed.
    void stopped() {
        if (failures_ == 0) return;
        log_line("warning", cat("Signalling: ", what_, " failed ", failures_, " time(s) in a row (last: ", last_, ")"));
        failures_ = 0;
    }

private:
    std::string what_;
    long long failures_ = 0;
    std::string last_;
};

py::object client_timeout(double total) { return global("aiohttp").attr("ClientTimeout")("total"_a = total); }

std::string url_for(py::handle self, const char* path) {
    return str(self.attr("signaling_url")) + path;
}

// The exception held by `err` when it is an ordinary error (what `except Exception` catches);
// anything else (cancellation, GeneratorExit, interrupts) is thrown on.
void keep_if_ordinary(std::exception_ptr& slot) {
    try {
        throw;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        slot = std::current_exception();
    } catch (std::exception&) {
        slot = std::current_exception();
    }
}

// "Type: text" of an ordinary error kept by keep_if_ordinary.
std::string describe(const std::exception_ptr& err) {
    try {
        std::rethrow_exception(err);
    } catch (py::error_already_set& e) {
        std::string text = str(e.value());
        std::string type = e.type().attr("__name__").cast<std::string>();
        return text.empty() ? type : type + ": " + text;
    } catch (std::exception& e) {
        return e.what();
    }
}

// Leaves an `async with` block of an aiohttp request context, passing on the exception that
// ended the block, if any.
Coro<> exit_request(py::object cm, std::exception_ptr err) {
    if (!err) {
        co_await cm.attr("__aexit__")(py::none(), py::none(), py::none());
        co_return py::none();
    }
    py::object type = py::none(), value = py::none(), trace = py::none();
    try {
        std::rethrow_exception(err);
    } catch (py::error_already_set& e) {
        type = e.type();
        value = e.value();
        trace = e.trace();
    } catch (...) {
    }
    co_await cm.attr("__aexit__")(type, value, trace);
    co_return py::none();
}

Coro<> streamer_send_candidates_from_sdp(py::object self, py::object sdp) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    py::object current_mid = py::none();
    long current_mline_index = -1;
    FailureNote note("POST " + url_for(self, "/webrtc/ice"));

    for (auto piece : sdp.attr("split")("\n")) {
        py::object line = py::reinterpret_borrow<py::object>(piece).attr("strip")();
        if (truthy(line.attr("startswith")("m="))) {
            ++current_mline_index;
        } else if (truthy(line.attr("startswith")("a=mid:"))) {
            current_mid = line[py::slice(6, std::nullopt, std::nullopt)];
        } else if (truthy(line.attr("startswith")("a=candidate:"))) {
            std::exception_ptr err;
            py::object cm;
            std::string problem;
            try {
                py::dict body;
                body["sender"] = "robot";
                body["userId"] = self.attr("user_id");
                body["candidate"] = line[py::slice(2, std::nullopt, std::nullopt)];
                body["sdpMid"] = current_mid;
                body["sdpMLineIndex"] = current_mline_index;
                cm = self.attr("_session").attr("post")(url_for(self, "/webrtc/ice"), "json"_a = body,
                                                        "timeout"_a = client_timeout(kRequestTimeout));
                py::object response = co_await cm.attr("__aenter__")();
                py::object status = response.attr("status");
                if (status < py::int_(200) || !(status < py::int_(300))) problem = cat("the backend answered ", status);
            } catch (...) {
                keep_if_ordinary(err);  // a failed post is dropped; the next candidate is still sent
                problem = quorlix::shown_in_log(py::str(describe(err)), quorlix::kOutsideTextLimit);
                cm = py::object();
            }
            if (cm) {
                try {
                    co_await exit_request(cm, nullptr);
                } catch (...) {
                    keep_if_ordinary(err);
                }
            }
            if (problem.empty()) {
                note.succeeded();
            } else {
                note.failed(problem, cat("Signalling: POST ", url_for(self, "/webrtc/ice"), " failed (", problem,
                                         "): the browser may not reach this robot's candidates"));
            }
        }
    }
    note.stopped();
    co_return py::none();
}

// One GET of a poll. Gives (reply, problem): the parsed body when the status is 200 and the body,
// read up to `limit` bytes, is a JSON object declared as JSON, else None with `problem` saying why
// (None only when the reply was of use). `bad_body` tells a reply of status 200 whose body is of
// no use. Errors of the request itself pass to the caller.
Coro<> get_json(py::object self, std::string path, py::dict params, size_t limit) {
    py::object cm = self.attr("_session").attr("get")(url_for(self, path.c_str()), "params"_a = params,
                                                      "timeout"_a = client_timeout(kRequestTimeout));
    py::object response = co_await cm.attr("__aenter__")();
    std::exception_ptr err;
    py::object data = py::none();
    std::string problem;
    bool bad_body = false;
    try {
        py::object status = response.attr("status");
        if (!equals(status, py::int_(200))) {
            problem = cat("the backend answered ", status);
            py::object reason = response.attr("reason");
            if (truthy(reason)) problem += " " + cut_for_log(reason);
        } else {
            bad_body = true;
            py::object length = response.attr("content_length");
            py::object type = response.attr("content_type");
            if (!length.is_none() && length.cast<long long>() > static_cast<long long>(limit)) {
                problem = cat("the reply is larger than ", limit, " bytes");
            } else if (!equals(type, py::str("application/json")) && !truthy(type.attr("endswith")("+json"))) {
                problem = "the reply is not declared as JSON but as " + cut_for_log(type);
            } else {
                // Read up to one byte past the limit: a body that reaches it is too large.
                py::list chunks;
                size_t total = 0;
                for (;;) {
                    py::object chunk = co_await response.attr("content").attr("read")(limit + 1 - total);
                    const size_t n = static_cast<size_t>(PyBytes_Size(chunk.ptr()));
                    if (n == 0) break;
                    chunks.append(chunk);
                    total += n;
                    if (total > limit) break;
                }
                if (total > limit) {
                    problem = cat("the reply is larger than ", limit, " bytes");
                } else {
                    std::exception_ptr body_err;
                    try {
                        data = global("json").attr("loads")(py::bytes("").attr("join")(chunks));
                    } catch (...) {
                        keep_if_ordinary(body_err);
                    }
                    if (body_err) {
                        problem = quorlix::shown_in_log(py::str(describe(body_err)), quorlix::kOutsideTextLimit);
                        data = py::none();
                    } else if (!py::isinstance<py::dict>(data)) {
                        problem = "the body is a JSON " + str(py::type::of(data).attr("__name__"));
                        data = py::none();
                    } else {
                        bad_body = false;
                    }
                }
            }
        }
    } catch (...) {
        err = std::current_exception();
    }
    co_await exit_request(cm, err);
    if (err) std::rethrow_exception(err);
    co_return py::make_tuple(data, problem.empty() ? py::object(py::none()) : py::object(py::str(problem)),
                             py::bool_(bad_body));
}

Coro<> streamer_poll_ice_candidates(py::object self) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    py::object idx = py::int_(0);
    FailureNote note("GET " + url_for(self, "/webrtc/ice"));

    try {
        while (truthy(self.attr("_running")) && is_set(self.attr("peer_connection"))) {
            std::exception_ptr err;
            std::string problem;
            try {
                py::dict params;
                params["userId"] = self.attr("user_id");
                params["receiver"] = "robot";
                params["since"] = idx;
                py::tuple reply = co_await get_json(self, "/webrtc/ice", params, kIceReplyLimit);
                py::object data = reply[0];
                if (is_set(data)) {
                    for (auto item : data.attr("get")("candidates", py::list())) {
                        py::object entry = py::reinterpret_borrow<py::object>(item);
                        py::object text = entry.attr("get")("candidate", "");
                        if (!truthy(text) || truthy(text.attr("__contains__")(".local"))) continue;
                        std::exception_ptr entry_err;
                        try {
                            py::object candidate = global("candidate_from_sdp")(text);
                            candidate.attr("sdpMid") = entry.attr("get")("sdpMid");
                            candidate.attr("sdpMLineIndex") = entry.attr("get")("sdpMLineIndex");
                            co_await self.attr("peer_connection").attr("addIceCandidate")(candidate);
                        } catch (...) {
                            keep_if_ordinary(entry_err);  // this entry only is dropped
                        }
                    }
                    idx = data.attr("get")("nextSince", idx);
                } else if (is_set(reply[1])) {
                    problem = str(reply[1]);
                }
            } catch (...) {
                keep_if_ordinary(err);  // a failed cycle changes nothing; the next one follows
                problem = quorlix::shown_in_log(py::str(describe(err)), quorlix::kOutsideTextLimit);
            }
            if (problem.empty()) {
                note.succeeded();
            } else {
                note.failed(problem, kIcePollInterval);
            }
            co_await sleep_for(kIcePollInterval);
        }
    } catch (py::error_already_set& e) {
        if (is_cancelled(e)) note.stopped();
        throw;
    }
    note.stopped();
    co_return py::none();
}

Coro<> streamer_poll_answer(py::object self) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    FailureNote note("GET " + url_for(self, "/webrtc/answer"));
    try {
        while (truthy(self.attr("_running"))) {
            std::exception_ptr err;
            std::string problem;
            bool bad_body = false;
            try {
                py::dict params;
                params["userId"] = self.attr("user_id");
                py::tuple reply = co_await get_json(self, "/webrtc/answer", params, kAnswerReplyLimit);
                py::object data = reply[0];
                if (is_set(data) && truthy(data.attr("get")("sdp"))) {
                    note.succeeded();
                    co_return data;
                }
                if (is_set(reply[1])) problem = str(reply[1]);
                bad_body = truthy(reply[2]);
            } catch (...) {
                keep_if_ordinary(err);
                problem = quorlix::shown_in_log(py::str(describe(err)), quorlix::kOutsideTextLimit);
            }
            if (problem.empty()) {
                note.succeeded();  // no answer yet: the browser has not answered
            } else if (bad_body) {
                // A signalling server that answers with something other than a JSON object.
                note.failed(problem, "WebRTC answer poll: the signalling server's reply is not a JSON object (" +
                                         problem + "); still polling");
            } else {
                note.failed(problem, kAnswerPollInterval);
            }
            co_await sleep_for(kAnswerPollInterval);
        }
    } catch (py::error_already_set& e) {
        if (is_cancelled(e)) note.stopped();
        throw;
    }
    note.stopped();
    co_return py::none();
}

// Applies the browser's answer. Whatever makes it unusable gives one error that names the cause,
// instead of an error from deep inside the library: the backend, when its reply does not hold an
// SDP text and a type text; the browser's answer, relayed by the backend, when the WebRTC library
// refuses it (a truncated or malformed SDP, an unknown type), with the library's own reason.
Coro<> apply_answer(py::object self, py::object answer) {
    py::object sdp = answer[py::str("sdp")];
    py::object type = answer.attr("get")("type");
    if (!truthy(type)) type = answer.attr("get")("sdpType");
    if (!truthy(type)) type = py::str("answer");

    std::exception_ptr err;
    std::string reason;
    const std::string backend = str(self.attr("signaling_url"));
    if (!is_text(sdp)) {
        reason = "the SDP is not text but " + str(py::type::of(sdp).attr("__name__"));
    } else if (!is_text(type)) {
        reason = "the type is not text but " + str(py::type::of(type).attr("__name__"));
    } else {
        try {
            py::object description = global("RTCSessionDescription")("sdp"_a = sdp, "type"_a = type);
            co_await self.attr("peer_connection").attr("setRemoteDescription")(description);
        } catch (...) {
            keep_if_ordinary(err);
        }
        if (!err) co_return py::none();
        reason = quorlix::shown_in_log(py::str(describe(err)), quorlix::kOutsideTextLimit);
    }
    py::object error = py::handle(PyExc_ValueError)(
        err ? "Invalid answer from the browser (relayed by the backend at " + backend + "): " + reason
            : "Invalid answer from the backend at " + backend + " (GET /webrtc/answer): " + reason);
    if (err) {
        try {
            std::rethrow_exception(err);
        } catch (py::error_already_set& e) {
            error.attr("__cause__") = e.value();
        } catch (...) {
        }
    }
    raise(error);
}

Coro<> streamer_connect(py::object self, py::object camera_names) {
    self.attr("_session") = global("aiohttp").attr("ClientSession")();
    co_await self.attr("create_peer_connection")(camera_names);
    if (!is_set(self.attr("peer_connection"))) assertion_failed();

    // The offer, with the local candidates gathered into its SDP.
    py::object pc = self.attr("peer_connection");
    py::object offer = co_await pc.attr("createOffer")();
    co_await pc.attr("setLocalDescription")(offer);
    py::object local = pc.attr("localDescription");
    if (!is_set(local)) assertion_failed();

    py::object hostname = global("platform").attr("node")();
    if (!truthy(hostname)) hostname = py::str("unknown");
    py::object ip = py::str("unknown");
    try {
        py::object socket = global("socket");
        ip = socket.attr("gethostbyname")(socket.attr("gethostname")());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }

    if (!is_set(self.attr("_session"))) raise(PyExc_RuntimeError, "HTTP session not initialized");

    py::dict body;
    body["type"] = "offer";
    body["sdp"] = local.attr("sdp");
    body["userId"] = self.attr("user_id");
    body["hostname"] = hostname;
    body["ip"] = ip;
    body["cameraNames"] = camera_names;
    const std::string offer_url = url_for(self, "/webrtc/offer");
    py::object cm = self.attr("_session").attr("post")(offer_url, "json"_a = body,
                                                       "timeout"_a = client_timeout(kOfferTimeout));
    py::object response;
    std::exception_ptr offer_err;
    try {
        response = co_await cm.attr("__aenter__")();
    } catch (py::error_already_set& e) {
        // A backend that holds the offer is named, with the bound, rather than a bare time-out.
        if (!e.matches(PyExc_TimeoutError)) throw;
        offer_err = std::current_exception();
    }
    if (offer_err) {
        py::object error = py::handle(PyExc_TimeoutError)(
            cat("The offer (POST ", offer_url, ") got no reply within ", py::repr(py::float_(kOfferTimeout)), " s"));
        try {
            std::rethrow_exception(offer_err);
        } catch (py::error_already_set& e) {
            error.attr("__cause__") = e.value();
        }
        raise(error);
    }
    py::object status = response.attr("status");
    co_await exit_request(cm, nullptr);
    if (!status.equal(py::int_(200))) raise(PyExc_RuntimeError, "Failed to send offer: " + str(status));

    co_await self.attr("_send_candidates_from_sdp")(local.attr("sdp"));

    // Both polls run from here on; a failure while waiting for or applying the answer stops them
    // and closes the streamer before it is passed on.
    self.attr("_running") = true;
    self.attr("_ice_poll_task") = global("asyncio").attr("create_task")(self.attr("_poll_ice_candidates")());

    std::exception_ptr err;
    try {
        py::object answer = co_await self.attr("_poll_answer")();
        if (answer.is_none()) raise(PyExc_RuntimeError, "Polling stopped before receiving an answer");
        co_await apply_answer(self, answer);
    } catch (...) {
        keep_if_ordinary(err);
    }
    if (err) {
        self.attr("_running") = false;
        if (is_set(self.attr("_ice_poll_task"))) self.attr("_ice_poll_task").attr("cancel")();
        co_await self.attr("close")();
        std::rethrow_exception(err);
    }
    co_return py::none();
}
}  // namespace webrtc_streamer
