// HTTP requests bounded as a whole, through the `requests` library.
//
//     bool expired = false;
//     py::object reply = ix::post_within(requests, url, body, limit, expired, [](py::object response) {
//         response.attr("raise_for_status")();
//         return response.attr("json")();
//     });
//
// The library's own time-out bounds the connection and each read, so a server that trickles its
// reply could hold a request without end. Here the request gets a session of its own whose
// connections are recorded, and a timer shuts their sockets down once `limit` seconds have passed
// since the start: the request then fails as the library reports a broken connection, and
// `expired` tells the caller why (it is never set when `use` returned: a reply that was read is
// delivered even when the timer fires just after). `use` runs on the response inside the same limit (reading the
// body is part of the request). Errors propagate unchanged; the session is closed on every path.
#pragma once

#include "core.hpp"

#include <memory>

namespace ix {

namespace detail {

// Makes the session's connection pools record every connection they create in `connections`.
inline void record_connections(py::object session, py::list connections) {
    auto recording = [connections](py::object cls) {
        return py::cpp_function([connections, cls](py::args args, py::kwargs kwargs) {
            py::object conn = cls(*args, **kwargs);
            if (PyList_Append(connections.ptr(), conn.ptr()) < 0) throw py::error_already_set();
            return conn;
        });
    };
    for (auto item : py::reinterpret_borrow<py::dict>(session.attr("adapters"))) {
        py::object manager = py::reinterpret_borrow<py::object>(item.second).attr("poolmanager");
        py::dict pools;
        for (auto scheme : py::reinterpret_borrow<py::dict>(manager.attr("pool_classes_by_scheme"))) {
            py::object pool_cls = py::reinterpret_borrow<py::object>(scheme.second);
            pools[scheme.first] = py::cpp_function([pool_cls, recording](py::args args, py::kwargs kwargs) {
                py::object pool = pool_cls(*args, **kwargs);
                pool.attr("ConnectionCls") = recording(pool.attr("ConnectionCls"));
                return pool;
            });
        }
        manager.attr("pool_classes_by_scheme") = pools;
    }
}

}  // namespace detail

// POSTs `body` as JSON to `url` with `requests`, bounded to `limit` seconds in all (a Python
// number), and returns what `use(response)` returns. See the top of this file.
//
// With `cut_out`, the callable that cuts the request off (as the timer does; `expired` is then set)
// is stored there before the request is sent, so that another thread can end it early.
template <typename F>
py::object post_within(py::object requests, py::object url, py::object body, py::object limit,
                       bool& expired, F&& use, py::object* cut_out) {
    expired = false;
    py::object session = requests.attr("Session")();
    py::list connections;
    detail::record_connections(session, connections);
    auto cut_off = std::make_shared<bool>(false);
    py::cpp_function cut([connections, cut_off]() {
        *cut_off = true;
        py::object socket = py::module_::import("socket");
        for (py::handle conn : connections) {
            py::object sock = py::getattr(conn, "sock", py::none());
            if (sock.is_none()) continue;
            try {
                sock.attr("shutdown")(socket.attr("SHUT_RDWR"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
    });
    if (cut_out != nullptr) *cut_out = cut;
    py::object timer = py::module_::import("threading").attr("Timer")(limit, cut);
    timer.attr("daemon") = true;
    timer.attr("start")();
    auto stop = [&] {
        timer.attr("cancel")();
        session.attr("close")();
    };
    py::object result;
    try {
        py::object response = session.attr("post")(url, "json"_a = body, "timeout"_a = limit);
        result = use(response);
    } catch (...) {
        // Only a failed request can have been cut off: the timer may fire after `use` has read
        // the reply and before the cancel, which must not turn a delivered reply into an expiry.
        expired = *cut_off;
        stop();
        throw;
    }
    stop();
    return result;
}

template <typename F>
py::object post_within(py::object requests, py::object url, py::object body, py::object limit,
                       bool& expired, F&& use) {
    return post_within(std::move(requests), std::move(url), std::move(body), std::move(limit), expired,
                       std::forward<F>(use), nullptr);
}

}  // namespace ix
