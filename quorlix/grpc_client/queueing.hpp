// Queueing of the frames given to log_robot_data: the native queues' drain tasks on the pools,
// one queued upload run as the pool's work item would (from memory or from the spool file), and
// the caller's side, with the route through the pools' own submit when a pool or a worker was
// replaced. Private to quorlix/grpc_client.cpp (one translation unit).
#pragma once

#include "spooler.hpp"
#include "workers.hpp"

namespace upload {

// Sends an upload whose batch was moved to the spool file, as its worker's native route would
// have: the same throttle, lines and result.
bool send_spooled(const WorkItem& item, bool data) {
    ClientEntry entry = entry_of(item.self);
    Spooled where = *item.spooled;
    std::shared_ptr<Spooler> spooler = entry.spooler;
    // The file's space is released on every way out; without the GIL, since emptying the file
    // is a call to the disk.
    struct Release {
        std::shared_ptr<Spooler> spooler;
        Spooled where;
        ~Release() {
            if (spooler) nogil([&] { spooler->file.release(where); });
        }
    } release{spooler, where};
    if (skip_abandoned(*entry.link)) return false;
    if (!data) throttle(item.self, *entry.link);
    return reported(
        [&] {
            if (truthy(item.episode_end)) {
                print(data ? "[gRPC Client] Sending data for episode_end=True"
                           : "[gRPC Client] Sending images for episode_end=True");
            }
            if (!spooler || !entry.native) raise(PyExc_RuntimeError, "the upload spool is gone");
            deliver_built(*entry.link, entry.native, [&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
                ARROW_ASSIGN_OR_RAISE(auto bytes, spooler->file.read(where));
                return deserialize(std::move(bytes));
            });
        },
        [&](py::error_already_set& e) {
            if (data) {
                report_data_error(entry, e);
            } else {
                report_images_error(entry, e);
            }
        });
}

// The spool file's space of an upload that is given up without being sent (GIL held; released
// while the file is emptied).
void release_spooled(const WorkItem& item) {
    if (!item.spooled) return;
    std::shared_ptr<Spooler> spooler = entry_of(item.self).spooler;
    Spooled where = *item.spooled;
    if (spooler) nogil([&] { spooler->file.release(where); });
}

// Runs one queued upload as the pool's work item would: the future is marked running (or the
// upload skipped when it was cancelled), then gets the worker's result or its exception. The
// outcome goes to the delivery accounting.
void run_item(WorkItem& item, bool data, Accounting* accounting) {
    if (!truthy(item.future.attr("set_running_or_notify_cancel")())) {
        // The file's space first: once the figures say the frame is settled, nothing of it is held.
        release_spooled(item);
        if (accounting) accounting->part(item.seq, false);
        return;
    }
    // Given up by the spooler (neither memory nor the disk could hold it): not delivered, and
    // said once by the spooler rather than once per upload.
    if (item.dropped) {
        if (accounting) accounting->part(item.seq, false);
        item.future.attr("set_result")(py::bool_(false));
        return;
    }
    py::object result;
    try {
        bool sent = item.spooled ? send_spooled(item, data)
                                 : (data ? send_data : send_images)(item.self, item.episode_idx, item.frame_idx,
                                                                    item.observation, item.action,
                                                                    item.episode_end, item.fps, item.robot_type);
        if (accounting) accounting->part(item.seq, sent);
        if (sent) report_delivered(item.self);
        result = py::bool_(sent);
    } catch (py::error_already_set& e) {
        if (accounting) accounting->part(item.seq, false);
        item.future.attr("set_exception")(e.value());
        return;
    } catch (const std::exception& e) {
        if (accounting) accounting->part(item.seq, false);
        item.future.attr("set_exception")(py::handle(PyExc_RuntimeError)(e.what()));
        return;
    }
    item.future.attr("set_result")(result);
}

// The drain task of one pool: runs the queued uploads in order until the queue has been idle.
// A long queue starts the client's spooler.
void drain(const std::shared_ptr<Dispatch>& dispatch, bool data, const std::shared_ptr<Accounting>& accounting) {
    for (;;) {
        std::optional<WorkItem> item = dispatch->try_pop();
        if (!item) item = nogil([&] { return dispatch->pop(); });
        if (!item) return;
        try {
            if (dispatch->size() >= kSpoolQueueLength) ensure_spooler(entry_of(item->self));
            run_item(*item, data, accounting.get());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("quorlix.grpc_client upload");
        }
        dispatch->settled_one();
        item.reset();
        dispatch->release_kept();
        dispatch->top_up();
    }
}

void start_drain(py::handle pool, const std::shared_ptr<Dispatch>& dispatch, bool data,
                 const std::shared_ptr<Accounting>& accounting) {
    try {
        pool.attr(names->submit)(py::cpp_function([dispatch, data, accounting] { drain(dispatch, data, accounting); }));
    } catch (...) {
        for (WorkItem& item : dispatch->give_up()) {
            release_spooled(item);
            accounting->part(item.seq, false);
            item.future.attr("cancel")();
        }
        throw;
    }
}

// The pool is the one the constructor made, still open, with the library's own submit, and the
// worker the class's own: its uploads can be queued natively.
bool queues_natively(py::handle self, py::handle pool, const py::object& own, const py::str& method,
                     PyObject* original) {
    if (!pool.is(own) || Py_TYPE(pool.ptr()) != reinterpret_cast<PyTypeObject*>(g.thread_pool)) return false;
    py::object submit = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(pool.ptr()))).attr(names->submit);
    if (submit.ptr() != g.thread_pool_submit) return false;
    if (truthy(pool.attr(names->shutdown)) || truthy(py::handle(g.thread_module).attr("_shutdown"))) return false;
    py::object worker = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr(method);
    if (worker.ptr() != original) return false;
    int r = PyDict_Contains(py::object(self.attr(names->dict)).ptr(), method.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 0;
}

// The native route's class-level conditions (the client's workers and the pools' submit are the
// originals), as last found true for the client class and ThreadPoolExecutor at these version
// tags of theirs: the interpreter gives a class a new tag whenever its attributes change (or those
// of a base class), so while both tags stand the finding stands.
struct RouteTags {
    unsigned int client = 0, pool = 0;
};
RouteTags g_route_tags;

// The instance's dict (a new reference), or null.
PyObject* instance_dict(PyObject* obj) {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (dict == nullptr) PyErr_Clear();
    return dict;
}

// queues_natively for both pools, read where it is cheap: for an instance of the client class
// itself (no subclass, so nothing on the class stands between an attribute and the instance's
// dict) whose class and pool class kept the version tags of the last full check, the instance's
// dict and the pools' dicts hold the rest. On success `dict` holds the instance's dict and the
// pools are set; false means: make the full check.
bool queues_natively_fast(py::handle self, const py::object& own_data, const py::object& own_images,
                          py::object& dict, py::object& data_pool, py::object& images_pool) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (reinterpret_cast<PyObject*>(type) != g.client_class || type->tp_version_tag == 0 ||
        type->tp_version_tag != g_route_tags.client) {
        return false;
    }
    dict = py::reinterpret_steal<py::object>(instance_dict(self.ptr()));
    if (!dict) return false;
    PyObject* d = dict.ptr();
    PyObject* data = PyDict_GetItemWithError(d, names->data_pool.ptr());
    PyObject* images = PyDict_GetItemWithError(d, names->images_pool.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (data != own_data.ptr() || images != own_images.ptr() || data == nullptr) return false;
    for (const py::str* method : {&names->send_data, &names->send_images}) {
        int r = PyDict_Contains(d, method->ptr());
        if (r < 0) throw py::error_already_set();
        if (r != 0) return false;
    }
    for (PyObject* pool : {data, images}) {
        PyTypeObject* pool_type = Py_TYPE(pool);
        if (reinterpret_cast<PyObject*>(pool_type) != g.thread_pool || pool_type->tp_version_tag == 0 ||
            pool_type->tp_version_tag != g_route_tags.pool) {
            return false;
        }
        py::object pool_dict = py::reinterpret_steal<py::object>(instance_dict(pool));
        if (!pool_dict) return false;
        PyObject* shut = PyDict_GetItemWithError(pool_dict.ptr(), names->shutdown.ptr());
        if (shut != Py_False) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
    }
    PyObject* exiting = PyDict_GetItemWithError(PyModule_GetDict(g.thread_module), names->shutdown.ptr());
    if (exiting != Py_False) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    data_pool = py::reinterpret_borrow<py::object>(data);
    images_pool = py::reinterpret_borrow<py::object>(images);
    return true;
}

// Notes the version tags of the classes after a full check found the native route (only for an
// instance of the client class itself).
void note_route_tags(py::handle self, py::handle pool) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) != g.client_class) return;
    g_route_tags = {Py_TYPE(self.ptr())->tp_version_tag, Py_TYPE(pool.ptr())->tp_version_tag};
}

// The caller's prune of one pending list: through the pool's account of the list when it still
// describes it, else the full prune (after which an emptied list is taken up again).
void prune_mirrored(py::handle self, PyObject* dict, const py::str& attr, Dispatch& dispatch) {
    std::vector<py::object>* released = dispatch.keep_for_worker();
    {
        PendingGuard guard;
        py::object list = read_attr(self, dict, attr);
        if (dispatch.mirror.follows(list.ptr(), released)) {
            dispatch.mirror.prune(list.ptr(), dispatch.settled(), released,
                                  [&](py::handle pruned) { write_attr(self, dict, attr, pruned); });
            return;
        }
    }
    prune_pending(self, attr, released, dict);
    PendingGuard guard;
    dispatch.mirror.follows(read_attr(self, dict, attr).ptr(), released);
}

// The accounting's key of an episode index: the int as Python reads it (an index beyond 64 bits,
// or not an int, is counted under one key of its own).
long long episode_key(py::handle episode_idx) {
    if (!PyLong_Check(episode_idx.ptr())) return LLONG_MIN;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(episode_idx.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return LLONG_MIN;
    }
    return overflow != 0 ? LLONG_MIN : n;
}

void log_robot_data(py::object self, py::object episode_idx, py::object frame_idx,
                    py::object observation, py::object action, py::object episode_end,
                    py::object fps, py::object robot_type) {
    // Only what this call needs is taken from the registry, before any Python call.
    std::shared_ptr<Dispatch> data_dispatch, images_dispatch;
    std::shared_ptr<Accounting> accounting;
    py::object own_data_pool, own_images_pool;
    if (auto it = g_clients->find(self.ptr()); it != g_clients->end()) {
        data_dispatch = it->second.data_dispatch;
        images_dispatch = it->second.images_dispatch;
        own_data_pool = it->second.data_pool;
        own_images_pool = it->second.images_pool;
        accounting = it->second.accounting;
    }
    if (!accounting) accounting = std::make_shared<Accounting>();
    py::object dict, data_pool, images_pool;
    bool natively = data_dispatch && queues_natively_fast(self, own_data_pool, own_images_pool, dict, data_pool, images_pool);
    if (!natively) {
        dict = py::object();
        data_pool = self.attr(names->data_pool);
        images_pool = self.attr(names->images_pool);
        natively = data_dispatch &&
                   queues_natively(self, data_pool, own_data_pool, names->send_data, g.send_data) &&
                   queues_natively(self, images_pool, own_images_pool, names->send_images, g.send_images);
        if (natively) note_route_tags(self, data_pool);
    }
    if (natively) {
        prune_mirrored(self, dict.ptr(), names->pending_data, *data_dispatch);
        prune_mirrored(self, dict.ptr(), names->pending_images, *images_dispatch);
    } else {
        prune_pending(self, names->pending_data, nullptr, dict.ptr());
        prune_pending(self, names->pending_images, nullptr, dict.ptr());
    }
    bool end = truthy(episode_end);
    py::object fps_given = end ? fps : py::none();
    py::object robot_type_given = end ? robot_type : py::none();

    if (natively) {
        Dispatch& data = *data_dispatch;
        Dispatch& images = *images_dispatch;
        // Both drains run before either frame is queued, so that the caller gives the GIL away
        // (starting a pool's thread) only before its frames are in the queues.
        if (data.activate()) start_drain(data_pool, data_dispatch, true, accounting);
        if (images.activate()) start_drain(images_pool, images_dispatch, false, accounting);
        py::object data_future = data.take_future();
        py::object images_future = images.take_future();
        const uint64_t seq = accounting->logged(episode_key(episode_idx));
        auto item = [&](py::object future) {
            return WorkItem{std::move(future), self, episode_idx, frame_idx, observation, action,
                            episode_end, fps_given, robot_type_given, seq, 0, std::nullopt, false, false};
        };
        const uint64_t data_place = data.next_place(), images_place = images.next_place();
        if (data.push(item(data_future))) start_drain(data_pool, data_dispatch, true, accounting);
        if (images.push(item(images_future))) start_drain(images_pool, images_dispatch, false, accounting);
        PendingGuard guard;
        for (auto [attr, future, dispatch, place] :
             {std::tuple{&names->pending_data, &data_future, &data, data_place},
              std::tuple{&names->pending_images, &images_future, &images, images_place}}) {
            py::object list = read_attr(self, dict.ptr(), *attr);
            if (PyList_Append(list.ptr(), future->ptr()) < 0) throw py::error_already_set();
            dispatch->mirror.appended(list.ptr(), *future, place);
        }
        return;
    }

    // A replaced pool or worker: the pools' own submit, with the worker looked up on the instance.
    py::dict kwargs("episode_idx"_a = episode_idx, "frame_idx"_a = frame_idx,
                    "observation"_a = observation, "action"_a = action,
                    "episode_end"_a = episode_end, "fps"_a = fps_given,
                    "robot_type"_a = robot_type_given);
    auto submit = [&](py::handle pool, const py::str& method) {
        py::object submit = pool.attr(names->submit);
        py::tuple args = py::make_tuple(self.attr(method));
        PyObject* future = PyObject_Call(submit.ptr(), args.ptr(), kwargs.ptr());
        if (future == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(future);
    };
    py::object data_future = submit(data_pool, names->send_data);
    py::object images_future = submit(images_pool, names->send_images);
    // Each future reports its part of the frame to the delivery accounting when it is done.
    const uint64_t seq = accounting->logged(episode_key(episode_idx));
    py::cpp_function report([accounting, seq](py::handle future) {
        bool sent = false;
        if (!truthy(future.attr("cancelled")()) && future.attr("exception")().is_none()) {
            sent = truthy(future.attr("result")());
        }
        accounting->part(seq, sent);
    });
    data_future.attr("add_done_callback")(report);
    images_future.attr("add_done_callback")(report);
    PendingGuard guard;
    self.attr(names->pending_data).attr(names->append)(data_future);
    self.attr(names->pending_images).attr(names->append)(images_future);
}

}  // namespace upload
