// The spooler thread (the file itself is in spool.hpp): the memory budget, the pass that moves the
// newest queued uploads beyond it to the spool file (or, when the file cannot be made or written,
// gives them up, said once, so that memory stays bounded), the thread's loop, its start by a worker,
// its stop at shutdown, and the stop of every spooler at interpreter exit. Private to
// quorlix/grpc_client.cpp (one translation unit).
#pragma once

#include "flight.hpp"
#include "settings.hpp"

#include <algorithm>

namespace upload {

// The memory budget as the module global says: None (no budget) or a whole number of bytes, as
// Python's operator.index reads it. Any other value (a float, a negative number) is refused with
// one ERROR line naming it, once per value, and the default budget applies meanwhile.
long long spool_budget() {
    static std::string refused;  // the value last refused, as repr() shows it
    py::object value = global("_SPOOL_MEMORY_BUDGET");
    if (value.is_none()) return LLONG_MAX;
    PyObject* index = PyNumber_Index(value.ptr());
    if (index != nullptr) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0) return LLONG_MAX;
        if (overflow == 0 && n >= 0) return n;
    } else {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    std::string shown = utf8(py::repr(value));
    if (shown != refused) {
        refused = shown;
        ix::log::to("quorlix.grpc_client", "error",
                    cat("quorlix.grpc_client._SPOOL_MEMORY_BUDGET must be a whole number of bytes (an int, 0 or "
                        "more) or None, not ", shown, " (", Py_TYPE(value.ptr())->tp_name, "): the default budget of ",
                        kSpoolMemoryBudget, " bytes applies"));
    }
    return kSpoolMemoryBudget;
}

// Bytes of the arrays a frame's observation holds (its images and state).
long long observation_bytes(py::handle observation) {
    long long total = 0;
    if (!PyDict_Check(observation.ptr())) return 0;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(observation.ptr(), &pos, &k, &v)) {
        if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(g.ndarray)) continue;
        Py_buffer view;
        if (PyObject_GetBuffer(v, &view, PyBUF_SIMPLE | PyBUF_ANY_CONTIGUOUS) != 0) {
            PyErr_Clear();
            continue;
        }
        total += view.len;
        PyBuffer_Release(&view);
    }
    return total;
}

// Builds one queued upload's batch, as its worker would, and appends it to the spool file.
// Nothing when it cannot be spooled: a client whose uploads take the Python-visible route, or an
// input its worker will report (it then stays in memory), or a file that cannot be made or
// written (`error` then says why).
std::optional<Spooled> spool_one(Spooler& spooler, const WorkItem& copy, bool data, const std::string& dir,
                                 std::string& error) {
    ClientEntry entry = entry_of(copy.self);
    if (!native_for(copy.self, entry, data)) return std::nullopt;
    Frame frame;
    try {
        py::object scores = data ? py::object(score_frame_impl(copy.observation)) : py::object(py::none());
        read_frame(frame, copy.self, py::str(data ? "data" : "images"), copy.episode_idx, copy.frame_idx,
                   copy.observation, copy.action, copy.episode_end, copy.fps, copy.robot_type, scores,
                   py::bool_(!data));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    return nogil([&]() -> std::optional<Spooled> {
        auto built = build_batch(frame);
        if (!built.ok()) return std::nullopt;
        auto bytes = serialize(**built);
        if (!bytes.ok()) return std::nullopt;
        return spooler.file.append(**bytes, dir, error);
    });
}

// The spool cannot take uploads: said once per client, at WARNING and to the notice callback (the
// session tells the operator's page), naming the directory and the error.
void report_spool_failure(Spooler& spooler, const std::string& dir, const std::string& error, long long budget) {
    if (std::exchange(spooler.failure_reported, true)) return;
    std::string text = cat("[gRPC Client] Cannot spool uploads in ", dir, ": ", error,
                           "; the uploads beyond the memory budget (", budget,
                           " bytes) are given up and counted as not delivered");
    ix::log::to("quorlix.grpc_client", "warning", text);
    if (spooler.notice) {
        try {
            spooler.notice(text);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            e.discard_as_unraisable("quorlix.grpc_client spool notice");
        }
    }
}

// The directory of the spool file: the temporary directory, or nothing (with `error`) when there
// is none that can be used.
std::optional<std::string> spool_directory(std::string& error) {
    try {
        return utf8(import("tempfile").attr("gettempdir")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = utf8(py::str(e.value()));
        return std::nullopt;
    }
}

// One look at the queues: while the frames they hold exceed the budget, the newest frames'
// uploads are moved to the spool file, or given up once the disk cannot take them (they are then
// reported as not delivered in their turn). True when something was moved or given up.
bool spool_pass(Spooler& spooler, const std::shared_ptr<Dispatch>& data, const std::shared_ptr<Dispatch>& images) {
    struct Raw {
        Dispatch* dispatch;
        bool data;
        uint64_t seq;
        PyObject* observation;  // borrowed: compared only, while the GIL is held
    };
    std::vector<Raw> raw;  // newest first, both queues
    for (auto& [dispatch, is_data] : {std::pair{data.get(), true}, std::pair{images.get(), false}}) {
        dispatch->newest_first([&](WorkItem& item) {
            if (!item.spooled && !item.converting && item.observation) {
                raw.push_back({dispatch, is_data, item.seq, item.observation.ptr()});
            }
            return true;
        });
    }
    if (raw.empty()) return false;
    // The frames' sizes, each frame once (both of its uploads hold the same observation).
    std::sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.seq > b.seq; });
    long long total = 0;
    std::unordered_map<PyObject*, long long> sizes;
    std::unordered_map<PyObject*, int> holders;  // queued uploads still holding each frame
    for (const Raw& r : raw) {
        if (holders[r.observation]++ > 0) continue;
        long long n = observation_bytes(r.observation);
        sizes[r.observation] = n;
        total += n;
    }
    long long budget = spool_budget();
    if (total <= budget) return false;
    std::string error;
    std::optional<std::string> dir = spool_directory(error);
    // Once the disk failed in this pass, the uploads beyond the budget are given up: the memory
    // they hold is bounded by the budget whatever the backlog.
    bool dropping = !dir;
    if (dropping) report_spool_failure(spooler, "the temporary directory", error, budget);
    bool moved = false;
    for (const Raw& r : raw) {
        if (total <= budget) break;
        {
            std::lock_guard<std::mutex> lock(spooler.mutex);
            if (spooler.stop) break;
        }
        // Takes a copy of the upload's inputs and marks it, when it is still queued.
        std::optional<WorkItem> copy;
        r.dispatch->newest_first([&](WorkItem& item) {
            if (item.seq != r.seq) return true;
            if (!item.spooled && !item.converting && item.observation) {
                item.converting = true;
                copy = WorkItem{py::object(), item.self, item.episode_idx, item.frame_idx, item.observation,
                                item.action, item.episode_end, item.fps, item.robot_type, item.seq, item.place, std::nullopt, false,
                                false};
            }
            return false;
        });
        if (!copy) continue;
        std::optional<Spooled> where;
        if (!dropping) {
            error.clear();
            try {
                where = spool_one(spooler, *copy, r.data, *dir, error);
            } catch (...) {
                r.dispatch->finish_conversion(r.seq, std::nullopt);
                throw;
            }
            if (!where && !error.empty()) {
                report_spool_failure(spooler, *dir, error, budget);
                dropping = true;
            }
        }
        r.dispatch->finish_conversion(r.seq, where, dropping);
        if (!where && !dropping) return moved;  // cannot spool this one now: try again later
        moved = true;
        if (where) {
            ++spooler.spooled;
        } else {
            ++spooler.dropped;
        }
        // The frame's memory goes once all of its queued uploads are spooled or given up.
        if (--holders[r.observation] == 0) total -= sizes[r.observation];
    }
    return moved;
}

// The spooler thread: looks at the queues every 20 ms until it is stopped, or until they have
// stayed short for two seconds.
void spool_loop(std::shared_ptr<Spooler> spooler, std::shared_ptr<Dispatch> data, std::shared_ptr<Dispatch> images) {
    Clock::time_point quiet_since = Clock::now();
    for (;;) {
        bool stop = nogil([&] {
            std::unique_lock<std::mutex> lock(spooler->mutex);
            spooler->wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return spooler->stop; });
            return spooler->stop;
        });
        if (stop) break;
        bool moved = false;
        try {
            moved = spool_pass(*spooler, data, images);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            e.discard_as_unraisable("quorlix.grpc_client spool");
        }
        if (moved || data->size() + images->size() >= kSpoolQueueLength) {
            quiet_since = Clock::now();
            continue;
        }
        if (Clock::now() - quiet_since > std::chrono::seconds(2)) {
            std::lock_guard<std::mutex> lock(spooler->mutex);
            spooler->running = false;
            break;
        }
    }
}

// Every spooler started in the process, held weakly (GIL held): the exit hook stops those whose
// client was dropped without a shutdown too, since a thread that retakes the GIL while the
// interpreter finalises is ended in the middle of a C++ frame, which aborts the process.
auto* g_spoolers = new std::vector<std::weak_ptr<Spooler>>();
// Set by the exit hook: from then on no spooler starts.
bool g_spoolers_closed = false;

// Starts the client's spooler unless it runs (or the client is shutting down, or the interpreter
// is exiting); GIL held.
void ensure_spooler(const ClientEntry& entry) {
    std::shared_ptr<Spooler> spooler = entry.spooler;
    if (!spooler || !entry.data_dispatch || !entry.native || g_spoolers_closed) return;
    {
        std::lock_guard<std::mutex> lock(spooler->mutex);
        if (spooler->running || spooler->stop) return;
        spooler->running = true;
    }
    std::erase_if(*g_spoolers, [](const std::weak_ptr<Spooler>& s) { return s.expired(); });
    if (std::none_of(g_spoolers->begin(), g_spoolers->end(),
                     [&](const std::weak_ptr<Spooler>& s) { return s.lock() == spooler; })) {
        g_spoolers->push_back(spooler);
    }
    std::shared_ptr<Dispatch> data = entry.data_dispatch, images = entry.images_dispatch;
    py::object thread = global("threading").attr("Thread")(
        "target"_a = py::cpp_function([spooler, data, images] { spool_loop(spooler, data, images); }),
        "name"_a = "quorlix-upload-spool", "daemon"_a = true);
    spooler->thread = thread;
    try {
        thread.attr("start")();
    } catch (...) {
        std::lock_guard<std::mutex> lock(spooler->mutex);
        spooler->running = false;
        throw;
    }
}

// Stops the spooler and waits for its thread (GIL held; the join releases it).
void stop_spooler(const std::shared_ptr<Spooler>& spooler) {
    if (!spooler) return;
    {
        std::lock_guard<std::mutex> lock(spooler->mutex);
        spooler->stop = true;
    }
    spooler->wake.notify_all();
    py::object thread = std::exchange(spooler->thread, py::object());
    if (thread) thread.attr("join")();
}

// At interpreter exit: no spooler starts any more, and every one still running (its client shut
// down or not, alive or dropped) is stopped and joined before the interpreter finalises.
void stop_all_spoolers() {
    g_spoolers_closed = true;
    std::vector<std::shared_ptr<Spooler>> running;
    for (const std::weak_ptr<Spooler>& weak : *g_spoolers) {
        if (std::shared_ptr<Spooler> s = weak.lock()) running.push_back(std::move(s));
    }
    g_spoolers->clear();
    for (const std::shared_ptr<Spooler>& s : running) stop_spooler(s);
}

}  // namespace upload
