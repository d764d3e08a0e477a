// The session object: one WebRTC peer towards the browser and one upload client towards the
// backend, usable from blocking code (with its own event-loop thread) or from a caller's loop.
// This file holds the Python-facing class, its docstrings and bindings; its engines live beside
// it in quorlix/session/ (the loop thread and the exit hook, the blocking command poll).
#include <quorlix_interop/interop.hpp>

#include "session/command_poll.hpp"
#include "session/export.hpp"
#include "session/loop_thread.hpp"
#include "session/module.hpp"
#include "session/upload_wait.hpp"

#include "common/request_failure.hpp"

#include <string>

namespace {

using namespace session;

// The blocking forms' result waits beyond their time-outs, and the close's.
constexpr double kConnectResultMargin = 5.0;
constexpr double kCloseResultWait = 60.0;
// Seconds a close interrupted a second time waits for the close to end once the uploads are
// given up (the peer's close is bounded to 2 s of its own).
constexpr double kAbandonedCloseWait = 3.0;
constexpr double kConnectPollInterval = 0.5;
// How often a connect whose deadline has passed looks again whether the offer has gone out.
constexpr double kOfferCheckInterval = 0.05;

// ---------------------------------------------------------------------------------------------
// Construction

void session_init(py::object self, py::object camera_names, py::object repo_id, py::object robot_type,
                  py::object fps, py::object server_url, py::object user_id) {
    // The server URL: the caller's when one is given, else the setting as it stands now.
    self.attr("_server_url") =
        truthy(server_url) ? server_url : py::object(global("config").attr("TAVEMO_HTTP_SERVER"));
    self.attr("_camera_names") = camera_names;
    self.attr("_repo_id") = repo_id;
    self.attr("_robot_type") = robot_type;
    self.attr("_fps") = fps;
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    if (self.attr("_server_url").is_none()) assertion_failed();

    // The peer (which signs in through the browser when no user id is given), then the upload
    // client under the peer's user id.
    py::object streamer = global("WebRTCStreamer")("signaling_url"_a = self.attr("_server_url"),
                                                    "user_id"_a = user_id);
    self.attr("_streamer") = streamer;
    self.attr("_grpc") = global("TavemoGrpcClient")("user_id"_a = streamer.attr("user_id"));

    // A repository id given here is the one the peer reports and the client uploads under.
    if (PyUnicode_Check(repo_id.ptr()) && truthy(repo_id)) {
        streamer.attr("_repo_id") = repo_id;
        self.attr("_grpc").attr("repo_id") = repo_id;
    }
    self.attr("_episode_index") = 0;
    self.attr("_episode_frame_count") = 0;
    self.attr("_total_frame_count") = 0;
    // Why the last end_episode() returned False (None after a confirmed end), likewise for
    // reset_episode(), and why the export of the last close() failed (None when none was asked or
    // it started).
    self.attr("_episode_end_failure") = py::none();
    self.attr("_episode_reset_failure") = py::none();
    // When the browser asked to end the session (session/upload_wait.hpp), or None.
    self.attr(quorlix::kEndRequestedAt) = py::none();
    self.attr("_export_failure") = py::none();
    self.attr("_link_loop") = py::none();
    // What the upload client has to tell the operator (a spool file that cannot be written,
    // uploads that fail and that go through again) goes to the page too, through the event loop
    // that owns the channel: the loop thread, or the caller's loop that connected (coroutine use).
    py::object grpc = self.attr("_grpc");
    if (py::hasattr(grpc, "_set_upload_notice")) {
        py::weakref ref(self);
        grpc.attr("_set_upload_notice")(py::cpp_function(
            [ref](py::object text, py::kwargs details) {
                py::object session = ref();
                if (session.is_none()) return;
                py::object loop = session.attr("_loop");
                if (loop.is_none()) loop = py::getattr(session, "_link_loop", py::none());
                if (loop.is_none() || truthy(loop.attr("is_closed")())) return;
                py::dict data;
                data["message"] = text;
                for (auto item : details) data[item.first] = item.second;
                py::weakref session_ref(session);
                loop.attr("call_soon_threadsafe")(py::cpp_function(
                    [session_ref, data]() {
                        py::object live = session_ref();
                        if (!live.is_none()) live.attr("_streamer").attr("send_status")("upload_warning", data);
                    },
                    py::name("send_upload_warning")));
            },
            py::name("tell_the_page")));
    }
}

// ---------------------------------------------------------------------------------------------
// connect, wait_for_command, close

// Offers the connection and waits for the browser. The wait for the browser's answer is bounded
// by `timeout` from the start (the answer poll has no limit of its own); the offer and the local
// candidates keep their own request time-outs, and their errors reach the caller unchanged.
Coro<bool> connect_async(py::object self, py::object timeout) {
    py::object streamer = self.attr("_streamer");
    py::object asyncio = global("asyncio");
    log_line("debug", cat("Connecting WebRTC for cameras: ", self.attr("_camera_names")));

    py::object loop = asyncio.attr("get_running_loop")();
    // The loop that carries the link, for what other threads tell the page (coroutine use).
    self.attr("_link_loop") = loop;
    py::object deadline = loop.attr("time")() + timeout;
    py::object signalling =
        asyncio.attr("ensure_future")(streamer.attr("connect")("camera_names"_a = self.attr("_camera_names")));
    py::object zero = py::float_(0.0);
    bool gave_up = false;
    try {
        while (!truthy(signalling.attr("done")())) {
            py::object remaining = deadline - loop.attr("time")();
            const bool past = less_equal(remaining, zero);
            // `_running` is set once the offer and the local candidates are out: from then on the
            // signalling is waiting for the browser.
            if (past && truthy(streamer.attr("_running"))) {
                gave_up = true;
                break;
            }
            py::object wait = past ? py::object(py::float_(kOfferCheckInterval)) : result_wait(remaining);
            py::list pending;
            pending.append(signalling);
            co_await asyncio.attr("wait")(pending, "timeout"_a = wait);
        }
    } catch (py::error_already_set&) {
        signalling.attr("cancel")();  // this coroutine was cancelled: so is the signalling
        throw;
    }
    if (gave_up) {
        signalling.attr("cancel")();
        try {
            co_await signalling;
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e) && !is_cancelled(e)) throw;
        }
        log_line("error", "WebRTC connection timeout");
        co_return false;
    }
    signalling.attr("result")();  // the signalling's own error, unchanged

    // Poll the connection every 0.5 s, at most int(timeout / 0.5) times, with Python's arithmetic
    // (an infinite time-out polls without end).
    log_line("debug", "Waiting for WebRTC connection...");
    py::object polls = timeout / py::float_(kConnectPollInterval);
    for (long long done = 1; less_equal(py::int_(done), polls); ++done) {
        if (truthy(streamer.attr("is_connected"))) break;
        co_await sleep_for(kConnectPollInterval);
    }
    if (!truthy(streamer.attr("is_connected"))) {
        log_line("error", "WebRTC connection timeout");
        co_return false;
    }
    log_line("debug", "WebRTC connected!");
    streamer.attr("send_status")("waiting");
    co_return true;
}

py::object connect(py::object self, py::object timeout, py::object blocking) {
    py::object coro = self.attr("_connect_async")(timeout);
    if (!truthy(blocking)) return coro;
    return self.attr("_run_async")(coro, "timeout"_a = timeout + py::float_(kConnectResultMargin));
}

// An "end" handed out is noted: the waits on uploads that follow it are short.
Coro<> wait_for_command_async(py::object self, py::object timeout) {
    py::object command = co_await self.attr("_streamer").attr("wait_for_command")("timeout"_a = timeout);
    note_if_end(self, command);
    co_return command;
}

// The blocking form is the native command poll (session/command_poll.hpp).
py::object wait_for_command(py::object self, py::object timeout, py::object blocking) {
    if (!truthy(blocking)) return self.attr("_wait_for_command_async")(timeout);
    py::object command = wait_for_command_blocking(self, timeout);
    note_if_end(self, command);
    return command;
}

Coro<void> close_async(py::object self, py::object export_flag) {
    // The upload client waits for what is queued and stops its workers (a blocking call).
    py::object grpc = self.attr("_grpc");
    grpc.attr("shutdown")();
    grpc.attr("close")();
    // The upload connection's channel (threads, descriptors) goes with the close, not with the
    // session object, which its caller may keep.
    try {
        py::object client = grpc.attr("client");
        if (py::hasattr(client, "close")) client.attr("close")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log_line("debug", cat("Upload connection not closed: ", e.value()));
    }
    py::object streamer = self.attr("_streamer");
    self.attr("_export_failure") = py::none();
    if (truthy(export_flag) && !less_equal(self.attr("_total_frame_count"), py::int_(0))) {
        if (exiting) {
            log_line("warning", "Dataset export skipped: the program is exiting");
            self.attr("_export_failure") = py::str("the export was skipped: the program is exiting");
        } else if (truthy(py::getattr(self, "_close_abandoned", py::bool_(false)))) {
            log_line("warning", "Dataset export skipped: the close was interrupted");
            self.attr("_export_failure") = py::str("the export was skipped: the close was interrupted");
        } else {
            // On a thread of its own: the event loop (and with it the link to the browser) goes on.
            // A close cancelled meanwhile (an interrupt in coroutine use) cuts the request off.
            py::object request = py::cpp_function([self, streamer]() { return export_dataset(self, streamer); });
            py::object awaited = global("asyncio").attr("to_thread")(request);
            try {
                self.attr("_export_failure") = co_await awaited;
            } catch (py::error_already_set& e) {
                if (is_cancelled(e)) {
                    self.attr("_close_abandoned") = py::bool_(true);
                    cut_export();
                }
                throw;
            }
        }
    }
    log_line("debug", "Closing WebRTC...");
    co_await streamer.attr("close")();
    self.attr("_link_loop") = py::none();
}

// A blocking close interrupted (Ctrl-C, or a stop signal's handler raising in the main thread)
// while the loop thread runs it: the upload client's wait is abandoned (what is still queued is
// counted as not delivered), the export skipped, and the close given a few seconds to end before
// the loop thread is stopped. The interrupt then goes on to the caller.
void abandon_close(py::object self, py::object future) {
    self.attr("_close_abandoned") = py::bool_(true);
    try {
        py::object grpc = self.attr("_grpc");
        if (py::hasattr(grpc, "_abandon_uploads")) grpc.attr("_abandon_uploads")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    // An export in flight is cut off too.
    cut_export();
    py::list futures;
    futures.append(future);
    import("concurrent.futures").attr("wait")(futures, "timeout"_a = kAbandonedCloseWait);
    if (truthy(future.attr("done")())) self.attr("_cleanup_thread")();
}

py::object session_close(py::object self, py::object export_flag, py::object blocking) {
    py::object coro = self.attr("_close_async")(export_flag);
    if (!truthy(blocking)) return coro;
    self.attr("_ensure_loop")();
    py::object loop = self.attr("_loop");
    if (loop.is_none()) assertion_failed();
    py::object future = global("asyncio").attr("run_coroutine_threadsafe")(coro, loop);
    try {
        future.attr("result")("timeout"_a = result_wait(py::float_(kCloseResultWait)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        abandon_close(self, future);
        throw;
    }
    self.attr("_cleanup_thread")();
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Recording

void update_frame(py::object self, py::object camera_key, py::object frame) {
    self.attr("_streamer").attr("update_camera_frame")(camera_key, frame);
}

void log_frame(py::object self, py::object observation, py::object action, py::object episode_end) {
    self.attr("_grpc").attr("log_robot_data")(
        "episode_idx"_a = self.attr("_episode_index"), "frame_idx"_a = self.attr("_episode_frame_count"),
        "observation"_a = observation, "action"_a = action, "episode_end"_a = episode_end,
        "fps"_a = self.attr("_fps"), "robot_type"_a = self.attr("_robot_type"));
    self.attr("_episode_frame_count") = py::object(self.attr("_episode_frame_count")) + py::int_(1);
    self.attr("_total_frame_count") = py::object(self.attr("_total_frame_count")) + py::int_(1);
}

py::object delivery_counts(py::object self, py::object episode_index) {
    return self.attr("_grpc").attr("delivery_counts")(episode_index);
}

// An episode end not asked, because the wait on the episode's frame data was cut short: why,
// kept in `_episode_end_failure`; the counters stay as they are.
py::object end_not_asked(py::object self, py::object why) {
    self.attr("_episode_end_failure") = why;
    log_line("warning", cat("Episode ", self.attr("_episode_index"), " not ended yet: ", why));
    return py::bool_(false);
}

// Runs `request` (one of the upload client's episode requests, which block for the HTTP request)
// on a thread of its own, awaited on the event loop, which goes on meanwhile (the video, the
// statuses, the browser's commands). Cancelled (the run interrupted), the request is cut off.
Coro<> off_the_loop(py::object self, py::object request) {
    py::object awaited = global("asyncio").attr("to_thread")(request);
    try {
        co_return co_await awaited;
    } catch (py::error_already_set& e) {
        if (is_cancelled(e)) {
            py::object grpc = self.attr("_grpc");
            if (py::hasattr(grpc, "_cut_episode_request")) grpc.attr("_cut_episode_request")();
        }
        throw;
    }
}

// The request of an episode end: the repository id set, then the upload client's request (which
// settles a request whose outcome is unknown).
py::object request_episode_end(py::object self) {
    py::object grpc = self.attr("_grpc");
    // The session's own repository id wins over the one the browser sent.
    py::object own = self.attr("_repo_id");
    grpc.attr("repo_id") = truthy(own) ? own : py::object(self.attr("_streamer").attr("repo_id"));
    return grpc.attr("end_episode")("http_server_url"_a = self.attr("_server_url"));
}

// What follows the request of an episode end. False, with the counters unchanged and
// `_episode_end_failure` saying why, when the backend did not confirm the end; a later call asks
// again.
py::object conclude_episode_end(py::object self, py::object success) {
    py::object grpc = self.attr("_grpc");
    if (!truthy(success)) {
        py::object why = py::none();
        if (py::hasattr(grpc, "_episode_request_failure")) why = grpc.attr("_episode_request_failure")();
        self.attr("_episode_end_failure") =
            why.is_none() ? py::object(py::str("the backend did not confirm the end of the episode")) : why;
        return success;
    }
    self.attr("_episode_end_failure") = py::none();
    const std::string line = cat("Episode ", self.attr("_episode_index"), " ended with ",
                                 self.attr("_episode_frame_count"), " frames");
    py::dict counts = self.attr("delivery_counts")(self.attr("_episode_index"));
    py::object missing = counts["not_delivered"];
    py::object pending = counts["pending"];
    if (less_equal(missing, py::int_(0)) && less_equal(pending, py::int_(0))) {
        log_line("info", line);
    } else {
        log_line("warning", cat(line, " (uploads: ", counts["delivered"], " delivered, ", missing,
                                " not delivered, ", pending, " pending)"));
    }
    self.attr("_episode_index") = py::object(self.attr("_episode_index")) + py::int_(1);
    self.attr("_episode_frame_count") = 0;
    return success;
}

// Ends the episode on the backend once its frame data is through (session/upload_wait.hpp). False,
// with the counters unchanged and `_episode_end_failure` saying why, when the wait was cut short
// or the backend did not confirm the end; a later call waits and asks again.
py::object end_episode(py::object self) {
    if (std::optional<std::string> why = wait_for_uploads(self, kEndWait)) return end_not_asked(self, py::str(*why));
    return conclude_episode_end(self, request_episode_end(self));
}

// end_episode() for a coroutine on the event loop that carries the WebRTC link (webcam mode): the
// same wait, letting the loop run between its looks, so that the page hears from it and an "end"
// from the browser is seen; then the request, on a thread of its own. The images' short wait is
// not made twice: the request follows the wait at once.
Coro<bool> end_episode_async(py::object self) {
    py::object why = co_await wait_for_uploads_async(self, &kEndWait);
    if (!why.is_none()) co_return end_not_asked(self, why);
    py::object request = py::cpp_function([self]() { return request_episode_end(self); });
    py::object success = co_await off_the_loop(self, request);
    co_return conclude_episode_end(self, success);
}

// A reset that did not happen: why, kept in `_episode_reset_failure`; the take goes on.
py::object reset_not_done(py::object self, py::object why) {
    self.attr("_episode_reset_failure") = why;
    return py::bool_(false);
}

// A reset not asked, because the wait on the take's uploads was cut short (a refused request has
// the upload client's line).
py::object reset_not_asked(py::object self, py::object why) {
    log_line("warning", cat("Episode ", self.attr("_episode_index"), " not reset yet: ", why));
    return reset_not_done(self, why);
}

// What follows the request of a reset. False, with the counters unchanged and
// `_episode_reset_failure` saying why, when the backend did not confirm the reset.
py::object conclude_reset(py::object self, py::object success) {
    py::object grpc = self.attr("_grpc");
    if (!truthy(success)) {
        py::object why = py::none();
        if (py::hasattr(grpc, "_episode_request_failure")) why = grpc.attr("_episode_request_failure")();
        return reset_not_done(self, why.is_none() ? py::object(py::str("the backend did not confirm the reset"))
                                                  : why);
    }
    self.attr("_episode_reset_failure") = py::none();
    log_line("info", cat("Episode ", self.attr("_episode_index"), " reset, ", self.attr("_episode_frame_count"),
                         " frames cleared"));
    self.attr("_episode_frame_count") = 0;
    return success;
}

py::object request_reset(py::object self) {
    return self.attr("_grpc").attr("reset_episode")("http_server_url"_a = self.attr("_server_url"));
}

// Resets the episode on the backend once every upload of the take is through (session/
// upload_wait.hpp): frames of the old take that reached the backend after the reset would land
// in the new one. False, with the counters unchanged and `_episode_reset_failure` saying why,
// when the wait was cut short or the backend did not confirm the reset.
py::object reset_episode(py::object self) {
    if (std::optional<std::string> why = wait_for_uploads(self, kResetWait)) {
        return reset_not_asked(self, py::str(*why));
    }
    return conclude_reset(self, request_reset(self));
}

// reset_episode() for a coroutine on the event loop that carries the WebRTC link (webcam mode):
// the wait on the take's uploads lets the loop run, so that the page hears from it and an "end"
// from the browser is seen; then the reset itself, on a thread of its own.
Coro<bool> reset_episode_async(py::object self) {
    py::object why = co_await wait_for_uploads_async(self, &kResetWait);
    if (!why.is_none()) co_return reset_not_asked(self, why);
    py::object request = py::cpp_function([self]() { return request_reset(self); });
    py::object success = co_await off_the_loop(self, request);
    co_return conclude_reset(self, success);
}

void send_status(py::object self, py::object status, py::object data) {
    py::object loop = self.attr("_loop");
    if (!loop.is_none() && !self.attr("_thread").is_none()) {
        // Sent on the loop thread, which owns the channel. The callback holds the session weakly
        // (a callback still queued when the loop stops must not keep it alive).
        py::object _status = status, _data = data;
        py::weakref ref(self);
        py::cpp_function callback(
            [ref, _status, _data]() {
                py::object session = ref();
                if (!session.is_none()) session.attr("_streamer").attr("send_status")(_status, _data);
            },
            py::name("send_status_on_loop"));
        loop.attr("call_soon_threadsafe")(callback);
        return;
    }
    self.attr("_streamer").attr("send_status")(status, data);
}

py::object get_camera_selection(py::object self) { return self.attr("_streamer").attr("selected_cameras"); }

// ---------------------------------------------------------------------------------------------
// Documentation

constexpr const char* kModuleDoc =
    "Unified session manager for WebRTC streaming and gRPC recording.\n"
    "\n"
    "Combines WebRTCStreamer and TavemoGrpcClient into one interface that supports\n"
    "synchronous (blocking=True) and asynchronous (blocking=False) use.";

constexpr const char* kClassDoc =
    "Unified session manager for WebRTC streaming and gRPC recording.\n"
    "\n"
    "Methods support both sync (blocking=True, default) and async (blocking=False) usage.\n"
    "\n"
    "Sync usage:\n"
    "    session = TavemoSession(camera_names=[\"observation.images.cam_front\"])\n"
    "    session.connect()\n"
    "    cmd = session.wait_for_command()\n"
    "    session.log_frame(observation, action)\n"
    "    session.close(export=True)\n"
    "\n"
    "Async usage:\n"
    "    await session.connect(blocking=False)\n"
    "    cmd = await session.wait_for_command(blocking=False)\n"
    "    session.log_frame(observation, action)\n"
    "    await session.close(export=True, blocking=False)";

constexpr const char* kInitDoc =
    "Initialize the session.\n"
    "\n"
    "Args:\n"
    "    camera_names: Camera keys, one video track each, in this order.\n"
    "    repo_id: Repository id of the recording.\n"
    "    robot_type: Robot type sent with the export.\n"
    "    fps: Recording frame rate.\n"
    "    server_url: Base URL of the backend's HTTP API (default: TAVEMO_HTTP_SERVER).\n"
    "    user_id: User id; None signs in through the browser.";

constexpr const char* kConnectAsyncDoc =
    "Async implementation of connect.\n"
    "\n"
    "Offers the WebRTC connection and waits for the browser's answer, at most `timeout`\n"
    "seconds from the start; then polls the connection every 0.5 s, at most int(timeout / 0.5)\n"
    "times, and sends \"waiting\" once connected. Returns False after logging \"WebRTC\n"
    "connection timeout\" when the browser does not answer or connect in time. Errors of the\n"
    "offer itself (such as its own 5 s request time-out) reach the caller unchanged.";

constexpr const char* kConnectDoc =
    "Connect WebRTC and gRPC, wait for browser connection.\n"
    "\n"
    "Args:\n"
    "    timeout: Seconds to wait for the browser (answer and connection).\n"
    "    blocking: True runs on the session's loop thread and returns the result, waiting at\n"
    "        most timeout + 5 s; False returns the coroutine to await on the caller's loop.\n"
    "\n"
    "Returns:\n"
    "    True when the browser is connected, False otherwise.";

constexpr const char* kWaitForCommandDoc =
    "Wait for a control command from the browser.\n"
    "\n"
    "Args:\n"
    "    timeout: Seconds to wait for a command.\n"
    "    blocking: True waits on the session's loop thread (at most timeout + 1 s); False\n"
    "        returns the coroutine.\n"
    "\n"
    "Returns:\n"
    "    The next command text (or the whole mapping of an arrow command), or None when none\n"
    "    arrived within `timeout` seconds.";

constexpr const char* kCloseDoc =
    "Cleanup: optionally export dataset, close connections.\n"
    "\n"
    "Shuts the upload client down, requests the dataset export when `export` is true and\n"
    "frames were recorded, and closes the WebRTC peer.\n"
    "\n"
    "Args:\n"
    "    export: Request the dataset export when frames were recorded.\n"
    "    blocking: True runs on the session's loop thread (bounded to 60 s) and then stops it;\n"
    "        False returns the coroutine.";

constexpr const char* kEndAsyncDoc =
    "Async form of end_episode for a coroutine on the session's event loop.\n"
    "\n"
    "Waits for the episode's uploads while the event loop runs (the browser keeps hearing\n"
    "from the session, and an \"end\" from it cuts the wait short), then ends the episode.\n"
    "\n"
    "Returns:\n"
    "    True when the backend confirmed the end, False otherwise (see\n"
    "    `_episode_end_failure`).";

constexpr const char* kResetAsyncDoc =
    "Async form of reset_episode for a coroutine on the session's event loop.\n"
    "\n"
    "Waits for the uploads of the take while the event loop runs (the browser keeps hearing\n"
    "from the session, and an \"end\" from it cuts the wait short), then resets the episode.\n"
    "\n"
    "Returns:\n"
    "    True when the backend confirmed the reset, False otherwise (see\n"
    "    `_episode_reset_failure`).";

py::object streamer_attr(py::object self, const char* name) { return self.attr("_streamer").attr(name); }

}  // namespace

IX_MODULE(session, m) {
    m.doc() = kModuleDoc;
    global.bind(m);

    m.attr("asyncio") = import("asyncio");
    m.attr("logging") = import("logging");
    m.attr("threading") = import("threading");
    // Exit hooks run in the reverse order of their registration. Registered before the upload
    // client's module is loaded, this one runs after the upload client's own hook has abandoned
    // the queued uploads, so a close interrupted inside the client's shutdown can end first.
    register_at_exit(m.attr("threading"), "stop_loop_threads_at_exit", &stop_loop_threads_at_exit);
    m.attr("Any") = import("typing", "Any");
    m.attr("np") = import("numpy");
    m.attr("requests") = import("requests");
    m.attr("TavemoGrpcClient") = import("quorlix.grpc_client", "TavemoGrpcClient");
    m.attr("WebRTCStreamer") = import("quorlix.webrtc_streamer", "WebRTCStreamer");
    m.attr("config") = import("quorlix.config");
    // Seconds the dataset export request may take as a whole (connection, request and reply).
    m.attr("_EXPORT_TIMEOUT") = py::float_(30.0);
    // Seconds an episode end waits in all for the episode's uploads before it gives up asking.
    m.attr("_EPISODE_END_WAIT") = py::float_(10.0);
    // Seconds a reset waits in all for the uploads of the take before it gives up asking.
    m.attr("_EPISODE_RESET_WAIT") = py::float_(10.0);
    loop_threads = PyDict_New();
    if (loop_threads == nullptr) throw py::error_already_set();

    ClassBuilder(m, "TavemoSession", kClassDoc)
        .method("__init__", &session_init,
                Sig()
                    .arg("camera_names", "list[str]")
                    .arg("repo_id", "str", "dataset")
                    .arg("robot_type", "str", "unknown")
                    .arg("fps", "int", 30)
                    .arg("server_url", "str | None", py::none())
                    .arg("user_id", "str | None", py::none()),
                kInitDoc)
        .method("_ensure_loop", &ensure_loop, Sig().returns("None"),
                "Lazily create background event loop for sync operations.")
        .method("_run_async", &run_async, Sig().arg("coro", "Any").arg("timeout", "float", 30.0).returns("Any"),
                "Run an async coroutine from sync context.")
        .method("_connect_async", &connect_async, Sig().arg("timeout", "float", 15.0).returns("bool").coroutine(),
                kConnectAsyncDoc)
        .method("connect", &connect,
                Sig().arg("timeout", "float", 15.0).arg("blocking", "bool", true).returns("Any"), kConnectDoc)
        .method("_wait_for_command_async", &wait_for_command_async,
                Sig().arg("timeout", "float", 1.0).returns("Any").coroutine(),
                "Async implementation of wait_for_command.")
        .method("wait_for_command", &wait_for_command,
                Sig().arg("timeout", "float", 1.0).arg("blocking", "bool", true).returns("Any"),
                kWaitForCommandDoc)
        .method("_close_async", &close_async, Sig().arg("export", "bool", true).returns("None").coroutine(),
                "Async implementation of close.")
        .method("_cleanup_thread", &cleanup_thread, Sig().returns("None"),
                "Stop background event loop and join thread (must be called from main thread).")
        .method("close", &session_close,
                Sig().arg("export", "bool", true).arg("blocking", "bool", true).returns("Any"), kCloseDoc)
        .method("update_frame", &update_frame,
                Sig().arg("camera_key", "str").arg("frame", "np.ndarray").returns("None"),
                "Update camera frame for WebRTC streaming.")
        .method("log_frame", &log_frame,
                Sig()
                    .arg("observation", "dict[str, Any]")
                    .arg("action", "list[float]")
                    .arg("episode_end", "bool", false)
                    .returns("None"),
                "Log frame data via gRPC (non-blocking).")
        .method("end_episode", &end_episode, Sig().returns("bool"),
                "End the current episode and prepare for the next one.\n\n"
                "The last frame must have been sent with episode_end=True.")
        .method("_end_episode_async", &end_episode_async, Sig().returns("bool").coroutine(), kEndAsyncDoc)
        .method("reset_episode", &reset_episode, Sig().returns("bool"),
                "Reset the current episode to start over from scratch.")
        .method("_reset_episode_async", &reset_episode_async, Sig().returns("bool").coroutine(),
                kResetAsyncDoc)
        .method("delivery_counts", &delivery_counts,
                Sig().arg("episode_index", "int | None", py::none()).returns("dict[str, int]"),
                "Delivery figures of the frames of one upload episode, or of the session.\n\n"
                "Args:\n"
                "    episode_index: The episode index the frames were logged under; None counts\n"
                "        every frame of the session.\n\n"
                "Returns:\n"
                "    {\"frames\", \"delivered\", \"not_delivered\", \"pending\"}: frames logged, frames\n"
                "    whose data and images reached the backend, frames of which a part was given up,\n"
                "    and frames still on their way.")
        .method("send_status", &send_status,
                Sig().arg("status", "str").arg("data", "dict[str, Any] | None", py::none()).returns("None"),
                "Send status update to browser via data channel.")
        .property("user_id", [](py::object self) { return streamer_attr(self, "user_id"); }, Sig().returns("str"),
                  "Session identifier (from authentication).")
        .property("is_connected", [](py::object self) { return streamer_attr(self, "is_connected"); },
                  Sig().returns("bool"), "Whether WebRTC is connected to browser.")
        .property("dataset_name", [](py::object self) { return streamer_attr(self, "dataset_name"); },
                  Sig().returns("str | None"), "Dataset name provided by browser on session end.")
        .property("repo_id", [](py::object self) { return streamer_attr(self, "repo_id"); },
                  Sig().returns("str | None"), "Repo ID provided by browser on session start.")
        .property("episode_index", [](py::object self) { return self.attr("_episode_index"); },
                  Sig().returns("int"), "Current episode index (0-based).")
        .property("episode_frame_count", [](py::object self) { return self.attr("_episode_frame_count"); },
                  Sig().returns("int"), "Number of frames in current episode.")
        .property("total_frame_count", [](py::object self) { return self.attr("_total_frame_count"); },
                  Sig().returns("int"), "Total number of frames across all episodes.")
        .method("get_camera_selection", &get_camera_selection, Sig().returns("list[str]"),
                "Camera selection provided by the browser.")
        .finish();

    // Registered last, so run first at exit: from then on a close skips the export, and one in
    // flight is cut off, so that no loop thread is still in it when the interpreter finalises.
    register_at_exit(m.attr("threading"), "note_exit", []() {
        exiting = true;
        cut_export();
    });
}
