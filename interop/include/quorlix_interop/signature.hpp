// Giving C++ callables a Python signature, annotations and docstring that inspect.signature and
// typing.get_type_hints accept (command-line frameworks such as typer read them).
//
//     auto cmd = ix::Signed("webcam", "Capture from webcams.", &webcam_impl)
//                    .param("fps", py::int_(30).get_type(), typer.attr("Option")(30, "--fps"))
//                    .returns(py::none())
//                    .build(m);
//
// A builtin function has no __dict__, so the result is a functools.partial of the C++ callable
// with __signature__ (an inspect.Signature), __annotations__ (real type objects), __name__,
// __qualname__, __module__ and __doc__ set on it. Calls pass straight through to the callable,
// which receives the arguments by keyword, so its py::arg names must match the parameters.
#pragma once

#include "core.hpp"

#include <string>
#include <vector>

namespace ix {

class Signed {
public:
    template <typename F, typename... Extra>
    Signed(std::string name, std::string doc, F&& f, const Extra&... extra)
        : name_(std::move(name)), doc_(std::move(doc)) {
        detail::ModuleOptions options;
        fn_ = py::cpp_function(std::forward<F>(f), py::name(name_.c_str()), extra...);
    }

    // Adds a parameter (positional-or-keyword). `annotation` is a real type object (or any
    // annotation object); `default_value` is omitted for a required parameter.
    Signed& param(const std::string& name, py::object annotation,
                  py::object default_value = py::object()) {
        params_.push_back({name, std::move(annotation), std::move(default_value), false});
        return *this;
    }

    // Adds a keyword-only parameter.
    Signed& kwonly(const std::string& name, py::object annotation,
                   py::object default_value = py::object()) {
        params_.push_back({name, std::move(annotation), std::move(default_value), true});
        return *this;
    }

    Signed& returns(py::object annotation) {
        returns_ = std::move(annotation);
        return *this;
    }

    // Builds the callable object, named in `module` (it is not bound there: callers decide).
    py::object build(py::handle module) const {
        py::object inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list parameters;
        py::dict annotations;
        for (const auto& p : params_) {
            py::object kind = p.kwonly ? Parameter.attr("KEYWORD_ONLY")
                                       : Parameter.attr("POSITIONAL_OR_KEYWORD");
            py::object annotation = p.annotation ? p.annotation : empty;
            py::object def = p.default_value ? p.default_value : empty;
            parameters.append(Parameter(p.name, kind, "default"_a = def, "annotation"_a = annotation));
            if (p.annotation) annotations[py::str(p.name)] = p.annotation;
        }
        py::object ret = returns_ ? returns_ : py::object(inspect.attr("Signature").attr("empty"));
        if (returns_) annotations["return"] = returns_;
        py::object signature =
            inspect.attr("Signature")(parameters, "return_annotation"_a = ret);

        py::object wrapper = py::module_::import("functools").attr("partial")(fn_);
        wrapper.attr("__signature__") = signature;
        wrapper.attr("__annotations__") = annotations;
        wrapper.attr("__name__") = name_;
        wrapper.attr("__qualname__") = name_;
        wrapper.attr("__module__") = py::getattr(module, "__name__");
        wrapper.attr("__doc__") = doc_;
        return wrapper;
    }

private:
    struct Param {
        std::string name;
        py::object annotation;
        py::object default_value;
        bool kwonly;
    };
    std::string name_;
    std::string doc_;
    py::object fn_;
    std::vector<Param> params_;
    py::object returns_;
};

}  // namespace ix
