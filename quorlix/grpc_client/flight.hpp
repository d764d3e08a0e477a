// Native Flight clients and the DoPut of one batch.
#pragma once

#include "batch.hpp"

namespace upload {

// ---------------------------------------------------------------------------------------------
// Native Flight clients
//
// Each client whose constructor made a pyarrow FlightClient also gets a native one connected to
// the same location. They are kept here, keyed by the client object and dropped when it goes
// (the instance's attributes stay exactly the documented ones). Used with the GIL held only.

struct NativeClient {
    py::object flight_client;  // the pyarrow FlightClient the constructor stored in `client`
    std::shared_ptr<fl::FlightClient> native;
    py::object watch;          // weak reference to the instance, removing the entry
};
// Never destroyed: entries hold Python objects, which must not go after the interpreter.
auto* g_native = new std::unordered_map<PyObject*, NativeClient>();

void register_native(py::handle self, py::handle flight_client, const std::string& location) {
    auto connected = nogil([&]() -> arrow::Result<std::unique_ptr<fl::FlightClient>> {
        ARROW_ASSIGN_OR_RAISE(fl::Location loc, fl::Location::Parse(location));
        fl::FlightClientOptions options = fl::FlightClientOptions::Defaults();
        options.write_size_limit_bytes = 0;
        return fl::FlightClient::Connect(loc, options);
    });
    // pyarrow connected with the same location and options; should this one still fail, the
    // uploads simply keep to `client`.
    if (!connected.ok()) return;
    PyObject* key = self.ptr();
    py::cpp_function forget([key](py::handle) {
        auto it = g_native->find(key);
        if (it == g_native->end()) return;
        std::shared_ptr<fl::FlightClient> native = std::move(it->second.native);
        g_native->erase(it);
        nogil([&] { native.reset(); });
    });
    PyObject* watch = PyWeakref_NewRef(self.ptr(), forget.ptr());
    if (watch == nullptr) throw py::error_already_set();
    NativeClient entry{py::reinterpret_borrow<py::object>(flight_client),
                       std::shared_ptr<fl::FlightClient>(std::move(*connected)),
                       py::reinterpret_steal<py::object>(watch)};
    (*g_native)[key] = std::move(entry);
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
std::shared_ptr<fl::FlightClient> native_for(py::handle self, bool scores) {
    auto it = g_native->find(self.ptr());
    if (it == g_native->end()) return nullptr;
    py::object client = self.attr(names->client);
    if (!client.is(it->second.flight_client)) return nullptr;
    if (!own_method(self, "_observation_to_arrow", g.observation_to_arrow)) return nullptr;
    if (scores && !own_method(self, "_score_frame", g.score_frame)) return nullptr;
    return it->second.native;
}

// Builds the frame's batch and uploads it as one DoPut under the path "robot_data"; needs no GIL.
arrow::Status upload(fl::FlightClient& client, const Frame& frame,
                     std::optional<double> timeout) {
    ARROW_ASSIGN_OR_RAISE(auto batch, build_batch(frame));
    fl::FlightCallOptions options;
    if (timeout) options.timeout = fl::TimeoutDuration(*timeout);
    ARROW_ASSIGN_OR_RAISE(auto put, client.DoPut(options, fl::FlightDescriptor::Path({kUploadPath}),
                                                 batch->schema()));
    ARROW_RETURN_NOT_OK(put.writer->WriteRecordBatch(*batch));
    return put.writer->Close();
}

std::optional<double> do_put_timeout() {
    py::object t = global("_DO_PUT_TIMEOUT");
    if (t.is_none()) return std::nullopt;
    double seconds = PyFloat_AsDouble(t.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return seconds;
}

// The native counterpart of put_batch: the batch is built, encoded and sent with the GIL
// released; a failure raises what pyarrow would raise for it.
void native_put(std::shared_ptr<fl::FlightClient> client, const Frame& frame) {
    std::optional<double> timeout = do_put_timeout();
    arrow::Status status = nogil([&] {
        arrow::Status st = upload(*client, frame, timeout);
        client.reset();
        return st;
    });
    if (!status.ok()) raise_status(status);
}

}  // namespace upload
