// Delivery accounting: what became of every frame given to log_robot_data. A frame is delivered
// once both its data batch and its image batch reached the server; it is not delivered once
// either of them was given up (an error, an outage or a stall that dropped it, the client
// shutting down); until then it is pending. Counted per upload episode index and for the whole
// client. Both parts report their outcome by the frame's sequence number.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace upload {

struct DeliveryCounts {
    int64_t frames = 0, delivered = 0, not_delivered = 0;
    int64_t pending() const { return frames - delivered - not_delivered; }
};

class Accounting {
public:
    // A frame was queued (the caller's thread: a mutex and a map insert). Returns its number.
    uint64_t logged(long long episode) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t seq = ++next_;
        ++episodes_[episode].frames;
        ++total_.frames;
        open_.emplace(seq, Open{episode, 0, true});
        last_ = episode;
        return seq;
    }

    // The episode of the last frame logged was discarded (a reset): its figures start again, and
    // its frames still on their way count for the client's totals only.
    void restart_last_episode() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!last_) return;
        episodes_.erase(*last_);
        for (auto& [seq, open] : open_) {
            if (open.episode == *last_) open.counted = false;
        }
    }

    // One part of the frame (data or images) reached the server, or was given up.
    void part(uint64_t seq, bool delivered) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = open_.find(seq);
        if (it == open_.end()) return;
        if (!delivered) {
            settle(it, false);
            return;
        }
        if (++it->second.parts == 2) settle(it, true);
    }

    // Frames still open once nothing can deliver them any more (after shutdown).
    void give_up_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!open_.empty()) settle(open_.begin(), false);
    }

    DeliveryCounts of(long long episode) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = episodes_.find(episode);
        return it == episodes_.end() ? DeliveryCounts{} : it->second;
    }

    // Frames neither delivered nor given up yet.
    size_t open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_.size();
    }

    DeliveryCounts total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }

private:
    struct Open {
        long long episode;
        int parts;     // parts delivered so far
        bool counted;  // still counts in its episode's figures (false once the take was reset)
    };

    void settle(std::unordered_map<uint64_t, Open>::iterator it, bool delivered) {
        if (it->second.counted) {
            DeliveryCounts& e = episodes_[it->second.episode];
            (delivered ? e.delivered : e.not_delivered) += 1;
        }
        (delivered ? total_.delivered : total_.not_delivered) += 1;
        open_.erase(it);
    }

    std::mutex mutex_;
    uint64_t next_ = 0;
    std::map<long long, DeliveryCounts> episodes_;
    DeliveryCounts total_;
    std::unordered_map<uint64_t, Open> open_;
    std::optional<long long> last_;  // the episode of the last frame logged
};

}  // namespace upload
