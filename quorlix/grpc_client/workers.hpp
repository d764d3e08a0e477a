// The two upload workers (`_send_data`, `_send_images`): the DoPut of one batch through `client`
// or through the native transport, the attempts and retries as the link allows, the write lock of
// the Python-visible route, the image throttle behind a frame-data backlog, and the lines of a
// failed upload. Private to quorlix/grpc_client.cpp (one translation unit).
//
// The write lock: an upload through the Python-visible methods or `client` (a replaced method, a
// replaced client) holds `_write_lock` from before its first call until its stream is closed or
// its failure line printed, so those calls never overlap. The native route takes no lock: the two
// workers build and send their batches at the same time, each frame's cameras are converted and
// encoded in parallel (common/work_pool.hpp), and nothing of that is visible to Python code. The
// lock never ordered the two kinds anyway; each kind keeps the order of its frames, since each
// pool has one worker.
#pragma once

#include "flight.hpp"
#include "pending.hpp"
#include "settings.hpp"

#include "../common/compare.hpp"

namespace upload {

// Delivery: attempts, retries and skips as the link allows

// One DoPut of one batch under the path "robot_data", through `client`.
void put_batch(py::object self, py::object batch, std::optional<double> timeout) {
    py::object flight = global("flight");
    py::object descriptor = flight.attr("FlightDescriptor").attr("for_path")(kUploadPath);
    py::object seconds = timeout ? py::object(py::float_(*timeout)) : py::object(py::none());
    py::object options = flight.attr("FlightCallOptions")("timeout"_a = seconds);
    py::tuple pair = self.attr("client").attr("do_put")(descriptor, batch.attr("schema"),
                                                         "options"_a = options);
    py::object writer = pair[0];
    writer.attr("write_batch")(batch);
    writer.attr("close")();
}

// What a failed attempt means for the link, from the error pyarrow raises for it.
Failure failure_of_error(py::error_already_set& e) {
    py::handle flight(g.flight);
    if (e.matches(flight.attr("FlightTimedOutError"))) return Failure::timed_out;
    if (e.matches(flight.attr("FlightUnavailableError"))) {
        return is_connect_failure(str(e.value())) ? Failure::unreachable : Failure::other;
    }
    if (e.matches(flight.attr("FlightCancelledError"))) return Failure::unreachable;
    return Failure::other;
}

void log_dropped(int64_t count) {
    if (count <= 0) return;
    ix::log::to("quorlix.grpc_client", "warning",
                cat("[gRPC Client] ", count, " batches dropped while the Flight server was unreachable or stalled"));
}

// A delivery that did not go through, as the error the worker reports.
[[noreturn]] void raise_outcome(Outcome outcome) {
    if (outcome == Outcome::abandoned) {
        raise_status(fl::MakeFlightError(fl::FlightStatusCode::Cancelled, kAbandoned));
    }
    raise_status(fl::MakeFlightError(fl::FlightStatusCode::TimedOut, kSkipped));
}

// Delivers a batch through `client` (the Python-visible route): the attempts run with the GIL,
// the pauses between them without it.
void deliver_python(Link& link, py::object self, py::object batch) {
    std::optional<py::error_already_set> error;
    int64_t recovered = 0;
    Outcome outcome = attempts(
        link, link_times(), do_put_timeout(), recovered,
        [&](std::optional<double> timeout) -> std::optional<Failure> {
            try {
                put_batch(self, batch, timeout);
                return std::nullopt;
            } catch (py::error_already_set& e) {
                Failure failure = failure_of_error(e);
                error = std::move(e);
                return failure;
            }
        },
        [&](Clock::duration pause) { nogil([&] { link.pause(pause); }); });
    if (outcome == Outcome::failed) throw *error;
    if (outcome != Outcome::delivered) raise_outcome(outcome);
    log_dropped(recovered);
}

// Runs body() holding _write_lock. An exception of the Exception family is reported by
// on_error(exception) while the lock is still held and gives False; others release the lock and
// go on.
template <typename Body, typename OnError>
bool under_write_lock(py::object self, Body&& body, OnError&& on_error) {
    py::object lock = self.attr("_write_lock");
    lock.attr("acquire")();
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            lock.attr("release")();
            throw;
        }
        try {
            on_error(e);
        } catch (...) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
        return false;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return true;
}

// Runs body(); an exception of the Exception family is reported by on_error(exception) and gives
// False, others go on.
template <typename Body, typename OnError>
bool reported(Body&& body, OnError&& on_error) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        on_error(e);
        return false;
    }
    return true;
}

// Builds the frame's batch and delivers it through the native client, all in one section
// without the GIL (a caller spinning in Python makes every return to the GIL cost a switch
// interval).
template <typename Make>
void deliver_built(Link& link, std::shared_ptr<arrow_adapter::Transport> transport, Make&& make) {
    LinkTimes times = link_times();
    std::optional<double> timeout = do_put_timeout();
    arrow::Status status;
    int64_t recovered = 0;
    Outcome outcome = nogil([&] {
        arrow::Result<std::shared_ptr<arrow::RecordBatch>> built = make();
        if (!built.ok()) {
            status = built.status();
            return Outcome::failed;
        }
        std::shared_ptr<arrow::RecordBatch> batch = *built;
        Outcome o = attempts(
            link, times, timeout, recovered,
            [&](std::optional<double> t) -> std::optional<Failure> {
                bool unsent = false;
                status = put_native(*transport, *batch, t, link, unsent);
                if (status.ok()) return std::nullopt;
                return failure_of(status, unsent);
            },
            [&](Clock::duration pause) { link.pause(pause); });
        batch.reset();
        transport.reset();
        return o;
    });
    if (outcome == Outcome::failed) raise_status(status);
    if (outcome != Outcome::delivered) raise_outcome(outcome);
    log_dropped(recovered);
}

void deliver_native(Link& link, std::shared_ptr<arrow_adapter::Transport> transport,
                    const Frame& frame) {
    deliver_built(link, std::move(transport), [&] { return build_batch(frame); });
}

// An upload that finds its client aborted returns at once, without a line: shutdown reports
// the count.
bool skip_abandoned(Link& link) {
    if (!link.aborted()) return false;
    ++link.abandoned;
    return true;
}

// The lines of a failed upload (none for one abandoned at shutdown: shutdown counts them); repeats
// are collapsed and the page told (upload_trouble.hpp).
void report_upload_error(const ClientEntry& entry, const char* line, py::error_already_set& e) {
    if (skip_abandoned(*entry.link)) return;
    if (entry.trouble) {
        upload_failed(*entry.trouble, entry.spooler.get(), line, e.value());
    } else {
        print(cat(line, e.value()));
    }
}

void report_data_error(const ClientEntry& entry, py::error_already_set& e) {
    report_upload_error(entry, "Error sending metadata: ", e);
}

void report_images_error(const ClientEntry& entry, py::error_already_set& e) {
    report_upload_error(entry,
                        e.matches(global("flight").attr("FlightError")) ? "Flight error: " : "Error sending data: ", e);
}

// An upload went through (GIL held): failures told before are followed by the news that uploads go
// through again.
void report_delivered(py::handle self) {
    auto it = g_clients->find(self.ptr());
    if (it == g_clients->end() || !it->second.trouble || !it->second.trouble->failing) return;
    std::shared_ptr<UploadTrouble> trouble = it->second.trouble;
    std::shared_ptr<Spooler> spooler = it->second.spooler;
    upload_delivered(*trouble, spooler.get());
}

bool send_data(py::object self, py::object episode_idx, py::object frame_idx,
               py::object observation, py::object action, py::object episode_end, py::object fps,
               py::object robot_type) {
    ClientEntry entry = entry_of(self);
    if (skip_abandoned(*entry.link)) return false;
    auto on_error = [&](py::error_already_set& e) { report_data_error(entry, e); };
    std::shared_ptr<arrow_adapter::Transport> native;
    if (!reported([&] { native = native_for(self, entry, true); }, on_error)) return false;
    if (native) {
        return reported(
            [&] {
                py::dict scores = score_frame_impl(observation);
                Frame frame;
                read_frame(frame, self, py::str("data"), episode_idx, frame_idx, observation,
                           action, episode_end, fps, robot_type, scores, py::bool_(false));
                if (truthy(episode_end)) print("[gRPC Client] Sending data for episode_end=True");
                deliver_native(*entry.link, std::move(native), frame);
            },
            on_error);
    }
    return under_write_lock(
        self,
        [&] {
            py::object scores = self.attr("_score_frame")(observation);
            py::object batch = self.attr("_observation_to_arrow")(
                "data", episode_idx, frame_idx, "observation"_a = observation, "action"_a = action,
                "episode_end"_a = episode_end, "fps"_a = fps, "robot_type"_a = robot_type,
                "frame_scores"_a = scores, "include_images"_a = false);
            if (truthy(episode_end)) print("[gRPC Client] Sending data for episode_end=True");
            deliver_python(*entry.link, self, batch);
        },
        on_error);
}

// len(pending data list) > the instance's limit `name`, compared as Python compares them.
bool pending_over(py::object self, const char* name) {
    py::int_ count(pending_count(self, names->pending_data));
    return quorlix::greater(count, self.attr(name));
}

// Throttle of the image uploads, outside the lock: the frame data keeps priority while its
// backlog is large.
void throttle(py::object self, Link& link) {
    if (pending_over(self, "MAX_PENDING_DATA_FUTURES")) {
        while (pending_over(self, "PRUNE_PENDING_DATA_FUTURES_THRESHOLD") && !link.aborted()) {
            prune_pending(self, names->pending_data);
            global("time").attr("sleep")(kThrottleSleep);
        }
    }
}

bool send_images(py::object self, py::object episode_idx, py::object frame_idx,
                 py::object observation, py::object action, py::object episode_end, py::object fps,
                 py::object robot_type) {
    ClientEntry entry = entry_of(self);
    if (skip_abandoned(*entry.link)) return false;
    throttle(self, *entry.link);
    auto on_error = [&](py::error_already_set& e) { report_images_error(entry, e); };
    std::shared_ptr<arrow_adapter::Transport> native;
    if (!reported([&] { native = native_for(self, entry, false); }, on_error)) return false;
    if (native) {
        return reported(
            [&] {
                Frame frame;
                read_frame(frame, self, py::str("images"), episode_idx, frame_idx, observation,
                           action, episode_end, fps, robot_type, py::none(), py::bool_(true));
                if (truthy(episode_end)) print("[gRPC Client] Sending images for episode_end=True");
                deliver_native(*entry.link, std::move(native), frame);
            },
            on_error);
    }
    return under_write_lock(
        self,
        [&] {
            py::object batch = self.attr("_observation_to_arrow")(
                "images", episode_idx, frame_idx, "observation"_a = observation,
                "action"_a = action, "episode_end"_a = episode_end, "fps"_a = fps,
                "robot_type"_a = robot_type, "include_images"_a = true);
            if (truthy(episode_end)) print("[gRPC Client] Sending images for episode_end=True");
            deliver_python(*entry.link, self, batch);
        },
        on_error);
}

}  // namespace upload
