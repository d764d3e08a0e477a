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

    for (auto piece : sdp.attr("split")("\n")) {
        py::object line = py::reinterpret_borrow<py::object>(piece).attr("strip")();
        if (truthy(line.attr("startswith")("m="))) {
            ++current_mline_index;
        } else if (truthy(line.attr("startswith")("a=mid:"))) {
            current_mid = line[py::slice(6, std::nullopt, std::nullopt)];
        } else if (truthy(line.attr("startswith")("a=candidate:"))) {
            std::exception_ptr err;
            py::object cm;
            try {
                py::dict body;
                body["sender"] = "robot";
                body["userId"] = self.attr("user_id");
                body["candidate"] = line[py::slice(2, std::nullopt, std::nullopt)];
                body["sdpMid"] = current_mid;
                body["sdpMLineIndex"] = current_mline_index;
                cm = self.attr("_session").attr("post")(url_for(self, "/webrtc/ice"), "json"_a = body,
                                                        "timeout"_a = client_timeout(kRequestTimeout));
                co_await cm.attr("__aenter__")();
            } catch (...) {
                keep_if_ordinary(err);  // a failed post is dropped; the next candidate is still sent
            }
            if (!err && cm) {
                try {
                    co_await exit_request(cm, nullptr);
                } catch (...) {
                    keep_if_ordinary(err);
                }
            }
        }
    }
    co_return py::none();
}

// One GET of a poll. Gives (reply, problem): the parsed body when the status is 200 and the body
// is a JSON object, else None; `problem` says why a 200 reply was not a JSON object (None when it
// was, or when the status was not 200). Errors of the request itself pass to the caller.
Coro<> get_json(py::object self, std::string path, py::dict params) {
    py::object cm = self.attr("_session").attr("get")(url_for(self, path.c_str()), "params"_a = params,
                                                      "timeout"_a = client_timeout(kRequestTimeout));
    py::object response = co_await cm.attr("__aenter__")();
    std::exception_ptr err;
    py::object data = py::none();
    py::object problem = py::none();
    try {
        if (equals(response.attr("status"), py::int_(200))) {
            std::exception_ptr body_err;
            try {
                data = co_await response.attr("json")();
            } catch (...) {
                keep_if_ordinary(body_err);
            }
            if (body_err) {
                problem = py::str(describe(body_err));
                data = py::none();
            } else if (!py::isinstance<py::dict>(data)) {
                problem = py::str("the body is a JSON " + str(py::type::of(data).attr("__name__")));
                data = py::none();
            }
        }
    } catch (...) {
        err = std::current_exception();
    }
    co_await exit_request(cm, err);
    if (err) std::rethrow_exception(err);
    co_return py::make_tuple(data, problem);
}

Coro<> streamer_poll_ice_candidates(py::object self) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    py::object idx = py::int_(0);

    while (truthy(self.attr("_running")) && is_set(self.attr("peer_connection"))) {
        std::exception_ptr err;
        try {
            py::dict params;
            params["userId"] = self.attr("user_id");
            params["receiver"] = "robot";
            params["since"] = idx;
            py::tuple reply = co_await get_json(self, "/webrtc/ice", params);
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
            }
        } catch (...) {
            keep_if_ordinary(err);  // a failed cycle changes nothing; the next one follows
        }
        co_await sleep_for(kIcePollInterval);
    }
    co_return py::none();
}

Coro<> streamer_poll_answer(py::object self) {
    if (!is_set(self.attr("_session"))) assertion_failed();
    // A signalling server that answers with something other than a JSON object is reported once
    // per poll (that is, per connect), and polled on like any other failed cycle.
    bool reported = false;
    while (truthy(self.attr("_running"))) {
        std::exception_ptr err;
        try {
            py::dict params;
            params["userId"] = self.attr("user_id");
            py::tuple reply = co_await get_json(self, "/webrtc/answer", params);
            py::object data = reply[0];
            if (is_set(data) && truthy(data.attr("get")("sdp"))) co_return data;
            if (is_set(reply[1]) && !reported) {
                reported = true;
                log_line("warning", "WebRTC answer poll: the signalling server's reply is not a JSON object (" +
                                        cut_for_log(reply[1]) + "); still polling");
            }
        } catch (...) {
            keep_if_ordinary(err);
        }
        co_await sleep_for(kAnswerPollInterval);
    }
    co_return py::none();
}

// Applies the browser's answer. Whatever makes it unusable (an SDP that is not text, a truncated
// or malformed SDP, an unknown type) gives one error that names the answer as the cause, with the
// WebRTC library's own reason, instead of an error from deep inside the library.
Coro<> apply_answer(py::object self, py::object answer) {
    py::object sdp = answer[py::str("sdp")];
    py::object type = answer.attr("get")("type");
    if (!truthy(type)) type = answer.attr("get")("sdpType");
    if (!truthy(type)) type = py::str("answer");

    std::exception_ptr err;
    std::string reason;
    if (!is_text(sdp)) {
        reason = "the SDP is not text but " + str(py::type::of(sdp).attr("__name__"));
    } else {
        try {
            py::object description = global("RTCSessionDescription")("sdp"_a = sdp, "type"_a = type);
            co_await self.attr("peer_connection").attr("setRemoteDescription")(description);
        } catch (...) {
            keep_if_ordinary(err);
        }
        if (!err) co_return py::none();
        reason = describe(err);
    }
    py::object error = py::handle(PyExc_ValueError)("Invalid answer from the browser: " + reason);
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
    py::object cm = self.attr("_session").attr("post")(url_for(self, "/webrtc/offer"), "json"_a = body,
                                                       "timeout"_a = client_timeout(kOfferTimeout));
    py::object response = co_await cm.attr("__aenter__")();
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
