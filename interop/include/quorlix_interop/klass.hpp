// Python classes defined from C++, with any Python class as base.
//
//     ix::ClassBuilder(m, "CameraVideoTrack", "doc", py::make_tuple(VideoStreamTrack))
//         .def("__init__", &track_init, py::arg("camera_name") = "cam_")
//         .def("recv", &track_recv)                 // returns ix::Coro<>: a coroutine method
//         .method("send", &send, ix::Sig().arg("text", "str").returns("None"), "Send a text.")
//         .property("name", &get_name, "doc")
//         .property("size", &get_size, ix::Sig().returns("int"), "Signed getter.")
//         .attr("counter", py::int_(0))
//         .finish();
//
// The class is made at run time by its metaclass (type, or the base's metaclass such as ABCMeta),
// so it is an ordinary Python class: instances have a __dict__ and keep their state there as
// plain attributes, subclasses and monkeypatching work, and methods are C++ callables bound as
// methods (their first parameter is `self`, a py::object). Per-instance C++ state, where needed,
// goes into a pybind11-bound object held in an attribute.
#pragma once

#include "core.hpp"
#include "coro.hpp"
#include "function.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ix {

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, std::string name, const char* doc = nullptr,
                 py::tuple bases = py::tuple())
        : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)) {
        if (doc != nullptr) namespace_["__doc__"] = doc;
    }

    // An instance method; f takes self (py::object) first. `extra` are pybind11 attributes
    // (py::arg, py::doc, ...). The name "__init__" is allowed (pybind11 would take a function of
    // that name for one of its own constructors, so it is registered under another name).
    template <typename F, typename... Extra>
    ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
        std::string member = name;
        members_.push_back([member, f = std::forward<F>(f), extra...](py::object cls) {
            py::cpp_function fn(f, py::name(target_name(member).c_str()), py::is_method(cls), extra...);
            py::setattr(cls, member.c_str(), fn);
        });
        return *this;
    }

    // A method with a declared signature (see function.hpp): `self` is added in front of the
    // parameters of `sig`, and f receives self and every parameter positionally.
    template <typename F>
    ClassBuilder& method(const char* name, F&& f, const Sig& sig, std::string doc = "") {
        return signed_member(name, std::forward<F>(f), sig.with_self(), std::move(doc), false);
    }

    // A static method with a declared signature.
    template <typename F>
    ClassBuilder& static_method(const char* name, F&& f, const Sig& sig, std::string doc = "") {
        return signed_member(name, std::forward<F>(f), sig, std::move(doc), true);
    }

    // A read-only property; getter takes self.
    template <typename G>
    ClassBuilder& property(const char* name, G&& getter, const char* doc = nullptr) {
        std::string member = name;
        std::string d = doc != nullptr ? doc : "";
        members_.push_back([member, d, getter = std::forward<G>(getter)](py::object cls) {
            py::cpp_function fget(getter, py::name(member.c_str()));
            py::object prop = py::module_::import("builtins")
                                  .attr("property")(fget, py::none(), py::none(),
                                                    d.empty() ? py::object(py::none()) : py::str(d));
            py::setattr(cls, member.c_str(), prop);
        });
        return *this;
    }

    // A read-only property whose getter is a signed function (see function.hpp) with the name and
    // qualified name of a Python property's getter: `sig` declares the return annotation (`self`
    // is added); the docstring is the property's and the getter's.
    template <typename G>
    ClassBuilder& property(const char* name, G&& getter, const Sig& sig, std::string doc) {
        std::string member = name;
        std::string qualname = name_ + "." + member;
        py::module_ module = module_;
        Sig full = sig.with_self();
        members_.push_back([member, qualname, module, full, doc, getter = std::forward<G>(getter)](py::object cls) {
            detail::ModuleOptions options;
            py::object fget = make_function(module, member, qualname,
                                            py::cpp_function(getter, py::name(member.c_str())), full, doc);
            py::object prop = py::module_::import("builtins")
                                  .attr("property")(fget, py::none(), py::none(), py::str(doc));
            py::setattr(cls, member.c_str(), prop);
        });
        return *this;
    }

    // A class attribute, set when the class is created (before the methods).
    ClassBuilder& attr(const char* name, py::object value) {
        namespace_[name] = std::move(value);
        return *this;
    }

    // Creates the class, binds it in the module under its name and returns it.
    py::object finish() {
        detail::ModuleOptions options;  // docstrings without generated signature lines
        py::object types = py::module_::import("types");
        namespace_["__module__"] = module_.attr("__name__");
        namespace_["__qualname__"] = name_;
        py::tuple prepared = types.attr("prepare_class")(name_, bases_);
        py::object meta = prepared[0];
        py::dict ns = prepared[1];
        for (auto item : namespace_) ns[item.first] = item.second;
        py::object cls = meta(name_, bases_, ns);
        for (auto& add : members_) add(cls);
        // Methods added after creation may implement abstract ones of the base (ABCMeta).
        if (py::hasattr(cls, "__abstractmethods__")) {
            py::module_::import("abc").attr("update_abstractmethods")(cls);
        }
        module_.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    // pybind11 takes a function named "__init__" (or "__setstate__") for one of its own
    // constructors, so such a C++ target is registered under another name.
    static std::string target_name(const std::string& member) {
        return member == "__init__" || member == "__setstate__" ? "_" + member : member;
    }

    template <typename F>
    ClassBuilder& signed_member(const char* name, F&& f, Sig sig, std::string doc, bool is_static) {
        std::string member = name;
        std::string qualname = name_ + "." + member;
        py::module_ module = module_;
        members_.push_back([member, qualname, module, sig, doc, is_static, f = std::forward<F>(f)](py::object cls) {
            detail::ModuleOptions options;
            py::cpp_function target(f, py::name(target_name(member).c_str()));
            py::object fn = make_function(module, member, qualname, target, sig, doc);
            py::setattr(cls, member.c_str(), is_static ? py::object(py::staticmethod(fn)) : fn);
        });
        return *this;
    }

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
    std::vector<std::function<void(py::object)>> members_;
};

}  // namespace ix
