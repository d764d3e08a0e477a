// A pool of native threads for work on raw memory: jobs handed over whole (post), and work that
// splits into independent pieces (for_each: the cameras of one frame, their colour conversions,
// their JPEG encodings), of which the caller runs pieces itself while the pool's threads take the
// others, so one piece costs no hand-over at all and n pieces wake at most n - 1 threads. The threads never run Python code and hold no Python object:
// a caller releases the GIL around the work, and the threads may sleep on through the
// interpreter's finalisation. One pool per extension module, started at its first use; a forked
// child starts its own.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorlix {

class WorkPool {
public:
    // The module's pool: one thread fewer than the machine has processors (the caller works
    // too), at least one and at most 15.
    static WorkPool& shared() {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { instance() = nullptr; }); });
        WorkPool*& pool = instance();
        static std::mutex making;
        std::lock_guard<std::mutex> lock(making);
        if (pool == nullptr) {
            const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
            pool = new WorkPool(std::clamp(cpus, 2u, 16u) - 1);  // never destroyed: see the top
        }
        return *pool;
    }

    // Runs fn(i) for every i in [0, n), on the calling thread and, when `spread`, on up to n - 1
    // of the pool's threads, and returns once every piece has run. An exception of a piece is
    // thrown here (the first one; the other pieces still run). Spreading costs processor time
    // (the threads' wake-ups, the images' memory read on other processors): worth it only when
    // the whole job would hold the caller too long.
    void for_each(size_t n, const std::function<void(size_t)>& fn, bool spread = true) {
        if (n == 0) return;
        if (n == 1 || !spread) {
            for (size_t i = 0; i < n; ++i) fn(i);
            return;
        }
        auto batch = std::make_shared<Batch>(n, fn);
        const size_t helpers = std::min(n - 1, threads_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < helpers; ++i) queue_.push_back([batch] { batch->run(); });
        }
        for (size_t i = 0; i < helpers; ++i) work_.notify_one();
        batch->run();
        std::unique_lock<std::mutex> lock(batch->mutex);
        batch->finished.wait(lock, [&] { return batch->done == batch->n; });
        if (batch->error) std::rethrow_exception(batch->error);
    }

    // Runs `job` on one of the pool's threads and returns at once. The job must not throw.
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(job));
        }
        work_.notify_one();
    }

    size_t threads() const { return threads_; }

private:
    struct Batch {
        Batch(size_t n, const std::function<void(size_t)>& fn) : n(n), fn(fn) {}
        const size_t n;
        const std::function<void(size_t)>& fn;  // the caller's, alive until the last piece is done
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::condition_variable finished;
        size_t done = 0;  // under `mutex`
        std::exception_ptr error;

        // Takes pieces until none is left.
        void run() {
            for (size_t i; (i = next.fetch_add(1)) < n;) {
                std::exception_ptr failed;
                try {
                    fn(i);
                } catch (...) {
                    failed = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (failed && !error) error = failed;
                if (++done == n) finished.notify_all();
            }
        }
    };

    static WorkPool*& instance() {
        static WorkPool* pool = nullptr;
        return pool;
    }

    explicit WorkPool(size_t threads) : threads_(threads) {
        for (size_t i = 0; i < threads_; ++i) std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    const size_t threads_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace quorlix
