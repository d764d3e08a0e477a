// The upload client's tunables (the defaults of the module globals that tests and programs may
// change) and the texts of the uploads given up by the link. Private to quorlix/grpc_client.cpp
// (one translation unit).
#pragma once

#include "common.hpp"

namespace upload {

constexpr double kDefaultWait = 5.0;
constexpr double kThrottleSleep = 0.1;
// Time limit in seconds of one DoPut (connect, write, close), the module's `_DO_PUT_TIMEOUT`. A
// stalled server must not hold an upload for ever: without a limit the uploads queued behind it,
// the throttle and shutdown() would wait with it.
constexpr double kDoPutTimeout = 10.0;
// How long an outage of a server that was reachable is ridden out by retrying (`_RETRY_WINDOW`),
// and, once a DoPut ran into its time-out, how often one upload probes the stalled server
// (`_PROBE_INTERVAL`) and with which call time-out (`_PROBE_TIMEOUT`).
constexpr double kRetryWindow = 10.0;
constexpr double kProbeInterval = 1.0;
constexpr double kProbeTimeout = 2.0;
// Time shutdown() gives the queued uploads (`_SHUTDOWN_TIMEOUT`); then what is still queued is
// abandoned and a native DoPut in flight is cancelled (one through a replaced `client` ends
// within its call time-out).
constexpr double kShutdownTimeout = 10.0;
// The same at the interpreter's exit, for all clients together (`_EXIT_TIMEOUT`).
constexpr double kExitTimeout = 2.0;
// Time limit of a whole episode request (`_HTTP_TIMEOUT`): connecting, sending, and reading the
// whole reply.
constexpr double kHttpTimeout = 10.0;

constexpr const char* kSkipped =
    "upload skipped: the Flight server did not answer an earlier upload before its deadline";
constexpr const char* kAbandoned = "upload abandoned: the client is shutting down";

}  // namespace upload
