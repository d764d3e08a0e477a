// Queueing of uploads onto a client's pools without the pools' own submit on the caller's thread.
//
// ThreadPoolExecutor.submit builds a work item and a keyword dict, takes the pool's locks and
// wakes the sleeping worker thread through its own Python-level queue, all on the caller's thread
// (the control loop). Here each pool instead runs one long-lived drain task, submitted through the
// pool itself, that takes the frames from a native queue: the caller appends to that queue under
// an uncontended mutex, while the drain waits for work on a condition variable without the GIL
// and ends by itself once it has been idle for a while (so the pool's shutdown and the
// interpreter's exit join its thread as usual); the next frame then submits a new drain.
//
// Waking a sleeping thread costs the waker a system call that takes microseconds, and tens of
// them now and then (the other processor must be woken): too much for a control loop that logs
// a frame between two steps. Frames come at a steady rate, so a drain that finds its queue empty
// sleeps until just after the next frame is due (the caller notes the time of every frame and
// their rate) and takes it then; the caller wakes the drain itself only when it would not look
// soon on its own (the first frames, a caller that logs in bursts, a frame that came late). The futures are the pool's kind of future,
// made ahead of time on the worker thread, so that the caller allocates (and triggers the
// collector) as little as possible.
#pragma once

#include "common.hpp"
#include "link.hpp"
#include "pending.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>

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
    uint64_t place = 0;  // its place in its pool's queue (the order of settling), set by push
    std::optional<Spooled> spooled;
    bool converting = false;  // being moved to the spool file: not to be taken meanwhile
    bool dropped = false;     // given up before it was sent (no memory and no disk to hold it)
};

class Dispatch {
public:
    // How long a drain stays without work before it ends.
    static constexpr auto kIdleLimit = std::chrono::milliseconds(100);
    // A drain waiting for frames that come at a steady rate looks this long after the next one
    // is due; a frame that finds the drain not looking within kWakeBeyond wakes it.
    static constexpr auto kLookAfter = std::chrono::milliseconds(1);
    static constexpr auto kWakeBeyond = std::chrono::milliseconds(3);
    // Frames further apart than this are not taken for a steady rate.
    static constexpr auto kSteadyLimit = std::chrono::milliseconds(500);

    // Marks the drain active; true when the caller must submit a new drain task.
    bool activate() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !std::exchange(active_, true);
    }

    // Queues an item (GIL held) and wakes the drain when it waits and would not look soon; true
    // when no drain is active any more and one must be submitted.
    bool push(WorkItem&& item) {
        bool wake = false, start = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const Clock::time_point now = Clock::now();
            item.place = placed_++;
            queue_.push_back(std::move(item));
            note_arrival(now);
            wake = waiting_ && look_at_ > now + kWakeBeyond;
            start = !std::exchange(active_, true);
        }
        if (wake) changed_.notify_one();
        return start;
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

    // Takes the next item, waiting for one without the GIL; nothing once the queue stayed empty
    // for the idle limit, and the drain then ends. A front item that the spooler is converting
    // is waited for (finish_conversion wakes the drain).
    std::optional<WorkItem> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        Clock::time_point idle_since = Clock::now();
        while (queue_.empty() || queue_.front().converting) {
            const bool idle = queue_.empty();
            const Clock::time_point now = Clock::now();
            if (!idle) idle_since = now;
            if (idle && (closing_ || now - idle_since >= kIdleLimit)) {
                active_ = false;
                return std::nullopt;
            }
            // Without a frame due soon, nothing but a push (or the idle limit) ends the wait.
            look_at_ = idle ? idle_since + kIdleLimit : Clock::time_point::max();
            if (idle && period_ > Clock::duration::zero()) {
                const Clock::time_point due = last_arrival_ + period_ + kLookAfter;
                if (due > now && due < look_at_) look_at_ = due;
            }
            waiting_ = true;
            if (look_at_ == Clock::time_point::max()) {
                changed_.wait(lock);
            } else {
                changed_.wait_until(lock, look_at_);
            }
            waiting_ = false;
        }
        WorkItem item = std::move(queue_.front());
        queue_.pop_front();
        return item;
    }

    // The pool is being shut down: the drain ends as soon as the queue is empty.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
    }

    // After a failed submission of the drain: nothing runs the queue any more, so its items are
    // handed back (GIL held) for their futures to be cancelled.
    std::deque<WorkItem> give_up() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
        settled_.fetch_add(queue_.size(), std::memory_order_release);
        return std::exchange(queue_, {});
    }

    // The drain settled the future of the item it took last (its result, error or cancellation).
    void settled_one() { settled_.fetch_add(1, std::memory_order_release); }
    // Items settled so far: every item whose place is below it.
    uint64_t settled() const { return settled_.load(std::memory_order_acquire); }

    // The caller's account of the pool's pending list (GIL held).
    PendingMirror mirror;
    // The place the next pushed item gets (GIL held, as push).
    uint64_t next_place() {
        std::lock_guard<std::mutex> lock(mutex_);
        return placed_;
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
            struct Wake {
                std::condition_variable& cv;
                ~Wake() { cv.notify_all(); }
            } wake{changed_};  // after the mutex: the drain may wait for this item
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
    // The time of a frame's arrival and the steady rate of the frames so far (zero: none).
    void note_arrival(Clock::time_point now) {
        const Clock::duration gap = now - last_arrival_;
        if (last_arrival_ != Clock::time_point() && gap < kSteadyLimit) {
            period_ = period_ == Clock::duration::zero() ? gap : (period_ * 7 + gap) / 8;
        } else {
            period_ = Clock::duration::zero();
        }
        last_arrival_ = now;
    }

    std::vector<py::object> released_;
    std::mutex mutex_;
    std::condition_variable changed_;  // an item queued or its conversion ended, or closing
    std::deque<WorkItem> queue_;
    bool active_ = false;
    bool closing_ = false;
    bool waiting_ = false;  // the drain waits on `changed_`
    Clock::time_point look_at_;  // when the waiting drain looks at its queue on its own
    uint64_t placed_ = 0;
    std::atomic<uint64_t> settled_{0};
    Clock::time_point last_arrival_;
    Clock::duration period_{};
    std::vector<py::object> stock_;
};

}  // namespace upload
