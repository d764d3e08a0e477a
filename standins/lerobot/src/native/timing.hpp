// Precise waiting for control loops: sleeps for the bulk of the wait and spins for the last
// stretch, so that a wait ends within a few microseconds of its deadline.
#pragma once

#include <chrono>

namespace lr {

// Waits until the deadline of the steady clock. Call it without holding the GIL.
void wait_until(std::chrono::steady_clock::time_point deadline);

}  // namespace lr
