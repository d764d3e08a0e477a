// The one-line text of why a request to the backend failed, as a caller keeps it for the operator
// (an episode end the backend refused, an export that did not start): the HTTP status and reason
// when the backend answered, else the error's own text, cut to kOutsideTextLimit characters.
#pragma once

#include <quorlix_interop/interop.hpp>

#include "text.hpp"

#include <string>

namespace quorlix {

// `error` is the exception a `requests` call raised (HTTPError, ConnectionError, ...).
inline std::string request_failure_text(pybind11::handle error) {
    namespace py = pybind11;
    py::object response = py::getattr(error, "response", py::none());
    if (!response.is_none()) {
        py::object status = py::getattr(response, "status_code", py::none());
        py::object reason = py::getattr(response, "reason", py::none());
        if (!status.is_none()) {
            std::string text = "the backend answered " + py::str(status).cast<std::string>();
            if (!reason.is_none() && PyObject_IsTrue(reason.ptr()) == 1) text += " " + py::str(reason).cast<std::string>();
            return shown_in_log(py::str(text), kOutsideTextLimit);
        }
    }
    return shown_in_log(error, kOutsideTextLimit);
}

}  // namespace quorlix
