// The pending-futures lists: a guard against the image worker's throttle rebuilding a list while
// the caller prunes, appends or clears it, and the prune itself.
#pragma once

#include "common.hpp"

namespace upload {

// Guards the pending-futures lists of every client against the image worker's throttle
// rebuilding a list while the caller prunes, appends or clears: without it a future appended by
// the caller between the throttle's read and its store would be dropped from tracking.
std::mutex g_pending_mutex;

// Holds g_pending_mutex. The uncontended case keeps the GIL (the caller's thread never gives it
// away for this); when the mutex is busy the GIL is released while blocking, since the holder may
// need the GIL to finish.
class PendingGuard {
public:
    PendingGuard() : lock_(g_pending_mutex, std::try_to_lock) {
        if (!lock_.owns_lock()) {
            py::gil_scoped_release release;
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::mutex> lock_;
};


// future.done(). For the pools' own futures (the usual case) the state that done() tests is read
// directly: done() takes the future's condition lock only to read that one attribute, and a call
// per pending future made each log_robot_data cost microseconds per pending upload.
// `plain_done`: Future.done is still the library's own (checked once per prune).
bool is_done(const py::object& future, bool plain_done) {
    if (plain_done && Py_TYPE(future.ptr()) == reinterpret_cast<PyTypeObject*>(g.future)) {
        py::object state = future.attr(names->state);
        int r = PySequence_Contains(g.future_done_states, state.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return truthy(future.attr(names->done)());
}

// Drops the finished futures that lead the pending list. The done() tests run outside
// the guard; the store keeps every future appended meanwhile. With `released`, the list's
// references to the futures it drops (and the old list) are moved there rather than let go, so
// that the caller's thread does not free them (see Dispatch::keep_for_worker).
void prune_pending(py::handle self, const py::str& attr, std::vector<py::object>* released = nullptr) {
    py::list snapshot;
    std::vector<py::object> futures;
    {
        PendingGuard guard;
        snapshot = self.attr(attr);
        Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
        futures.reserve(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            futures.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(snapshot.ptr(), i)));
        }
    }
    if (futures.empty()) return;
    // Uploads finish in the order they were queued, so the finished futures lead the list: the
    // scan stops at the first one still running, and a long backlog (a slow link) costs the
    // caller no more than a short one.
    std::vector<char> keep(futures.size(), 1);
    bool plain_done = py::handle(g.future).attr(names->done).ptr() == g.future_done;
    bool all_kept = true;
    for (size_t i = 0; i < futures.size(); ++i) {
        if (!is_done(futures[i], plain_done)) break;
        keep[i] = 0;
        all_kept = false;
    }
    // Nothing finished: the list already holds exactly the futures to keep, and no new list is
    // made on the caller's thread.
    if (all_kept) return;
    py::list pruned(0);
    {
        PendingGuard guard;
        py::object current = self.attr(attr);
        for (size_t i = 0; i < futures.size(); ++i) {
            if (keep[i] && PyList_Append(pruned.ptr(), futures[i].ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        if (current.is(snapshot)) {
            // Futures appended after the snapshot are still to be tracked.
            PyObject* list = snapshot.ptr();
            for (Py_ssize_t i = Py_ssize_t(futures.size()); i < PyList_GET_SIZE(list); ++i) {
                if (PyList_Append(pruned.ptr(), PyList_GET_ITEM(list, i)) < 0) {
                    throw py::error_already_set();
                }
            }
            if (released != nullptr) {
                released->push_back(std::move(current));
                for (size_t i = 0; i < futures.size(); ++i) {
                    if (!keep[i]) released->push_back(std::move(futures[i]));
                }
            }
            self.attr(attr) = pruned;
        }
        // Another prune or a wait replaced the list meanwhile: it already holds every future
        // still tracked, so it stays.
    }
}

Py_ssize_t pending_count(py::object self, const py::str& attr) {
    PendingGuard guard;
    return py::len(self.attr(attr));
}

}  // namespace upload
