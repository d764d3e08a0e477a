"""C++ coroutines driven by asyncio: awaiting, tasks, threads, cancellation, errors both ways."""

import asyncio
import collections.abc
import gc
import threading
import types
import warnings
import weakref

import pytest

import interop_testmod as tm


def run(coro):
    return asyncio.run(coro)


def test_is_a_coroutine_for_asyncio():
    coro = tm.add_after(1, 2)
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
    finally:
        coro.close()


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: tm.add_after(2, 3, 0.01), 5),
        (lambda: tm.add_after("a", "b"), "ab"),
        (lambda: tm.nested(5), 20),
        (lambda: tm.count_awaits([asyncio.sleep(0), asyncio.sleep(0.001), tm.add_after(1, 1)]), 3),
    ],
    ids=["sleep", "text", "nested-cpp", "several-awaits"],
)
def test_awaited_from_python(make, expected):
    async def main():
        return await make()

    assert run(main()) == expected


def test_run_directly_and_as_task():
    assert run(tm.add_after(40, 2, 0.001)) == 42

    async def main():
        tasks = [asyncio.create_task(tm.add_after(i, i, 0.01)) for i in range(10)]
        return await asyncio.gather(*tasks)

    assert run(main()) == [2 * i for i in range(10)]


def test_awaits_python_future_resolved_later():
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.02, fut.set_result, "done")
        return await tm.await_value(fut)

    assert run(main()) == "done"


def test_awaits_python_coroutine_and_value_of_awaitable_object():
    class Awaitable:
        def __await__(self):
            yield from asyncio.sleep(0).__await__()
            return "custom"

    async def py_coro():
        await asyncio.sleep(0)
        return {"x": 1}

    async def main():
        return await tm.await_value(py_coro()), await tm.await_value(Awaitable())

    assert run(main()) == ({"x": 1}, "custom")


def test_run_coroutine_threadsafe_on_loop_thread():
    loop = asyncio.new_event_loop()
    t = threading.Thread(target=loop.run_forever, daemon=True)
    t.start()
    try:
        fut = asyncio.run_coroutine_threadsafe(tm.add_after(20, 22, 0.01), loop)
        assert fut.result(timeout=5) == 42
        fut = asyncio.run_coroutine_threadsafe(tm.raise_after_await("from thread"), loop)
        with pytest.raises(ValueError, match="from thread"):
            fut.result(timeout=5)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        t.join(5)
        loop.close()


def test_cancellation_reaches_cpp_and_propagates():
    log = []

    async def main():
        task = asyncio.create_task(tm.note_cancel(log, 10))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert run(main()) is True
    assert log == ["cancelled"]


def test_cancellation_can_be_caught_in_cpp():
    async def main():
        task = asyncio.create_task(tm.swallow_cancel(10))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task

    assert run(main()) == "swallowed"


def test_wait_for_timeout_cancels_cpp_coroutine():
    log = []

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(tm.note_cancel(log, 10), 0.02)

    run(main())
    assert log == ["cancelled"]


def test_exceptions_cross_both_ways():
    with pytest.raises(ValueError, match="^boom$"):
        run(tm.raise_after_await("boom"))
    with pytest.raises(RuntimeError, match="plain C\\+\\+ failure"):
        run(tm.raise_runtime())

    async def failing():
        await asyncio.sleep(0)
        raise KeyError("missing")

    assert run(tm.catch_python_error(failing())) == ("KeyError", "'missing'")

    # An object that cannot be awaited is a TypeError inside the C++ coroutine.
    assert run(tm.catch_python_error(42)) == ("TypeError", "'int' object can't be awaited")


def test_close_runs_cpp_cleanup_and_closes_awaited():
    log = []

    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        coro = tm.guarded_wait(log, fut)
        assert coro.send(None) is fut  # suspended on the future
        assert coro.cr_await is not None
        coro.close()
        return fut

    run(main())
    assert log == ["generator-exit", "destroyed"]


def test_protocol_details():
    coro = tm.add_after(1, 2)
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    assert run(coro) == 3
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    # throw() into a coroutine that never started raises at once and ends it
    coro = tm.add_after(1, 2)
    with pytest.raises(KeyError):
        coro.throw(KeyError("x"))
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_never_awaited_warns_and_frees_frame():
    log = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = tm.guarded_wait(log, None)
        del coro
        gc.collect()
    assert any("was never awaited" in str(w.message) for w in caught)
    # a coroutine that never started holds only its arguments: no body ran, nothing to clean
    assert log == []


def test_many_coroutines_do_not_leak_frames():
    async def main():
        for _ in range(2000):
            await tm.add_after(1, 1)

    run(main())


@types.coroutine
def generator_based(value):
    yield from asyncio.sleep(0).__await__()
    return value


def test_awaits_generator_based_coroutines():
    assert run(tm.await_value(generator_based("gen"))) == "gen"


class Holder:
    pass


@types.coroutine
def forever():
    while True:
        yield


def test_a_cycle_through_a_cpp_coroutine_is_collected():
    # the object holds the coroutine, the coroutine holds the object (a parameter) and waits
    holder = Holder()
    ref = weakref.ref(holder)
    holder.coro = tm.keep_while_waiting(holder, forever())
    holder.coro.send(None)
    del holder
    gc.collect()
    assert ref() is None


def test_a_dropped_loop_with_a_pending_cpp_task_frees_its_objects():
    loop = asyncio.new_event_loop()
    holder = Holder()
    ref = weakref.ref(holder)
    task = loop.create_task(tm.keep_while_waiting(holder, loop.create_future()))
    loop.run_until_complete(asyncio.sleep(0))  # the task waits on its future
    assert not task.done()
    del holder, task
    loop.close()
    del loop
    gc.collect()
    assert ref() is None


def test_close_loop_cancels_pending_tasks_and_closes():
    loop = asyncio.new_event_loop()
    log = []
    task = loop.create_task(tm.note_cancel(log, 100))
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    loop.call_soon_threadsafe(loop.call_later, 0.05, loop.stop)
    thread.join(5)
    tm.close_loop(loop)
    assert log == ["cancelled"] and task.cancelled() and loop.is_closed()
    tm.close_loop(loop)  # a closed loop is left as it is


def test_close_loop_within_a_bound_leaves_a_task_that_outlives_its_cancellation():
    loop = asyncio.new_event_loop()
    release = threading.Event()

    async def stubborn():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            await loop.run_in_executor(None, release.wait)  # holds the executor's thread too

    task = loop.create_task(stubborn())
    loop.run_until_complete(asyncio.sleep(0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the executor's threads outlive the bound
        tm.close_loop(loop, 0.2)
    assert loop.is_closed() and not task.done()
    release.set()
