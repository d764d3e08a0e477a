// Before the browser sign-in: one request to the backend's HTTP API, so that an address that
// cannot be reached (a typo in TAVEMO_HTTP_SERVER, a backend that is down) ends the recording at
// once with one error naming the address and the reason, rather than after a sign-in that waits
// for minutes and a signalling that polls in vain. Any HTTP reply, whatever its status, shows the
// backend reachable; its body is not read.
#pragma once

#include <quorlix_interop/interop.hpp>

#include "text.hpp"

namespace quorlix {

namespace py = pybind11;

// Seconds the request may take as a whole.
inline constexpr double kBackendCheckTimeout = 5.0;

// Raises ConnectionError naming `base_url` when the backend there cannot be reached.
inline void check_backend_reachable(py::object base_url) {
    py::object requests = ix::import("requests");
    bool expired = false;
    std::string problem;
    try {
        ix::request_within(requests, "get", base_url, py::dict(), py::float_(kBackendCheckTimeout), expired,
                           [](py::object) { return py::object(py::none()); }, nullptr);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(requests.attr("exceptions").attr("RequestException"))) throw;
        problem = expired ? ix::cat("no reply within ", kBackendCheckTimeout, " s")
                          : shown_in_log(e.value(), kOutsideTextLimit);
    }
    ix::raise(PyExc_ConnectionError,
              ix::cat("The backend at ", shown_in_log(base_url, kOutsideTextLimit), " cannot be reached (", problem,
                      "): check TAVEMO_HTTP_SERVER and the network"));
}

}  // namespace quorlix
