// One request to the backend's HTTP API and what its reply tells, for the requests whose outcome
// matters (the episode end and reset, the dataset export, the state that settles them):
//
// - taken: a status below 400 and a body, within the request's size limit, that is a JSON object;
// - failed: the backend refused it (an error status), or it never reached the backend (no
//   connection could be made, the URL is no URL): the backend did not act on it;
// - unknown: it may have reached the backend, but no readable reply came back (the connection
//   broke, the reply was cut, it did not come within the time limit, it is larger than the limit,
//   not JSON or not a JSON object): the backend may or may not have acted on it. The caller settles
//   such a request before anything depends on it.
//
// Every text that comes from the outside (the library's error, a part of the reply) is cut to
// kOutsideTextLimit characters.
#pragma once

#include <quorlix_interop/interop.hpp>

#include "log.hpp"
#include "request_failure.hpp"
#include "text.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace quorlix {

namespace py = pybind11;
using namespace pybind11::literals;

enum class Answer { taken, failed, unknown };

struct BackendReply {
    Answer outcome = Answer::failed;
    py::object value;   // the reply's JSON object, when taken
    std::string error;  // what went wrong, one line (for the request's own failure line)
    std::string why;    // the same as the operator is told (an error status as "the backend answered ...")
};

// Whether a `requests` error means that the request never left (no connection could be made, or
// the URL is no HTTP URL), so that the backend cannot have acted on it.
inline bool never_sent(py::handle error, py::handle requests) {
    py::object exceptions = requests.attr("exceptions");
    for (const char* name : {"ConnectTimeout", "InvalidURL", "MissingSchema", "InvalidSchema", "URLRequired"}) {
        py::object type = py::getattr(exceptions, name, py::none());
        if (!type.is_none() && PyObject_IsInstance(error.ptr(), type.ptr()) == 1) return true;
    }
    if (PyObject_IsInstance(error.ptr(), exceptions.attr("ConnectionError").ptr()) != 1) return false;
    // A connection error of the library wraps urllib3's: a new connection that failed (refused,
    // unresolvable, unreachable) means nothing was sent.
    py::object new_connection = ix::import("urllib3.exceptions", "NewConnectionError");
    py::tuple args = py::getattr(error, "args", py::tuple());
    if (py::len(args) == 0) return false;
    py::object inner = args[0];
    py::object reason = py::getattr(inner, "reason", py::none());
    return PyObject_IsInstance(inner.ptr(), new_connection.ptr()) == 1 ||
           PyObject_IsInstance(reason.ptr(), new_connection.ptr()) == 1;
}

// Makes the request (`method` "get" or "post", with `kwargs` such as json= or params=) bounded to
// `limit` seconds in all, reads at most `max_bytes` of its reply, and tells what it means. With
// `cut_out`, as ix::request_within. Errors other than the HTTP library's propagate.
inline BackendReply ask_backend(py::object requests, const char* method, py::object url, py::dict kwargs,
                                py::object limit, std::size_t max_bytes, py::object* cut_out = nullptr) {
    BackendReply out;
    std::string unreadable;  // why a reply that came is of no use, or empty
    bool expired = false;
    py::object value;
    try {
        value = ix::request_within(
            requests, method, url, kwargs, limit, expired,
            [&](py::object response) -> py::object {
                response.attr("raise_for_status")();
                std::optional<py::bytes> body = ix::body_within(response, max_bytes);
                if (!body) {
                    unreadable = ix::cat("the reply is larger than ", max_bytes, " bytes");
                    return py::none();
                }
                py::object parsed;
                try {
                    parsed = ix::import("json").attr("loads")(*body);
                } catch (py::error_already_set& e) {
                    // Not JSON, not text, or nested too deeply for the parser.
                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
                    unreadable = "the reply is not JSON (" + error_line(e.value(), kOutsideTextLimit) + ")";
                    return py::none();
                }
                if (!PyDict_Check(parsed.ptr())) {
                    unreadable = "the reply is not a JSON object: " + shown_in_log(py::repr(parsed), kOutsideTextLimit);
                    return py::none();
                }
                return parsed;
            },
            cut_out);
    } catch (py::error_already_set& e) {
        if (!e.matches(requests.attr("exceptions").attr("RequestException"))) throw;
        if (expired) {
            out.outcome = Answer::unknown;
            out.error = out.why = ix::cat("no complete reply within ", limit, " s");
            return out;
        }
        out.outcome = never_sent(e.value(), requests) || !py::getattr(e.value(), "response", py::none()).is_none()
                          ? Answer::failed
                          : Answer::unknown;
        out.error = shown_in_log(e.value(), kOutsideTextLimit);
        out.why = request_failure_text(e.value());
        return out;
    }
    if (!unreadable.empty()) {
        out.outcome = Answer::unknown;
        out.error = out.why = unreadable;
        return out;
    }
    out.outcome = Answer::taken;
    out.value = value;
    return out;
}

// Bytes read at most of the backend's reply to the state request below.
inline constexpr std::size_t kStateReplyLimit = 64 * 1024;

// The state of the user's recording on the backend, as the operator's page reads it: GET
// "/api/recording?userId=U", a JSON object whose "episodesEnded" counts the episodes ended since the
// last export and "episodeFrames" the frames of the open episode. It settles a request whose
// outcome is unknown.
inline BackendReply recording_state(py::object requests, py::object base, py::object user_id, py::object limit,
                                    py::object* cut_out = nullptr) {
    py::dict params;
    params["userId"] = std::move(user_id);
    py::dict kwargs;
    kwargs["params"] = params;
    return ask_backend(std::move(requests), "get", base.attr("__add__")(py::str("/api/recording")), kwargs,
                       std::move(limit), kStateReplyLimit, cut_out);
}

// A count of the backend's state (a whole number, 0 or more), or nothing (with `why`).
inline std::optional<long long> state_count(const BackendReply& state, const char* key, std::string& why) {
    if (state.outcome != Answer::taken) {
        why = "its state could not be read: " + state.error;
        return std::nullopt;
    }
    py::object value = state.value.attr("get")(key);
    int overflow = 0;
    long long n = -1;
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    if (overflow != 0 || n < 0) {
        why = ix::cat("its state gives no count of \"", key, "\"");
        return std::nullopt;
    }
    return n;
}

}  // namespace quorlix
