// The `quorlix` command's entry point, a module of its own outside the package: importing the
// command line loads the whole package (the session, the upload client, the WebRTC stack), which
// takes about half a second. A Ctrl-C in that time must end the command like a Ctrl-C anywhere
// else in it (status 130, no traceback), so the import happens here, inside the handler. This
// module imports nothing at load, so it cannot be interrupted before its handler is in place.
#include <Python.h>

namespace {

constexpr int kInterruptedStatus = 130;  // 128 + SIGINT, as a shell reports an interrupted program

// True when the pending error is a Ctrl-C, or an import error that one caused.
bool interrupted() {
    PyObject* error = PyErr_GetRaisedException();
    bool seen = false;
    PyObject* link = error;
    for (int depth = 0; depth < 16 && link != nullptr && link != Py_None && !seen; ++depth) {
        seen = PyErr_GivenExceptionMatches(link, PyExc_KeyboardInterrupt) != 0;
        PyObject* cause = PyException_GetCause(link);
        PyObject* next = cause != nullptr ? cause : PyException_GetContext(link);
        Py_XDECREF(next);  // the chain is held by `error`
        link = next;
    }
    PyErr_SetRaisedException(error);
    return seen;
}

PyObject* main_entry(PyObject*, PyObject*) {
    PyObject* cli = PyImport_ImportModule("quorlix.cli");
    if (cli == nullptr) {
        if (!interrupted()) return nullptr;
        PyErr_Clear();
        PyObject* status = PyLong_FromLong(kInterruptedStatus);
        if (status == nullptr) return nullptr;
        PyErr_SetObject(PyExc_SystemExit, status);
        Py_DECREF(status);
        return nullptr;
    }
    PyObject* run = PyObject_GetAttrString(cli, "main");
    Py_DECREF(cli);
    if (run == nullptr) return nullptr;
    PyObject* result = PyObject_CallNoArgs(run);
    Py_DECREF(run);
    return result;
}

PyMethodDef methods[] = {
    {"main", main_entry, METH_NOARGS,
     "main($module, /)\n--\n\nRun the quorlix command line (`quorlix.cli.main`); a Ctrl-C while it "
     "loads ends the program with status 130."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_quorlix_main",
    "Entry point of the quorlix command: loads the command line inside its Ctrl-C handling.", 0, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quorlix_main() { return PyModuleDef_Init(&module); }
