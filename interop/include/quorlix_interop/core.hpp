// Basic helpers for writing extension modules that mostly call Python: imports, text forms of
// values as the interpreter prints them, printing and logging, the GIL, and the module macro.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ix {

namespace py = pybind11;
using namespace pybind11::literals;  // "name"_a = value for keyword arguments

// ---------------------------------------------------------------------------------------------
// Imports and attributes

// import("a.b.c") imports the module; import("a.b", "name") returns the attribute `name` of the
// module (like `from a.b import name`).
inline py::object import(const char* module) { return py::module_::import(module); }
inline py::object import(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

// Any C++ value as a Python object: Python objects as they are, other values converted.
template <typename T>
py::object object(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_base_of_v<py::handle, U>) {
        return py::reinterpret_borrow<py::object>(v);
    } else if constexpr (std::is_base_of_v<py::detail::pyobject_tag, U>) {
        return py::object(v);  // attribute and item accessors
    } else {
        return py::cast(std::forward<T>(v));
    }
}

// Python's truth test, bool(obj); an error raised by __bool__ or __len__ goes on.
inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The globals of a module defined in C++, looked up when used, as Python code looks up the names
// of its module: a program or a test that replaces one of them is heard.
class Globals {
public:
    void bind(py::handle module) { module_ = module.ptr(); }  // the module outlives its functions
    py::object operator()(const char* name) const { return py::handle(module_).attr(name); }

private:
    PyObject* module_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Text forms, as the interpreter prints them

inline std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
inline std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

namespace detail {
inline void append(std::string& out, const std::string& s) { out += s; }
inline void append(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }
inline void append(std::string& out, const char* s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
inline void append(std::string& out, py::handle h) { out += str(h); }
template <typename T>
inline void append(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "True" : "False";
    } else {
        out += str(object(v));
    }
}
}  // namespace detail

// Concatenates the text forms of its arguments: texts as they are, Python objects by str(),
// other values by str() of their Python conversion (so 3 -> "3", 2.5 -> "2.5", true -> "True").
template <typename... Args>
std::string cat(const Args&... args) {
    std::string out;
    (detail::append(out, args), ...);
    return out;
}

// Python's str.format: format("{} ended, {!r}", a, b).
template <typename... Args>
std::string format(const char* fmt, Args&&... args) {
    return py::str(fmt).attr("format")(std::forward<Args>(args)...).template cast<std::string>();
}

// ---------------------------------------------------------------------------------------------
// Output

// print(text) through the interpreter's print(), so redirection and capture of sys.stdout apply.
inline void print(const std::string& text) {
    py::module_::import("builtins").attr("print")(text);
}

// The root logger through the logging module's functions, as logging.debug(text) etc.
namespace log {
inline void emit(const char* level, const std::string& text) {
    py::module_::import("logging").attr(level)(text);
}
inline void debug(const std::string& text) { emit("debug", text); }
inline void info(const std::string& text) { emit("info", text); }
inline void warning(const std::string& text) { emit("warning", text); }
inline void error(const std::string& text) { emit("error", text); }
}  // namespace log

// ---------------------------------------------------------------------------------------------
// Errors

// True when the Python exception held by `e` is an instance of `type` (a class or a tuple).
inline bool matches(const py::error_already_set& e, py::handle type) { return e.matches(type); }

// Raises a Python exception of the given class with a message.
[[noreturn]] inline void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

// Raises an existing exception instance.
[[noreturn]] inline void raise(py::handle exception_instance) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception_instance.ptr())),
                    exception_instance.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// The GIL

// Runs f() with the GIL released and returns its result. f must not touch Python objects.
template <typename F>
auto nogil(F&& f) -> decltype(f()) {
    py::gil_scoped_release release;
    return f();
}

// ---------------------------------------------------------------------------------------------
// The interop types, one copy per process

namespace detail {

// The types that must be one object in the process (`type()` of two signed functions of different
// modules is the same class; asyncio sees one C++ coroutine type) are made once, by the extension
// module quorlix._interop, and every module fetches them from its "_types" capsule when it is
// initialised (IX_MODULE does it). The version changes with the layout of the objects or of this
// table, so that a module built against other headers is refused instead of misreading them.
constexpr int kSharedTypesVersion = 1;
constexpr const char* kSharedTypesCapsule = "quorlix._interop._types";

struct SharedTypes {
    int version;
    PyTypeObject* function;   // quorlix.function (function.hpp)
    PyTypeObject* coroutine;  // quorlix.cpp_coroutine (coro.hpp)
    PyObject* missing;        // marks a parameter without default (function.hpp)
};

// This module's view of the table: set at module initialisation, before any function or coroutine
// of the module is made, and read without a lock after that (no Python code runs to get it).
inline const SharedTypes* shared_types_ptr = nullptr;

inline const SharedTypes& shared_types() {
    if (shared_types_ptr == nullptr) {
        throw std::logic_error("the interop types are not attached (define the module with IX_MODULE)");
    }
    return *shared_types_ptr;
}

// Fetches the table from quorlix._interop (importing it the first time).
inline void attach_shared_types() {
    if (shared_types_ptr != nullptr) return;
    py::object capsule = py::module_::import("quorlix._interop").attr("_types");
    auto* table = static_cast<const SharedTypes*>(PyCapsule_GetPointer(capsule.ptr(), kSharedTypesCapsule));
    if (table == nullptr) throw py::error_already_set();
    if (table->version != kSharedTypesVersion) {
        throw py::import_error("quorlix._interop was built with another version of the interop layer");
    }
    shared_types_ptr = table;
}

// The body of a module's execution: pybind11's set-up, the shared types, then `body`. An ordinary
// error becomes "ImportError: initialization failed" with the error as its cause (as pybind11
// reports it); an ImportError (which already says what cannot be imported, such as an unsupported
// library release) and an interrupt (KeyboardInterrupt, SystemExit) go on as they are, the
// interrupt so that the program handles Ctrl-C during an import as anywhere else.
template <typename Body>
int exec_module(PyObject* pm, bool attach, Body body) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            if (attach) attach_shared_types();
            body(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception) && !e.matches(PyExc_ImportError)) {
            py::raise_from(e, PyExc_ImportError, "initialization failed");
        } else {
            e.restore();
        }
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Module definition

namespace detail {
// Docstrings are the module author's own texts: no generated signature lines in front of them.
struct ModuleOptions {
    py::options options;
    ModuleOptions() { options.disable_function_signatures(); }
};
}  // namespace detail

}  // namespace ix

// IX_MODULE(name, m) { ... } defines the extension module `name` (multi-phase initialisation);
// the body runs when the module is executed, with `m` the module object, after the module has
// fetched the shared interop types.
#define IX_MODULE(name, m) IX_MODULE_IMPL(name, m, true)

// The same without fetching the shared types: for quorlix._interop itself, which makes them.
#define IX_MODULE_IMPL(name, m, attach)                                                        \
    static void ix_module_body_##name(::pybind11::module_& m);                                 \
    PYBIND11_MODULE_PYINIT(name)                                                               \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                 \
        return ::ix::detail::exec_module(pm, attach, [](::pybind11::module_& mod) {            \
            ::ix::detail::ModuleOptions ix_module_options_;                                    \
            ix_module_body_##name(mod);                                                        \
        });                                                                                    \
    }                                                                                          \
    static void ix_module_body_##name(::pybind11::module_& m)
