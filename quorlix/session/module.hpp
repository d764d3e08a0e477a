// Shared ground of the session module: the module's imported names (looked up when used), the
// helpers over Python objects that its parts use, and the result wait of the blocking forms.
// Private to quorlix/session.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../browser_link.hpp"
#include "../common/compare.hpp"
#include "../common/log.hpp"

namespace session {

using namespace ix;
using browser_link::assertion_failed;
using quorlix::less_equal;
using quorlix::log_line;

// The module's imported names, looked up at call time.
Globals global;

// A result wait of `timeout` seconds for concurrent.futures: a wait longer than the threading
// module can express (infinity included) is a wait without limit.
py::object result_wait(py::object timeout) {
    if (timeout.is_none()) return timeout;
    py::object limit = global("threading").attr("TIMEOUT_MAX");
    return less_equal(timeout, limit) ? timeout : py::object(py::none());
}

}  // namespace session
