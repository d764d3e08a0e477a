// Browser sign-in: opens the front end's sign-in page and waits on a small loopback HTTP server
// for the callback that carries the user name.
#include <quorlix_interop/interop.hpp>

#include "common/compare.hpp"

#include <string>

namespace {

using namespace ix;

// The module's imported names, looked up at call time so that programs and tests can patch them.
Globals global;

constexpr const char* kSpinnerText = "Waiting for authentication...";
constexpr double kAuthTimeout = 300.0;  // seconds
constexpr double kServerPollTimeout = 1.0;  // the longest one handle_request waits for a connection
// The longest one accepted connection may take to send its request: the server is single-threaded,
// so a client that connects and sends nothing (or half a request) would otherwise hold it, the
// real callback behind it and the overall limit with it.
constexpr double kConnectionReadTimeout = 5.0;

// The confirmation page; the browser is sent on to `redirect_url` by its script.
std::string confirmation_page(const std::string& redirect_url) {
    return "\n"
           "                <html><body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">\n"
           "                    <h1>\u2705 Authentication Successful!</h1>\n"
           "                    <p>Redirecting to tavemo...</p>\n"
           "                    <script>window.location.href = '" +
           redirect_url +
           "';</script>\n"
           "                </body></html>\n"
           "                ";
}

// The handler class as created in the module (looked up by name, like the module's own code would).
py::object handler_class() { return global("SimpleCallbackHandler"); }

py::object wall_clock() { return global("time").attr("time")(); }

using quorlix::greater;

void handler_do_get(py::object self) {
    py::object target = self.attr("path");
    if (!truthy(target.attr("startswith")("/callback"))) {
        self.attr("send_error")(404);
        return;
    }
    py::object cls = handler_class();
    py::object parsed = global("urlparse")(target);
    // Only this sign-in's own callback address is answered: a name sent anywhere else (by any
    // local process or web page that knows the port) is not taken.
    if (!parsed.attr("path").equal(cls.attr("callback_path"))) {
        self.attr("send_error")(404);
        return;
    }
    py::dict params = global("parse_qs")(parsed.attr("query"));
    if (!params.contains("username")) {
        self.attr("send_error")(400, "Missing username");
        return;
    }
    cls.attr("received_username") = params["username"][py::int_(0)];

    self.attr("send_response")(200);
    self.attr("send_header")("Content-type", "text/html; charset=utf-8");
    self.attr("end_headers")();
    std::string page = confirmation_page(cls.attr("redirect_url").cast<std::string>());
    self.attr("wfile").attr("write")(py::bytes(page));
}

void handler_log_message(py::object self, py::object format, py::object args) {}

py::object authenticate_with_browser(py::object frontend_url, py::object callback_port) {
    py::object cls = handler_class();
    py::object console = global("console");

    // The addresses of this call: the page the browser ends on, this call's callback address and
    // the sign-in page that sends the browser back to it.
    cls.attr("received_username") = py::none();
    py::object base = frontend_url.attr("rstrip")("/");
    cls.attr("redirect_url") = base + py::str("/tavemo");
    // The callback address carries a random token of this call, so that the name is accepted only
    // from the browser that the front end sent back to it.
    py::object callback_path = py::str("/callback/") + global("secrets").attr("token_urlsafe")(16);
    cls.attr("callback_path") = callback_path;
    py::object redirect_uri = py::str("http://127.0.0.1:{}{}").attr("format")(callback_port, callback_path);
    std::string auth_url = str(base + py::str("/api/auth/tavemo-login?redirect_uri=") + redirect_uri);

    py::object server = global("HTTPServer")(py::make_tuple("127.0.0.1", callback_port), cls);
    server.attr("timeout") = kServerPollTimeout;

    console.attr("print")();
    console.attr("print")(global("Panel")(
        "Opening browser for authentication...\n\nIf browser doesn't open, visit:\n[link=" + auth_url + "]" +
            auth_url + "[/link]",
        "title"_a = "[bold]Authentication Required[/bold]", "border_style"_a = "blue"));

    global("webbrowser").attr("open")(auth_url);
    py::object start_time = wall_clock();

    // Serve one connection (or wait a second for one) per pass until a name has arrived or the
    // limit has passed, with the spinner showing the seconds waited.
    py::object status = global("Status")(kSpinnerText, "console"_a = console, "spinner"_a = "dots");
    py::object limit = py::float_(kAuthTimeout);
    status.attr("__enter__")();
    try {
        while (!truthy(cls.attr("received_username"))) {
            server.attr("handle_request")();
            py::int_ elapsed(wall_clock() - start_time);  // whole seconds, truncated as int() does
            status.attr("update")(cat(kSpinnerText, " (", elapsed, "s)"));
            if (greater(wall_clock() - start_time, limit)) {
                server.attr("server_close")();
                console.attr("print")("[red]Authentication timeout[/red]");
                status.attr("__exit__")(py::none(), py::none(), py::none());
                return py::str("default");
            }
        }
    } catch (py::error_already_set& e) {
        status.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    status.attr("__exit__")(py::none(), py::none(), py::none());

    py::object username = cls.attr("received_username");
    server.attr("server_close")();
    // The name is shown as received: square brackets in it must not be read as markup.
    std::string shown = global("escape")(username).cast<std::string>();
    console.attr("print")("[green]Authenticated as:[/green] [cyan]" + shown + "[/cyan]\n");
    return username;
}

constexpr const char* kAuthenticateDoc =
    "Authenticate by opening browser and receiving username via callback.\n"
    "\n"
    "Args:\n"
    "    frontend_url: URL of the frontend app\n"
    "    callback_port: Port for local callback server\n"
    "\n"
    "Returns:\n"
    "    The username of the authenticated user, or \"default\" if authentication failed.\n";

}  // namespace

IX_MODULE(auth, m) {
    m.doc() = "Simple CLI authentication via browser callback.";
    global.bind(m);

    m.attr("secrets") = import("secrets");
    m.attr("time") = import("time");
    m.attr("webbrowser") = import("webbrowser");
    m.attr("HTTPServer") = import("http.server", "HTTPServer");
    m.attr("BaseHTTPRequestHandler") = import("http.server", "BaseHTTPRequestHandler");
    m.attr("parse_qs") = import("urllib.parse", "parse_qs");
    m.attr("urlparse") = import("urllib.parse", "urlparse");
    m.attr("Any") = import("typing", "Any");
    m.attr("Console") = import("rich.console", "Console");
    m.attr("Panel") = import("rich.panel", "Panel");
    m.attr("Status") = import("rich.status", "Status");
    m.attr("escape") = import("rich.markup", "escape");

    m.attr("console") = m.attr("Console")();

    ClassBuilder(m, "SimpleCallbackHandler", "Handles simple username callback from browser",
                 py::make_tuple(m.attr("BaseHTTPRequestHandler")))
        .attr("received_username", py::none())
        .attr("redirect_url", py::str(""))
        .attr("callback_path", py::str(""))
        .attr("timeout", py::float_(kConnectionReadTimeout))
        .method("do_GET", &handler_do_get, Sig().returns("None"),
                "Answer the sign-in callback: take the user name and show the confirmation page.")
        .method("log_message", &handler_log_message, Sig().arg("format", "str").varargs("args", "Any").returns("None"),
                "Suppress HTTP logs")
        .finish();

    def(m, "authenticate_with_browser", &authenticate_with_browser,
        Sig().arg("frontend_url", "str", "http://localhost:8787").arg("callback_port", "int", 8765).returns("str"),
        kAuthenticateDoc);
}
