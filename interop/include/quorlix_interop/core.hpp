// Basic helpers for writing extension modules that mostly call Python: imports, text forms of
// values as the interpreter prints them, printing and logging, the GIL, and the module macro.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <source_location>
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

// Log records as the logging module's functions make them (logging.debug(text) etc.: the root
// logger, set up with basicConfig when it has no handler yet, the text as the message without
// %-formatting), except for their source. Python's logging takes the source from the Python frame
// that runs, which for a call from C++ is whatever called into the module (typer's callback, the
// event loop); here it is the C++ call site: the source file, its line and the function, taken
// where log::info(...) etc. is written. A helper that logs for its caller takes
// `const log::Where& where = log::Where::current()` and passes it on, so that the record names the
// caller rather than the helper.
//
// The file is named so that "<pathname>:<lineno>" reads whole in 15 characters, which is what
// LeRobot's log format keeps of it (the recording commands log in that format): the file's own
// name ("entry.hpp:135"), or, where that is longer, the last words of its name without the
// extension ("episode_cycle.hpp" at line 44 is "cycle:44", "loop_thread.hpp" at 150
// "loop_thread:150"). Words are parts of the name between underscores.
namespace log {

using Where = std::source_location;

namespace detail {

// The number of a level named "debug", "info", "warning", "error" or "critical".
inline int level_number(std::string_view name) {
    if (name == "debug") return 10;
    if (name == "info") return 20;
    if (name == "warning") return 30;
    if (name == "error") return 40;
    if (name == "critical") return 50;
    throw std::invalid_argument("unknown log level: " + std::string(name));
}

// The function's own name from the compiler's signature of it: "void ns::C::f(int) const" and
// "ns::f(py::object)::<lambda()>" (a lambda inside f) both give "f".
inline std::string function_name(std::string_view signature) {
    std::string_view head = signature;
    int depth = 0;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == '<') ++depth;
        if (c == '>' && depth > 0) --depth;
        if (c == '(' && depth == 0) {
            head = signature.substr(0, i);
            break;
        }
    }
    while (!head.empty() && head.back() == '>') {  // template arguments: "f<int>" is f
        int open = 0;
        std::size_t i = head.size();
        while (i > 0) {
            --i;
            if (head[i] == '>') ++open;
            if (head[i] == '<' && --open == 0) break;
        }
        head = head.substr(0, i);
    }
    const std::size_t scope = head.rfind("::");
    const std::size_t blank = head.rfind(' ');
    std::size_t start = 0;
    if (scope != std::string_view::npos) start = scope + 2;
    if (blank != std::string_view::npos && blank + 1 > start) start = blank + 1;
    return std::string(head.substr(start));
}

// The characters of "<pathname>:<lineno>" that LeRobot's log format shows.
constexpr std::size_t kShownSource = 15;

// The file's name for a record made at `line` of `path` (see above).
inline std::string source_name(std::string_view path, unsigned line) {
    std::string_view name = path;
    if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name = name.substr(slash + 1);
    }
    const std::size_t room = kShownSource - 1 - std::to_string(line).size();  // less ":<line>"
    if (name.size() <= room) return std::string(name);
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    while (name.size() > room) {
        const std::size_t word = name.find('_');
        if (word == std::string_view::npos || word + 1 == name.size()) break;  // one word: left as it is
        name = name.substr(word + 1);
    }
    return std::string(name);
}

}  // namespace detail

// One record to `logger` (nullptr: the root logger) at `level`, with the traceback of `error` (an
// exception instance) when one is given, as Logger._log makes it.
inline void record(const char* logger, int level, const std::string& text, py::handle error, const Where& where) {
    py::object logging = py::module_::import("logging");
    py::object target = logger == nullptr ? logging.attr("root") : logging.attr("getLogger")(logger);
    if (logger == nullptr && py::len(target.attr("handlers")) == 0) logging.attr("basicConfig")();
    if (!py::cast<bool>(target.attr("isEnabledFor")(level))) return;
    py::object exc_info = py::none();
    if (error && !error.is_none()) {
        exc_info = py::make_tuple(py::type::handle_of(error), error, error.attr("__traceback__"));
    }
    py::object entry = target.attr("makeRecord")(target.attr("name"), level,
                                                 detail::source_name(where.file_name(), where.line()), where.line(), text,
                                                 py::tuple(), exc_info, detail::function_name(where.function_name()));
    target.attr("handle")(entry);
}

// A line to the root logger at a level named at run time ("debug", "info", "warning", "error").
inline void emit(const char* level, const std::string& text, const Where& where = Where::current()) {
    record(nullptr, detail::level_number(level), text, py::handle(), where);
}
// The same with the traceback of `error`, as logging.error(text, exc_info=error).
inline void emit(const char* level, const std::string& text, py::handle error, const Where& where = Where::current()) {
    record(nullptr, detail::level_number(level), text, error, where);
}
// A line to the named logger.
inline void to(const char* logger, const char* level, const std::string& text, const Where& where = Where::current()) {
    record(logger, detail::level_number(level), text, py::handle(), where);
}
inline void debug(const std::string& text, const Where& where = Where::current()) { emit("debug", text, where); }
inline void info(const std::string& text, const Where& where = Where::current()) { emit("info", text, where); }
inline void warning(const std::string& text, const Where& where = Where::current()) { emit("warning", text, where); }
inline void error(const std::string& text, const Where& where = Where::current()) { emit("error", text, where); }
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
