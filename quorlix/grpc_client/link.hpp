// The state of one client's link to its Flight server, shared by both upload workers, the waits
// and shutdown. It decides, before and after each DoPut attempt, whether to go, retry, skip or
// give up:
//
// - unreachable: an attempt that failed because no connection could be made (the server is down
//   or restarting) is retried, in order, with back-off, for as long as the client lives (the
//   uploads behind it wait in their queue, on disk beyond the memory budget); shutdown's time
//   limit ends it. `_RETRY_WINDOW` is how long an episode end waits for such retries before it
//   goes on with the frames still pending. Only a link that has delivered before retries: a server that was never
//   reached (a wrong address) costs no waiting. A call that a server going down cancelled before
//   handling it counts as unreachable too. Other failures after the connection was made are never
//   retried, since the server may already have stored the batch.
// - stalled: once a DoPut has run into its call time-out, the uploads behind it are skipped at
//   once instead of each waiting the whole time-out again; every `_PROBE_INTERVAL` seconds one of
//   them tries with a short time-out, and its success ends the stall.
// - aborted: shutdown ran out of time, or the interpreter is exiting: queued uploads return at
//   once without a line, back-off sleeps end, the DoPut in flight is cancelled, and the count of
//   abandoned batches is kept for the summary line.
//
// Batches dropped because of an outage or a stall are counted and reported to the log when the
// link recovers and at shutdown.
#pragma once

#include "common.hpp"

#include "arrow_adapter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string_view>
#include <vector>

namespace upload {

using Clock = std::chrono::steady_clock;

// Why an attempt failed, as far as the link is concerned.
enum class Failure { unreachable, timed_out, other };

// The texts gRPC gives when no connection to the server could be made (refused, unresolvable,
// every address failing): the request never left the client.
inline bool is_connect_failure(std::string_view message) {
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* text : {"failed to connect", "connection refused", "connect failed",
                             "dns resolution failed", "name resolution"}) {
        if (lower.find(text) != std::string::npos) return true;
    }
    return false;
}

// The link's tunables, read from the module's globals at each upload so tests and programs can
// change them.
struct LinkTimes {
    double retry_window = 10.0;   // seconds an outage is ridden out
    double probe_interval = 1.0;  // seconds between probes while stalled
    double probe_timeout = 2.0;   // call time-out of a probe
};

class Link {
public:
    enum class Gate { go, probe, skip, abort };

    Gate before_attempt(const LinkTimes& times) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (aborted_) return Gate::abort;
        if (!stalled_until_) return Gate::go;
        Clock::time_point now = Clock::now();
        if (now < *stalled_until_) return Gate::skip;
        // This attempt is the probe: the other worker skips meanwhile.
        stalled_until_ = now + seconds(times.probe_interval);
        return Gate::probe;
    }

    // A delivered batch: the link is up. Returns the batches dropped since the last report.
    int64_t succeeded() {
        std::lock_guard<std::mutex> lock(mutex_);
        ever_up_ = true;
        outage_until_.reset();
        stalled_until_.reset();
        return unreported.exchange(0);
    }

    // After a failed attempt: the pause before the next attempt, or nothing when the batch is to
    // be given up.
    std::optional<Clock::duration> retry_after(Failure failure, int attempt, const LinkTimes& times) {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point now = Clock::now();
        if (aborted_) return std::nullopt;
        if (failure == Failure::timed_out) {
            stalled_until_ = now + seconds(times.probe_interval);
            return std::nullopt;
        }
        if (failure != Failure::unreachable || !ever_up_) return std::nullopt;
        if (!outage_until_) outage_until_ = now + seconds(times.retry_window);
        // 50 ms, doubling up to 0.5 s, for as long as the client lives.
        return seconds(std::min(0.5, 0.05 * double(1 << std::min(attempt, 4))));
    }

    // Sleeps without the GIL; false when the link was aborted meanwhile.
    bool pause(Clock::duration d) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, d, [&] { return aborted_; });
        return !aborted_;
    }

    // Seconds left of the retry window of the outage being ridden out (0 when there is none, or
    // once the window has passed): how long an episode end waits for the retries.
    double outage_left() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!outage_until_) return 0.0;
        return std::max(0.0, std::chrono::duration<double>(*outage_until_ - Clock::now()).count());
    }

    // The server is unreachable and uploads are being retried.
    bool in_outage() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outage_until_.has_value();
    }

    // Batches given up because of an outage or a stall and not yet reported to the log, and
    // batches abandoned by an abort, for shutdown's line.
    std::atomic<int64_t> unreported{0};
    std::atomic<int64_t> abandoned{0};

    // Gives up: back-off sleeps end, the DoPut in flight is cancelled, and what comes later
    // returns at once.
    void abort() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            aborted_ = true;
            for (arrow_adapter::DataStream* call : calls_) call->TryCancel();
        }
        cv_.notify_all();
    }

    // A DoPut in flight (each worker has its own), for abort() to cancel, for as long as the
    // object lives.
    class Call {
    public:
        Call(Link& link, arrow_adapter::DataStream& stream) : link_(link), stream_(stream) {
            std::lock_guard<std::mutex> lock(link_.mutex_);
            link_.calls_.push_back(&stream);
            if (link_.aborted_) stream.TryCancel();
        }
        ~Call() {
            std::lock_guard<std::mutex> lock(link_.mutex_);
            std::erase(link_.calls_, &stream_);
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Link& link_;
        arrow_adapter::DataStream& stream_;
    };

    bool aborted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }

    static Clock::duration seconds(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ever_up_ = false;
    bool aborted_ = false;
    std::optional<Clock::time_point> outage_until_;
    std::optional<Clock::time_point> stalled_until_;
    std::vector<arrow_adapter::DataStream*> calls_;
};

// How a delivery ended.
enum class Outcome { delivered, failed, skipped, abandoned };

// Makes DoPut attempts as the link allows: `attempt(timeout)` makes one and returns nothing on
// success or the kind of its failure; `pause(duration)` waits before a retry. A batch is retried
// while the link rides out an outage, skipped while the server is stalled, and given up at once
// when the client is aborted. `recovered` gets the count of batches dropped before a delivery
// that ended an outage or a stall, for the log.
template <typename Attempt, typename Pause>
Outcome attempts(Link& link, const LinkTimes& times, std::optional<double> timeout, int64_t& recovered,
                 Attempt&& attempt, Pause&& pause) {
    for (int tries = 0;; ++tries) {
        std::optional<double> t = timeout;
        switch (link.before_attempt(times)) {
            case Link::Gate::abort: return Outcome::abandoned;
            case Link::Gate::skip: ++link.unreported; return Outcome::skipped;
            case Link::Gate::probe: t = t ? std::min(*t, times.probe_timeout) : times.probe_timeout; break;
            case Link::Gate::go: break;
        }
        std::optional<Failure> failure = attempt(t);
        if (!failure) {
            recovered = link.succeeded();
            return Outcome::delivered;
        }
        if (std::optional<Clock::duration> wait = link.retry_after(*failure, tries, times)) {
            pause(*wait);
            continue;
        }
        // A call that shutdown cancelled (or that failed meanwhile) is abandoned by the shutdown,
        // not dropped by an outage or a stall: it is counted once, in shutdown's line.
        if (link.aborted()) return Outcome::abandoned;
        if (*failure != Failure::other) ++link.unreported;
        return Outcome::failed;
    }
}

}  // namespace upload
