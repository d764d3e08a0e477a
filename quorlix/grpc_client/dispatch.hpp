// Queueing of uploads onto a client's pools without the pools' own submit on the caller's thread.
//
// ThreadPoolExecutor.submit builds a work item and a keyword dict, takes the pool's locks and
// wakes the sleeping worker thread with a system call, all on the caller's thread (the control
// loop). Here each pool instead runs one long-lived drain task, submitted through the pool
// itself, that takes the frames from a native queue: the caller appends to that queue under an
// uncontended mutex and never wakes anybody, while the drain polls the queue without the GIL and
// ends by itself once it has been idle for a while (so the pool's shutdown and the interpreter's
// exit join its thread as usual); the next frame then submits a new drain. The futures are the
// pool's kind of future, made ahead of time on the worker thread, so that the caller allocates
// (and triggers the collector) as little as possible.
#pragma once

#include "common.hpp"
#include "link.hpp"

#include <chrono>
#include <deque>
#include <thread>

namespace upload {

// Where a queued upload's built batch lies in the client's spool file.
struct Spooled {
    uint64_t offset = 0, length = 0;
};

// One queued upload: its future and the worker's arguments, the frame's number for the delivery
// accounting, and, once the upload was moved to the spool file, where its batch lies there (the
// frame's inputs are then released).
struct WorkItem {
    py::object future, self, episode_idx, frame_idx, observation, action, episode_end, fps, robot_type;
    uint64_t seq = 0;
    std::optional<Spooled> spooled;
    bool converting = false;  // being moved to the spool file: not to be taken meanwhile
    bool dropped = false;     // given up before it was sent (no memory and no disk to hold it)
};

class Dispatch {
public:
    // How often an idle drain looks at its queue, and how long it stays without work.
    static constexpr auto kPoll = std::chrono::milliseconds(2);
    static constexpr auto kIdleLimit = std::chrono::milliseconds(100);

    // Marks the drain active; true when the caller must submit a new drain task.
    bool activate() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !std::exchange(active_, true);
    }

    // Queues an item (GIL held); true when no drain is active any more and one must be submitted.
    bool push(WorkItem&& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(item));
        return !std::exchange(active_, true);
    }

    // The next item when one is queued (GIL held: a drain with work keeps the GIL, which a caller
    // spinning in Python would make it wait a whole switch interval to get back).
    std::optional<WorkItem> try_pop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty() || queue_.front().converting) return std::nullopt;
        WorkItem item = std::move(queue_.front());
        queue_.pop_front();
        return item;
    }

    // Takes the next item, polling without the GIL; nothing once the queue stayed empty for the
    // idle limit, and the drain then ends.
    std::optional<WorkItem> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        Clock::time_point idle_since = Clock::now();
        while (queue_.empty() || queue_.front().converting) {
            if (!queue_.empty()) idle_since = Clock::now();
            if (queue_.empty() && (closing_ || Clock::now() - idle_since >= kIdleLimit)) {
                active_ = false;
                return std::nullopt;
            }
            lock.unlock();
            std::this_thread::sleep_for(kPoll);
            lock.lock();
        }
        WorkItem item = std::move(queue_.front());
        queue_.pop_front();
        return item;
    }

    // The pool is being shut down: the drain ends as soon as the queue is empty.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }

    // After a failed submission of the drain: nothing runs the queue any more, so its items are
    // handed back (GIL held) for their futures to be cancelled.
    std::deque<WorkItem> give_up() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
        return std::exchange(queue_, {});
    }

    // Uploads queued.
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }

    // The spooler's view of the queue: `visit(item)` for each queued upload, newest first, under
    // the queue's mutex, until it returns false. An item the spooler marks `converting` keeps its
    // place (and its address: the queue only grows at the back and shrinks at the front, and a
    // converting item is never taken from the front) until finish_conversion(); the spooler
    // copies what it needs and never keeps the reference.
    template <typename Visit>
    void newest_first(Visit&& visit) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
            if (!visit(*it)) return;
        }
    }
    // Ends the conversion of the upload `seq` (GIL held): with `where`, its batch is in the spool
    // file and its inputs are released (after the mutex, since freeing them may run Python code).
    // With `drop`, the upload is given up instead: its inputs are released and it is reported as
    // not delivered in its turn.
    void finish_conversion(uint64_t seq, std::optional<Spooled> where, bool drop = false) {
        std::vector<py::object> released;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
                if (it->seq != seq || !it->converting) continue;
                it->converting = false;
                it->dropped = drop && !where;
                if (where || it->dropped) {
                    it->spooled = where;
                    for (py::object* o : {&it->observation, &it->action, &it->fps, &it->robot_type}) {
                        released.push_back(std::move(*o));
                    }
                }
                break;
            }
        }
    }

    // Futures made ahead of time (GIL held).
    py::object take_future() {
        if (stock_.empty()) return py::reinterpret_borrow<py::object>(g.future)();
        py::object f = std::move(stock_.back());
        stock_.pop_back();
        return f;
    }
    void top_up() {
        while (stock_.size() < 2) stock_.push_back(py::reinterpret_borrow<py::object>(g.future)());
    }

    // Objects the caller's thread lets go of (finished futures dropped from the pending lists),
    // handed to the drain to release: freeing a future and its condition costs the caller tens
    // of microseconds when it has just woken up (GIL held).
    std::vector<py::object>* keep_for_worker() { return &released_; }
    void release_kept() { released_.clear(); }

private:
    std::vector<py::object> released_;
    std::mutex mutex_;
    std::deque<WorkItem> queue_;
    bool active_ = false;
    bool closing_ = false;
    std::vector<py::object> stock_;
};

}  // namespace upload
