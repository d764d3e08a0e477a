// One program per serial device: the exclusive advisory lock (flock) that serial programs take on
// a device they use, and who holds it when it is taken. A recording command holds the lock of
// each arm's device for as long as it uses the arm; the port scan and leader detection hold it
// while they talk to a device, and leave a device alone whose lock another process holds.
//
// The lock is taken on a descriptor of our own (opened without becoming the controlling
// terminal, without waiting for a carrier, closed on exec), beside the motor library's own: a
// flock belongs to the open file, so the library's reads and writes are not affected by it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorlix {

// The process that holds a lock on `device` (as /proc/locks tells it), or 0 when none is found.
inline long serial_lock_holder(const std::string& device) {
    struct stat st{};
    if (::stat(device.c_str(), &st) != 0) return 0;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    const long self = static_cast<long>(::getpid());
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1b:3 0 EOF" (a blocked waiter's line has "->" too)
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") continue;
        if (!(fields >> mode >> access >> pid >> where)) continue;
        if (where != id) continue;
        long holder = 0;
        try {
            holder = std::stol(pid);
        } catch (...) {
            continue;
        }
        if (holder > 0 && holder != self) return holder;
    }
    return 0;
}

// What a process is, for a message: its command line, without the interpreter that runs a
// script ("quorlix capture"); empty when it cannot be read.
inline std::string process_text(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string arg;
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    if (!arg.empty()) args.push_back(arg);
    auto base = [](const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    std::size_t first = 0;
    if (args.size() > 1 && base(args[0]).rfind("python", 0) == 0) first = 1;
    std::string text;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (!text.empty()) text += ' ';
        text += i == first ? base(args[i]) : args[i];
    }
    constexpr std::size_t kLongest = 80;
    if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
    return text;
}

// "process 1234 (quorlix capture)", or "another process" when the holder is not known.
inline std::string holder_text(long pid) {
    if (pid <= 0) return "another process";
    std::string text = "process " + std::to_string(pid);
    const std::string what = process_text(pid);
    if (!what.empty()) text += " (" + what + ")";
    return text;
}

// The exclusive lock on one serial device, held from a successful `take` until it is released
// or destroyed. A device that cannot be opened is not locked and not busy: whoever uses it next
// reports why it cannot be opened.
class SerialLock {
public:
    enum class Outcome { locked, busy, unavailable };

    SerialLock() = default;
    explicit SerialLock(const std::string& device) { take(device); }
    ~SerialLock() { release(); }

    SerialLock(SerialLock&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), outcome_(other.outcome_), holder_(other.holder_) {}
    SerialLock& operator=(SerialLock&& other) noexcept {
        if (this != &other) {
            release();
            fd_ = std::exchange(other.fd_, -1);
            outcome_ = other.outcome_;
            holder_ = other.holder_;
        }
        return *this;
    }
    SerialLock(const SerialLock&) = delete;
    SerialLock& operator=(const SerialLock&) = delete;

    Outcome take(const std::string& device) {
        release();
        holder_ = 0;
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return outcome_ = Outcome::unavailable;
        int rc = 0;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            fd_ = fd;
            return outcome_ = Outcome::locked;
        }
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK) return outcome_ = Outcome::unavailable;
        holder_ = serial_lock_holder(device);
        return outcome_ = Outcome::busy;
    }

    void release() {
        if (fd_ < 0) return;
        ::close(fd_);  // closing the descriptor drops its lock
        fd_ = -1;
    }

    Outcome outcome() const { return outcome_; }
    bool busy() const { return outcome_ == Outcome::busy; }
    long holder() const { return holder_; }

private:
    int fd_ = -1;
    Outcome outcome_ = Outcome::unavailable;
    long holder_ = 0;
};

}  // namespace quorlix
