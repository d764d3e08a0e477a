// Python-visible functions and methods written in C++, with the signature, annotations, name,
// qualified name and docstring that a Python definition would give them.
//
//     ix::def(m, "authenticate_with_browser", &authenticate,
//             ix::Sig()
//                 .arg("frontend_url", "str", "http://localhost:8787")
//                 .arg("callback_port", "int", 8765)
//                 .returns("str"),
//             "Open the browser for sign-in and wait for the callback.");
//
//     ix::ClassBuilder(m, "TavemoSession", kClassDoc)
//         .method("connect", &connect,
//                 ix::Sig().arg("timeout", "float", 15.0).arg("blocking", "bool", true).returns("bool"),
//                 kConnectDoc)
//         .method("_connect_async", &connect_async,              // returns ix::Coro<...>
//                 ix::Sig().arg("timeout", "float", 15.0).returns("bool").coroutine(),
//                 kConnectAsyncDoc)
//         .finish();
//
// The callable is an object of the type `quorlix.function`:
// - inspect.signature() gives the declared signature (methods start with `self`, added by
//   ClassBuilder::method), typing.get_type_hints() the annotations as real objects, and help()
//   reads it like a Python function; `.coroutine()` makes inspect.iscoroutinefunction() and
//   asyncio.iscoroutinefunction() true and names the returned coroutine objects after it;
// - a call binds the arguments to the parameters as Python does (positional or by keyword,
//   defaults filled in, the same TypeError texts for a missing, unexpected or doubled argument),
//   then calls the C++ target with every parameter in declaration order, positionally: `self`
//   first for a method, a py::tuple for `*args` (varargs) and a py::dict for `**kwargs` (varkw).
//   Take the parameters as py::object and convert them with Python's semantics (ix::truthy for a
//   flag, float(x) for a number) rather than through a C++ cast that can overflow;
// - it is a descriptor like a Python function: looked up on an instance it gives a bound method.
//
// Annotations and the return annotation are Python expressions ("float", "list[str] | None",
// "np.ndarray", "Any"), evaluated once when the function is built, in the namespace of the module
// it is defined in (so names the module imported as globals can be used); "" means none.
// Defaults are any C++ value (converted) or any Python object, such as a typer.Option(...).
#pragma once

#include "core.hpp"

#include <string>
#include <vector>

namespace ix {

// The declared parameters and return annotation of a function.
class Sig {
public:
    enum class Kind { positional, kwonly, varargs, varkw };

    // A positional-or-keyword parameter, required.
    Sig& arg(std::string name, std::string annotation = "") {
        params_.push_back({std::move(name), std::move(annotation), py::object(), Kind::positional});
        return *this;
    }
    // A positional-or-keyword parameter with a default.
    template <typename D>
    Sig& arg(std::string name, std::string annotation, D&& default_value) {
        params_.push_back({std::move(name), std::move(annotation), object(std::forward<D>(default_value)),
                           Kind::positional});
        return *this;
    }
    // A keyword-only parameter (after *args or a bare *), required or with a default.
    Sig& kwonly(std::string name, std::string annotation = "") {
        params_.push_back({std::move(name), std::move(annotation), py::object(), Kind::kwonly});
        return *this;
    }
    template <typename D>
    Sig& kwonly(std::string name, std::string annotation, D&& default_value) {
        params_.push_back({std::move(name), std::move(annotation), object(std::forward<D>(default_value)),
                           Kind::kwonly});
        return *this;
    }
    // *name and **name.
    Sig& varargs(std::string name = "args", std::string annotation = "") {
        params_.push_back({std::move(name), std::move(annotation), py::object(), Kind::varargs});
        return *this;
    }
    Sig& varkw(std::string name = "kwargs", std::string annotation = "") {
        params_.push_back({std::move(name), std::move(annotation), py::object(), Kind::varkw});
        return *this;
    }
    Sig& returns(std::string annotation) {
        returns_ = std::move(annotation);
        has_returns_ = true;
        return *this;
    }
    // Declares a coroutine function (the target returns a coroutine object, such as ix::Coro).
    Sig& coroutine() {
        coroutine_ = true;
        return *this;
    }
    // Puts `self` first (ClassBuilder::method does this).
    Sig with_self() const {
        Sig s = *this;
        s.params_.insert(s.params_.begin(), {"self", "", py::object(), Kind::positional});
        return s;
    }

    struct Param {
        std::string name;
        std::string annotation;
        py::object default_value;  // null: required
        Kind kind;
    };
    const std::vector<Param>& params() const { return params_; }
    const std::string& return_annotation() const { return returns_; }
    bool has_returns() const { return has_returns_; }
    bool is_coroutine() const { return coroutine_; }

private:
    std::vector<Param> params_;
    std::string returns_;
    bool has_returns_ = false;
    bool coroutine_ = false;
};

namespace detail {

// The C-level object behind a signed function.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;       // __dict__: __signature__, __name__, __qualname__, __doc__, ...
    PyObject* target;     // the C++ callable, called with every parameter positionally
    PyObject* names;      // tuple of parameter names (str), declaration order
    PyObject* defaults;   // tuple: default or NULL-equivalent (a private sentinel) per parameter
    PyObject* qualname;   // for naming coroutine objects
    Py_ssize_t n_positional;  // parameters that can be given positionally
    Py_ssize_t varargs;   // index of *args, or -1
    Py_ssize_t varkw;     // index of **kwargs, or -1
    Py_ssize_t n_params;
    bool coroutine;
};

// Marks a parameter without default (one object in the process, from the shared table).
inline PyObject* missing_sentinel() { return shared_types().missing; }

inline PyObject* function_name(FunctionObject* f) {
    PyObject* q = f->qualname;
    return q;
}

// Binds (args, kwnames) to the parameters and calls the target.
inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t n = f->n_params;
    PyObject* missing = missing_sentinel();

    // Small fixed buffer: functions here have few parameters.
    PyObject* stack_buf[16];
    std::vector<PyObject*> heap_buf;
    PyObject** bound = stack_buf;
    if (n > 16) {
        heap_buf.resize(static_cast<size_t>(n));
        bound = heap_buf.data();
    }
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = nullptr;  // borrowed until the call

    PyObject* extra_args = nullptr;   // new reference: *args tuple
    PyObject* extra_kw = nullptr;     // new reference: **kwargs dict
    PyObject* result = nullptr;

    auto fail_type = [&](const char* fmt, PyObject* a, PyObject* b) {
        PyErr_Format(PyExc_TypeError, fmt, a, b);
    };

    // Positional arguments.
    Py_ssize_t npos = nargs < f->n_positional ? nargs : f->n_positional;
    for (Py_ssize_t i = 0; i < npos; ++i) bound[i] = args[i];
    if (nargs > f->n_positional) {
        if (f->varargs < 0) {
            PyObject* given = PyLong_FromSsize_t(nargs);
            PyObject* takes = PyLong_FromSsize_t(f->n_positional);
            if (given != nullptr && takes != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() takes %S positional argument%s but %S %s given",
                             function_name(f), takes, f->n_positional == 1 ? "" : "s", given,
                             nargs == 1 ? "was" : "were");
            }
            Py_XDECREF(given);
            Py_XDECREF(takes);
            return nullptr;
        }
        extra_args = PyTuple_New(nargs - f->n_positional);
        if (extra_args == nullptr) return nullptr;
        for (Py_ssize_t i = f->n_positional; i < nargs; ++i) {
            PyTuple_SET_ITEM(extra_args, i - f->n_positional, Py_NewRef(args[i]));
        }
    }

    // Keyword arguments.
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            Py_ssize_t idx = -1;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i == f->varargs || i == f->varkw) continue;
                PyObject* name = PyTuple_GET_ITEM(f->names, i);
                if (name == key) {
                    idx = i;
                    break;
                }
            }
            if (idx < 0) {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    if (i == f->varargs || i == f->varkw) continue;
                    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), key) == 0;
                    if (eq) {
                        idx = i;
                        break;
                    }
                }
            }
            if (idx < 0) {
                if (f->varkw < 0) {
                    fail_type("%U() got an unexpected keyword argument '%U'", function_name(f), key);
                    goto done;
                }
                if (extra_kw == nullptr && (extra_kw = PyDict_New()) == nullptr) goto done;
                if (PyDict_SetItem(extra_kw, key, value) < 0) goto done;
                continue;
            }
            if (bound[idx] != nullptr) {
                fail_type("%U() got multiple values for argument '%U'", function_name(f), key);
                goto done;
            }
            bound[idx] = value;
        }
    }

    {
        // Defaults, and the check for missing arguments.
        PyObject* call_stack_buf[17];
        std::vector<PyObject*> call_heap;
        PyObject** call_args = call_stack_buf + 1;  // one slot before for PY_VECTORCALL_ARGUMENTS_OFFSET
        if (n > 16) {
            call_heap.resize(static_cast<size_t>(n) + 1);
            call_args = call_heap.data() + 1;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i == f->varargs) {
                if (extra_args == nullptr && (extra_args = PyTuple_New(0)) == nullptr) goto done;
                call_args[i] = extra_args;
                continue;
            }
            if (i == f->varkw) {
                if (extra_kw == nullptr && (extra_kw = PyDict_New()) == nullptr) goto done;
                call_args[i] = extra_kw;
                continue;
            }
            if (bound[i] == nullptr) {
                PyObject* d = PyTuple_GET_ITEM(f->defaults, i);
                if (d == missing) {
                    const bool kw = i >= f->n_positional;
                    PyErr_Format(PyExc_TypeError, "%U() missing 1 required %s argument: '%U'",
                                 function_name(f), kw ? "keyword-only" : "positional",
                                 PyTuple_GET_ITEM(f->names, i));
                    goto done;
                }
                bound[i] = d;
            }
            call_args[i] = bound[i];
        }
        result = PyObject_Vectorcall(f->target, call_args,
                                     static_cast<size_t>(n) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (result != nullptr && f->coroutine && f->qualname != nullptr &&
            PyObject_HasAttrString(result, "__qualname__")) {
            // Name the coroutine object after its function, as Python does.
            if (PyObject_SetAttrString(result, "__qualname__", f->qualname) < 0) PyErr_Clear();
        }
    }

done:
    Py_XDECREF(extra_args);
    Py_XDECREF(extra_kw);
    return result;
}

inline PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline int function_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(f->dict);
    Py_VISIT(f->target);
    Py_VISIT(f->names);
    Py_VISIT(f->defaults);
    Py_VISIT(f->qualname);
    return 0;
}

inline int function_clear(PyObject* obj) {
    auto* f = reinterpret_cast<FunctionObject*>(obj);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->target);
    Py_CLEAR(f->names);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->qualname);
    return 0;
}

inline void function_dealloc(PyObject* obj) {
    PyObject_GC_UnTrack(obj);
    function_clear(obj);
    PyTypeObject* tp = Py_TYPE(obj);
    tp->tp_free(obj);
    Py_DECREF(tp);
}

inline PyObject* function_repr(PyObject* obj) {
    auto* f = reinterpret_cast<FunctionObject*>(obj);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, obj);
}

// Makes the type quorlix.function: called once in the process, by quorlix._interop (see core.hpp);
// modules use function_type().
inline PyTypeObject* make_function_type() {
    static PyMemberDef members[] = {
        {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("A function implemented in C++.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_call, reinterpret_cast<void*>(function_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {0, nullptr}};
    static PyType_Spec spec = {
        "quorlix.function", sizeof(FunctionObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

inline PyTypeObject* function_type() { return shared_types().function; }

// Evaluates an annotation expression in a module's namespace.
inline py::object eval_annotation(const std::string& text, py::handle module) {
    py::dict ns = py::reinterpret_borrow<py::dict>(module.attr("__dict__"));
    py::object builtins = py::module_::import("builtins");
    return builtins.attr("eval")(text, ns);
}

}  // namespace detail

// Makes a signed function object (not bound anywhere): `qualname` is "Class.method" for a method.
// `target` receives every parameter of `sig` positionally.
inline py::object make_function(py::handle module, const std::string& name, const std::string& qualname,
                                py::object target, const Sig& sig, const std::string& doc) {
    using Kind = Sig::Kind;
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");

    const auto& params = sig.params();
    const Py_ssize_t n = static_cast<Py_ssize_t>(params.size());
    py::list parameters;
    py::dict annotations;
    py::tuple names(n);
    py::tuple defaults(n);
    Py_ssize_t n_positional = 0, varargs = -1, varkw = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto& p = params[static_cast<size_t>(i)];
        py::object kind;
        switch (p.kind) {
            case Kind::positional:
                kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
                if (varargs >= 0 || n_positional != i) throw std::logic_error("positional parameter after *args");
                ++n_positional;
                break;
            case Kind::kwonly: kind = Parameter.attr("KEYWORD_ONLY"); break;
            case Kind::varargs:
                kind = Parameter.attr("VAR_POSITIONAL");
                varargs = i;
                break;
            case Kind::varkw:
                kind = Parameter.attr("VAR_KEYWORD");
                varkw = i;
                break;
        }
        py::object annotation = empty;
        if (!p.annotation.empty()) {
            annotation = detail::eval_annotation(p.annotation, module);
            annotations[py::str(p.name)] = annotation;
        }
        py::object def = p.default_value ? p.default_value : empty;
        parameters.append(Parameter(p.name, kind, "default"_a = def, "annotation"_a = annotation));
        names[i] = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str()));
        defaults[i] = p.default_value ? p.default_value
                                      : py::reinterpret_borrow<py::object>(detail::missing_sentinel());
    }
    py::object ret = inspect.attr("Signature").attr("empty");
    if (sig.has_returns()) {
        ret = sig.return_annotation().empty() ? py::object(py::none())
                                              : detail::eval_annotation(sig.return_annotation(), module);
        annotations["return"] = ret;
    }
    py::object signature = inspect.attr("Signature")(parameters, "return_annotation"_a = ret);

    PyTypeObject* tp = detail::function_type();
    PyObject* obj = PyType_GenericAlloc(tp, 0);
    if (obj == nullptr) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(obj);
    auto* f = reinterpret_cast<detail::FunctionObject*>(obj);
    f->vectorcall = detail::function_vectorcall;
    f->target = target.release().ptr();
    f->names = names.release().ptr();
    f->defaults = defaults.release().ptr();
    f->qualname = py::str(qualname).release().ptr();
    f->n_positional = n_positional;
    f->varargs = varargs;
    f->varkw = varkw;
    f->n_params = n;
    f->coroutine = sig.is_coroutine();

    result.attr("__signature__") = signature;
    result.attr("__annotations__") = annotations;
    result.attr("__name__") = name;
    result.attr("__qualname__") = qualname;
    result.attr("__module__") = module.attr("__name__");
    result.attr("__doc__") = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    if (sig.is_coroutine()) inspect.attr("markcoroutinefunction")(result);
    return result;
}

// A signed module-level function from a C++ callable, bound in the module under its name.
template <typename F>
py::object def(py::module_& module, const char* name, F&& f, const Sig& sig, const std::string& doc = "") {
    detail::ModuleOptions options;
    py::cpp_function target(std::forward<F>(f), py::name(name));
    py::object fn = make_function(module, name, name, target, sig, doc);
    module.attr(name) = fn;
    return fn;
}

// The same, not bound in the module (for callbacks and objects handed to other libraries).
template <typename F>
py::object function(py::handle module, const char* name, F&& f, const Sig& sig, const std::string& doc = "") {
    detail::ModuleOptions options;
    py::cpp_function target(std::forward<F>(f), py::name(name));
    return make_function(module, name, name, target, sig, doc);
}

}  // namespace ix
