// A test-only extension module exercising the interop layer directly.
#include <quorlix_interop/interop.hpp>

#include <chrono>
#include <thread>

namespace {

using namespace ix;

// --- coroutines -------------------------------------------------------------------------------

Coro<> add_after(py::object a, py::object b, double delay) {
    // The sum is formed only after the pause, so a coroutine cancelled during the sleep never
    // evaluates a + b.
    co_await sleep_for(delay);
    co_return a + b;
}

// Nothing here catches, so an exception raised by the awaitable leaves this coroutine as well.
Coro<> await_value(py::object awaitable) { co_return co_await awaitable; }

Coro<long> count_awaits(py::object awaitables) {
    long n = 0;
    // Items are awaited one after another; n counts only the awaits that completed, so an
    // exception from the third item ends the coroutine with two counted.
    for (auto aw : awaitables) {
        co_await py::reinterpret_borrow<py::object>(aw);
        ++n;
    }
    co_return n;
}

// Records what happened to it in `log`; lets CancelledError go on after noting it.
Coro<> note_cancel(py::list log, double delay) {
    try {
        co_await sleep_for(delay);
        log.append("finished");
    } catch (py::error_already_set& e) {
        // Only a cancellation is logged; other Python errors pass through without an entry, and
        // both kinds are rethrown.
        if (is_cancelled(e)) log.append("cancelled");
        throw;
    }
    co_return py::none();
}

// Catches the cancellation and finishes normally.
Coro<> swallow_cancel(double delay) {
    try {
        co_await sleep_for(delay);
    } catch (py::error_already_set& e) {
        if (!is_cancelled(e)) throw;
        // Returning from the handler ends the coroutine normally, so its awaiter gets "swallowed"
        // instead of a CancelledError.
        co_return py::str("swallowed");
    }
    co_return py::str("slept");
}

Coro<void> raise_after_await(std::string message) {
    // The zero-length sleep makes the exception follow a suspension rather than come from the
    // coroutine's first step.
    co_await sleep_for(0);
    throw py::value_error(message);
}

Coro<void> raise_runtime() {
    co_await sleep_for(0);
    // A plain C++ exception, not a Python error, raised after a suspension.
    throw std::runtime_error("plain C++ failure");
}

// Awaits something that raises and reports the Python exception's type and text.
Coro<> catch_python_error(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        // The awaited error is reported as a value, such as ("ValueError", "bad input"), instead
        // of propagating.
        co_return py::make_tuple(e.type().attr("__name__"), py::str(e.value()));
    }
    co_return py::none();
}

// Holds `kept` (a parameter: seen by the cycle collector) while it waits on `awaitable`.
Coro<> keep_while_waiting(py::object kept, py::object awaitable) {
    // kept stays referenced by the suspended frame until it is returned once the awaitable
    // completes.
    co_await awaitable;
    co_return kept;
}

Coro<long> child(long x) {
    co_await sleep_for(0);
    co_return x * 2;
}

Coro<> nested(long x) {
    // Awaiting a Coro<long> yields a py::object here, hence the cast before the second call;
    // nested(3) gives 6, then 12.
    py::object a = co_await child(x);
    py::object b = co_await child(a.cast<long>());
    co_return b;
}

struct Guard {
    py::list log;
    // The destructor runs when the coroutine frame is torn down, so a log entry shows that the
    // frame's locals were destroyed.
    ~Guard() { log.append("destroyed"); }
};

Coro<void> guarded_wait(py::list log, py::object future) {
    Guard guard{log};
    try {
        co_await future;
    } catch (py::error_already_set& e) {
        // When the coroutine is closed while suspended, the log reads "generator-exit" and then
        // "destroyed", because guard is unwound only after the rethrow.
        if (e.matches(PyExc_GeneratorExit)) log.append("generator-exit");
        throw;
    }
}

// --- classes on Python bases -----------------------------------------------------------------

void square_init(py::object self, double side) {
    // The base initialiser is called explicitly: there is no zero-argument super() here.
    import("interop_testmod", "Shape").attr("__init__")(self);
    // The base initialiser runs first, so the instance also carries initialised_by_base.
    self.attr("side") = side;
}

double square_area(py::object self) {
    double s = self.attr("side").cast<double>();
    return s * s;
}

Coro<> square_grow(py::object self, double by) {
    co_await sleep_for(0);
    // area is looked up on the instance, so the class's own method computes the result: side 2
    // grown by 1 returns 9.0.
    self.attr("side") = self.attr("side").cast<double>() + by;
    co_return self.attr("area")();
}

void handler_get(py::object self) {
    std::string path = self.attr("path").cast<std::string>();
    // Any other path gets a 404 and leaves the hit count unchanged.
    if (path != "/hello") {
        self.attr("send_error")(404);
        return;
    }
    py::object cls = py::type::of(self);
    // hits lives on the class, not the instance, so the count is shared by the handler instances
    // that BaseHTTPRequestHandler creates per request.
    cls.attr("hits") = cls.attr("hits").cast<int>() + 1;
    self.attr("send_response")(200);
    self.attr("send_header")("Content-type", "text/plain; charset=utf-8");
    self.attr("end_headers")();
    self.attr("wfile").attr("write")(py::bytes("hello from C++"));
}

// The empty body replaces the base log_message, which writes each request to stderr.
void handler_log(py::object self, py::object format, py::args args) {}

// --- signatures -------------------------------------------------------------------------------

std::string greet(std::string name, int count, bool shout) {
    std::string out;
    // greet("Ann", 2, false) gives "hello Ann hello Ann"; a count of 0 or less gives "".
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::string("hello ") + name;
    // Characters pass through unsigned char because toupper is undefined for negative char values.
    if (shout)
        for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// --- the GIL ----------------------------------------------------------------------------------

double spin_without_gil(double seconds) {
    // The busy loop runs with the GIL released, so other Python threads run meanwhile; the result
    // is the elapsed time, at least `seconds`.
    return nogil([&] {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               seconds) {
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
}

}  // namespace

// Signed functions: every parameter arrives positionally, in declaration order.
py::object describe(py::object a, py::object b, py::object rest, py::object flag, py::object options) {
    return py::make_tuple(a, b, rest, flag, options);
}

ix::Coro<> delayed_double(py::object self, py::object value) {
    co_await ix::sleep_for(0.0);
    // The multiplication is Python's, so any value whose type supports * with an int works.
    co_return value* py::int_(2);
}

// A bounded POST: returns (reply, expired), or (the error, expired) when the request failed.
py::object bounded_post(py::object url, py::object body, py::object limit) {
    // post_within sets expired; it is returned next to the reply, or next to the error.
    bool expired = false;
    try {
        py::object reply = ix::post_within(ix::import("requests"), url, body, limit, expired,
                                           [](py::object response) { return response.attr("json")(); });
        return py::make_tuple(reply, expired);
    } catch (py::error_already_set& e) {
        // A Python error becomes the first item of the tuple instead of propagating.
        return py::make_tuple(e.value(), expired);
    }
}

// The same, where the caller goes on using the response for `after` seconds once it has read it.
py::object bounded_post_then(py::object url, py::object body, py::object limit, py::object after) {
    bool expired = false;
    // Unlike bounded_post, nothing is caught here, so a failed request raises to the caller.
    py::object reply = ix::post_within(ix::import("requests"), url, body, limit, expired, [after](py::object response) {
        py::object data = response.attr("json")();
        ix::import("time").attr("sleep")(after);
        return data;
    });
    return py::make_tuple(reply, expired);
}

IX_MODULE(interop_testmod, m) {
    m.doc() = "Test-only module for the interop layer.";

    m.def("add_after", &add_after, py::arg("a"), py::arg("b"), py::arg("delay") = 0.0);
    m.def("await_value", &await_value);
    m.def("count_awaits", &count_awaits);
    m.def("note_cancel", &note_cancel);
    m.def("swallow_cancel", &swallow_cancel);
    m.def("raise_after_await", &raise_after_await);
    m.def("raise_runtime", &raise_runtime);
    m.def("catch_python_error", &catch_python_error);
    m.def("nested", &nested);
    m.def("guarded_wait", &guarded_wait);
    m.def("keep_while_waiting", &keep_while_waiting);
    m.def("close_loop", &ix::close_loop, py::arg("loop"), py::arg("wait") = py::none());

    m.def("cat", [](py::object a, py::object b) { return cat("a=", a, " b=", b, " n=", 3, " t=", true); });
    m.def("pyformat", [](py::object a) { return format("{!r}|{}", a, a); });
    m.def("log_warning", [](std::string text) { log::warning(text); });
    m.def("log_function_name", [](std::string signature) { return log::detail::function_name(signature); });
    m.def("log_source_name", [](std::string path, unsigned line) { return log::detail::source_name(path, line); });
    m.def("say", [](std::string text) { print(text); });

    // Shape is defined by exec in a fresh namespace and exported before Square is built on it.
    py::dict ns;
    py::exec(R"(
import abc
class Shape(abc.ABC):
    """A base class written in Python."""
    kind = "shape"
    def __init__(self):
        self.initialised_by_base = True
    @abc.abstractmethod
    def area(self): ...
    def describe(self):
        return f"{self.kind} of area {self.area()}"
)", ns);
    m.attr("Shape") = ns["Shape"];
    // Square supplies area, the abstract method of Shape; without it the class could not be
    // instantiated.
    ClassBuilder(m, "Square", "A square, defined in C++.", py::make_tuple(ns["Shape"]))
        .attr("kind", py::str("square"))
        .def("__init__", &square_init, py::arg("side") = 1.0)
        .def("area", &square_area, py::doc("Area of the square."))
        .def("grow", &square_grow, py::arg("by"))
        .property("perimeter", [](py::object self) { return 4 * self.attr("side").cast<double>(); },
                  "Length of the border.")
        .finish();

    ClassBuilder(m, "HelloHandler", "Answers GET /hello.",
                 py::make_tuple(import("http.server", "BaseHTTPRequestHandler")))
        .attr("hits", py::int_(0))
        .def("do_GET", &handler_get)
        .def("log_message", &handler_log, py::doc("Suppress HTTP logs"))
        .finish();

    py::object typer = import("typer");
    // Each argument carries a typer Argument or Option as its default, together with its type
    // annotation.
    ix::def(m, "greet", &greet,
            Sig()
                .arg("name", "str", typer.attr("Argument")(py::ellipsis(), "help"_a = "Who"))
                .arg("count", "int", typer.attr("Option")(1, "--count", "-c"))
                .arg("shout", "bool", typer.attr("Option")(false, "--shout"))
                .returns("str"),
            "Greet someone.");

    m.def("spin_without_gil", &spin_without_gil);

    m.def("bounded_post", &bounded_post);
    m.def("bounded_post_then", &bounded_post_then);
    m.attr("Any") = import("typing", "Any");
    // a is positional with no default, b defaults to 2.5, rest collects extra positionals, flag is
    // keyword-only and options collects extra keywords.
    ix::def(m, "describe", &describe,
            Sig()
                .arg("a", "int")
                .arg("b", "float | None", 2.5)
                .varargs("rest")
                .kwonly("flag", "bool", false)
                .varkw("options", "Any")
                .returns("tuple"),
            "Return the bound arguments.");
    // triple is static, so it takes no self and can be called on the class itself.
    ClassBuilder(m, "Doubler", "Doubles values, in C++.")
        .method("double", [](py::object self, py::object value) { return value * py::int_(2); },
                Sig().arg("value", "int").returns("int"), "Twice the value.")
        .method("double_later", &delayed_double, Sig().arg("value", "int").returns("int").coroutine(),
                "Twice the value, after a pause.")
        .static_method("triple", [](py::object value) { return value * py::int_(3); },
                       Sig().arg("value", "int").returns("int"), "Three times the value.")
        .finish();
}
