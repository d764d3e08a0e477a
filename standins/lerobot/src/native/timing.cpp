#include "timing.hpp"

#include <thread>

namespace lr {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The kernel may wake a sleeper this much late; the rest of the wait is spent spinning.
constexpr auto kSpinMargin = std::chrono::microseconds(1500);

}  // namespace

void wait_until(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    if (deadline - now > kSpinMargin) std::this_thread::sleep_until(deadline - kSpinMargin);
    while (Clock::now() < deadline) cpu_relax();
}

}  // namespace lr
