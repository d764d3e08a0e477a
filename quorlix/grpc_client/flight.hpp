// The client registry (link state, native Flight clients) and the DoPut of one batch.
//
// The native uploads speak to the server through Arrow Flight's client transport rather than
// through arrow::flight::FlightClient, whose DoPut cannot be cancelled: shutdown and the exit
// hook cancel an upload in flight (see Link::abort) instead of waiting for its call time-out.
#pragma once

#include "accounting.hpp"
#include "batch.hpp"
#include "dispatch.hpp"
#include "link.hpp"
#include "spool.hpp"
#include "upload_trouble.hpp"

#include "arrow_adapter.hpp"

#include <cmath>

namespace upload {

// ---------------------------------------------------------------------------------------------
// The client registry
//
// Every client has an entry here, keyed by the client object and dropped when it goes (the
// instance's attributes stay exactly the documented ones): the state of its link, and, when its
// constructor made a pyarrow FlightClient, a native client connected to the same location. Used
// with the GIL held only; an entry is copied out before any Python call, since a call can run a
// finaliser that drops entries or let another thread change the map.

struct ClientEntry {
    py::object flight_client;  // the pyarrow FlightClient the constructor stored in `client`
    std::shared_ptr<arrow_adapter::Transport> native;  // null: uploads go through `client`
    std::shared_ptr<Link> link;
    py::object watch;          // weak reference to the instance, removing the entry
    py::object data_pool, images_pool;  // the pools the constructor made
    std::shared_ptr<Dispatch> data_dispatch, images_dispatch;
    std::shared_ptr<Accounting> accounting;
    std::shared_ptr<Spooler> spooler;
    std::shared_ptr<arrow_adapter::Transport> closed_native;  // closed at shutdown
    py::object request_failure;  // why the last episode request failed (None or unset: it did not)
    py::object request_cut;      // cuts the episode request in flight off (unset: none is)
    bool end_unsettled = false;  // an episode end's outcome is unknown: settled before it is asked again
    bool request_cut_off = false;  // the episode request in flight was cut off: it is not settled now
    std::shared_ptr<UploadTrouble> trouble;  // failed uploads as the terminal and the page hear of them
};
// Never destroyed: entries hold Python objects, which must not go after the interpreter.
auto* g_clients = new std::unordered_map<PyObject*, ClientEntry>();

// gRPC's reconnect back-off after a failed connection starts at 1 s and grows to 2 minutes, and
// calls fail at once while it lasts: a restarted server would stay unreachable for that long.
// The native client tries again within half a second.
void shorten_reconnect(fl::FlightClientOptions& options) {
    options.generic_options.emplace_back("grpc.initial_reconnect_backoff_ms", 100);
    options.generic_options.emplace_back("grpc.min_reconnect_backoff_ms", 100);
    options.generic_options.emplace_back("grpc.max_reconnect_backoff_ms", 500);
}

void register_client(py::handle self, py::handle flight_client, const std::string* location,
                     py::object data_pool, py::object images_pool) {
    std::shared_ptr<arrow_adapter::Transport> native;
    if (location != nullptr) {
        auto connected = nogil([&] {
            fl::FlightClientOptions options = fl::FlightClientOptions::Defaults();
            options.write_size_limit_bytes = 0;
            shorten_reconnect(options);
            return arrow_adapter::connect(*location, options);
        });
        // pyarrow connected with the same location; should this one still fail, the uploads
        // simply keep to `client`.
        if (connected.ok()) native = std::move(*connected);
    }
    PyObject* key = self.ptr();
    py::cpp_function forget([key](py::handle) {
        auto it = g_clients->find(key);
        if (it == g_clients->end()) return;
        ClientEntry entry = std::move(it->second);
        g_clients->erase(it);
        nogil([&] {
            if (entry.native && entry.native.use_count() == 1) (void)entry.native->Close();
            entry.native.reset();
            entry.closed_native.reset();
        });
    });
    PyObject* watch = PyWeakref_NewRef(self.ptr(), forget.ptr());
    if (watch == nullptr) throw py::error_already_set();
    ClientEntry entry{native ? py::reinterpret_borrow<py::object>(flight_client) : py::object(),
                      std::move(native), std::make_shared<Link>(),
                      py::reinterpret_steal<py::object>(watch), std::move(data_pool),
                      std::move(images_pool), std::make_shared<Dispatch>(), std::make_shared<Dispatch>(),
                      std::make_shared<Accounting>(), std::make_shared<Spooler>(), nullptr, py::object(),
                      py::object(), false, false, std::make_shared<UploadTrouble>()};
    (*g_clients)[key] = std::move(entry);
}

// A copy of the client's entry (an empty one with a fresh link for an instance that was never
// initialised).
ClientEntry entry_of(py::handle self) {
    auto it = g_clients->find(self.ptr());
    if (it == g_clients->end()) {
        return ClientEntry{py::object(), nullptr, std::make_shared<Link>(), py::object(),
                           py::object(), py::object(), nullptr, nullptr, std::make_shared<Accounting>(),
                           nullptr, nullptr, py::object(), py::object(), false, false, nullptr};
    }
    return it->second;
}

// The live clients, for the exit hook.
std::vector<py::object> live_clients() {
    std::vector<py::object> out;
    for (auto& [key, entry] : *g_clients) {
        PyObject* obj = nullptr;
        if (PyWeakref_GetRef(entry.watch.ptr(), &obj) == 1) out.push_back(py::reinterpret_steal<py::object>(obj));
    }
    return out;
}

// The instance's method `name` is the class's own (neither set on the instance nor replaced on
// the class).
bool own_method(py::handle self, const char* name, PyObject* original) {
    py::object bound = self.attr(name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == original &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// The native client for an upload by this instance, or null when the upload goes through the
// Python-visible methods and `client`.
std::shared_ptr<arrow_adapter::Transport> native_for(py::handle self, const ClientEntry& entry, bool scores) {
    if (!entry.native) return nullptr;
    py::object client = self.attr(names->client);
    if (!client.is(entry.flight_client)) return nullptr;
    if (!own_method(self, "_observation_to_arrow", g.observation_to_arrow)) return nullptr;
    if (scores && !own_method(self, "_score_frame", g.score_frame)) return nullptr;
    return entry.native;
}

// A number of seconds from a module global, as Python's float() reads it; None, infinity and
// values beyond any useful wait give nothing (no limit), so that no C++ conversion overflows.
std::optional<double> seconds_of(py::handle value) {
    if (value.is_none()) return std::nullopt;
    double s = PyFloat_AsDouble(value.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(s)) raise(PyExc_ValueError, "a time-out must be a number, not NaN");
    if (s >= 1e7) return std::nullopt;
    return std::max(s, 0.0);
}

std::optional<double> do_put_timeout() { return seconds_of(global("_DO_PUT_TIMEOUT")); }

LinkTimes link_times() {
    auto read = [](const char* name, double fallback) {
        std::optional<double> s = seconds_of(global(name));
        return s ? *s : fallback;
    };
    LinkTimes t;
    t.retry_window = read("_RETRY_WINDOW", 1e6);
    t.probe_interval = read("_PROBE_INTERVAL", 1e6);
    t.probe_timeout = read("_PROBE_TIMEOUT", 1e6);
    return t;
}

// Marks a client-side write failure whose cause is the server's status, read when the stream is
// finished; the same tag (and so the same error text) as Flight's own client.
class ServerErrorTag : public arrow::StatusDetail {
public:
    const char* type_id() const override { return "flight::ServerErrorTagStatusDetail"; }
    std::string ToString() const override { return type_id(); }
};

// The messages of one DoPut: the first (the schema) carries the descriptor.
class PutPayloadWriter : public arrow_adapter::PayloadWriter {
public:
    PutPayloadWriter(arrow_adapter::DataStream& stream, std::shared_ptr<arrow::Buffer> descriptor)
        : stream_(stream), descriptor_(std::move(descriptor)) {}

    arrow::Status WritePayload(const arrow::ipc::IpcPayload& message) override {
        fl::FlightPayload payload;
        payload.ipc_message = message;
        if (descriptor_) {
            if (message.type != arrow::ipc::MessageType::SCHEMA) {
                return arrow::Status::Invalid("First IPC message should be schema");
            }
            payload.descriptor = std::move(descriptor_);
        }
        bool schema = payload.descriptor != nullptr;
        ARROW_ASSIGN_OR_RAISE(bool written, stream_.WriteData(payload));
        if (!written) {
            unsent_ = true;
            batch_refused_ = !schema;
            return arrow::Status::IOError("Could not write record batch to stream (server disconnect?)")
                .WithDetail(std::make_shared<ServerErrorTag>());
        }
        return arrow::Status::OK();
    }
    arrow::Status Close() override { return arrow::Status::OK(); }

    // The server ended the call after taking the schema but before the batch.
    bool batch_refused() const { return batch_refused_; }
    // A message of the call was not taken by the transport: the batch never reached the server.
    bool unsent() const { return unsent_; }

private:
    bool batch_refused_ = false;
    bool unsent_ = false;
    arrow_adapter::DataStream& stream_;
    std::shared_ptr<arrow::Buffer> descriptor_;
};

// What a failed native attempt means for the link: the same reading of the Flight status as
// the Python-visible route makes of the error pyarrow raises for it. A server that went away
// while the call was open is unreachable too when the batch itself never went out (`unsent`):
// it cannot hold the batch, so sending it again cannot make a duplicate.
Failure failure_of(const arrow::Status& status, bool unsent = false) {
    auto detail = fl::FlightStatusDetail::UnwrapStatus(status);
    if (!detail) return Failure::other;
    switch (detail->code()) {
        case fl::FlightStatusCode::TimedOut: return Failure::timed_out;
        case fl::FlightStatusCode::Unavailable:
            return is_connect_failure(status.message()) || unsent ? Failure::unreachable : Failure::other;
        // A server that is shutting down cancels the calls it has not started to handle.
        case fl::FlightStatusCode::Cancelled: return Failure::unreachable;
        default: return Failure::other;
    }
}

// One DoPut of a built batch under the path "robot_data", cancelled when the link is aborted;
// needs no GIL. The stream is finished whatever happens, so the server's status is merged with
// the client's as Flight reports it.
arrow::Status put_native(arrow_adapter::Transport& transport, const arrow::RecordBatch& batch,
                         std::optional<double> timeout, Link& link, bool& unsent) {
    unsent = false;
    fl::FlightCallOptions options;
    if (timeout) options.timeout = fl::TimeoutDuration(*timeout);
    std::unique_ptr<arrow_adapter::DataStream> stream;
    ARROW_RETURN_NOT_OK(transport.DoPut(options, &stream));
    Link::Call call(link, *stream);
    ARROW_ASSIGN_OR_RAISE(std::string descriptor, fl::FlightDescriptor::Path({kUploadPath}).SerializeToString());
    auto payloads = std::make_unique<PutPayloadWriter>(*stream, arrow::Buffer::FromString(std::move(descriptor)));
    PutPayloadWriter& sent = *payloads;
    auto writer = arrow_adapter::open_batch_writer(std::move(payloads), batch.schema());
    if (!writer.ok()) return stream->Finish(writer.status());
    arrow::Status written = (*writer)->WriteRecordBatch(batch);
    if (written.ok()) written = (*writer)->Close();
    // As Flight's own client: a batch the server refused is reported by the server's status
    // alone; a failure before that carries the client's side too.
    unsent = sent.unsent();
    if (sent.batch_refused()) return stream->Finish(arrow::Status::OK());
    return stream->Finish(std::move(written));
}

}  // namespace upload
