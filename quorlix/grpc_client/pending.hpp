// The pending-futures lists: a guard against the image worker's throttle rebuilding a list while
// the caller prunes, appends or clears it, and the prune itself.
#pragma once

#include "common.hpp"

#include <deque>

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

// The instance's attribute `attr`: read from its dict when one is given (the caller has checked
// that nothing on the class stands in the way), else looked up.
py::object read_attr(py::handle self, PyObject* dict, const py::str& attr) {
    if (dict != nullptr) {
        if (PyObject* value = PyDict_GetItemWithError(dict, attr.ptr())) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return self.attr(attr);
}

void write_attr(py::handle self, PyObject* dict, const py::str& attr, py::handle value) {
    if (dict != nullptr) {
        if (PyDict_SetItem(dict, attr.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    self.attr(attr) = value;
}

// Drops the finished futures that lead the pending list. The done() tests run outside
// the guard; the store keeps every future appended meanwhile. With `released`, the list's
// references to the futures it drops (and the old list) are moved there rather than let go, so
// that the caller's thread does not free them (see Dispatch::keep_for_worker). With `dict`, the
// list is read from and stored into the instance's dict directly.
void prune_pending(py::handle self, const py::str& attr, std::vector<py::object>* released = nullptr,
                   PyObject* dict = nullptr) {
    py::list snapshot;
    std::vector<py::object> futures;
    {
        PendingGuard guard;
        snapshot = read_attr(self, dict, attr);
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
        py::object current = read_attr(self, dict, attr);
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
            write_attr(self, dict, attr, pruned);
        }
        // Another prune or a wait replaced the list meanwhile: it already holds every future
        // still tracked, so it stays.
    }
}

// What the caller's thread knows of a pending list without looking at its futures: the list that
// log_robot_data last stored or appended to, the futures it holds (this client's own, queued
// natively, in order) and their places in their pool's queue. A future queued at place n has
// run once its pool's drain has settled n + 1 uploads (Dispatch::settled). A prune then reads
// the futures' state only for the first one not settled yet (normally still running: a program
// may have cancelled it), instead of taking attributes of every future, whose memory the workers
// have just written on other processors. Used with the GIL held, under the pending-list guard.
class PendingMirror {
public:
    // Whether `list` is the list described: the same object with the same futures. A list that
    // holds the last of them, in order, is taken as the list now (another prune replaced it, a
    // wait emptied it); so is an empty list. Anything else is not described until it is empty.
    bool follows(PyObject* list, std::vector<py::object>* released) {
        if (!PyList_Check(list)) return forget(released);
        const size_t n = static_cast<size_t>(PyList_GET_SIZE(list));
        if (valid_ && n <= entries_.size()) {
            const size_t skip = entries_.size() - n;
            bool tail = true;
            for (size_t i = 0; i < n && tail; ++i) {
                tail = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)) == entries_[skip + i].future.ptr();
            }
            if (tail) {
                drop_front(skip, released);
                if (list != list_.ptr()) keep_list(list, released);
                return true;
            }
        }
        if (n == 0) {
            forget(released);
            keep_list(list, released);
            valid_ = true;
            return true;
        }
        return forget(released);
    }

    // The prune of the described list `list`: the leading futures settled or done are dropped
    // (their references and the old list go to `released`); the new list is stored with `store`.
    template <typename Store>
    void prune(PyObject* list, uint64_t settled, std::vector<py::object>* released, Store&& store) {
        size_t k = 0;
        while (k < entries_.size() && entries_[k].place < settled) ++k;
        if (k < entries_.size()) {
            const bool plain_done = py::handle(g.future).attr(names->done).ptr() == g.future_done;
            while (k < entries_.size() && is_done(entries_[k].future, plain_done)) ++k;
        }
        if (k == 0) return;
        py::object pruned = py::reinterpret_steal<py::object>(
            PyList_GetSlice(list, static_cast<Py_ssize_t>(k), PyList_GET_SIZE(list)));
        if (!pruned) throw py::error_already_set();
        drop_front(k, released);
        keep_list(pruned.ptr(), released);
        store(pruned);
    }

    // A future of this client appended to `list` (described or not).
    void appended(PyObject* list, py::object future, uint64_t place) {
        if (valid_ && list == list_.ptr()) {
            entries_.push_back({std::move(future), place});
        } else {
            valid_ = false;
        }
    }

private:
    struct Entry {
        py::object future;
        uint64_t place;
    };

    bool forget(std::vector<py::object>* released) {
        drop_front(entries_.size(), released);
        valid_ = false;
        return false;
    }
    void drop_front(size_t k, std::vector<py::object>* released) {
        for (size_t i = 0; i < k; ++i) {
            if (released) released->push_back(std::move(entries_.front().future));
            entries_.pop_front();
        }
    }
    void keep_list(PyObject* list, std::vector<py::object>* released) {
        if (released && list_) released->push_back(std::move(list_));
        list_ = py::reinterpret_borrow<py::object>(list);
    }

    bool valid_ = false;
    py::object list_;
    std::deque<Entry> entries_;
};

Py_ssize_t pending_count(py::object self, const py::str& attr) {
    PendingGuard guard;
    return py::len(self.attr(attr));
}

}  // namespace upload
