// The records of discovery and of the saved files: PortInfo (a listed port and what its scan
// found), RobotPortConfig (an entry of "ports.json"), PortRoleConfig and CaptureSetup (the
// content of "setup.json"), each a real dataclass made in the module.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "common.hpp"

#include <initializer_list>

namespace discovery {

// A plain mutable record type: a real dataclass with the given fields, made in this module.
// Each field has a name, an annotation (an expression evaluated in the module) and its default:
// none (required), None, or a new empty list per record.
struct FieldSpec {
    const char* name;
    const char* annotation;
    enum { required, none, new_list } default_kind = required;
};

py::object make_record(py::module_& m, const char* name, const char* doc, std::initializer_list<FieldSpec> specs) {
    py::object dataclasses = import("dataclasses");
    py::list fields;
    for (const auto& spec : specs) {
        py::object type = detail::eval_annotation(spec.annotation, m);
        switch (spec.default_kind) {
            case FieldSpec::required: fields.append(py::make_tuple(spec.name, type)); break;
            case FieldSpec::none:
                fields.append(py::make_tuple(spec.name, type, dataclasses.attr("field")("default"_a = py::none())));
                break;
            case FieldSpec::new_list:
                fields.append(py::make_tuple(
                    spec.name, type,
                    dataclasses.attr("field")("default_factory"_a = import("builtins", "list"))));
                break;
        }
    }
    py::dict ns;
    ns["__doc__"] = doc;
    py::object cls = dataclasses.attr("make_dataclass")(name, fields, "namespace"_a = ns,
                                                        "module"_a = m.attr("__name__"));
    m.attr(name) = cls;
    return cls;
}

constexpr const char* kFromListPortInfoDoc = "Create a PortInfo from a serial port listing entry.";

py::object port_info_from_list_port_info(py::object cls, py::object port) {
    py::object description = port.attr("description");
    return cls("device"_a = port.attr("device"),
               "description"_a = truthy(description) ? description : py::str("Unknown"),
               "manufacturer"_a = port.attr("manufacturer"), "vid"_a = port.attr("vid"), "pid"_a = port.attr("pid"),
               "serial_number"_a = port.attr("serial_number"));
}

// Makes the four records in the module, with PortInfo.from_list_port_info as a classmethod.
void define_records(py::module_& m) {
    using F = FieldSpec;
    py::object PortInfo = make_record(m, "PortInfo", "Information about a discovered serial port.",
                                      {{"device", "str"},
                                       {"description", "str"},
                                       {"manufacturer", "str | None"},
                                       {"vid", "int | None"},
                                       {"pid", "int | None"},
                                       {"serial_number", "str | None"},
                                       {"motor_ids", "list[int] | None", F::none},
                                       {"baudrate", "int | None", F::none},
                                       {"motor_type", "str | None", F::none}});
    {
        detail::ModuleOptions options;
        py::cpp_function target(&port_info_from_list_port_info, py::name("from_list_port_info"));
        py::object fn = make_function(m, "from_list_port_info", "PortInfo.from_list_port_info", target,
                                      Sig().arg("cls").arg("port", "ListPortInfo").returns("PortInfo"),
                                      kFromListPortInfoDoc);
        PortInfo.attr("from_list_port_info") = import("builtins", "classmethod")(fn);
    }
    make_record(m, "RobotPortConfig", "Saved port configuration for a robot.",
                {{"port", "str"},
                 {"serial_number", "str | None", F::none},
                 {"description", "str | None", F::none},
                 {"motor_count", "int | None", F::none}});
    make_record(m, "PortRoleConfig", "Saved port-to-role mapping, keyed by USB serial number.",
                {{"id", "str"},
                 {"serial_number", "str"},
                 {"last_port", "str"},
                 {"motor_type", "str"},
                 {"motor_count", "int | None", F::none}});
    make_record(m, "CaptureSetup", "Full capture config saved after first run for zero-arg capture.",
                {{"robot_type", "str"},
                 {"teleop_type", "str"},
                 {"leader", "PortRoleConfig"},
                 {"follower", "PortRoleConfig"},
                 {"cameras", "dict[str, dict] | None", F::none},
                 {"selected_cameras", "list[str]", F::new_list}});
}

}  // namespace discovery
