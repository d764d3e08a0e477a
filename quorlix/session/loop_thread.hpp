// The session's event-loop thread: its start, the blocking call that runs a coroutine there, its
// stop and the release of what the loop holds at a close, and the registry of running loop
// threads with the exit hook that stops those left running before the interpreter finalises.
// Private to quorlix/session.cpp (one translation unit).
#pragma once

#include "module.hpp"

#include <malloc.h>

namespace session {

// The loop threads that run, each with its loop, the session's streamer and the session held
// weakly (a dict: thread -> (loop, streamer, weak session)), so that the exit hook can stop them
// before the interpreter finalises. They are held here, not through their sessions: a session
// dropped without being closed leaves its thread running, and the hook must still find it. An
// entry goes when the session's loop thread is cleaned up; the hook releases the rest.
PyObject* loop_threads = nullptr;

// At interpreter exit, a session's loop thread still running is stopped: its streamer is closed
// on the loop (the peer close inside is bounded to 2 s), then the loop is stopped and the thread
// joined, each wait bounded so that the exit stays bounded too.
constexpr double kExitCloseWait = 3.0;
constexpr double kExitJoinWait = 5.0;

// Seconds a close waits for the stopped loop thread to end.
constexpr double kThreadJoinWait = 2.0;
// Seconds a closed session's loop gives its cancelled tasks to finish, and its default
// executor's threads to end.
constexpr double kLoopTaskWait = 2.0;

// The loop thread runs the loop's own run_forever, with no C++ frame of this module beneath it:
// a thread that is still running when the interpreter finalises (one whose session was never
// closed, past the exit hook's wait) is ended by the interpreter as soon as it wakes, and the
// ending unwinds its stack; a C++ frame there would release the Python objects it holds after
// the interpreter has gone, and crash the process. The loop becomes the thread's event loop by
// its first callback.
void prune_loop_threads();

void ensure_loop(py::object self) {
    if (!self.attr("_loop").is_none()) return;
    py::object asyncio = global("asyncio");
    py::object loop = asyncio.attr("new_event_loop")();
    self.attr("_loop") = loop;
    loop.attr("call_soon")(asyncio.attr("set_event_loop"), loop);
    py::object thread = global("threading").attr("Thread")("target"_a = loop.attr("run_forever"), "daemon"_a = true);
    self.attr("_thread") = thread;
    thread.attr("start")();
    prune_loop_threads();
    if (loop_threads != nullptr) {
        py::tuple entry = py::make_tuple(loop, self.attr("_streamer"), py::weakref(self));
        if (PyDict_SetItem(loop_threads, thread.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    }
}

py::object run_async(py::object self, py::object coro, py::object timeout) {
    self.attr("_ensure_loop")();
    py::object loop = self.attr("_loop");
    if (loop.is_none()) assertion_failed();
    py::object future = global("asyncio").attr("run_coroutine_threadsafe")(coro, loop);
    return future.attr("result")("timeout"_a = result_wait(timeout));
}

// Releases what a stopped loop still holds, on the calling thread, through ix::close_loop: its
// tasks are cancelled and let finish (a peer's media tasks let go of their encoders and their
// threads then), its asynchronous generators closed, its default executor's threads ended, and
// the loop closed. The waits for the tasks and for the executor's threads are bounded; a caller
// inside a running loop of its own cannot run this one, and leaves it to the collector.
void release_loop(py::object loop) {
    try {
        if (!global("asyncio").attr("_get_running_loop")().is_none()) return;
        close_loop(loop, py::float_(kLoopTaskWait));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log_line("debug", cat("Session loop not released: ", e.value()));
    }
}

// Forgets the loop threads that have ended (their sessions were dropped without a close, or
// closed from another thread): the registry keeps only those the exit hook may have to stop.
void prune_loop_threads() {
    if (loop_threads == nullptr) return;
    py::list threads = py::module_::import("builtins").attr("list")(py::handle(loop_threads));
    for (py::handle thread : threads) {
        if (!truthy(thread.attr("is_alive")())) py::handle(loop_threads).attr("pop")(thread, py::none());
    }
}

void cleanup_thread(py::object self) {
    py::object loop = self.attr("_loop");
    if (loop.is_none()) return;
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    py::object thread = self.attr("_thread");
    bool stopped = true;
    if (!thread.is_none()) {
        thread.attr("join")("timeout"_a = kThreadJoinWait);
        stopped = !truthy(thread.attr("is_alive")());
        // A thread still running after the wait stays known to the exit hook.
        if (loop_threads != nullptr && stopped) {
            py::handle(loop_threads).attr("pop")(thread, py::none());
        }
    }
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    if (stopped && !truthy(loop.attr("is_closed")())) release_loop(loop);
    // The session's media (frames, encoders) was freed from the threads that used it, and the C
    // allocator keeps such memory in per-thread arenas: it is handed back to the system, so that
    // one session after another (serve mode) does not grow the process.
    loop = py::object();
    nogil([] { malloc_trim(0); });
}

// Runs when the interpreter starts to shut down, while threads can still run: a loop thread left
// running (a session never closed, or a close interrupted by Ctrl-C) is stopped here, before the
// interpreter finalises.
void stop_loop_threads_at_exit() {
    if (loop_threads == nullptr) return;
    py::list threads = py::module_::import("builtins").attr("list")(py::handle(loop_threads).attr("items")());
    py::object asyncio = global("asyncio");
    for (auto item : threads) {
        try {
            py::object thread = item[py::int_(0)];
            py::object loop = item[py::int_(1)][py::int_(0)];
            py::object streamer = item[py::int_(1)][py::int_(1)];
            if (truthy(loop.attr("is_closed")())) continue;
            if (truthy(thread.attr("is_alive")())) {
                try {
                    // The streamer's own close ends its polls, the peer and the HTTP session, so
                    // the loop stops with no task of theirs left pending.
                    py::object future = asyncio.attr("run_coroutine_threadsafe")(streamer.attr("close")(), loop);
                    future.attr("result")("timeout"_a = kExitCloseWait);
                } catch (py::error_already_set& e) {
                    if (!is_ordinary(e)) throw;
                }
                loop.attr("call_soon_threadsafe")(loop.attr("stop"));
                thread.attr("join")("timeout"_a = kExitJoinWait);
            }
            if (truthy(thread.attr("is_alive")())) continue;
            // A session still alive forgets the stopped loop: a later blocking call (a close from
            // an atexit handler) makes a new one rather than wait on this one.
            py::object self = item[py::int_(1)][py::int_(2)]();
            if (!self.is_none() && py::object(self.attr("_thread")).is(thread)) {
                self.attr("_loop") = py::none();
                self.attr("_thread") = py::none();
            }
            // The loop of a thread that has ended lets go of what it still holds (bounded), as a
            // close does, rather than leave it to the interpreter's finalisation.
            release_loop(loop);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    PyObject* registry = loop_threads;
    loop_threads = nullptr;
    Py_DECREF(registry);
}

// Registers `hook` to run when the interpreter starts to shut down, before the non-daemon threads
// are joined (threading's own exit hooks, which run in the reverse order of their registration;
// atexit where there are none).
template <typename F>
void register_at_exit(py::object threading, const char* name, F hook) {
    py::object fn = py::cpp_function(hook, py::name(name));
    if (py::hasattr(threading, "_register_atexit")) {
        threading.attr("_register_atexit")(fn);
    } else {
        import("atexit", "register")(fn);
    }
}

}  // namespace session
