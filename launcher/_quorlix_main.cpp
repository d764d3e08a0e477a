// The `quorlix` command's entry point, a module of its own outside the package: importing the
// command line loads the whole package (the session, the upload client, the WebRTC stack), which
// takes about half a second. A Ctrl-C in that time must end the command like a Ctrl-C anywhere
// else in it (status 130, no traceback), so the import happens here, inside the handler. This
// module imports nothing at load, so it cannot be interrupted before its handler is in place. The
// scoring module missing from the environment ends the command with one line that says what to
// install.
#include <Python.h>

#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

namespace {

constexpr int kInterruptedStatus = 130;  // 128 + SIGINT, as a shell reports an interrupted program

// The platform's image-quality scoring module, which the upload module imports.
constexpr const char* kScoringModule = "morvath";
constexpr const char* kScoringModuleMissing =
    "The image-quality scoring module 'morvath' is not installed: install the 'morvath' distribution into "
    "this Python environment (the platform's own, or the stand-in of a quorlix checkout: "
    "pip install <checkout>/standins/morvath), then run quorlix again.";

// True when `matches` holds for the pending error or for an error in its chain of causes and
// contexts (the first 16 links); the error stays pending.
template <typename Match>
bool pending_error_chain_has(Match matches) {
    PyObject* error = PyErr_GetRaisedException();
    bool seen = false;
    PyObject* link = error;
    for (int depth = 0; depth < 16 && link != nullptr && link != Py_None && !seen; ++depth) {
        seen = matches(link);
        PyObject* cause = PyException_GetCause(link);
        PyObject* next = cause != nullptr ? cause : PyException_GetContext(link);
        Py_XDECREF(next);  // the chain is held by `error`
        link = next;
    }
    PyErr_SetRaisedException(error);
    return seen;
}

// True when the pending error is a Ctrl-C, or an import error that one caused.
bool interrupted() {
    return pending_error_chain_has(
        [](PyObject* link) { return PyErr_GivenExceptionMatches(link, PyExc_KeyboardInterrupt) != 0; });
}

// True when the pending error is the scoring module missing (ModuleNotFoundError for "morvath" or
// one of its modules), or an import error that it caused.
bool scoring_module_missing() {
    return pending_error_chain_has([](PyObject* link) {
        if (!PyErr_GivenExceptionMatches(link, PyExc_ModuleNotFoundError)) return false;
        PyObject* name = PyObject_GetAttrString(link, "name");
        if (name == nullptr) {
            PyErr_Clear();
            return false;
        }
        const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (text == nullptr) PyErr_Clear();
        const std::string_view module = text != nullptr ? text : "";
        const bool missing = module == kScoringModule || module.starts_with(std::string(kScoringModule) + ".");
        Py_DECREF(name);
        return missing;
    });
}

// Prints one red line on standard error, as the command's other errors look (rich decides on the
// colour: none when the output is no terminal or NO_COLOR is set); plain when rich cannot be used.
bool print_with_rich(const char* text) {
    PyObject* rich = PyImport_ImportModule("rich.console");
    if (rich == nullptr) return false;
    PyObject* console_class = PyObject_GetAttrString(rich, "Console");
    Py_DECREF(rich);
    if (console_class == nullptr) return false;
    PyObject* no_args = PyTuple_New(0);
    PyObject* on_stderr = Py_BuildValue("{s:O}", "stderr", Py_True);
    PyObject* console =
        no_args != nullptr && on_stderr != nullptr ? PyObject_Call(console_class, no_args, on_stderr) : nullptr;
    Py_XDECREF(no_args);
    Py_XDECREF(on_stderr);
    Py_DECREF(console_class);
    if (console == nullptr) return false;
    const std::string markup = std::string("[red]") + text + "[/red]";
    PyObject* args = Py_BuildValue("(s)", markup.c_str());
    PyObject* options = Py_BuildValue("{s:O,s:O}", "soft_wrap", Py_True, "highlight", Py_False);
    PyObject* print = PyObject_GetAttrString(console, "print");
    PyObject* done =
        args != nullptr && options != nullptr && print != nullptr ? PyObject_Call(print, args, options) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(options);
    Py_XDECREF(print);
    Py_DECREF(console);
    Py_XDECREF(done);
    return done != nullptr;
}

void print_error_line(const char* text) {
    if (print_with_rich(text)) return;
    PyErr_Clear();
    PySys_FormatStderr("%s\n", text);
}

// Ends the command with `status`, as sys.exit(status) would.
PyObject* exit_with(int status) {
    PyObject* code = PyLong_FromLong(status);
    if (code == nullptr) return nullptr;
    PyErr_SetObject(PyExc_SystemExit, code);
    Py_DECREF(code);
    return nullptr;
}

// Once the command has ended and its exit status is decided, the interpreter finalises (it joins
// threads, runs exit hooks, collects objects). A stop signal that comes then (a second Ctrl-C)
// would raise an interrupt inside that work and print "Exception ignored ..." lines: from here on
// it ends the process at once with the command's status instead, the last lines flushed. A signal
// that the program ignores (SIGHUP under nohup) stays ignored.
int decided_status = 0;

void flush(PyObject* stream) {
    if (stream == nullptr || stream == Py_None) return;
    PyObject* done = PyObject_CallMethod(stream, "flush", nullptr);
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
}

PyObject* end_at_once(PyObject*, PyObject*) {
    PyObject* logging = PyImport_ImportModule("logging");
    PyObject* root = logging != nullptr ? PyObject_CallMethod(logging, "getLogger", nullptr) : nullptr;
    PyObject* handlers = root != nullptr ? PyObject_GetAttrString(root, "handlers") : nullptr;
    if (handlers != nullptr && PyList_Check(handlers)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers); ++i) flush(PyList_GET_ITEM(handlers, i));
    }
    PyErr_Clear();
    Py_XDECREF(handlers);
    Py_XDECREF(root);
    Py_XDECREF(logging);
    flush(PySys_GetObject("stdout"));
    flush(PySys_GetObject("stderr"));
    _exit(decided_status);
}

PyMethodDef end_at_once_def = {"end_at_once", end_at_once, METH_VARARGS,
                               "Ends the process at once with the command's exit status."};

// The exit status that the pending error (or none) gives the process, as the interpreter decides it.
int status_of_pending_error() {
    if (!PyErr_Occurred()) return 0;
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
        return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ? kInterruptedStatus : 1;
    }
    PyObject* error = PyErr_GetRaisedException();
    PyObject* code = PyObject_GetAttrString(error, "code");
    int status = 1;
    if (code == nullptr) {
        PyErr_Clear();
    } else if (code == Py_None) {
        status = 0;
    } else if (PyLong_Check(code)) {
        const long value = PyLong_AsLong(code);
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        status = static_cast<int>(value & 0xff);
    }
    Py_XDECREF(code);
    PyErr_SetRaisedException(error);
    return status;
}

void end_at_once_on_stop_signals(int status) {
    decided_status = status;
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* signal = PyImport_ImportModule("signal");
    PyObject* handler = signal != nullptr ? PyCFunction_New(&end_at_once_def, nullptr) : nullptr;
    PyObject* ignored = signal != nullptr ? PyObject_GetAttrString(signal, "SIG_IGN") : nullptr;
    if (handler != nullptr && ignored != nullptr) {
        for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
            PyObject* current = PyObject_CallMethod(signal, "getsignal", "i", signum);
            if (current != nullptr && current != ignored && current != Py_None) {
                PyObject* done = PyObject_CallMethod(signal, "signal", "iO", signum, handler);
                Py_XDECREF(done);
            }
            Py_XDECREF(current);
            PyErr_Clear();
        }
    }
    PyErr_Clear();
    Py_XDECREF(ignored);
    Py_XDECREF(handler);
    Py_XDECREF(signal);
    PyErr_SetRaisedException(pending);
}

PyObject* main_entry(PyObject*, PyObject*) {
    PyObject* cli = PyImport_ImportModule("quorlix.cli");
    if (cli == nullptr) {
        if (scoring_module_missing()) {
            // A dependency that pip cannot install by itself (it is not on the public index): the
            // user is told what to install, without the import's traceback.
            PyErr_Clear();
            print_error_line(kScoringModuleMissing);
            return exit_with(1);
        }
        if (!interrupted()) return nullptr;
        PyErr_Clear();
        return exit_with(kInterruptedStatus);
    }
    PyObject* run = PyObject_GetAttrString(cli, "main");
    Py_DECREF(cli);
    if (run == nullptr) return nullptr;
    PyObject* result = PyObject_CallNoArgs(run);
    Py_DECREF(run);
    end_at_once_on_stop_signals(result != nullptr ? 0 : status_of_pending_error());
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
