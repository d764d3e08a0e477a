// Browser sign-in: opens the front end's sign-in page and waits on a small loopback HTTP server
// for the callback that carries the user name.
#include <quorlix_interop/interop.hpp>

#include <cmath>
#include <string>

namespace {

using namespace ix;

constexpr const char* kSpinnerText = "Waiting for authentication...";
constexpr double kAuthTimeout = 300.0;  // seconds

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
py::object handler_class() { return import("quorlix.auth", "SimpleCallbackHandler"); }

double wall_clock() { return import("time", "time")().cast<double>(); }

void handler_do_get(py::object self) {
    std::string target = self.attr("path").cast<std::string>();
    if (target.rfind("/callback", 0) != 0) {
        self.attr("send_error")(404);
        return;
    }
    py::object cls = handler_class();
    py::object parsed = import("urllib.parse", "urlparse")(target);
    // Only this sign-in's own callback address is answered: a name sent anywhere else (by any
    // local process or web page that knows the port) is not taken.
    if (!parsed.attr("path").equal(cls.attr("callback_path"))) {
        self.attr("send_error")(404);
        return;
    }
    py::dict params = import("urllib.parse", "parse_qs")(parsed.attr("query"));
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

void handler_log_message(py::object self, py::object format, py::args args) {}

std::string authenticate_with_browser(std::string frontend_url, int callback_port) {
    py::object cls = handler_class();
    py::object console = import("quorlix.auth", "console");

    cls.attr("received_username") = py::none();
    while (!frontend_url.empty() && frontend_url.back() == '/') frontend_url.pop_back();
    cls.attr("redirect_url") = frontend_url + "/tavemo";

    // The callback address carries a random token of this call, so that the name is accepted only
    // from the browser that the front end sent back to it.
    std::string callback_path = "/callback/" + import("secrets", "token_urlsafe")(16).cast<std::string>();
    cls.attr("callback_path") = callback_path;
    std::string redirect_uri = "http://127.0.0.1:" + std::to_string(callback_port) + callback_path;
    std::string auth_url = frontend_url + "/api/auth/tavemo-login?redirect_uri=" + redirect_uri;

    py::object server = import("http.server", "HTTPServer")(py::make_tuple("127.0.0.1", callback_port), cls);
    server.attr("timeout") = 1.0;

    console.attr("print")();
    console.attr("print")(import("rich.panel", "Panel")(
        "Opening browser for authentication...\n\nIf browser doesn't open, visit:\n[link=" + auth_url + "]" +
            auth_url + "[/link]",
        "title"_a = "[bold]Authentication Required[/bold]", "border_style"_a = "blue"));

    import("webbrowser", "open")(auth_url);
    double start_time = wall_clock();

    py::object status = import("rich.status", "Status")(kSpinnerText, "console"_a = console, "spinner"_a = "dots");
    status.attr("__enter__")();
    try {
        while (!py::bool_(cls.attr("received_username"))) {
            server.attr("handle_request")();
            auto elapsed = static_cast<long long>(std::trunc(wall_clock() - start_time));
            status.attr("update")(std::string(kSpinnerText) + " (" + std::to_string(elapsed) + "s)");
            if (wall_clock() - start_time > kAuthTimeout) {
                server.attr("server_close")();
                console.attr("print")("[red]Authentication timeout[/red]");
                status.attr("__exit__")(py::none(), py::none(), py::none());
                return "default";
            }
        }
    } catch (py::error_already_set& e) {
        status.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    status.attr("__exit__")(py::none(), py::none(), py::none());

    std::string username = cls.attr("received_username").cast<std::string>();
    server.attr("server_close")();
    // The name is shown as received: square brackets in it must not be read as markup.
    std::string shown = import("rich.markup", "escape")(username).cast<std::string>();
    console.attr("print")("[green]Authenticated as:[/green] [cyan]" + shown + "[/cyan]\n");
    return username;
}

}  // namespace

IX_MODULE(auth, m) {
    m.doc() = "Simple CLI authentication via browser callback.";

    m.attr("console") = import("rich.console", "Console")();

    ClassBuilder(m, "SimpleCallbackHandler", "Handles simple username callback from browser",
                 py::make_tuple(import("http.server", "BaseHTTPRequestHandler")))
        .attr("received_username", py::none())
        .attr("redirect_url", py::str(""))
        .attr("callback_path", py::str(""))
        .def("do_GET", &handler_do_get)
        .def("log_message", &handler_log_message, py::doc("Suppress HTTP logs"))
        .finish();

    m.def("authenticate_with_browser", &authenticate_with_browser, py::arg("frontend_url") = "http://localhost:8787",
          py::arg("callback_port") = 8765,
          py::doc("Authenticate by opening browser and receiving username via callback.\n"
                  "\n"
                  "Args:\n"
                  "    frontend_url: URL of the frontend app\n"
                  "    callback_port: Port for local callback server\n"
                  "\n"
                  "Returns:\n"
                  "    The username of the authenticated user, or \"default\" if authentication failed.\n"));
}
