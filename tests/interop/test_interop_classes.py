"""C++-defined classes on Python bases, signatures for typer, text helpers, the GIL."""

import asyncio
import http.client
import http.server
import inspect
import logging
import threading
import time
import typing
from pathlib import Path

import pytest
import typer
from typer.testing import CliRunner

import interop_testmod as tm


def test_subclass_of_python_abc():
    sq = tm.Square(3.0)
    assert isinstance(sq, tm.Shape)
    assert sq.initialised_by_base is True  # the base initialiser ran
    assert sq.area() == 9.0
    assert sq.describe() == "square of area 9.0"  # Python base calls the C++ method
    assert sq.perimeter == 12.0
    assert tm.Square.__doc__ == "A square, defined in C++."
    assert tm.Square.area.__doc__ == "Area of the square."
    assert tm.Square.__module__ == "interop_testmod"
    assert tm.Square.kind == "square"
    assert not tm.Square.__abstractmethods__
    with pytest.raises(AttributeError):
        sq.perimeter = 1  # read-only
    sq.side = 2.0  # plain instance attribute, like any Python object
    assert tm.Square().area() == 1.0


def test_subclass_coroutine_method_and_python_subclass():
    class Bigger(tm.Square):
        def area(self):
            return 10 * super().area()

    b = Bigger(1.0)
    assert asyncio.run(b.grow(1.0)) == 40.0  # C++ coroutine calling an overridden method


def test_http_handler_defined_in_cpp():
    server = http.server.HTTPServer(("127.0.0.1", 0), tm.HelloHandler)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    try:
        port = server.server_address[1]
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/hello")
        r = conn.getresponse()
        assert (r.status, r.read()) == (200, b"hello from C++")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/other")
        assert conn.getresponse().status == 404
        assert tm.HelloHandler.hits == 1
    finally:
        server.shutdown()
        server.server_close()


def test_signature_is_inspectable():
    sig = inspect.signature(tm.greet, eval_str=True)
    assert list(sig.parameters) == ["name", "count", "shout"]
    assert sig.return_annotation is str
    assert typing.get_type_hints(tm.greet) == {"name": str, "count": int, "shout": bool, "return": str}
    assert tm.greet.__name__ == "greet"
    assert inspect.getdoc(tm.greet) == "Greet someone."
    assert tm.greet(name="x", count=2, shout=False) == "hello x hello x"


def test_signature_drives_typer():
    app = typer.Typer()
    app.command()(tm.greet)

    @app.command()
    def other():  # two commands, so typer uses command names
        pass

    runner = CliRunner()
    result = runner.invoke(app, ["greet", "bob", "-c", "2", "--shout"])
    assert result.exit_code == 0, result.output
    assert result.output.strip() == ""  # typer prints nothing: the command returns its text
    result = runner.invoke(app, ["greet", "--help"])
    assert "Greet someone." in result.output and "--count" in result.output
    result = runner.invoke(app, ["greet", "bob", "--count", "many"])
    assert result.exit_code == 2


def test_text_helpers(capsys, caplog):
    assert tm.cat("x", [1, "a"]) == "a=x b=[1, 'a'] n=3 t=True"
    assert tm.pyformat("q") == "'q'|q"
    tm.say("printed line")
    assert capsys.readouterr().out == "printed line\n"
    with caplog.at_level(logging.WARNING):
        tm.log_warning("a warning")
    assert [(r.name, r.levelname, r.message) for r in caplog.records] == [("root", "WARNING", "a warning")]
    # Its source is the C++ line that logged it, not a Python frame, named so that it reads whole
    # where only the last 15 characters of "<pathname>:<lineno>" are shown (LeRobot's log format):
    # "interop_testmod.cpp:214" is too long, "testmod:214" is not.
    (record,) = caplog.records
    location = f"{record.pathname}:{record.lineno}"
    assert record.pathname == record.filename == record.module == "testmod" and location[-15:] == location
    source = (Path(__file__).resolve().parents[2] / "tests/native/interop_testmod.cpp").read_text().splitlines()
    assert 'log::warning(text)' in source[record.lineno - 1]
    assert record.funcName and "(" not in record.funcName and "::" not in record.funcName


@pytest.mark.parametrize("path, line, name", [
    ("quorlix/capture/entry.hpp", 135, "entry.hpp"),            # the file's own name when it fits
    ("quorlix/webcam/run.hpp", 44, "run.hpp"),
    ("quorlix/common/camera_keys.hpp", 40, "camera_keys"),      # else without its extension
    ("quorlix/session/loop_thread.hpp", 150, "loop_thread"),    # exactly 15
    ("quorlix/capture/episode_cycle.hpp", 44, "cycle"),         # else its last words
    ("quorlix/capture/connect_notes.hpp", 74, "notes"),
    ("quorlix/webrtc_streamer/peer_connection.hpp", 129, "connection"),
    ("quorlix/serve_runtime.cpp", 5, "serve_runtime"),
    ("quorlix/serve_runtime.cpp", 50, "runtime"),
    ("src/averyveryverylongname.cpp", 7, "averyveryverylongname"),  # one word: as it is
    ("x/abcdefghijklmnop_.hpp", 10, "abcdefghijklmnop_"),
])
def test_log_record_sources_read_whole_in_15_characters(path, line, name):
    assert tm.log_source_name(path, line) == name


@pytest.mark.parametrize("signature, name", [
    ("void capture::send_ended(pybind11::handle, const std::string&, bool)", "send_ended"),
    ("pybind11::object capture::teleoperate(pybind11::object)::<lambda()>", "teleoperate"),
    ("void a::f(T) [with T = int]", "f"),
    ("a::f<int>(int)::<lambda()>", "f"),
    ("std::vector<std::pair<int, int> > ns::C::pairs() const", "pairs"),
    ("void {anonymous}::check_for_updates()", "check_for_updates"),
    ("int main()", "main"),
])
def test_log_records_name_the_function_without_its_signature(signature, name):
    assert tm.log_function_name(signature) == name


def test_native_work_releases_the_gil():
    counter = 0
    stop = False

    def count():
        nonlocal counter
        while not stop:
            counter += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.05)
        before = counter
        tm.spin_without_gil(0.3)
        during = counter - before
    finally:
        stop = True
        t.join()
    assert during > 1000  # the Python thread kept running while C++ spun
