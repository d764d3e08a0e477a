// The waits on the pending uploads (wait_pending and the episode end's), shutdown() bounded as a
// whole, and the exit hook that gives the live clients' backlog its time at interpreter exit.
// Private to quorlix/grpc_client.cpp (one translation unit).
#pragma once

#include "episode_requests.hpp"
#include "spooler.hpp"
#include "workers.hpp"

#include <cmath>
#include <thread>

namespace upload {

// Seconds until a deadline, never below zero.
double left(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// What the line of a failed wait on one upload says: the upload's own error, or what happened
// when the error carries no text (a future cancelled by a shutdown, a wait that ran out of its
// `limit` per upload).
std::string wait_failure_text(const py::error_already_set& e, const py::object& limit) {
    const std::string text = py::str(e.value());
    if (!text.empty()) return text;
    if (e.matches(import("concurrent.futures").attr("CancelledError"))) return "cancelled";
    if (e.matches(PyExc_TimeoutError)) {
        return limit.is_none() ? std::string("no result") : cat("no result within ", limit, " s");
    }
    return py::str(py::type::handle_of(e.value()).attr("__name__"));
}

// Waits for each future of a pending list (the list current at the start, oldest first) for at
// most `timeout`; an upload that is riding out an outage is waited for until its retries end.
// With a deadline (shutdown) no wait goes past it, and the futures not waited for then are
// returned; without one every future is waited for.
size_t wait_list(py::object self, const py::str& attr, py::object timeout,
                 std::optional<Clock::time_point> deadline = std::nullopt) {
    std::optional<double> seconds = seconds_of(timeout);
    py::object futures;
    {
        PendingGuard guard;
        futures = self.attr(attr);
    }
    std::shared_ptr<Link> link = entry_of(self).link;
    size_t given_up = 0;
    auto wait = [&](py::handle future, py::object limit) {
        future.attr("result")("timeout"_a = limit);
    };
    // The list current at the start (indexed: it is the caller's own list).
    for (size_t i = 0; i < py::len(futures); ++i) {
        py::object future = futures[py::int_(i)];
        py::object limit = seconds ? timeout : py::object(py::none());
        if (deadline) {
            double budget = left(*deadline);
            if (budget <= 0.0) {
                given_up += !truthy(future.attr("done")());
                continue;
            }
            if (!seconds || *seconds > budget) limit = py::float_(budget);
        }
        try {
            try {
                wait(future, limit);
            } catch (py::error_already_set& e) {
                double outage = link->outage_left();
                if (!e.matches(PyExc_TimeoutError) || outage <= 0.0) throw;
                // The upload retries until the outage's window closes: an episode end waits for
                // it, up to the window and one more wait.
                double extra = outage + (seconds ? *seconds : 0.0);
                if (deadline) extra = std::min(extra, left(*deadline));
                wait(future, py::float_(extra));
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (deadline && left(*deadline) <= 0.0) {
                ++given_up;
                continue;
            }
            bool timed_out = e.matches(PyExc_TimeoutError);
            print("gRPC call failed: " + wait_failure_text(e, seconds ? timeout : py::object(py::none())));
            // During an outage past its retry window the uploads behind this one are queued
            // after it: the wait ends here and they stay pending (counted by delivery_counts)
            // rather than costing a time-out each.
            if (timed_out && !deadline && link->in_outage()) {
                print(cat("[gRPC Client] ", py::len(futures) - i - 1,
                          " more uploads still pending after the wait"));
                break;
            }
        }
    }
    PendingGuard guard;
    self.attr(attr).attr("clear")();
    return given_up;
}

void wait_pending_data(py::object self, py::object timeout) {
    wait_list(self, names->pending_data, timeout);
}

void wait_pending_images(py::object self, py::object timeout) {
    wait_list(self, names->pending_images, timeout);
}

void wait_pending(py::object self, py::object timeout) {
    self.attr("wait_pending_data")(timeout);
    self.attr("wait_pending_images")(timeout);
}

// How long shutdown waits before it says that it waits.
constexpr auto kQuietWait = std::chrono::milliseconds(500);

// Waits for the queued uploads until `deadline`; past it the client is aborted, so what is
// still queued returns at once, and the pools are shut down. Prints how many batches were
// abandoned, and reports to the log those dropped by an outage or a stall.

void finish(py::object self, Clock::time_point deadline) {
    ClientEntry entry = entry_of(self);
    std::shared_ptr<Link> link = entry.link;
    std::shared_ptr<Accounting> accounting = entry.accounting;
    // An interrupt (Ctrl-C, or a stop signal's handler raising in this thread) abandons the wait:
    // the uploads are given up and counted, the workers stopped, and the interrupt goes on.
    std::optional<py::error_already_set> interrupted;
    try {
        // A wait that lasts is said in one line: what it waits for, for how long at most, and
        // how to cut it short.
        const Clock::time_point quiet_until = std::min(deadline, Clock::now() + kQuietWait);
        while (accounting->open() > 0 && Clock::now() < quiet_until && !link->aborted()) {
            nogil([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        if (size_t open = accounting->open(); open > 0 && !link->aborted()) {
            std::string limit = deadline == Clock::time_point::max()
                                    ? std::string("without a time limit")
                                    : cat("up to ", static_cast<long long>(std::ceil(left(deadline))), " s");
            print(cat("[gRPC Client] Waiting ", limit, " for ", open,
                      " frame(s) still being uploaded (another Ctrl-C abandons the wait)"));
        }
        py::float_ wait(kDefaultWait);
        size_t given_up = wait_list(self, names->pending_data, wait, deadline);
        given_up += wait_list(self, names->pending_images, wait, deadline);
        // Frames no longer in the pending lists (an episode end stopped waiting for them) may still
        // be queued: they get the rest of the time too.
        while (accounting->open() > 0 && left(deadline) > 0.0 && !link->aborted()) {
            nogil([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        if (given_up > 0 || accounting->open() > 0 || left(deadline) <= 0.0) link->abort();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) throw;
        link->abort();
        interrupted = std::move(e);
    }
    stop_spooler(entry.spooler);
    for (auto& dispatch : {entry.data_dispatch, entry.images_dispatch}) {
        if (dispatch) dispatch->close();
    }
    self.attr("_send_data_executor").attr("shutdown")("wait"_a = true);
    self.attr("_send_images_executor").attr("shutdown")("wait"_a = true);
    // What nothing can deliver any more is not delivered, and neither is what the robot cannot
    // vouch for.
    accounting->give_up_open();
    disown_unsettled_end(self);
    if (entry.spooler) entry.spooler->file.close();
    // The native client's channel (its threads and descriptors) goes now rather than with the
    // object: a program may keep a client that was shut down. Later uploads (only a direct call
    // of a worker can make one) go through `client`.
    if (auto it = g_clients->find(self.ptr()); it != g_clients->end() && it->second.native) {
        std::shared_ptr<arrow_adapter::Transport> native = std::exchange(it->second.native, nullptr);
        it->second.flight_client = py::object();
        // Closed here; the object itself goes with the client (destroying it right after its
        // close can wait for ever on Flight's own clean-up thread).
        it->second.closed_native = native;
        nogil([&] { (void)native->Close(); });
    }
    // The batches' memory goes back to the system rather than stay cached by Arrow's allocator
    // (a long-running program makes one client per session).
    nogil([] { arrow::default_memory_pool()->ReleaseUnused(); });
    if (entry.trouble) say_repeats(*entry.trouble);
    int64_t not_delivered = link->abandoned.exchange(0);
    if (not_delivered > 0) {
        print(cat("[gRPC Client] Shutdown: ", not_delivered, " batches not delivered"));
    }
    log_dropped(link->unreported.exchange(0));
    if (interrupted) throw *interrupted;
}

// Gives the client's queued uploads up at once, from any thread: a shutdown waiting for them
// (on another thread) ends within moments, and what is abandoned is counted as not delivered.
// An episode request in flight is cut off too.
void abandon_uploads(py::object self) {
    entry_of(self).link->abort();
    cut_request(self);
}

void shutdown(py::object self) {
    std::optional<double> limit = seconds_of(global("_SHUTDOWN_TIMEOUT"));
    finish(self, limit ? Clock::now() + Link::seconds(*limit) : Clock::time_point::max());
}

// At interpreter exit (before the pools' threads are joined): the live clients' queued uploads
// get `_EXIT_TIMEOUT` seconds in all to go out, then are given up, so that neither the end of a
// program nor a Ctrl-C is held by a backlog or a stalled server.
void at_exit() {
    // From here on no spooler starts (a worker still draining a queue would start one).
    g_spoolers_closed = true;
    // No episode request is settled any more; one in flight is cut off below.
    g_requests_closed = true;
    std::optional<double> limit = seconds_of(global("_EXIT_TIMEOUT"));
    Clock::time_point deadline = limit ? Clock::now() + Link::seconds(*limit) : Clock::time_point::max();
    for (py::object& client : live_clients()) {
        try {
            cut_request(client);  // an episode request in flight (webcam mode's, on a worker thread)
            finish(client, deadline);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("quorlix.grpc_client exit");
        }
    }
    // The spoolers of clients dropped without a shutdown are stopped too.
    stop_all_spoolers();
}

}  // namespace upload
