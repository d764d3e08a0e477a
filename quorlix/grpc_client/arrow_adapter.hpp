// The one place that uses Arrow's internal C++ interfaces: Flight's client transport (a DoPut that
// can be cancelled, which arrow::flight::FlightClient does not offer) and the IPC writer over
// payloads (the DoPut's messages written straight to that transport). They are not part of
// Arrow's stable API and may change in any release, so the module is built for one pyarrow
// release line and checks at import that the installed pyarrow is of that line
// (see check_arrow_version); the rest of the upload engine uses the names below only.
#pragma once

#include <arrow/api.h>
#include <arrow/flight/client.h>
#include <arrow/flight/transport.h>
#include <arrow/flight/types.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/config.h>
#include <arrow/util/uri.h>

#include <memory>
#include <string>

namespace upload::arrow_adapter {

namespace fl = arrow::flight;

// A connection to a Flight server and one call's data stream.
using Transport = fl::internal::ClientTransport;
using DataStream = fl::internal::ClientDataStream;

// Connects a transport to `location` with `options` (no call is made yet).
inline arrow::Result<std::unique_ptr<Transport>> connect(const std::string& location,
                                                         const fl::FlightClientOptions& options) {
    ARROW_ASSIGN_OR_RAISE(fl::Location loc, fl::Location::Parse(location));
    ARROW_ASSIGN_OR_RAISE(arrow::util::Uri uri, arrow::util::Uri::FromString(loc.ToString()));
    ARROW_ASSIGN_OR_RAISE(auto transport, fl::internal::GetDefaultTransportRegistry()->MakeClient(loc.scheme()));
    ARROW_RETURN_NOT_OK(transport->Init(options, loc, uri));
    return transport;
}

// Writes IPC payloads as a DoPut's messages: the first (the schema) carries the descriptor.
using PayloadWriter = arrow::ipc::internal::IpcPayloadWriter;

// An IPC record batch writer over `payloads`, for a stream of `schema`.
inline arrow::Result<std::unique_ptr<arrow::ipc::RecordBatchWriter>> open_batch_writer(
    std::unique_ptr<PayloadWriter> payloads, const std::shared_ptr<arrow::Schema>& schema) {
    return arrow::ipc::internal::OpenRecordBatchWriter(std::move(payloads), schema);
}

// The Arrow release this module was built against, "major.minor".
inline std::string built_release() {
    return std::to_string(ARROW_VERSION_MAJOR) + "." + std::to_string(ARROW_VERSION_MINOR);
}

}  // namespace upload::arrow_adapter
