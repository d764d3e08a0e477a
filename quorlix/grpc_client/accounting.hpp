// Delivery accounting: what became of every frame given to log_robot_data. A frame is delivered
// once both its data batch and its image batch reached the server; it is not delivered once
// either of them was given up (an error, an outage or a stall that dropped it, the client
// shutting down); until then it is pending. Counted per upload episode index and for the whole
// client. Both parts report their outcome by the frame's sequence number.
//
// Frames that reached the server may still be disowned: when the backend may have discarded them
// (a reset whose outcome could not be settled) or may hold them in an episode that it may or may
// not have ended, the robot cannot vouch for them, and they are counted as not delivered.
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
        closed_ = false;
        return seq;
    }

    // The backend confirmed the end of the last episode: until a frame is logged again, the
    // episode being ended or reset holds none.
    void episode_closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }

    // Frames of the episode being ended or reset (the last one logged into, unless its end was
    // confirmed since) that reached the server.
    int64_t delivered_in_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!last_ || closed_) return 0;
        auto it = episodes_.find(*last_);
        return it == episodes_.end() ? 0 : it->second.delivered;
    }

    // The frames of the episode being ended or reset that reached the server are counted as not
    // delivered (the robot cannot vouch for them). Returns how many.
    int64_t disown_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!last_ || closed_) return 0;
        DeliveryCounts& e = episodes_[*last_];
        const int64_t n = e.delivered;
        e.delivered -= n;
        e.not_delivered += n;
        total_.delivered -= n;
        total_.not_delivered += n;
        disowned_[*last_] += n;
        return n;
    }

    // The episode of the last frame logged was discarded (a reset): its figures start again, and
    // its frames still on their way count for the client's totals only.
    void restart_last_episode() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!last_) return;
        episodes_.erase(*last_);
        // Frames disowned from the discarded take were discarded with it, as its other frames.
        if (auto it = disowned_.find(*last_); it != disowned_.end()) {
            total_.not_delivered -= it->second;
            total_.delivered += it->second;
            disowned_.erase(it);
        }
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

    // Frames disowned, over all episodes (those of a take discarded since are not).
    int64_t disowned() {
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t n = 0;
        for (auto& [episode, count] : disowned_) n += count;
        return n;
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
    bool closed_ = false;            // its end was confirmed, and no frame logged since
    std::map<long long, int64_t> disowned_;  // frames disowned, by episode
};

}  // namespace upload
