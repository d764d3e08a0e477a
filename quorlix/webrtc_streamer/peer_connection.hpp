// The peer connection: its ICE servers, its making (one video track per camera, the control
// channel and their handlers), its state changes, and the streamer's close. Private to
// quorlix/webrtc_streamer.cpp (one translation unit).
#pragma once

#include "control_channel.hpp"
#include "encoder.hpp"
#include "module.hpp"
#include "video_track.hpp"

#include <string>

namespace webrtc_streamer {

// The public STUN server and the hosted TURN relay named in the ICE server list. Read from the
// module each time a peer connection is built.
constexpr const char* kStunHost = "stun.l.google.com";
constexpr const char* kTurnHost = "global.relay.metered.ca";

constexpr double kPeerCloseTimeout = 2.0;
// How long a close waits at most for the browser to acknowledge the control channel's last
// messages, and the retransmission time-out kept meanwhile (SCTP's minimum).
constexpr double kStatusDeliveryWait = 5.0;
constexpr double kStatusRetransmit = 1.0;
constexpr double kStatusDeliveryPoll = 0.02;

// Whether messages sent on the control channel are not yet acknowledged by the browser: queued in
// the channel or in the association (waiting for the congestion window, or sent and not
// acknowledged).
bool statuses_unacknowledged(py::handle channel, py::handle transport) {
    if (truthy(channel.attr("bufferedAmount"))) return true;
    if (transport.is_none()) return false;
    for (const char* queue : {"_data_channel_queue", "_outbound_queue", "_sent_queue"}) {
        py::object items = py::getattr(transport, queue, py::none());
        if (!items.is_none() && truthy(items)) return true;
    }
    return false;
}

// The control channel's last messages (the session's final status "ended" above all) reach the
// browser before the peer connection is closed, which aborts the association and drops whatever
// it still holds: the close waits, at most kStatusDeliveryWait seconds, until the browser has
// acknowledged every message sent on the channel. A message lost on the way, or not acknowledged
// by a browser that is busy for a moment, is sent again by SCTP once its retransmission time-out
// has passed; that time-out grows with the round trips measured, and an event loop that was held
// up (by a blocking call) inflates them, so while the close waits it is kept at SCTP's minimum of
// one second: a browser that takes messages again within the wait gets them then. Nothing waits
// when the channel is not open (the browser is gone).
Coro<> await_statuses_acknowledged(py::object self) {
    py::object channel = self.attr("_control_channel");
    if (!is_set(channel)) co_return py::none();
    py::object transport = py::getattr(channel, "transport", py::none());
    py::object loop = global("asyncio").attr("get_running_loop")();
    const double deadline = loop.attr("time")().cast<double>() + kStatusDeliveryWait;
    for (;;) {
        if (!equals(channel.attr("readyState"), py::str("open"))) co_return py::none();
        if (!statuses_unacknowledged(channel, transport)) co_return py::none();
        const double now = loop.attr("time")().cast<double>();
        if (now >= deadline) {
            log_line("debug", "The browser did not acknowledge the control channel's last messages in time");
            co_return py::none();
        }
        py::object t3 = py::getattr(transport, "_t3_handle", py::none());
        if (!t3.is_none() && py::hasattr(transport, "_t3_restart") &&
            t3.attr("when")().cast<double>() - now > kStatusRetransmit) {
            transport.attr("_rto") = py::float_(kStatusRetransmit);
            transport.attr("_t3_restart")();
        }
        co_await sleep_for(kStatusDeliveryPoll);
    }
}

Coro<> on_connection_state_change(py::weakref ref) {
    py::object self = strong(ref);
    if (self.is_none()) co_return py::none();
    py::object pc = self.attr("peer_connection");
    if (pc.is_none()) co_return py::none();
    py::object state = pc.attr("connectionState");
    log_line("debug", "WebRTC: " + str(state));
    if (state.equal(py::str("failed")) || state.equal(py::str("closed"))) {
        co_await self.attr("close")();
    }
    co_return py::none();
}

py::list ice_servers() {
    py::object module = py::handle(this_module).cast<py::object>();
    py::object config = global("config");
    py::object RTCIceServer = global("RTCIceServer");
    std::string stun = str(module.attr("STUN_HOST"));
    std::string turn = str(module.attr("TURN_HOST"));
    py::list servers;
    py::list stun_urls;
    stun_urls.append("stun:" + stun + ":19302");
    servers.append(RTCIceServer("urls"_a = stun_urls));
    py::list turn_urls;
    turn_urls.append("turn:" + turn + ":80");
    turn_urls.append("turn:" + turn + ":80?transport=tcp");
    turn_urls.append("turn:" + turn + ":443");
    turn_urls.append("turns:" + turn + ":443?transport=tcp");
    servers.append(RTCIceServer("urls"_a = turn_urls, "username"_a = config.attr("TURN_USERNAME"),
                                "credential"_a = config.attr("TURN_CREDENTIAL")));
    return servers;
}

Coro<> streamer_create_peer_connection(py::object self, py::object camera_names) {
    py::list servers = ice_servers();
    py::object configuration = global("RTCConfiguration")("iceServers"_a = servers);
    py::object pc = global("RTCPeerConnection")("configuration"_a = configuration);
    self.attr("peer_connection") = pc;

    // The tracks' frames go to the real-time encoders (encoder.hpp).
    install_encoders();
    py::object Track = py::handle(this_module).attr("CameraVideoTrack");
    py::object tracks = self.attr("video_tracks");
    for (auto name : camera_names) {
        py::object track = Track("camera_name"_a = name);
        tracks[name] = track;
        pc.attr("addTrack")(track);
    }

    py::object channel = pc.attr("createDataChannel")("control", "ordered"_a = true);
    self.attr("_control_channel") = channel;

    constexpr const char* outer = "WebRTCStreamer.create_peer_connection";
    py::weakref ref(self);
    channel.attr("on")("message")(browser_link::local_function(
        py::handle(this_module), outer, "on_control_message", [ref](py::object message) { on_control_message(ref, message); },
        Sig().arg("message", "str").returns("None")));
    channel.attr("on")("open")(browser_link::local_function(
        py::handle(this_module), outer, "on_control_open", [ref, camera_names]() { on_control_open(ref, camera_names); },
        Sig().returns("None")));
    pc.attr("on")("connectionstatechange")(browser_link::local_function(
        py::handle(this_module), outer, "on_connectionstatechange", [ref]() { return on_connection_state_change(ref); },
        Sig().returns("None").coroutine()));
    co_return py::none();
}

Coro<> streamer_close(py::object self) {
    self.attr("_running") = false;

    if (is_set(self.attr("_ice_poll_task"))) {
        py::object task = self.attr("_ice_poll_task");
        task.attr("cancel")();
        try {
            co_await task;
        } catch (py::error_already_set& e) {
            if (!is_cancelled(e)) throw;
        }
        self.attr("_ice_poll_task") = py::none();
    }

    if (is_set(self.attr("peer_connection"))) {
        py::object pc = self.attr("peer_connection");
        try {
            co_await await_statuses_acknowledged(self);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // telling the browser never stands in the way of the close
        }
        try {
            co_await global("asyncio").attr("wait_for")(pc.attr("close")(), "timeout"_a = kPeerCloseTimeout);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // the time-out and every other error of the close are dropped
        }
        self.attr("peer_connection") = py::none();
    }

    if (is_set(self.attr("_session"))) {
        py::object session = self.attr("_session");
        try {
            co_await session.attr("close")();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
        self.attr("_session") = py::none();
    }

    self.attr("video_tracks").attr("clear")();
    // The tracks' frame conversions on this loop end with the streamer (video_track.hpp).
    release_conversions(global("asyncio").attr("get_running_loop")());
    co_return py::none();
}

bool streamer_is_connected(py::object self) {
    py::object pc = self.attr("peer_connection");
    py::object channel = self.attr("_control_channel");
    return is_set(pc) && equals(pc.attr("connectionState"), py::str("connected")) && is_set(channel) &&
           equals(channel.attr("readyState"), py::str("open"));
}

}  // namespace webrtc_streamer
