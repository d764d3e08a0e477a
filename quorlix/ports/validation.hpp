// What a saved file may hold. The values are checked when a file is read, so that a wrong type
// fails here, naming the key, instead of deep inside a command. A missing key is a KeyError (its
// dotted name), a wrong type or an unknown key a TypeError, a value out of range a ValueError.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "common.hpp"

#include <string>

namespace discovery {

// The JSON name of a value's type.
std::string json_kind(py::handle value) {
    if (value.is_none()) return "null";
    if (PyBool_Check(value.ptr())) return "a boolean";
    if (PyLong_Check(value.ptr())) return "a whole number";
    if (PyFloat_Check(value.ptr())) return "a number";
    if (PyUnicode_Check(value.ptr())) return "a string";
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return "an array";
    if (PyDict_Check(value.ptr())) return "an object";
    return cat("a ", py::type::of(value).attr("__name__"));
}

[[noreturn]] void wrong_type(const std::string& key, const char* expected, py::handle value) {
    raise(PyExc_TypeError, cat("\"", key, "\" must be ", expected, ", not ", json_kind(value)));
}

bool is_whole_number(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

void require_object(const std::string& key, py::handle value, const char* expected = "an object") {
    if (!PyDict_Check(value.ptr())) wrong_type(key, expected, value);
}

void require_string(const std::string& key, py::handle value, bool or_null = false) {
    if (PyUnicode_Check(value.ptr()) || (or_null && value.is_none())) return;
    wrong_type(key, or_null ? "a string or null" : "a string", value);
}

void require_count(const std::string& key, py::handle value) {
    if (value.is_none() || is_whole_number(value)) return;
    wrong_type(key, "a whole number or null", value);
}

void require_positive(const std::string& key, py::handle value) {
    if (!is_whole_number(value)) wrong_type(key, "a whole number", value);
    if (!(value > py::int_(0))) raise(PyExc_ValueError, cat("\"", key, "\" must be above 0, not ", value));
}

// The whole file must be one JSON object.
void require_file_object(py::handle data) {
    if (!PyDict_Check(data.ptr())) {
        raise(PyExc_TypeError, cat("the file must hold a JSON object, not ", json_kind(data)));
    }
}

// A record built from a JSON object's keys: a missing required key or an unknown key is a
// TypeError naming it (the record's own construction would say the same in Python's words).
py::object record_from(const std::string& key, py::object record_type, py::handle object) {
    require_object(key, object);
    py::dict fields = py::reinterpret_borrow<py::dict>(object);
    py::object dataclass_fields = import("dataclasses", "fields")(record_type);
    py::set known;
    for (py::handle f : dataclass_fields) {
        py::object name = f.attr("name");
        known.add(name);
        py::object missing = import("dataclasses", "MISSING");
        const bool required = py::object(f.attr("default")).is(missing) && py::object(f.attr("default_factory")).is(missing);
        if (required && !fields.contains(name)) {
            raise(PyExc_TypeError, cat("\"", key, "\" lacks \"", name, "\""));
        }
    }
    for (auto item : fields) {
        py::handle name = item.first;
        if (!known.contains(name)) raise(PyExc_TypeError, cat("\"", key, "\" has an unknown key ", ix::repr(name)));
    }
    return record_type(**fields);
}

void check_port_role(const std::string& key, py::handle role) {
    require_string(key + ".id", role.attr("id"));
    require_string(key + ".serial_number", role.attr("serial_number"), true);
    require_string(key + ".last_port", role.attr("last_port"));
    require_string(key + ".motor_type", role.attr("motor_type"));
    require_count(key + ".motor_count", role.attr("motor_count"));
}

void check_camera_table(py::handle cameras) {
    if (cameras.is_none()) return;
    require_object("cameras", cameras, "an object of camera settings by name, or null");
    for (auto item : py::reinterpret_borrow<py::dict>(cameras)) {
        const std::string key = cat("cameras.", item.first);
        require_object(key, item.second);
        py::dict camera = py::reinterpret_borrow<py::dict>(item.second);
        for (const char* name : {"index_or_path", "width", "height", "fps"}) {
            if (!camera.contains(name)) raise(PyExc_KeyError, cat(key, ".", name));
        }
        if (camera.contains("type")) require_string(key + ".type", camera["type"]);
        py::object index = camera["index_or_path"];
        if (is_whole_number(index)) {
            if (index < py::int_(0)) {
                raise(PyExc_ValueError, cat("\"", key, ".index_or_path\" must not be negative, not ", index));
            }
        } else if (!PyUnicode_Check(index.ptr()) || py::len(index) == 0) {
            wrong_type(key + ".index_or_path", "a camera index or a non-empty path", index);
        }
        for (const char* name : {"width", "height", "fps"}) require_positive(cat(key, ".", name), camera[name]);
    }
}

void check_selection(py::handle selected) {
    if (!PyList_Check(selected.ptr())) wrong_type("selected_cameras", "an array of camera keys", selected);
    for (py::handle key : selected) {
        if (!PyUnicode_Check(key.ptr())) wrong_type("selected_cameras", "an array of strings", key);
    }
}

}  // namespace discovery
