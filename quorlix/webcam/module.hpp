// Shared ground of webcam mode: the module's imported names (looked up when used), its time
// limits and poll times, the reasons a session ends, and the steady clock of the reader.
// Private to quorlix/webcam.cpp (one translation unit).
#pragma once

#include <quorlix_interop/interop.hpp>

#include "../common/args.hpp"
#include "../common/camera_keys.hpp"
#include "../common/log.hpp"
#include "../common/values.hpp"

#include <chrono>
#include <cstddef>

namespace webcam {

using namespace ix;
using quorlix::contains;
using quorlix::unpack;

// The module's imported names, looked up at call time.
Globals global;

constexpr double kConnectTimeout = 30.0;   // seconds to wait for the browser
constexpr double kPreviewPoll = 0.01;      // command poll while choosing cameras and waiting
constexpr double kRecordingPoll = 0.001;   // command poll of each recording pass
constexpr double kReadGrace = 0.5;         // a read is awaited this long before commands are taken again
constexpr double kStallReport = 2.0;       // a read that has not come back after this is reported
constexpr double kReleaseWait = 0.5;       // the end of a run waits this long for a read under way
constexpr double kExitWait = 0.5;          // the exit hook waits this long for a reader to end
constexpr double kStatusFlush = 0.5;       // the last status gets this long to leave before the close
constexpr size_t kShownLength = 200;       // error lines for the log and the page are cut to this length

constexpr const char* kEndedByOperator = "Session ended by the operator";

// The stop signal that cancelled the current run (0: none yet), for the reason the page is given
// and the exit status of a process that cannot wait for a stuck camera.
int run_stop_signal = 0;

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace webcam
