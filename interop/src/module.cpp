// quorlix._interop: the one home of the interop types in the process. Every extension module of
// the package (and the test-only ones) fetches this table from the "_types" capsule when it is
// initialised (IX_MODULE), so that signed functions of all modules share one type and asyncio
// sees one C++ coroutine type. The types are made here, while the module is imported (under the
// import lock, once), rather than lazily in each module: a lazy first use from two threads at once
// could otherwise wait on each other.
#include <quorlix_interop/interop.hpp>

namespace {

ix::detail::SharedTypes table{};

}  // namespace

IX_MODULE_IMPL(_interop, m, false) {
    namespace py = pybind11;
    m.doc() = "The interop types shared by the quorlix extension modules.";
    if (table.version == 0) {
        // Made once in the process and kept for its life: the modules' objects refer to them.
        table.function = ix::detail::make_function_type();
        table.coroutine = ix::detail::make_coro_type();
        table.missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (table.missing == nullptr) throw py::error_already_set();
        table.version = ix::detail::kSharedTypesVersion;
    }
    ix::detail::shared_types_ptr = &table;
    m.attr("function") = py::handle(reinterpret_cast<PyObject*>(table.function));
    m.attr("coroutine") = py::handle(reinterpret_cast<PyObject*>(table.coroutine));
    m.attr("_types") = py::capsule(static_cast<const void*>(&table), ix::detail::kSharedTypesCapsule);
}
