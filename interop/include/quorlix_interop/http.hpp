// HTTP requests bounded as a whole, through the `requests` library.
//
//     bool expired = false;
//     py::object reply = ix::post_within(requests, url, body, limit, expired, [](py::object response) {
//         response.attr("raise_for_status")();
//         std::optional<py::bytes> body = ix::body_within(response, 65536);
//         return body ? py::object(*body) : py::object(py::none());
//     });
//
// The library's own time-out bounds the connection and each read, so a server that trickles its
// reply could hold a request without end. Here the request gets a session of its own whose
// connections are recorded, and a timer shuts their sockets down once `limit` seconds have passed
// since the start: the request then fails as the library reports a broken connection, and
// `expired` tells the caller why (it is never set when `use` returned: a reply that was read is
// delivered even when the timer fires just after). `use` runs on the response inside the same limit (reading the
// body is part of the request). Errors propagate unchanged; the session is closed on every path.
//
// The response is streamed: its body is read by `use`, through body_within, which reads no
// more than a given number of bytes, so that a server cannot fill the memory with one
// reply.
#pragma once

#include "core.hpp"

#include <cstddef>
#include <memory>
#include <optional>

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

// Makes the request `method` ("get", "post") to `url` with `requests`, with the keyword arguments
// `kwargs` (json=..., params=...), bounded to `limit` seconds in all (a Python number), and returns
// what `use(response)` returns. See the top of this file.
//
// With `cut_out`, the callable that cuts the request off (as the timer does; `expired` is then set)
// is stored there before the request is sent, so that another thread can end it early.
template <typename F>
py::object request_within(py::object requests, const char* method, py::object url, py::dict kwargs,
                          py::object limit, bool& expired, F&& use, py::object* cut_out) {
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
        kwargs["timeout"] = limit;
        kwargs["stream"] = true;
        py::object response = session.attr(method)(url, **kwargs);
        try {
            result = use(response);
        } catch (...) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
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

// POSTs `body` as JSON to `url`; as request_within.
template <typename F>
py::object post_within(py::object requests, py::object url, py::object body, py::object limit,
                       bool& expired, F&& use, py::object* cut_out) {
    py::dict kwargs;
    kwargs["json"] = std::move(body);
    return request_within(std::move(requests), "post", std::move(url), std::move(kwargs), std::move(limit),
                          expired, std::forward<F>(use), cut_out);
}

template <typename F>
py::object post_within(py::object requests, py::object url, py::object body, py::object limit,
                       bool& expired, F&& use) {
    return post_within(std::move(requests), std::move(url), std::move(body), std::move(limit), expired,
                       std::forward<F>(use), nullptr);
}

// The body of a streamed `requests` response, read up to `max_bytes`: nothing when the server
// announces a longer body or sends one (the rest is left unread and the connection dropped with the
// response). Errors of the read propagate as the library raises them.
inline std::optional<py::bytes> body_within(py::handle response, std::size_t max_bytes) {
    py::object length = response.attr("headers").attr("get")("Content-Length");
    if (!length.is_none()) {
        try {
            py::int_ announced(py::module_::import("builtins").attr("int")(length));
            if (announced.cast<long long>() > static_cast<long long>(max_bytes)) return std::nullopt;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
            // A length that is not a number is the library's to judge while it reads.
        }
    }
    py::list chunks;
    std::size_t total = 0;
    py::object chunk_size = py::int_(std::min<std::size_t>(max_bytes + 1, 65536));
    for (py::handle chunk : response.attr("iter_content")("chunk_size"_a = chunk_size)) {
        total += static_cast<std::size_t>(PyBytes_Size(chunk.ptr()));
        if (total > max_bytes) return std::nullopt;
        chunks.append(chunk);
    }
    return py::bytes(py::bytes("").attr("join")(chunks));
}

}  // namespace ix
