// The "control" data channel: the browser's commands received (checked, logged, queued, the values
// they carry kept) and waited for, and the statuses sent back. Private to
// quorlix/webrtc_streamer.cpp (one translation unit).
#pragma once

#include "module.hpp"

#include <string>

namespace webrtc_streamer {

// Stores a value that the browser sent under a known key, when it has the expected type; a value
// of another type is refused with a warning, so that it cannot break a later upload or export.
void store_value(py::object self, const py::dict& msg, const char* key, const char* attribute,
                 const char* what, bool list_of_texts) {
    if (!msg.contains(key)) return;
    py::object value = msg[key];
    bool ok;
    if (list_of_texts) {
        ok = py::isinstance<py::list>(value);
        if (ok) {
            for (auto item : value) ok = ok && is_text(item);
        }
    } else {
        ok = value.is_none() || is_text(value);
    }
    if (!ok) {
        log_line("warning", std::string("Ignored control value '") + key + "': expected " +
                                (list_of_texts ? "a list of texts" : "a text or null") + ", got " +
                                str(py::type::of(value).attr("__name__")));
        return;
    }
    self.attr(attribute) = value;
    log_line("debug", std::string(what) + " set to: " + cut_for_log(value));
}

void handle_control_message(py::object self, py::object message) {
    py::object data;
    try {
        data = global("json").attr("loads")(message);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // Not JSON, or a binary message that is not text.
        log_line("warning", "Invalid control message: " + cut_for_log(message));
        return;
    }
    if (!py::isinstance<py::dict>(data)) {
        log_line("warning", "Invalid control message: " + cut_for_log(message));
        return;
    }
    py::dict msg = data;
    py::object command = msg.attr("get")("command");
    if (!truthy(command)) return;

    log_line("debug", "WebRTC control: received command '" + cut_for_log(command) + "'");
    if (command.equal(py::str("start"))) store_value(self, msg, "repoId", "_repo_id", "Repo ID", false);
    if (command.equal(py::str("select_cameras"))) {
        store_value(self, msg, "selected", "_selected_cameras", "Selected cameras", true);
    }
    if (command.equal(py::str("end"))) store_value(self, msg, "datasetName", "_dataset_name", "Dataset name", false);

    py::object queue = self.attr("_command_queue");
    if (command.equal(py::str("arrow")) || command.equal(py::str("arrow_release"))) {
        queue.attr("put_nowait")(msg);
    } else {
        queue.attr("put_nowait")(command);
    }

    py::object callback = self.attr("_on_command");
    if (is_set(callback)) {
        try {
            callback(command);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            // A failing callback must not take the channel down with it.
            log_line("warning", "Control command callback failed: " + cut_for_log(e.value()));
        }
    }
}

void on_control_message(const py::weakref& ref, py::object message) {
    py::object self = strong(ref);
    if (self.is_none()) return;
    try {
        handle_control_message(self, message);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // Whatever a message holds, it must not stop the channel or the peer connection.
        log_line("warning", "Control message not handled: " + cut_for_log(e.value()));
    }
}

void on_control_open(const py::weakref& ref, py::object camera_names) {
    log_line("debug", "WebRTC control channel opened");
    py::object self = strong(ref);
    if (self.is_none()) return;
    py::object channel = self.attr("_control_channel");
    if (is_set(channel) && py::len(camera_names) > 0) {
        py::dict message;
        message["type"] = "camera_names";
        message["names"] = camera_names;
        channel.attr("send")(global("json").attr("dumps")(message));
    }
}

Coro<> streamer_wait_for_command(py::object self, py::object timeout) {
    py::object queue = self.attr("_command_queue");
    if (timeout.is_none()) co_return co_await queue.attr("get")();
    try {
        co_return co_await global("asyncio").attr("wait_for")(queue.attr("get")(), "timeout"_a = timeout);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
    }
    co_return py::none();
}

void streamer_send_status(py::object self, py::object status, py::object data) {
    py::object channel = self.attr("_control_channel");
    if (!is_set(channel) || !equals(channel.attr("readyState"), py::str("open"))) return;
    py::dict message;
    message["status"] = status;
    if (is_set(data) && truthy(data)) message.attr("update")(data);
    channel.attr("send")(global("json").attr("dumps")(message));
}

}  // namespace webrtc_streamer
