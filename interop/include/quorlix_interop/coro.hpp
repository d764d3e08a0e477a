// Coroutines written in C++ that Python event loops can await.
//
//     ix::Coro<> fetch(py::object session, std::string url) {
//         co_await ix::sleep_for(0.5);
//         py::object reply = co_await session.attr("get")(url);   // any Python awaitable
//         co_return co_await reply.attr("json")();
//     }
//
// A function returning ix::Coro<T> gives Python an object that asyncio takes as a coroutine:
// `await` it, schedule it with asyncio.create_task or asyncio.run_coroutine_threadsafe, cancel the
// task, close it. Inside, `co_await` accepts any Python awaitable (coroutines, generator-based
// coroutines of types.coroutine, futures, tasks, objects with __await__) and other ix::Coro
// values; its result is a py::object. A Python exception
// raised by the awaitable (asyncio.CancelledError included) is thrown into the C++ code as
// py::error_already_set, so `catch` and RAII clean-up work as usual; an exception leaving the C++
// coroutine reaches the awaiting Python code unchanged (C++ exceptions are translated like
// pybind11 does: std::exception -> RuntimeError).
//
// How it works: the C++20 coroutine suspends at every co_await of a Python awaitable and leaves
// the awaitable's __await__() iterator in its promise. The Python-facing object (a trampoline)
// forwards send()/throw() to that iterator and passes what it yields (asyncio futures) up to the
// event loop's task; when the iterator finishes, the C++ coroutine is resumed with its result or
// exception. All of it runs with the GIL held, on the thread that drives the coroutine.
//
// Rules:
// - Parameters are copied into the coroutine frame: take them by value (py::object, std::string,
//   ...), never by reference (a Python object taken by reference does not compile), and do not write coroutine lambdas with captures (the captures live
//   in the lambda object, not in the frame). Free functions or capture-less lambdas only.
// - close() on a suspended coroutine closes the awaited iterator and throws GeneratorExit into the
//   C++ code; destroying an unfinished coroutine runs the destructors of its locals.
// - The coroutine object takes part in Python's cycle collection: it reports the awaitable it is
//   driving, the values handed over, and the parameters of the C++ function that are Python
//   objects (py::object and its subclasses, copied into the frame), so a reference cycle through
//   these (a task awaiting a future, an object holding a coroutine that was given the object) is
//   collected; the collector closes a suspended coroutine as Python closes a generator. Python
//   objects held only in the body's own local variables are not seen: a cycle through one of those
//   is kept until the coroutine ends or is closed. A finished coroutine releases its frame at once.
// - Make a lambda (or any object that is moved from) before the co_await, never inside the awaited
//   expression: GCC 12 keeps such a temporary in the frame and moves from a bitwise copy of it, so
//   a Python reference it holds is released twice (`auto job = [obj] {...}; co_await run(job);`).
#pragma once

#include "core.hpp"

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

namespace ix {

template <typename T = py::object>
class Coro;

namespace detail {

struct PromiseBase {
    py::object awaiting;              // __await__() iterator of the awaitable being driven
    py::object resume_value;          // result handed back to the suspended co_await
    std::exception_ptr resume_error;  // exception handed back to the suspended co_await
    py::object result;                // co_return value
    std::exception_ptr error;         // exception that left the coroutine body

    std::vector<const py::object*> held;  // the frame's parameters that are Python objects

    // Records a parameter of the coroutine function (the copy in the frame) for the collector.
    template <typename U>
    void hold(U& value) {
        if constexpr (std::is_base_of_v<py::object, std::remove_cv_t<U>>) {
            held.push_back(static_cast<const py::object*>(&value));
        }
    }

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() { error = std::current_exception(); }
};

// Sets the Python error indicator from an exception that left C++ code.
inline void restore_error(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (py::error_already_set& err) {
        err.restore();
    } catch (py::builtin_exception& err) {
        err.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& err) {
        PyErr_SetString(PyExc_RuntimeError, err.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in coroutine");
    }
}

// The iterator that drives an awaitable, as the interpreter's `await` obtains it.
// A generator marked by types.coroutine is its own iterator, as for a native coroutine.
inline bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    const bool marked = code != nullptr && (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_XDECREF(code);
    return marked;
}

inline py::object await_iter(py::handle obj) {
    PyObject* o = obj.ptr();
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return py::reinterpret_borrow<py::object>(obj);
    PyTypeObject* t = Py_TYPE(o);
    if (t->tp_as_async != nullptr && t->tp_as_async->am_await != nullptr) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (it == nullptr) throw py::error_already_set();
        if (PyCoro_CheckExact(it) || is_iterable_coroutine(it) || !PyIter_Check(it)) {
            std::string tname = Py_TYPE(it)->tp_name;
            Py_DECREF(it);
            throw py::type_error("__await__() returned non-iterator of type '" + tname + "'");
        }
        return py::reinterpret_steal<py::object>(it);
    }
    throw py::type_error(std::string("'") + t->tp_name + "' object can't be awaited");
}

struct PyAwaiter {
    py::object awaitable;
    PromiseBase* promise = nullptr;

    bool await_ready() const noexcept { return false; }

    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        promise = &h.promise();
        try {
            promise->awaiting = await_iter(awaitable);
            awaitable = py::object();
            return true;
        } catch (py::error_already_set&) {
            promise->resume_error = std::current_exception();
        } catch (...) {
            // Hand every failure to the awaiting code as a Python exception.
            restore_error(std::current_exception());
            promise->resume_error = std::make_exception_ptr(py::error_already_set());
        }
        return false;
    }

    py::object await_resume() {
        if (promise->resume_error) std::rethrow_exception(std::exchange(promise->resume_error, nullptr));
        py::object value = std::move(promise->resume_value);
        return value ? value : py::none();
    }
};

template <typename T>
struct Promise;

template <typename T>
struct PromiseAwaits : PromiseBase {
    PyAwaiter await_transform(py::object obj) { return PyAwaiter{std::move(obj)}; }
    template <typename U>
    PyAwaiter await_transform(Coro<U>&& c);
};

template <typename T>
struct Promise : PromiseAwaits<T> {
    Promise() = default;
    // The compiler hands the promise the frame's copies of the parameters.
    template <typename... Args>
    explicit Promise(Args&... args) {
        (this->hold(args), ...);
    }
    Coro<T> get_return_object() {
        return Coro<T>(std::coroutine_handle<Promise>::from_promise(*this));
    }
    template <typename U>
    void return_value(U&& v) {
        this->result = ix::object(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseAwaits<void> {
    Promise() = default;
    template <typename... Args>
    explicit Promise(Args&... args) {
        (this->hold(args), ...);
    }
    Coro<void> get_return_object();
    void return_void() { result = py::none(); }
};

// ---------------------------------------------------------------------------------------------
// The Python-facing coroutine object

struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    PromiseBase* promise;
    int state;
    PyObject* qualname;
};

enum : int { kCreated = 0, kSuspended = 1, kRunning = 2, kDone = 3 };

inline void destroy_frame(CoroObject* self) {
    if (self->handle) {
        std::coroutine_handle<> h = std::exchange(self->handle, {});
        self->promise = nullptr;
        h.destroy();
    }
}

inline void set_exception(PyObject* exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
}

// Raises StopIteration carrying `value` (steals the reference).
inline void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (e != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
}

// Throws `exc` into the awaited iterator, as `yield from` does.
inline PySendResult throw_into(PyObject* iter, PyObject* exc, PyObject** res) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        PyObject* close = nullptr;
        if (PyObject_GetOptionalAttrString(iter, "close", &close) < 0) return PYGEN_ERROR;
        if (close != nullptr) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (r == nullptr) return PYGEN_ERROR;
            Py_DECREF(r);
        }
        set_exception(exc);
        return PYGEN_ERROR;
    }
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttrString(iter, "throw", &meth) < 0) return PYGEN_ERROR;
    if (meth == nullptr) {
        set_exception(exc);
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r != nullptr) {
        *res = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = PyErr_GetRaisedException();
        PyObject* value = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        if (value == nullptr) return PYGEN_ERROR;
        *res = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

inline void hand_back(PromiseBase* p, PySendResult r, PyObject* res) {
    p->awaiting = py::object();
    if (r == PYGEN_RETURN) {
        p->resume_value = py::reinterpret_steal<py::object>(res);
    } else {
        p->resume_error = std::make_exception_ptr(py::error_already_set());
    }
}

// Runs the C++ body until it suspends on an awaitable that yields, or finishes.
inline PySendResult resume_body(CoroObject* self, PyObject** out) {
    for (;;) {
        PromiseBase* p = self->promise;
        self->state = kRunning;
        self->handle.resume();
        if (self->handle.done()) {
            self->state = kDone;
            std::exception_ptr err = std::move(p->error);
            py::object result = std::move(p->result);
            destroy_frame(self);
            if (err) {
                restore_error(err);
                return PYGEN_ERROR;
            }
            *out = result ? result.release().ptr() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyObject* res = nullptr;
        PySendResult r = PyIter_Send(p->awaiting.ptr(), Py_None, &res);
        if (r == PYGEN_NEXT) {
            self->state = kSuspended;
            *out = res;
            return PYGEN_NEXT;
        }
        hand_back(p, r, res);
    }
}

// One step of the coroutine: send a value (exc null) or throw an exception instance into it.
inline PySendResult drive(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) {
    *out = nullptr;
    switch (self->state) {
        case kRunning:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case kDone:
            if (exc != nullptr) {
                set_exception(exc);
            } else {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            }
            return PYGEN_ERROR;
        case kCreated:
            if (exc != nullptr) {
                self->state = kDone;
                destroy_frame(self);
                set_exception(exc);
                return PYGEN_ERROR;
            }
            if (value != nullptr && value != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            return resume_body(self, out);
        default: {
            PromiseBase* p = self->promise;
            self->state = kRunning;
            PyObject* res = nullptr;
            PyObject* iter = p->awaiting.ptr();
            PySendResult r = exc == nullptr ? PyIter_Send(iter, value ? value : Py_None, &res)
                                            : throw_into(iter, exc, &res);
            if (r == PYGEN_NEXT) {
                self->state = kSuspended;
                *out = res;
                return PYGEN_NEXT;
            }
            hand_back(p, r, res);
            return resume_body(self, out);
        }
    }
}

inline PyObject* step_result(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) set_stop_iteration(out);
    return nullptr;
}

inline PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return drive(reinterpret_cast<CoroObject*>(self), arg, nullptr, presult);
}

inline PyObject* coro_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = drive(reinterpret_cast<CoroObject*>(self), Py_None, nullptr, &out);
    return step_result(r, out);
}

inline PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = drive(reinterpret_cast<CoroObject*>(self), arg, nullptr, &out);
    return step_result(r, out);
}

inline PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (nargs > 1 && args[1] != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyObject* val = nargs > 1 ? args[1] : Py_None;
        if (PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1) {
            exc = Py_NewRef(val);
        } else if (val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (exc == nullptr) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (nargs > 2 && args[2] != Py_None) {
        if (PyException_SetTraceback(exc, args[2]) < 0) {
            Py_DECREF(exc);
            return nullptr;
        }
    }
    PyObject* out = nullptr;
    PySendResult r = drive(reinterpret_cast<CoroObject*>(self), nullptr, exc, &out);
    Py_DECREF(exc);
    return step_result(r, out);
}

inline PyObject* coro_close(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->state == kRunning) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (self->state != kSuspended) {
        self->state = kDone;
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (exc == nullptr) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = drive(self, nullptr, exc, &out);
    Py_DECREF(exc);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        self->state = kDone;
        destroy_frame(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) return out;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

inline PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

inline void coro_finalize(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->state == kDone || !self->handle) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (self->state == kCreated) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             self->qualname) < 0) {
            PyErr_WriteUnraisable(obj);
        }
        self->state = kDone;
        destroy_frame(self);
    } else if (self->state == kSuspended) {
        PyObject* r = coro_close(obj, nullptr);
        if (r == nullptr) {
            PyErr_WriteUnraisable(obj);
        } else {
            Py_DECREF(r);
        }
    }
    PyErr_SetRaisedException(saved);
}

inline int coro_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->qualname);
    if (PromiseBase* p = self->promise) {
        Py_VISIT(p->awaiting.ptr());
        Py_VISIT(p->resume_value.ptr());
        Py_VISIT(p->result.ptr());
        for (const py::object* held : p->held) Py_VISIT(held->ptr());
    }
    return 0;
}

// Breaks a cycle: the collector has already finalised (closed) the coroutine; what is left of an
// unfinished frame goes, its locals destroyed.
inline int coro_clear(PyObject* obj) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->state != kRunning && self->handle) {
        self->state = kDone;
        destroy_frame(self);
    }
    return 0;
}

inline void coro_dealloc(PyObject* obj) {
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    PyObject_GC_UnTrack(obj);
    auto* self = reinterpret_cast<CoroObject*>(obj);
    destroy_frame(self);
    Py_CLEAR(self->qualname);
    PyTypeObject* tp = Py_TYPE(obj);
    tp->tp_free(obj);
    Py_DECREF(tp);
}

inline PyObject* coro_get_qualname(PyObject* obj, void*) {
    return Py_NewRef(reinterpret_cast<CoroObject*>(obj)->qualname);
}
inline int coro_set_qualname(PyObject* obj, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(reinterpret_cast<CoroObject*>(obj)->qualname, Py_NewRef(value));
    return 0;
}
inline PyObject* coro_get_running(PyObject* obj, void*) {
    return PyBool_FromLong(reinterpret_cast<CoroObject*>(obj)->state == kRunning);
}
inline PyObject* coro_get_await(PyObject* obj, void*) {
    auto* self = reinterpret_cast<CoroObject*>(obj);
    if (self->state == kSuspended && self->promise != nullptr && self->promise->awaiting) {
        return Py_NewRef(self->promise->awaiting.ptr());
    }
    Py_RETURN_NONE;
}
inline PyObject* coro_get_none(PyObject*, void*) { Py_RETURN_NONE; }

// Makes the C++ coroutine type: called once in the process, by quorlix._interop (see core.hpp);
// modules use coro_type().
inline PyTypeObject* make_coro_type() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O,
         "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
         METH_FASTCALL,
         "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
        {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__qualname__", coro_get_qualname, coro_set_qualname, nullptr, nullptr},
        {"__name__", coro_get_qualname, coro_set_qualname, nullptr, nullptr},
        {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
        {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
        {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
        {"cr_code", coro_get_none, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("A coroutine implemented in C++.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
        {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
        {Py_am_await, reinterpret_cast<void*>(coro_await)},
        {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr}};
    static PyType_Spec spec = {"quorlix.cpp_coroutine", sizeof(CoroObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) throw py::error_already_set();
    // collections.abc.Coroutine recognises the type by its methods already; registering makes
    // it explicit for isinstance() checks on every Python version.
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(t));
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

inline PyTypeObject* coro_type() { return shared_types().coroutine; }

inline py::object make_coro_object(std::coroutine_handle<> h, PromiseBase* p, const char* qualname) {
    PyTypeObject* tp = coro_type();
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) {
        h.destroy();
        throw py::error_already_set();
    }
    auto* self = reinterpret_cast<CoroObject*>(obj);
    self->handle = h;
    self->promise = p;
    self->state = kCreated;
    self->qualname = PyUnicode_FromString(qualname != nullptr ? qualname : "cpp_coroutine");
    if (self->qualname == nullptr) {
        Py_DECREF(obj);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

}  // namespace detail

// The return type of a C++ coroutine function. T is what it co_returns (void: None).
template <typename T>
class [[nodiscard]] Coro {
public:
    using promise_type = detail::Promise<T>;

    Coro() = default;
    explicit Coro(std::coroutine_handle<promise_type> h) : h_(h) {}
    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro& operator=(Coro&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() { reset(); }

    // The Python coroutine object that drives this coroutine (ownership moves to it).
    py::object to_python(const char* qualname = nullptr) && {
        if (!h_) throw std::logic_error("empty coroutine");
        auto h = std::exchange(h_, {});
        return detail::make_coro_object(h, &h.promise(), qualname);
    }

private:
    void reset() {
        if (h_) std::exchange(h_, {}).destroy();
    }
    std::coroutine_handle<promise_type> h_;
};

namespace detail {
inline Coro<void> Promise<void>::get_return_object() {
    return Coro<void>(std::coroutine_handle<Promise>::from_promise(*this));
}
template <typename T>
template <typename U>
PyAwaiter PromiseAwaits<T>::await_transform(Coro<U>&& c) {
    return PyAwaiter{std::move(c).to_python()};
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Small awaitable helpers

// asyncio.sleep(seconds)
inline py::object sleep_for(double seconds) {
    return py::module_::import("asyncio").attr("sleep")(seconds);
}

// Closes an event loop that no longer runs (its thread has stopped it), as asyncio.run closes its
// own: the tasks still pending are cancelled and given the chance to finish their clean-up, then
// the asynchronous generators and the default executor are shut down and the loop is closed, so
// that nothing the tasks hold is kept by a dropped loop. Call it on a thread where no event loop
// runs. A closed loop is left as it is. With `wait` (seconds), the wait for the cancelled tasks
// and the wait for the default executor's threads are each bounded by it (a task that outlives
// its cancellation is left to the collector); None waits for them without limit.
inline void close_loop(py::object loop, py::object wait = py::none()) {
    if (truthy(loop.attr("is_closed")())) return;
    py::object asyncio = py::module_::import("asyncio");
    try {
        py::list pending = py::module_::import("builtins").attr("list")(asyncio.attr("all_tasks")(loop));
        for (py::handle task : pending) task.attr("cancel")();
        if (py::len(pending) > 0) {
            if (wait.is_none()) {
                loop.attr("run_until_complete")(asyncio.attr("gather")(*pending, "return_exceptions"_a = true));
            } else {
                loop.attr("run_until_complete")(asyncio.attr("wait")(pending, "timeout"_a = wait));
            }
        }
        loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")("timeout"_a = wait));
    } catch (...) {
        loop.attr("close")();
        throw;
    }
    loop.attr("close")();
}

// True when `e` holds asyncio.CancelledError.
inline bool is_cancelled(const py::error_already_set& e) {
    return e.matches(py::module_::import("asyncio").attr("CancelledError"));
}

// True when `e` holds an ordinary error (an Exception, not CancelledError, KeyboardInterrupt,
// SystemExit or GeneratorExit), which is what `except Exception:` catches.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace ix

// The parameters of a coroutine function live in its frame, and the collector reads the Python
// objects among them (see the top of this file): a reference parameter would leave the frame
// pointing at the caller's object, so Python objects are taken by value.
namespace ix::detail {
template <typename A>
constexpr bool is_python_reference_v =
    std::is_reference_v<A> && std::is_base_of_v<py::object, std::remove_cvref_t<A>>;
}  // namespace ix::detail

template <typename T, typename... Args>
struct std::coroutine_traits<ix::Coro<T>, Args...> {
    static_assert(!(ix::detail::is_python_reference_v<Args> || ...),
                  "a C++ coroutine takes its Python objects by value (py::object, not py::object&)");
    using promise_type = ix::detail::Promise<T>;
};

// Functions returning ix::Coro<T> give Python the coroutine object.
namespace pybind11::detail {
template <typename T>
struct type_caster<ix::Coro<T>> {
    PYBIND11_TYPE_CASTER(ix::Coro<T>, const_name("Coroutine"));
    bool load(handle, bool) { return false; }
    static handle cast(ix::Coro<T>&& c, return_value_policy, handle) {
        return std::move(c).to_python().release();
    }
};
}  // namespace pybind11::detail
