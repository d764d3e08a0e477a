// A test-only extension module whose initialisation runs a hook the importing program sets as
// `init_hook` in its __main__ module: what the hook raises (an interrupt, an error) is what a
// module's initialisation meets when the same happens during its imports.
#include <quorlix_interop/interop.hpp>

IX_MODULE(init_testmod, m) {
    m.doc() = "Test-only module whose initialisation runs __main__.init_hook().";
    ix::py::object main = ix::import("sys").attr("modules")["__main__"];
    ix::py::object hook = ix::py::getattr(main, "init_hook", ix::py::none());
    if (!hook.is_none()) hook();
    m.attr("initialised") = true;
}
