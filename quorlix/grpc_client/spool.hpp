// The spool: when a link is slower than the recording (or down), the queued uploads would hold
// every frame's images in memory until sent. Above a memory budget (`_SPOOL_MEMORY_BUDGET` bytes
// of frame inputs held by the queues), a spooler thread builds the newest queued uploads' batches
// (as the upload would: scores, JPEG images), appends them to a spool file and releases the
// frame; the upload keeps its place in its queue and is sent from the file in its turn. The file
// is a temporary file unlinked as soon as it is made (it goes with the process, whatever the
// exit), emptied whenever nothing is spooled, and closed at shutdown.
//
// The spooler is started by an upload worker that finds its queue long, and ends by itself once
// nothing is to be spooled for a while, or at shutdown. The caller of log_robot_data does none
// of this work.
#pragma once

#include "batch.hpp"
#include "dispatch.hpp"

#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <unordered_set>

namespace upload {

// Default memory budget of the queued uploads, in bytes (the module's `_SPOOL_MEMORY_BUDGET`).
// 64 MiB holds about 24 frames of three 640x480 cameras (under a second at 30 fps): enough that
// a link keeping up with the recording, with its usual jitter, never spools.
constexpr long long kSpoolMemoryBudget = 64LL << 20;
// A queue at least this long makes its worker start the spooler.
constexpr size_t kSpoolQueueLength = 8;

// The spool file. Its mutex guards only the file's bookkeeping and is never held across a read,
// a write or a truncation of the disk: a release (on an upload worker) or a read never waits for
// the spooler's write of another upload, however slow the disk. Only the spooler thread appends.
class SpoolFile {
public:
    ~SpoolFile() { close(); }

    // Appends `data` (no GIL). Nothing when the file cannot be made or written (a full disk, no
    // temporary directory): `error` then says why.
    std::optional<Spooled> append(const arrow::Buffer& data, const std::string& dir, std::string& error) {
        int fd;
        uint64_t at;
        const uint64_t size = uint64_t(data.size());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fd_ < 0) {
                std::string path = dir + "/quorlix-upload-spool-XXXXXX";
                // Close-on-exec: a child process must not keep the unlinked file (and its disk space).
                fd_ = ::mkostemp(path.data(), O_CLOEXEC);
                if (fd_ < 0) {
                    error = std::string("cannot make the spool file: ") + std::strerror(errno);  // no GIL: no cat()
                    return std::nullopt;
                }
                ::unlink(path.c_str());
                end_ = 0;
            }
            fd = fd_;
            at = end_;
            end_ += size;
            ++writing_;
        }
        const uint8_t* p = data.data();
        uint64_t left = size, to = at;
        int failed = 0;
        while (left > 0) {
            ssize_t n = ::pwrite(fd, p, left, off_t(to));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = n < 0 ? errno : ENOSPC;
                break;
            }
            p += n;
            to += uint64_t(n);
            left -= uint64_t(n);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --writing_;
        if (failed != 0) {
            error = std::string("cannot write the spool file: ") + std::strerror(failed);
            // The space of the failed write is given back when it is the last one.
            if (end_ == at + size) end_ = at;
            truncate_when_empty();
            return std::nullopt;
        }
        ++live_;
        bytes_ += size;
        peak_bytes_ = std::max(peak_bytes_, bytes_);
        return Spooled{at, size};
    }

    // Reads a spooled upload back (no GIL).
    arrow::Result<std::shared_ptr<arrow::Buffer>> read(const Spooled& where) {
        ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> buffer, arrow::AllocateBuffer(int64_t(where.length)));
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = fd_;
            if (fd < 0) return arrow::Status::IOError("the upload spool file is closed");
            ++reading_;
        }
        uint8_t* p = buffer->mutable_data();
        uint64_t left = where.length, at = where.offset;
        arrow::Status status;
        while (left > 0) {
            ssize_t n = ::pread(fd, p, left, off_t(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                status = arrow::Status::IOError("cannot read the upload spool file: ", n < 0 ? strerror(errno) : "short read");
                break;
            }
            p += n;
            at += uint64_t(n);
            left -= uint64_t(n);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --reading_;
            truncate_when_empty();
        }
        if (!status.ok()) return status;
        return std::shared_ptr<arrow::Buffer>(std::move(buffer));
    }

    // A spooled upload went out (or was given up): once none is left the file is emptied. No
    // GIL: the truncation is a call to the disk.
    void release(const Spooled& where) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (live_ > 0) --live_;
        bytes_ -= std::min(bytes_, where.length);
        truncate_when_empty();
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        end_ = 0;
        live_ = 0;
        bytes_ = 0;
    }

    uint64_t peak_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_bytes_;
    }

    // Bytes the file holds now (its length).
    uint64_t length() {
        std::lock_guard<std::mutex> lock(mutex_);
        return end_;
    }

private:
    // Empties the file when no spooled upload is left in it and nobody reads or writes it (the
    // mutex held; the only disk call made under it, and only by a release or read that freed the
    // last upload).
    void truncate_when_empty() {
        if (live_ != 0 || writing_ != 0 || reading_ != 0 || fd_ < 0 || end_ == 0) return;
        if (::ftruncate(fd_, 0) == 0) end_ = 0;
    }

    std::mutex mutex_;
    int fd_ = -1;
    uint64_t end_ = 0, bytes_ = 0, peak_bytes_ = 0;
    size_t live_ = 0, writing_ = 0, reading_ = 0;
};

// A built batch as an IPC stream (schema and batch) and back.
arrow::Result<std::shared_ptr<arrow::Buffer>> serialize(const arrow::RecordBatch& batch) {
    ARROW_ASSIGN_OR_RAISE(auto sink, arrow::io::BufferOutputStream::Create());
    ARROW_ASSIGN_OR_RAISE(auto writer, arrow::ipc::MakeStreamWriter(sink, batch.schema()));
    ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(batch));
    ARROW_RETURN_NOT_OK(writer->Close());
    return sink->Finish();
}

arrow::Result<std::shared_ptr<arrow::RecordBatch>> deserialize(std::shared_ptr<arrow::Buffer> data) {
    auto input = std::make_shared<arrow::io::BufferReader>(std::move(data));
    ARROW_ASSIGN_OR_RAISE(auto reader, arrow::ipc::RecordBatchStreamReader::Open(input));
    std::shared_ptr<arrow::RecordBatch> batch;
    ARROW_RETURN_NOT_OK(reader->ReadNext(&batch));
    if (!batch) return arrow::Status::IOError("the spooled upload holds no batch");
    return batch;
}

// One client's spooler: its file, its thread, and the figures of what it moved.
struct Spooler {
    std::mutex mutex;
    std::condition_variable wake;
    bool running = false;  // a spooler thread runs (or was asked to start)
    bool stop = false;     // shutdown: the thread ends and none starts any more
    py::object thread;     // the running thread (GIL held)
    SpoolFile file;
    std::atomic<int64_t> spooled{0};  // uploads moved to the file
    std::atomic<int64_t> dropped{0};  // uploads given up: neither memory nor the disk could hold them
    bool failure_reported = false;    // the spool's failure was told (once per client; GIL held)
    py::object notice;                // called with a one-line text when the spool fails (GIL held)
};

}  // namespace upload
