// Shared ground of the streamer module: the module's imported names (looked up when used), the
// module object, the tests on Python values that its parts use, the weak link from a handler to
// its streamer, and how a value received from the browser appears in a log line. Private to
// quorlix/webrtc_streamer.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../browser_link.hpp"
#include "../common/log.hpp"
#include "../common/text.hpp"
#include "../common/values.hpp"

#include <string>

namespace webrtc_streamer {

using namespace ix;
using browser_link::assertion_failed;
using quorlix::equals;
using quorlix::log_line;

// The module's imported names, looked up at call time so that programs and tests can patch them.
Globals global;
PyObject* this_module = nullptr;  // borrowed: the module outlives its functions

// Received values quoted in log lines are cut to this many characters: a browser must not be able
// to fill the log with one message.
constexpr Py_ssize_t kLoggedValueLimit = 200;

bool is_set(py::handle obj) { return !obj.is_none(); }
bool is_text(py::handle obj) { return PyUnicode_Check(obj.ptr()) != 0; }

// A value received from the browser as it may appear in a log line: control characters escaped
// (so that a message cannot forge log lines), cut to kLoggedValueLimit characters.
std::string cut_for_log(py::handle value) { return quorlix::shown_in_log(value, kLoggedValueLimit); }

// The handlers registered on the channel and the peer connection refer to the streamer weakly, so
// that a closed streamer and the channel it keeps do not hold each other alive.
py::object strong(const py::weakref& ref) { return ref(); }

}  // namespace webrtc_streamer
