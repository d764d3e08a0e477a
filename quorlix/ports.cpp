// Port discovery and the saved hardware configuration: serial port listing, parallel motor-bus
// scanning, the saved capture setup ("setup.json"), the per-robot port configuration
// ("ports.json"), interactive port selection, leader detection by motion and camera probing.
#include <quorlix_interop/interop.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ix;

// The module's imported names and its own functions and records, looked up at call time.
Globals global;

// ---------------------------------------------------------------------------------------------
// Small helpers

// Runs body(entered) inside a context manager, as a `with` statement does: __exit__ sees the
// exception that leaves the body and may suppress it.
template <typename F>
void with_context(py::object manager, F&& body) {
    py::object entered = manager.attr("__enter__")();
    try {
        body(entered);
    } catch (py::error_already_set& e) {
        // An error raised from C++ has no traceback yet: __exit__ gets None for it.
        py::object traceback = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        if (truthy(manager.attr("__exit__")(e.type(), e.value(), traceback))) return;
        throw;
    } catch (...) {
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    manager.attr("__exit__")(py::none(), py::none(), py::none());
}

// Text from the outside (device names, adapter descriptions, robot ids, paths) shown inside rich
// markup: square brackets in it are shown as they are instead of being read as style tags
// (a pytest directory such as "test_x[a]0" or an adapter named "[USB]" would otherwise lose
// text or make the print fail).
std::string shown(py::handle value) { return str(import("rich.markup", "escape")(str(value))); }

void console_print(py::handle renderable) { global("console").attr("print")(renderable); }

// Python's `a < b` and friends on arbitrary objects.
bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool greater(py::handle a, py::handle b) { return less(b, a); }

py::object py_len(py::handle obj) { return py::int_(py::len(obj)); }

// A rich Progress with an indeterminate spinner and a text, removed from the terminal when done.
py::object transient_spinner(const char* text) {
    py::object progress = import("rich.progress");
    return progress.attr("Progress")(progress.attr("SpinnerColumn")(), progress.attr("TextColumn")(text),
                                     "console"_a = global("console"), "transient"_a = true);
}

// ---------------------------------------------------------------------------------------------
// Saved files: whole-file JSON written through a temporary file

[[noreturn]] void raise_os_error(int err, const std::string& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// Writes `data` to `path` so that readers see either the old file or the whole new one: the
// bytes go to a temporary file in the same directory, reach the disk, and the temporary file
// then takes the place of `path` in one rename. A failed write (a full disk, a size limit, an
// I/O error) leaves the old file untouched and removes the temporary file. A file that existed
// keeps its permission bits; a new one gets the process's usual ones (0666 less the umask).
// The file work runs without the GIL.
void write_atomically(const std::string& path, const std::string& data) {
    int failed_errno = 0;
    {
        py::gil_scoped_release release;
        const auto slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat existing {};
        const bool had_file = ::stat(path.c_str(), &existing) == 0;

        std::random_device entropy;
        std::string tmp;
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            tmp = dir + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(entropy()) + ".tmp";
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            failed_errno = errno;
        } else {
            auto fail = [&] {
                failed_errno = errno;
                ::close(fd);
                fd = -1;
                ::unlink(tmp.c_str());
            };
            bool ok = !had_file || ::fchmod(fd, existing.st_mode & 07777) == 0;
            if (!ok) fail();
            size_t done = 0;
            while (ok && done < data.size()) {
                ssize_t n = ::write(fd, data.data() + done, data.size() - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    ok = false;
                    fail();
                } else {
                    done += static_cast<size_t>(n);
                }
            }
            if (ok && ::fsync(fd) != 0) {
                ok = false;
                fail();
            }
            if (ok) {
                int rc = ::close(fd);
                fd = -1;
                if (rc != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
                    ok = false;
                    failed_errno = errno;
                    ::unlink(tmp.c_str());
                }
            }
            if (ok) {
                // Make the rename itself durable; a directory that cannot be synced is no error.
                int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dfd >= 0) {
                    ::fsync(dfd);
                    ::close(dfd);
                }
            }
        }
    }
    if (failed_errno != 0) raise_os_error(failed_errno, path);
}

// The file system form of a path object (os.fsencode), for the C library calls.
std::string fs_path(py::handle path) {
    py::object text = py::str(path);
    PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
    if (encoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
}

// What a file that is not a regular file is, for messages.
const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown kind";
}

// A saved file must be a regular file: a directory is IsADirectoryError, anything else (a named
// pipe, which would block the reader, a device, a socket) an OSError saying what it is.
[[noreturn]] void raise_not_regular(const std::string& path, mode_t mode) {
    if (S_ISDIR(mode)) raise_os_error(EISDIR, path);
    py::object os_error = import("builtins", "OSError");
    raise(os_error(EINVAL, cat("Not a regular file (", file_kind(mode), ")"), py::str(path)));
}

// Whether a saved file is there. Nothing (or a path through a missing directory) is no file; a
// regular file is one; anything else at that path raises, so that nobody reads, replaces or
// deletes it.
bool saved_file_exists(py::handle path) {
    const std::string fs = fs_path(path);
    struct stat st {};
    if (::stat(fs.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        raise_os_error(errno, fs);
    }
    if (!S_ISREG(st.st_mode)) raise_not_regular(fs, st.st_mode);
    return true;
}

// Writes a JSON object the way the saved files are laid out: indent 2, keys in their order,
// null for None, ASCII only, no final line break. The text is made before the file is touched,
// so a value JSON cannot hold fails without changing anything; something at the path that is
// not a regular file is left alone.
void write_json(py::handle path, py::handle data) {
    std::string text = str(global("json").attr("dumps")(data, "indent"_a = 2));
    saved_file_exists(path);
    write_atomically(fs_path(path), text);
}

// Our saved files nest three levels; JSON nested deeper than this is refused before parsing
// (the parser itself would recurse until the interpreter's limit).
constexpr int kMaxNesting = 32;

// Raises ValueError when the JSON text nests arrays and objects deeper than kMaxNesting.
void check_nesting(py::handle text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) throw py::error_already_set();
    int depth = 0;
    bool in_string = false, escaped = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) raise(PyExc_ValueError, cat("nested deeper than ", kMaxNesting, " levels"));
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// The parsed content of a saved file, read with the default text encoding. Only a regular file
// is read: the file is opened without waiting (a named pipe put in its place would block an
// ordinary open) and checked before a byte is read.
py::object read_json(py::handle path) {
    const std::string fs = fs_path(path);
    struct stat st {};
    if (::stat(fs.c_str(), &st) != 0) raise_os_error(errno, fs);
    if (!S_ISREG(st.st_mode)) raise_not_regular(fs, st.st_mode);
    const int fd = ::open(fs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) raise_os_error(errno, fs);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced after the first look
        const int err = errno;
        const bool is_regular = S_ISREG(st.st_mode);
        ::close(fd);
        if (is_regular) raise_os_error(err, fs);
        raise_not_regular(fs, st.st_mode);
    }
    py::object file;
    try {
        file = import("builtins", "open")(fd, "r", "closefd"_a = true);
    } catch (...) {
        ::close(fd);
        throw;
    }
    py::object text;
    try {
        text = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    check_nesting(text);
    return global("json").attr("loads")(text);
}

// ---------------------------------------------------------------------------------------------
// What a saved file may hold
//
// The values are checked when a file is read, so that a wrong type fails here, naming the key,
// instead of deep inside a command. A missing key is a KeyError (its dotted name), a wrong
// type or an unknown key a TypeError, a value out of range a ValueError.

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

// ---------------------------------------------------------------------------------------------
// Errors of the saved files
//
// An error that leaves one of the saved-file functions (reading or writing "setup.json" or
// "ports.json", or making their directory) carries the file and what was being done with it:
// the attribute `_quorlix_saved_file` (verb, path), which the command line turns into its one
// red line, and a note with the file's path for a traceback. The first function to see the
// error marks it.

void mark_saved_file_error(py::error_already_set& e, const char* verb, const char* name) {
    py::object error = e.value();
    if (py::hasattr(error, "_quorlix_saved_file")) return;
    std::string path;
    try {
        path = str(global("get_config_dir")() / py::str(name));
    } catch (py::error_already_set&) {
        return;  // no path to name: the error goes on as it is
    }
    error.attr("_quorlix_saved_file") = py::make_tuple(verb, path);
    error.attr("add_note")(cat("(", verb == std::string("read") ? "reading" : "writing", " the saved file ", path, ")"));
}

template <typename F>
auto on_saved_file(const char* verb, const char* name, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (is_ordinary(e)) mark_saved_file_error(e, verb, name);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Records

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

py::object port_info_from_list_port_info(py::object cls, py::object port) {
    py::object description = port.attr("description");
    return cls("device"_a = port.attr("device"),
               "description"_a = truthy(description) ? description : py::str("Unknown"),
               "manufacturer"_a = port.attr("manufacturer"), "vid"_a = port.attr("vid"), "pid"_a = port.attr("pid"),
               "serial_number"_a = port.attr("serial_number"));
}

// ---------------------------------------------------------------------------------------------
// Serial port listing and motor scanning

py::object list_serial_ports(py::object filter_usb) {
    py::list ports;
    const bool usb_only = truthy(filter_usb);
    py::object PortInfo = global("PortInfo");
    for (py::handle entry : global("list_ports").attr("comports")()) {
        if (usb_only && entry.attr("vid").is_none()) continue;
        ports.append(PortInfo.attr("from_list_port_info")(entry));
    }
    return ports;
}

// LeRobot's motor bus class of a motor type; a null object for a type that has none.
py::object bus_class_for(py::handle motor_type) {
    if (motor_type.equal(py::str("feetech"))) return import("lerobot.motors.feetech").attr("FeetechMotorsBus");
    if (motor_type.equal(py::str("dynamixel"))) return import("lerobot.motors.dynamixel").attr("DynamixelMotorsBus");
    return py::object();
}

// ---------------------------------------------------------------------------------------------
// Our own look at a port: the motor buses' wire protocols, within deadlines of our own
//
// The motor library's scan reports which ids answered at which rate, but it takes whatever
// comes back for an answer: an adapter that echoes what it is sent shows our own broadcast
// ping as a motor (id 254), and a device that answers a byte at a time keeps the scan busy for
// most of a minute. Two checks of our own, independent of the library and of its timing, sit
// around its scan:
//  - before it, one broadcast ping at each rate of the family, each answer bounded by short
//    deadlines: a port that answers, but only with our own echo, with a trickle or with a
//    stream that never ends, is given up without the library's scan; a port that answers like
//    a bus (a status packet, or a burst such as colliding answers make) or that stays silent is
//    scanned (motors that answer late, as high ids do to a broadcast, are still found there);
//  - after it, every reported id is asked alone (a register read on Feetech, whose ping status
//    would look just like an echo of the ping; a ping on Dynamixel) and counts only when a
//    well-formed status packet from that id comes back in time.
// The port is opened through pyserial, as LeRobot's own buses do.
namespace wire {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Family { feetech, dynamixel };

constexpr uint8_t kBroadcastId = 0xFE;
constexpr uint8_t kPing = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kDynamixelStatus = 0x55;
constexpr int kMaxMotorId = 252;          // 253 to 255 are reserved or broadcast in both families
constexpr uint8_t kFeetechIdRegister = 5;  // one byte: the motor's own id (SCS, STS and SMS series)

// Rates the motors of each family can be set to (their baud-rate register codes), most usual
// first: the sweep stops at the first rate where a bus answers.
constexpr int kFeetechRates[] = {1'000'000, 500'000, 250'000, 128'000, 115'200, 76'800, 57'600, 38'400};
constexpr int kDynamixelRates[] = {1'000'000, 57'600, 115'200, 9'600, 2'000'000, 3'000'000, 4'000'000, 4'500'000};

// Deadlines of one broadcast ping: the first byte of an answer (a motor answers within a
// millisecond, a USB adapter may hold bytes for its 16 ms latency timer), the silence that ends
// an answer, and the longest an answer may go on.
constexpr auto kFirstByteWait = milliseconds(50);
constexpr auto kQuietGap = milliseconds(20);
constexpr auto kAnswerCap = milliseconds(300);
// A motor asked alone answers within this (after the bytes' own transmission time); each id
// gets two tries, and the confirmation of one port stops after kConfirmBudget.
constexpr auto kConfirmWait = milliseconds(50);
constexpr auto kConfirmBudget = std::chrono::seconds(3);

// Status packets: Feetech answers a ping with no parameter and a one-byte read with one;
// Dynamixel answers a ping with the model number and the firmware version.
size_t ping_status_params(Family f) { return f == Family::feetech ? 0 : 3; }
size_t ping_status_size(Family f) { return f == Family::feetech ? 6 : 14; }

Bytes feetech_packet(uint8_t id, uint8_t instr, const Bytes& params) {
    Bytes p{0xFF, 0xFF, id, static_cast<uint8_t>(params.size() + 2), instr};
    p.insert(p.end(), params.begin(), params.end());
    unsigned sum = 0;
    for (size_t i = 2; i < p.size(); ++i) sum += p[i];
    p.push_back(static_cast<uint8_t>(~sum & 0xFF));
    return p;
}

// CRC-16 of Dynamixel Protocol 2.0 (polynomial 0x8005, initial value 0, not reflected).
uint16_t dynamixel_crc(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// An instruction without parameters (a ping): nothing in its body needs byte stuffing.
Bytes dynamixel_packet(uint8_t id, uint8_t instr) {
    Bytes p{0xFF, 0xFF, 0xFD, 0x00, id, 3, 0, instr};
    const uint16_t crc = dynamixel_crc(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc & 0xFF));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    return p;
}

// The body of a Dynamixel packet without its stuffing bytes (FF FF FD FD stands for FF FF FD).
Bytes unstuff(const uint8_t* body, size_t n) {
    Bytes out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(body[i]);
        if (body[i] == 0xFD && i >= 2 && body[i - 1] == 0xFF && body[i - 2] == 0xFF && i + 1 < n && body[i + 1] == 0xFD) ++i;
    }
    return out;
}

struct Status {
    int id;
    Bytes params;
};

// True when `buf` holds a well-formed status packet of the family (header, length, checksum or
// CRC; for Dynamixel the status instruction) that `accept` takes.
template <typename Accept>
bool any_status(Family family, const Bytes& buf, Accept&& accept) {
    const size_t n = buf.size();
    for (size_t h = 0; h + 1 < n; ++h) {
        if (buf[h] != 0xFF || buf[h + 1] != 0xFF) continue;
        if (family == Family::feetech) {
            if (h + 4 > n) break;
            const uint8_t id = buf[h + 2];
            const size_t len = buf[h + 3];
            if (id == 0xFF || len < 2 || h + 4 + len > n) continue;
            const size_t total = 4 + len;
            unsigned sum = 0;
            for (size_t i = h + 2; i < h + total - 1; ++i) sum += buf[i];
            if (static_cast<uint8_t>(~sum & 0xFF) != buf[h + total - 1]) continue;
            // The byte after the length is the error flags of the motor: a status all the same.
            Status s{id, Bytes(buf.begin() + static_cast<long>(h + 5), buf.begin() + static_cast<long>(h + total - 1))};
            if (accept(s)) return true;
        } else {
            if (h + 7 > n) break;
            if (buf[h + 2] != 0xFD || buf[h + 3] != 0x00) continue;
            const uint8_t id = buf[h + 4];
            const size_t len = buf[h + 5] | (static_cast<size_t>(buf[h + 6]) << 8);
            if (len < 4 || h + 7 + len > n) continue;  // instruction, error and CRC at least
            const size_t total = 7 + len;
            const uint16_t crc = dynamixel_crc(&buf[h], total - 2);
            if (crc != (buf[h + total - 2] | (buf[h + total - 1] << 8))) continue;
            const Bytes body = unstuff(&buf[h + 7], len - 2);
            if (body.size() < 2 || body[0] != kDynamixelStatus) continue;  // an instruction, such as our own echoed
            Status s{id, Bytes(body.begin() + 2, body.end())};
            if (accept(s)) return true;
        }
    }
    return false;
}

bool is_ping_status(Family family, const Status& s) {
    return s.id <= kMaxMotorId && s.params.size() == ping_status_params(family);
}

// `got` without a leading copy of `request`: what an adapter that echoes its input sent back
// before anything else.
Bytes without_echo(const Bytes& request, const Bytes& got) {
    if (got.size() >= request.size() && std::equal(request.begin(), request.end(), got.begin())) {
        return Bytes(got.begin() + static_cast<long>(request.size()), got.end());
    }
    return got;
}

// One serial port opened through pyserial, in raw mode, for our own exchanges.
class Port {
public:
    Port(py::handle device, int baud) : baud_(baud) {
        serial_ = import("serial", "Serial")();
        serial_.attr("port") = device;
        serial_.attr("baudrate") = baud;
        serial_.attr("timeout") = 0;  // reads take what has arrived; waiting is done here
        serial_.attr("write_timeout") = 0.5;
        serial_.attr("open")();
        try {
            fd_ = serial_.attr("fileno")().cast<int>();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            fd_ = -1;  // no descriptor on this platform: wait by polling
        }
    }
    ~Port() {
        try {
            serial_.attr("close")();
        } catch (...) {
        }
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    void set_rate(int baud) {
        serial_.attr("baudrate") = baud;
        baud_ = baud;
    }

    // Transmission time of n bytes (start bit, 8 data bits, stop bit) at the current rate.
    Clock::duration transmission(size_t n) const {
        return std::chrono::microseconds(static_cast<long long>(n) * 10'000'000LL / baud_);
    }

    struct Answer {
        Bytes data;
        bool endless = false;  // still coming when the cap was reached
    };

    // Sends `request` (after dropping whatever was received before) and gathers the answer:
    // its first byte within `first_wait` of the request's end, then until a silence of
    // `quiet_gap`, `cap` after the request at most, or until done(bytes so far) says so.
    template <typename Done>
    Answer exchange(const Bytes& request, Clock::duration first_wait, Clock::duration quiet_gap, Clock::duration cap,
                    Done&& done) {
        serial_.attr("reset_input_buffer")();
        serial_.attr("write")(py::bytes(reinterpret_cast<const char*>(request.data()), request.size()));
        const auto sent = Clock::now() + transmission(request.size());
        const auto cap_end = sent + cap;
        Answer answer;
        Clock::time_point last{};
        for (;;) {
            const bool first = answer.data.empty();
            const auto deadline = first ? std::min(sent + first_wait, cap_end) : std::min(last + quiet_gap, cap_end);
            if (!wait_readable(deadline)) {
                answer.endless = !first && deadline == cap_end && cap_end < last + quiet_gap;
                return answer;
            }
            py::bytes chunk = serial_.attr("read")(4096);
            std::string_view bytes = chunk;
            answer.data.insert(answer.data.end(), bytes.begin(), bytes.end());
            last = Clock::now();
            if (done(answer.data)) return answer;
            if (last >= cap_end) {
                answer.endless = true;
                return answer;
            }
        }
    }

private:
    // Waits (without the GIL) until bytes can be read or the deadline passes.
    bool wait_readable(Clock::time_point deadline) {
        if (fd_ >= 0) {
            for (;;) {
                const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
                struct pollfd p {};
                p.fd = fd_;
                p.events = POLLIN;
                int rc;
                {
                    py::gil_scoped_release release;
                    rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
                }
                if (rc < 0 && errno == EINTR) continue;
                // A hang-up or an error counts as readable: the read then says what is wrong.
                return rc > 0;
            }
        }
        for (;;) {
            if (truthy(serial_.attr("in_waiting"))) return true;
            if (Clock::now() >= deadline) return false;
            py::gil_scoped_release release;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }

    py::object serial_;
    int fd_ = -1;
    int baud_;
};

// A Python int (not a bool) within [lo, hi], as a C++ int.
bool exact_int(py::handle value, long lo, long hi, int* out) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// Notes of this check at DEBUG on the module's logger (not the root logger: a library caller's
// logging stays as it was set up).
void note(const std::string& text) { import("logging").attr("getLogger")("quorlix.ports").attr("debug")(text); }

// Whether the library's scan of this port is worth making for the family: false when the port
// answers a broadcast ping at every rate, but never as a bus does (only with our own echo, with
// a byte or two and then a pause, or with a stream that does not stop).
bool worth_scanning(py::handle device, Family family) {
    const int* rates = family == Family::feetech ? std::begin(kFeetechRates) : std::begin(kDynamixelRates);
    const int* rates_end = family == Family::feetech ? std::end(kFeetechRates) : std::end(kDynamixelRates);
    std::optional<Port> port;
    try {
        port.emplace(device, rates[0]);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return true;  // we cannot open it: the library's scan decides, as it always did
    }
    const Bytes ping =
        family == Family::feetech ? feetech_packet(kBroadcastId, kPing, {}) : dynamixel_packet(kBroadcastId, kPing);
    auto bus_status = [&](const Status& s) { return is_ping_status(family, s); };
    bool answered_otherwise = false;
    for (const int* rate = rates; rate != rates_end; ++rate) {
        try {
            port->set_rate(*rate);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            continue;  // a rate this adapter cannot take
        }
        Port::Answer answer;
        try {
            // Every answer is taken to its end (the quiet gap), so that none of it is left
            // behind for the library's scan to read.
            answer = port->exchange(ping, kFirstByteWait, kQuietGap, kAnswerCap, [](const Bytes&) { return false; });
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            return true;  // the port failed under us: the library's scan decides
        }
        const Bytes rest = without_echo(ping, answer.data);
        if (any_status(family, rest, bus_status)) return true;
        if (answer.endless) {
            answered_otherwise = true;
        } else if (rest.size() >= ping_status_size(family)) {
            return true;  // a burst at the speed of the line, as colliding answers make
        } else if (!answer.data.empty()) {
            answered_otherwise = true;
        }
    }
    if (answered_otherwise) {
        note(cat("Port ", str(device), " answers, but not as a ", family == Family::feetech ? "Feetech" : "Dynamixel",
                 " bus: not scanned"));
    }
    return !answered_otherwise;
}

// The part of a library scan result (rate -> ids) that answers when asked alone: every id must
// send back a well-formed status packet of its own within the deadline (two tries). Rates
// where no id answered are left out; an empty mapping when none did.
py::object confirmed_scan(py::handle device, Family family, py::handle result) {
    py::dict confirmed;
    std::optional<Port> port;
    try {
        port.emplace(device, 1'000'000);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        note(cat("Port ", str(device), " cannot be opened to confirm its motors: ", str(e.value())));
        return confirmed;
    }
    const auto budget_end = Clock::now() + kConfirmBudget;
    // Feetech: a one-byte read (status of 7 bytes); Dynamixel: a ping (status of 14 bytes).
    const size_t params = family == Family::feetech ? 1 : ping_status_params(family);
    const size_t answer_size = family == Family::feetech ? 7 : ping_status_size(family);
    for (py::handle item : result.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object rate_obj = pair[0], ids = pair[1];
        int rate = 0;
        if (!exact_int(rate_obj, 1, 100'000'000, &rate)) continue;
        py::list answered;
        try {
            port->set_rate(rate);
            for (py::handle id_obj : ids) {
                int id = 0;
                bool ok = false;
                if (exact_int(id_obj, 0, kMaxMotorId, &id)) {
                    const Bytes request = family == Family::feetech
                                              ? feetech_packet(static_cast<uint8_t>(id), kRead, {kFeetechIdRegister, 1})
                                              : dynamixel_packet(static_cast<uint8_t>(id), kPing);
                    auto own_status = [&](const Status& s) { return s.id == id && s.params.size() == params; };
                    const auto wait = port->transmission(request.size() + answer_size) + kConfirmWait;
                    for (int attempt = 0; attempt < 2 && !ok && Clock::now() < budget_end; ++attempt) {
                        Port::Answer answer = port->exchange(request, wait, wait, wait, [&](const Bytes& got) {
                            return any_status(family, got, own_status);
                        });
                        ok = any_status(family, answer.data, own_status);
                    }
                }
                if (ok) {
                    answered.append(id_obj);
                } else {
                    note(cat("Port ", str(device), ": motor ", ix::repr(id_obj), " reported at ", rate,
                             " baud does not answer when asked alone; left out"));
                }
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            note(cat("Port ", str(device), " failed while its motors were confirmed: ", str(e.value())));
        }
        if (py::len(answered) > 0) confirmed[rate_obj] = answered;
    }
    return confirmed;
}

}  // namespace wire

py::object scan_port_for_motors(py::object port, py::object motor_type, py::object timeout) {
    py::object types = truthy(motor_type) ? py::object(py::make_tuple(motor_type)) : global("SUPPORTED_MOTOR_TYPES");
    for (py::handle type : types) {
        try {
            py::object bus = bus_class_for(type);
            if (!bus) continue;
            const auto family = type.equal(py::str("feetech")) ? wire::Family::feetech : wire::Family::dynamixel;
            if (!wire::worth_scanning(port, family)) continue;
            // The scan waits on the serial port inside the bus library, without the GIL, so
            // the other ports' workers scan meanwhile.
            py::object result = bus.attr("scan_port")(port);
            if (truthy(result)) result = wire::confirmed_scan(port, family, result);
            if (truthy(result)) return py::make_tuple(result, type);
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;  // a failed attempt is "nothing found" for this type
        }
    }
    return py::make_tuple(py::none(), py::none());
}

py::object create_ports_table(py::object ports, py::object title) {
    py::object table =
        global("Table")("title"_a = title, "show_header"_a = true, "header_style"_a = "bold cyan");
    table.attr("add_column")("Device", "style"_a = "green");
    table.attr("add_column")("Description");
    table.attr("add_column")("VID:PID", "style"_a = "dim");
    table.attr("add_column")("Motor Type", "style"_a = "yellow");
    table.attr("add_column")("Motors", "style"_a = "magenta");
    for (py::handle port : ports) {
        py::object vid = port.attr("vid"), pid = port.attr("pid");
        std::string vid_pid = "-";
        if (truthy(vid)) {
            // A vendor id without a product id does not come from the listing; show what there is.
            vid_pid = format("{:04X}", vid) + ":" + (pid.is_none() ? std::string("-") : format("{:04X}", pid));
        }
        py::object motor_type = port.attr("motor_type");
        py::object motor_ids = port.attr("motor_ids");
        table.attr("add_row")(shown(port.attr("device")), shown(port.attr("description")), vid_pid,
                              truthy(motor_type) ? shown(motor_type) : std::string("-"),
                              truthy(motor_ids) ? str(py_len(motor_ids)) : std::string("-"));
    }
    return table;
}

py::object find_robot_ports(py::object motor_type, py::object verbose_flag, py::object limit,
                            py::object filter_known_vids) {
    const bool verbose = truthy(verbose_flag);
    py::list all_ports = global("list_serial_ports")("filter_usb"_a = true);
    if (py::len(all_ports) == 0) {
        if (verbose) {
            console_print(py::str("[yellow]No USB serial ports found.[/yellow]"));
            console_print(py::str("Make sure your robot is connected via USB."));
        }
        return py::list();
    }

    // Candidates: the adapters of known motor-controller vendors, or every USB port when none is.
    py::list candidates;
    if (truthy(filter_known_vids)) {
        py::object known = global("KNOWN_MOTOR_ADAPTERS");
        for (py::handle port : all_ports) {
            if (known.contains(port.attr("vid"))) candidates.append(port);
        }
        if (py::len(candidates) == 0) candidates = py::list(all_ports);
    } else {
        candidates = py::list(all_ports);
    }

    if (verbose) {
        std::string mode = truthy(motor_type) ? cat("for ", motor_type, " motors") : "(auto-detecting type)";
        console_print(py::str(cat("\nScanning ", py::len(candidates), " port(s) ", mode, "...")));
    }

    // One worker per candidate port: the scans run at the same time, so the search takes about
    // as long as the slowest port. Workers get only the device name and the motor type; the
    // records are read and changed here, on the calling thread.
    py::list robot_ports;
    py::object pool = global("ThreadPoolExecutor")("max_workers"_a = std::max<size_t>(1, py::len(candidates)));
    try {
        py::dict future_to_port;
        py::object scan = global("scan_port_for_motors");
        for (py::handle port : candidates) {
            future_to_port[pool.attr("submit")(scan, port.attr("device"), motor_type)] = port;
        }
        for (py::handle future : global("as_completed")(future_to_port)) {
            py::object port = future_to_port[future];
            py::tuple outcome = future.attr("result")();
            py::object result = outcome[0], detected = outcome[1];
            if (!truthy(result)) continue;
            // The first (rate, ids) pair of the scan result; further rates are dropped.
            py::tuple first = import("builtins", "next")(py::iter(result.attr("items")()));
            port.attr("motor_ids") = first[1];
            port.attr("baudrate") = first[0];
            port.attr("motor_type") = detected;
            robot_ports.append(port);
            if (truthy(limit) && !less(py_len(robot_ports), limit)) {
                pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
                break;
            }
        }
    } catch (...) {
        pool.attr("shutdown")("wait"_a = true);
        throw;
    }
    // Closing waits for every scan that had started, also those running when the limit was hit.
    pool.attr("shutdown")("wait"_a = true);

    if (verbose) {
        if (py::len(robot_ports) > 0) {
            console_print(global("_create_ports_table")(robot_ports, "title"_a = "Ports with Motors"));
            console_print(py::str(cat("\nFound [green]", py::len(robot_ports), "[/green] port(s) with motors")));
        } else {
            console_print(py::str("[yellow]No motors found on any port.[/yellow]"));
        }
    }
    return robot_ports;
}

// ---------------------------------------------------------------------------------------------
// Configuration directory and "ports.json"

py::object get_config_dir() { return global("Path")(global("config").attr("HF_LEROBOT_HOME")) / py::str("quorlix"); }

py::object config_file_path(const char* name) {
    py::object config_dir = global("get_config_dir")();
    try {
        config_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    } catch (py::error_already_set& e) {
        // Something that is not a directory in its place: say so, rather than "File exists".
        if (!e.matches(PyExc_FileExistsError)) throw;
        raise_os_error(ENOTDIR, str(config_dir));
    }
    return config_dir / py::str(name);
}

py::object get_ports_config_path() { return config_file_path("ports.json"); }

// The parsed "ports.json" (a mapping of robot id to entry, entries unchecked), or None when
// there is no file.
py::object read_ports_file() {
    return on_saved_file("read", "ports.json", [&]() -> py::object {
        py::object config_path = global("get_ports_config_path")();
        if (!saved_file_exists(config_path)) return py::none();
        py::object configs = read_json(config_path);
        require_file_object(configs);
        return configs;
    });
}

// One entry of "ports.json" as a record, its values checked.
py::object port_config_from(py::handle robot_id, py::handle entry) {
    const std::string key = str(robot_id);
    py::object record = record_from(key, global("RobotPortConfig"), entry);
    require_string(key + ".port", record.attr("port"));
    require_string(key + ".serial_number", record.attr("serial_number"), true);
    require_string(key + ".description", record.attr("description"), true);
    require_count(key + ".motor_count", record.attr("motor_count"));
    return record;
}

py::object save_port_config(py::object robot_id, py::object port_config) {
    return on_saved_file("write", "ports.json", [&]() -> py::object {
        py::object configs = global("_read_ports_file")();
        if (configs.is_none()) configs = py::dict();
        configs[robot_id] = global("asdict")(port_config);
        py::object config_path = global("get_ports_config_path")();
        write_json(config_path, configs);
        return config_path;
    });
}

py::object load_port_config(py::object robot_id) {
    return on_saved_file("read", "ports.json", [&]() -> py::object {
        py::object configs = global("_read_ports_file")();
        if (configs.is_none() || !configs.contains(robot_id)) return py::none();
        return port_config_from(robot_id, configs[robot_id]);
    });
}

py::object list_saved_configs() {
    return on_saved_file("read", "ports.json", [&]() -> py::object {
        py::dict result;
        py::object configs = global("_read_ports_file")();
        if (configs.is_none()) return result;
        for (py::handle item : configs.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            result[pair[0]] = port_config_from(pair[0], pair[1]);
        }
        return result;
    });
}

py::object get_port_for_robot(py::object robot_id) {
    py::object port_config = global("load_port_config")(robot_id);
    if (port_config.is_none()) return py::none();

    py::dict current_ports;
    for (py::handle port : global("list_serial_ports")("filter_usb"_a = false)) {
        current_ports[port.attr("device")] = port;
    }
    py::object saved_port = port_config.attr("port");
    if (current_ports.contains(saved_port)) return saved_port;

    py::object serial_number = port_config.attr("serial_number");
    if (!truthy(serial_number)) return py::none();
    for (auto item : current_ports) {
        py::object info = py::reinterpret_borrow<py::object>(item.second);
        py::object listed_serial = info.attr("serial_number");
        if (!listed_serial.equal(serial_number)) continue;
        py::object device = info.attr("device");
        console_print(py::str(cat("[yellow]Note:[/yellow] ", shown(robot_id), " moved from ", shown(saved_port),
                                  " to ", shown(device))));
        port_config.attr("port") = device;
        global("save_port_config")(robot_id, port_config);
        return device;
    }
    return py::none();
}

py::object interactive_port_selection(py::object robot_id, py::object robot_type, py::object motor_type) {
    console_print(global("Panel")(cat("Configuring port for [cyan]", shown(robot_id), "[/cyan]"),
                                  "title"_a = "Port Configuration", "border_style"_a = "blue"));
    py::list ports = global("find_robot_ports")("motor_type"_a = motor_type, "verbose"_a = true);
    if (py::len(ports) == 0) {
        console_print(py::str("\n[red]No USB serial ports found![/red]"));
        console_print(py::str("Make sure your robot is connected via USB."));
        return py::none();
    }

    py::object selected;
    if (py::len(ports) == 1) {
        selected = ports[0];
        console_print(py::str(cat("\n[green]Found one port:[/green] ", shown(selected.attr("device")))));
        if (!truthy(global("Confirm").attr("ask")("Use this port?", "default"_a = true))) return py::none();
    } else {
        console_print(py::str("\n[yellow]Multiple ports found. Select one:[/yellow]"));
        py::list choices;
        size_t number = 0;
        for (py::handle port : ports) {
            ++number;
            py::object ids = port.attr("motor_ids");
            std::string note = truthy(ids) ? cat(" (", py::len(ids), " motors)") : "";
            console_print(py::str(cat("  [", number, "] ", shown(port.attr("device")), " - ",
                                      shown(port.attr("description")), note)));
            choices.append(py::str(std::to_string(number)));
        }
        console_print(py::str("  [0] Cancel"));
        choices.append(py::str("0"));
        py::object answer =
            global("Prompt").attr("ask")("Enter number", "choices"_a = choices, "show_choices"_a = false);
        if (answer.equal(py::str("0"))) return py::none();
        selected = ports[py::int_(answer) - py::int_(1)];
    }

    py::object ids = selected.attr("motor_ids");
    py::object port_config = global("RobotPortConfig")(
        "port"_a = selected.attr("device"), "serial_number"_a = selected.attr("serial_number"),
        "description"_a = selected.attr("description"),
        "motor_count"_a = truthy(ids) ? py_len(ids) : py::object(py::none()));
    global("save_port_config")(robot_id, port_config);
    // The saved entry is what `show-config` reads (and follows when the adapter moves).
    console_print(py::str("\n[green]Saved![/green] You can now use: [cyan]quorlix show-config[/cyan]"));
    return port_config;
}

void show_saved_configs() {
    py::object configs = global("list_saved_configs")();
    if (py::len(configs) == 0) {
        console_print(py::str("[yellow]No saved port configurations.[/yellow]"));
        console_print(py::str("Use [cyan]quorlix configure <robot_id>[/cyan] to set up a robot."));
        return;
    }
    py::object table =
        global("Table")("title"_a = "Saved Port Configurations", "show_header"_a = true, "header_style"_a = "bold cyan");
    table.attr("add_column")("Robot ID", "style"_a = "green");
    table.attr("add_column")("Port");
    table.attr("add_column")("Description", "style"_a = "dim");
    table.attr("add_column")("Motors", "style"_a = "magenta");
    table.attr("add_column")("Status");
    py::object get_port = global("get_port_for_robot");
    for (py::handle item : configs.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object robot_id = pair[0], record = pair[1];
        const bool port_exists = !get_port(robot_id).is_none();
        py::object count = record.attr("motor_count");
        py::object description = record.attr("description");
        table.attr("add_row")(shown(robot_id), shown(record.attr("port")),
                              truthy(description) ? shown(description) : std::string("-"),
                              truthy(count) ? str(count) : std::string("-"),
                              port_exists ? "[green]OK[/green]" : "[red]NOT FOUND[/red]");
    }
    console_print(table);
}

// ---------------------------------------------------------------------------------------------
// "setup.json"

py::object get_setup_config_path() { return config_file_path("setup.json"); }

py::object save_capture_setup(py::object setup) {
    py::object path = on_saved_file("write", "setup.json", [&]() -> py::object {
        py::object path = global("get_setup_config_path")();
        write_json(path, global("asdict")(setup));
        return path;
    });
    console_print(py::str(cat("[dim]Config saved to ", shown(path), "[/dim]")));
    return path;
}

py::object load_capture_setup() {
    return on_saved_file("read", "setup.json", [&]() -> py::object {
        py::object path = global("get_setup_config_path")();
        if (!saved_file_exists(path)) return py::none();
        py::object data = read_json(path);
        require_file_object(data);
        py::object PortRoleConfig = global("PortRoleConfig");
        py::object robot_type = data["robot_type"];
        require_string("robot_type", robot_type);
        py::object teleop_type = data["teleop_type"];
        require_string("teleop_type", teleop_type);
        py::object leader = record_from("leader", PortRoleConfig, data["leader"]);
        check_port_role("leader", leader);
        py::object follower = record_from("follower", PortRoleConfig, data["follower"]);
        check_port_role("follower", follower);
        py::object cameras = data.contains("cameras") ? py::object(data["cameras"]) : py::object(py::none());
        check_camera_table(cameras);
        py::object selected = data.contains("selected_cameras") ? py::object(data["selected_cameras"]) : py::list();
        check_selection(selected);
        return global("CaptureSetup")("robot_type"_a = robot_type, "teleop_type"_a = teleop_type, "leader"_a = leader,
                                      "follower"_a = follower, "cameras"_a = cameras, "selected_cameras"_a = selected);
    });
}

py::object resolve_setup_ports(py::object setup) {
    py::dict current;
    for (py::handle port : global("list_serial_ports")("filter_usb"_a = true)) {
        py::object serial_number = port.attr("serial_number");
        if (truthy(serial_number)) current[serial_number] = port.attr("device");
    }
    py::object follower = setup.attr("follower"), leader = setup.attr("leader");
    py::object robot_port = current.attr("get")(follower.attr("serial_number"));
    py::object teleop_port = current.attr("get")(leader.attr("serial_number"));
    bool changed = false;
    if (truthy(robot_port) && robot_port.not_equal(follower.attr("last_port"))) {
        follower.attr("last_port") = robot_port;
        changed = true;
    }
    if (truthy(teleop_port) && teleop_port.not_equal(leader.attr("last_port"))) {
        leader.attr("last_port") = teleop_port;
        changed = true;
    }
    if (changed) global("save_capture_setup")(setup);
    return py::make_tuple(robot_port, teleop_port);
}

// ---------------------------------------------------------------------------------------------
// Leader detection by motion

// A motor bus of the port's family, opened at the rate the scan found, without a handshake.
py::object open_bus(py::handle port) {
    py::object motor_type = port.attr("motor_type");
    py::object bus_class = bus_class_for(motor_type);
    if (!bus_class) raise(PyExc_ValueError, cat("Unknown motor type: ", motor_type));
    py::object bus = bus_class(port.attr("device"), py::dict());
    bus.attr("_connect")("handshake"_a = false);
    try {
        bus.attr("set_baudrate")(port.attr("baudrate"));
    } catch (...) {
        // The caller only closes buses it got back: close this one's port before passing on.
        try {
            bus.attr("port_handler").attr("closePort")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    return bus;
}

// Motor id -> raw register value, for the ids read without an ordinary error.
py::dict read_positions(py::handle bus, py::handle ids, py::handle addr, py::handle size) {
    py::dict positions;
    for (py::handle id : ids) {
        try {
            py::list items(bus.attr("_read")(addr, size, id));
            if (py::len(items) != 3) continue;  // not the (value, result, error) triple: unusable
            positions[id] = items[0];
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
    return positions;
}

// Keeps, per motor id, the largest distance from the baseline seen so far.
void track_motion(py::handle ids, py::dict& init, py::dict& current, py::dict& max_delta) {
    for (py::handle id : ids) {
        if (!init.contains(id) || !current.contains(id)) continue;
        py::object diff = current[id] - init[id];
        py::object d = py::reinterpret_steal<py::object>(PyNumber_Absolute(diff.ptr()));
        if (!d) throw py::error_already_set();
        if (greater(d, max_delta[id])) max_delta[id] = d;
    }
}

py::object total_motion(py::dict& max_delta) {
    py::object total = py::int_(0);
    for (auto item : max_delta) total = total + py::reinterpret_borrow<py::object>(item.second);
    return total;
}

py::object detect_leader_by_motion(py::object port_a, py::object port_b, py::object duration, py::object threshold) {
    py::object time = import("time");
    console_print(py::str("\n[bold cyan]Move the LEADER arm now[/bold cyan] (the arm you control by hand).\n"
                          "Keep the other arm still."));
    if (!truthy(port_a.attr("motor_type")) || !truthy(port_b.attr("motor_type"))) {
        raise(PyExc_ValueError, "Both ports must have a known motor_type before motion detection");
    }
    py::object table = global("_PRESENT_POSITION_ADDR");
    py::tuple reg_a = table[port_a.attr("motor_type")];
    py::tuple reg_b = table[port_b.attr("motor_type")];
    py::object ids_a = truthy(port_a.attr("motor_ids")) ? port_a.attr("motor_ids") : py::list();
    py::object ids_b = truthy(port_b.attr("motor_ids")) ? port_b.attr("motor_ids") : py::list();

    // LeRobot's informational messages would disturb the display while the operator moves.
    py::object logging = global("logging");
    py::object lerobot_logger = logging.attr("getLogger")("lerobot");
    py::object prev_level = lerobot_logger.attr("level");
    lerobot_logger.attr("setLevel")(logging.attr("WARNING"));

    py::object bus_a, bus_b;
    py::dict max_delta_a, max_delta_b;
    // Closes the ports opened so far (A first) and gives the logger its level back; the first
    // error of these steps is returned so the caller can decide whether to pass it on.
    auto clean_up = [&]() -> std::exception_ptr {
        std::exception_ptr first;
        for (py::object* bus : {&bus_a, &bus_b}) {
            if (!*bus) continue;
            try {
                bus->attr("port_handler").attr("closePort")();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        try {
            lerobot_logger.attr("setLevel")(prev_level);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        return first;
    };
    try {
        bus_a = open_bus(port_a);
        bus_b = open_bus(port_b);
        py::dict init_a = read_positions(bus_a, ids_a, reg_a[0], reg_a[1]);
        py::dict init_b = read_positions(bus_b, ids_b, reg_b[0], reg_b[1]);
        for (py::handle id : ids_a) max_delta_a[id] = py::int_(0);
        for (py::handle id : ids_b) max_delta_b[id] = py::int_(0);
        py::object end_time = time.attr("monotonic")() + duration;
        with_context(transient_spinner("[cyan]Detecting motion..."), [&](py::object progress) {
            progress.attr("add_task")("detect", "total"_a = py::none());
            while (less(time.attr("monotonic")(), end_time)) {
                time.attr("sleep")(0.1);  // sleeps without the GIL
                py::dict cur_a = read_positions(bus_a, ids_a, reg_a[0], reg_a[1]);
                py::dict cur_b = read_positions(bus_b, ids_b, reg_b[0], reg_b[1]);
                track_motion(ids_a, init_a, cur_a, max_delta_a);
                track_motion(ids_b, init_b, cur_b, max_delta_b);
            }
        });
    } catch (...) {
        clean_up();  // the error that ended detection is the one passed on
        throw;
    }
    if (std::exception_ptr failed = clean_up()) std::rethrow_exception(failed);

    py::object total_a = total_motion(max_delta_a);
    py::object total_b = total_motion(max_delta_b);
    if (greater(total_a, threshold) && greater(total_a, total_b)) {
        console_print(py::str(cat("[green]Detected leader:[/green] ", shown(port_a.attr("device")))));
        return py::make_tuple(port_a, port_b);
    }
    if (greater(total_b, threshold) && greater(total_b, total_a)) {
        console_print(py::str(cat("[green]Detected leader:[/green] ", shown(port_b.attr("device")))));
        return py::make_tuple(port_b, port_a);
    }
    console_print(py::str("[yellow]Could not detect motion automatically.[/yellow]"));
    return global("_manual_role_picker")(port_a, port_b);
}

py::object manual_role_picker(py::object port_a, py::object port_b) {
    console_print(py::str("\nWhich port is the [bold]LEADER[/bold] (the arm you move by hand)?"));
    console_print(py::str(cat("  [1] ", shown(port_a.attr("device")))));
    console_print(py::str(cat("  [2] ", shown(port_b.attr("device")))));
    py::list choices;
    choices.append("1");
    choices.append("2");
    py::object answer = global("Prompt").attr("ask")("Selection", "choices"_a = choices);
    if (answer.equal(py::str("1"))) return py::make_tuple(port_a, port_b);
    return py::make_tuple(port_b, port_a);
}

// The generator behind `_suppress_lerobot_logging`: its first step lowers the "lerobot" logger
// to WARNING, and finishing (normally, by a thrown exception or by close) restores the level.
// contextmanager drives it like the generator of a Python function.
struct LoggingGuardState {
    int step = 0;  // 0 not started, 1 suspended with the level lowered, 2 finished
    py::object logger;
    py::object prev_level;
};

void guard_restore(py::object self) {
    if (self.attr("_step").cast<int>() == 1) {
        self.attr("_step") = 2;
        self.attr("_logger").attr("setLevel")(self.attr("_prev_level"));
    }
    self.attr("_step") = 2;
}

py::object guard_next(py::object self) {
    int step = self.attr("_step").cast<int>();
    if (step == 0) {
        py::object logger = global("logging").attr("getLogger")("lerobot");
        self.attr("_logger") = logger;
        self.attr("_prev_level") = logger.attr("level");
        logger.attr("setLevel")(global("logging").attr("WARNING"));
        self.attr("_step") = 1;
        return py::none();
    }
    guard_restore(self);
    throw py::stop_iteration();
}

py::object guard_throw(py::object self, py::object value) {
    guard_restore(self);
    raise(value);
}

py::object suppress_lerobot_logging() {
    py::object guard = global("_LerobotLoggingGuard")();
    guard.attr("_step") = 0;
    return guard;
}

// ---------------------------------------------------------------------------------------------
// Camera probing

py::object detect_cameras() {
    py::object platform, cv2, enumerate_cameras;
    try {
        platform = import("platform");
        cv2 = import("cv2");
        py::object enumeration = import("cv2_enumerate_cameras");
        if (!py::hasattr(enumeration, "enumerate_cameras")) {
            raise(PyExc_ImportError, "cannot import name 'enumerate_cameras' from 'cv2_enumerate_cameras'");
        }
        enumerate_cameras = enumeration.attr("enumerate_cameras");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) return py::list();  // no OpenCV or no enumeration: no cameras
        throw;
    }
    import("rich.progress");

    py::list found;
    with_context(transient_spinner("[cyan]Scanning for cameras..."), [&](py::object progress) {
        progress.attr("add_task")("scan", "total"_a = py::none());
        py::object system = platform.attr("system")();
        py::object backend;
        if (system.equal(py::str("Windows"))) {
            backend = cv2.attr("CAP_DSHOW");
        } else if (system.equal(py::str("Linux"))) {
            backend = cv2.attr("CAP_V4L2");
        } else if (system.equal(py::str("Darwin"))) {
            backend = cv2.attr("CAP_AVFOUNDATION");
        } else {
            raise(PyExc_ValueError, cat("Unsupported system: ", system));
        }
        py::object builtins_int = import("builtins", "int");
        // The enumeration package raises NotImplementedError for a back end it does not list on
        // this system: no camera can be found through it.
        py::object descriptions;
        try {
            descriptions = enumerate_cameras(backend);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_NotImplementedError)) throw;
            descriptions = py::list();
        }
        // One camera at a time: each capture is released before the next one opens.
        for (py::handle description : descriptions) {
            py::object index = description.attr("index");
            py::object capture = cv2.attr("VideoCapture")(index);
            if (!truthy(capture.attr("isOpened")())) {
                capture.attr("release")();
                continue;
            }
            py::tuple frame = capture.attr("read")();
            if (truthy(frame[0])) {
                py::object width = builtins_int(capture.attr("get")(cv2.attr("CAP_PROP_FRAME_WIDTH")));
                py::object height = builtins_int(capture.attr("get")(cv2.attr("CAP_PROP_FRAME_HEIGHT")));
                py::object fps = builtins_int(capture.attr("get")(cv2.attr("CAP_PROP_FPS")));
                if (!truthy(fps)) fps = py::int_(30);
                if (less(fps, py::int_(10))) fps = py::int_(10);
                found.append(py::make_tuple(index, width, height, fps));
            }
            capture.attr("release")();
        }
        found.attr("sort")("key"_a = import("operator", "itemgetter")(0));
    });
    return found;
}

}  // namespace

namespace {

constexpr const char* kModuleDoc =
    "Port discovery and configuration utilities for robot hardware.\n"
    "\n"
    "Provides auto-discovery of robot motor controllers and persistent port configuration.";

constexpr const char* kFromListPortInfoDoc = "Create a PortInfo from a serial port listing entry.";

constexpr const char* kListSerialPortsDoc =
    "List available serial ports with metadata.\n"
    "\n"
    "Args:\n"
    "    filter_usb: Only return USB ports (those with a vendor id); leaves out built-in serial\n"
    "        ports and Bluetooth devices.\n"
    "\n"
    "Returns:\n"
    "    List of PortInfo objects, in listing order.";

constexpr const char* kScanPortDoc =
    "Scan a serial port for connected motors.\n"
    "\n"
    "The port is first pinged at each rate of the motor family: a port that answers, but\n"
    "only with its own echo, a trickle or an endless stream, is not scanned further. The\n"
    "motor library's scan then lists the motors, and each one it reports counts only when it\n"
    "answers alone with a well-formed status packet of its own.\n"
    "\n"
    "Args:\n"
    "    port: Serial port device path.\n"
    "    motor_type: \"feetech\" or \"dynamixel\"; None tries both, Feetech first.\n"
    "    timeout: Accepted and not used.\n"
    "\n"
    "Returns:\n"
    "    (mapping of baud rate to motor ids, motor type) for the first protocol that answered,\n"
    "    or (None, None) when no motor answered.";

constexpr const char* kCreatePortsTableDoc = "Create a Rich table displaying port information.";

constexpr const char* kFindRobotPortsDoc =
    "Find serial ports with robot motors connected.\n"
    "\n"
    "Every candidate port is scanned at the same time, one worker per port.\n"
    "\n"
    "Args:\n"
    "    motor_type: Type of motors to scan for (\"feetech\" or \"dynamixel\"); None tries both.\n"
    "    verbose: Print the scanning line, the ports table and the summary.\n"
    "    limit: Stop once this many ports with motors are found; None or 0 for no limit.\n"
    "    filter_known_vids: Only scan the adapters of known motor-controller vendors (all USB\n"
    "        ports when none is present).\n"
    "\n"
    "Returns:\n"
    "    List of PortInfo with motor_ids, baudrate and motor_type set, in the order the scans\n"
    "    finished.";

constexpr const char* kSavePortConfigDoc =
    "Save port configuration for a robot ID.\n"
    "\n"
    "Args:\n"
    "    robot_id: Unique identifier for the robot (same as --robot.id)\n"
    "    port_config: Port configuration to save\n"
    "\n"
    "Returns:\n"
    "    Path to the saved configuration file.";

constexpr const char* kLoadPortConfigDoc =
    "Load saved port configuration for a robot ID.\n"
    "\n"
    "Args:\n"
    "    robot_id: Unique identifier for the robot\n"
    "\n"
    "Returns:\n"
    "    RobotPortConfig if found, None otherwise.";

constexpr const char* kGetPortForRobotDoc =
    "Get the saved port for a robot ID.\n"
    "\n"
    "Also validates that the port still exists and optionally checks if the serial number matches\n"
    "(for USB port changes).\n"
    "\n"
    "Args:\n"
    "    robot_id: Unique identifier for the robot\n"
    "\n"
    "Returns:\n"
    "    Port device path if found and valid, None otherwise.";

constexpr const char* kListSavedConfigsDoc =
    "List all saved port configurations.\n"
    "\n"
    "Returns:\n"
    "    Dictionary mapping robot IDs to their port configurations.";

constexpr const char* kInteractivePortSelectionDoc =
    "Interactively help user select and save a port for their robot.\n"
    "\n"
    "Args:\n"
    "    robot_id: Unique identifier for the robot\n"
    "    robot_type: Type of robot (for display purposes)\n"
    "    motor_type: Type of motors to scan for. If None, auto-detects.\n"
    "\n"
    "Returns:\n"
    "    RobotPortConfig if selection was successful, None if cancelled.";

constexpr const char* kResolveSetupPortsDoc =
    "Resolve current device paths from saved serial numbers.\n"
    "\n"
    "Returns (robot_port, teleop_port) or None for any device not found.";

constexpr const char* kDetectLeaderDoc =
    "Detect which port is the leader by asking the user to move it.\n"
    "\n"
    "Opens both ports, reads motor positions, and detects which port sees the most\n"
    "movement over `duration` seconds. Returns (leader_port, follower_port).";

constexpr const char* kDetectCamerasDoc =
    "Probe OpenCV camera indices.\n"
    "\n"
    "Returns list of (index, width, height, fps) for each available camera.";

}  // namespace

IX_MODULE(ports, m) {
    m.doc() = kModuleDoc;
    global.bind(m);

    // Imported names, reached by the functions through the module at call time.
    m.attr("json") = import("json");
    m.attr("logging") = import("logging");
    m.attr("ThreadPoolExecutor") = import("concurrent.futures", "ThreadPoolExecutor");
    m.attr("as_completed") = import("concurrent.futures", "as_completed");
    m.attr("contextmanager") = import("contextlib", "contextmanager");
    m.attr("asdict") = import("dataclasses", "asdict");
    m.attr("dataclass") = import("dataclasses", "dataclass");
    m.attr("field") = import("dataclasses", "field");
    m.attr("Path") = import("pathlib", "Path");
    m.attr("Any") = import("typing", "Any");
    m.attr("Generator") = import("typing", "Generator");
    m.attr("Console") = import("rich.console", "Console");
    m.attr("Panel") = import("rich.panel", "Panel");
    m.attr("Confirm") = import("rich.prompt", "Confirm");
    m.attr("Prompt") = import("rich.prompt", "Prompt");
    m.attr("Table") = import("rich.table", "Table");
    m.attr("list_ports") = import("serial.tools.list_ports");
    m.attr("ListPortInfo") = import("serial.tools.list_ports_common", "ListPortInfo");
    m.attr("config") = import("quorlix.config");

    m.attr("console") = m.attr("Console")();

    // USB vendor ids of the USB-to-serial chips used by motor controller boards.
    py::dict adapters;
    adapters[py::int_(0x1A86)] = "CH340 (Feetech/Waveshare)";
    adapters[py::int_(0x0403)] = "FTDI (Dynamixel)";
    adapters[py::int_(0x10C4)] = "CP210x (Silicon Labs)";
    adapters[py::int_(0x067B)] = "Prolific PL2303";
    adapters[py::int_(0x1546)] = "U2D2 (Dynamixel)";
    m.attr("KNOWN_MOTOR_ADAPTERS") = adapters;

    // Records.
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

    ix::def(m, "get_config_dir", &get_config_dir, Sig().returns("Path"), "Get the quorlix configuration directory.");
    ix::def(m, "get_ports_config_path", &get_ports_config_path, Sig().returns("Path"),
            "Get path to the ports configuration file.");
    ix::def(m, "_read_ports_file", &read_ports_file, Sig().returns("dict[str, Any] | None"),
            "Read \"ports.json\": its robot entries as stored (not checked), or None when there is none.");
    ix::def(m, "_saved_file_exists", [](py::object path) { return saved_file_exists(path); },
            Sig().arg("path", "Path").returns("bool"),
            "Whether a saved file is at path; raise OSError when something else than a regular file is.");
    ix::def(m, "list_serial_ports", &list_serial_ports, Sig().arg("filter_usb", "bool", true).returns("list[PortInfo]"),
            kListSerialPortsDoc);

    py::list motor_types;
    motor_types.append("feetech");
    motor_types.append("dynamixel");
    m.attr("SUPPORTED_MOTOR_TYPES") = motor_types;

    // A generator object for contextmanager, made by C++ (see LoggingGuardState above).
    ClassBuilder(m, "_LerobotLoggingGuard", "Lowers the \"lerobot\" logger to WARNING until finished.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &guard_next)
        .method("send", [](py::object self, py::object) { return guard_next(self); },
                Sig().arg("value", ""), "Resume the guard; the second resumption restores the level.")
        .method("throw", &guard_throw, Sig().arg("value", ""),
                "Restore the logger level and raise the exception in the guard.")
        .method("close", [](py::object self) { guard_restore(self); }, Sig().returns("None"),
                "Restore the logger level.")
        .finish();
    py::object suppress = ix::function(m, "_suppress_lerobot_logging", &suppress_lerobot_logging,
                                       Sig().returns("Generator[None, None, None]"),
                                       "Temporarily suppress lerobot's noisy INFO logging.");
    m.attr("_suppress_lerobot_logging") = m.attr("contextmanager")(suppress);

    // Present-position register (address, size in bytes) of each motor family.
    py::dict present_position;
    present_position["feetech"] = py::make_tuple(56, 2);
    present_position["dynamixel"] = py::make_tuple(132, 4);
    m.attr("_PRESENT_POSITION_ADDR") = present_position;

    ix::def(m, "scan_port_for_motors", &scan_port_for_motors,
            Sig()
                .arg("port", "str")
                .arg("motor_type", "str | None", py::none())
                .arg("timeout", "float", 1.0)
                .returns("tuple[dict[int, list[int]] | None, str | None]"),
            kScanPortDoc);
    ix::def(m, "_create_ports_table", &create_ports_table,
            Sig().arg("ports", "list[PortInfo]").arg("title", "str", "USB Serial Ports").returns("Table"),
            kCreatePortsTableDoc);
    ix::def(m, "find_robot_ports", &find_robot_ports,
            Sig()
                .arg("motor_type", "str | None", py::none())
                .arg("verbose", "bool", true)
                .arg("limit", "int | None", py::none())
                .arg("filter_known_vids", "bool", true)
                .returns("list[PortInfo]"),
            kFindRobotPortsDoc);
    ix::def(m, "save_port_config", &save_port_config,
            Sig().arg("robot_id", "str").arg("port_config", "RobotPortConfig").returns("Path"), kSavePortConfigDoc);
    ix::def(m, "load_port_config", &load_port_config,
            Sig().arg("robot_id", "str").returns("RobotPortConfig | None"), kLoadPortConfigDoc);
    ix::def(m, "get_port_for_robot", &get_port_for_robot, Sig().arg("robot_id", "str").returns("str | None"),
            kGetPortForRobotDoc);
    ix::def(m, "list_saved_configs", &list_saved_configs, Sig().returns("dict[str, RobotPortConfig]"),
            kListSavedConfigsDoc);
    ix::def(m, "interactive_port_selection", &interactive_port_selection,
            Sig()
                .arg("robot_id", "str")
                .arg("robot_type", "str", "follower")
                .arg("motor_type", "str | None", py::none())
                .returns("RobotPortConfig | None"),
            kInteractivePortSelectionDoc);
    ix::def(m, "show_saved_configs", &show_saved_configs, Sig().returns(""), "Display all saved port configurations.");
    ix::def(m, "get_setup_config_path", &get_setup_config_path, Sig().returns("Path"),
            "Get path to the capture setup configuration file.");
    ix::def(m, "save_capture_setup", &save_capture_setup, Sig().arg("setup", "CaptureSetup").returns("Path"),
            "Save capture setup for zero-arg capture on subsequent runs.");
    ix::def(m, "load_capture_setup", &load_capture_setup, Sig().returns("CaptureSetup | None"),
            "Load saved capture setup, if any.");
    ix::def(m, "resolve_setup_ports", &resolve_setup_ports,
            Sig().arg("setup", "CaptureSetup").returns("tuple[str | None, str | None]"), kResolveSetupPortsDoc);
    ix::def(m, "detect_leader_by_motion", &detect_leader_by_motion,
            Sig()
                .arg("port_a", "PortInfo")
                .arg("port_b", "PortInfo")
                .arg("duration", "float", 10.0)
                .arg("threshold", "int", 30)
                .returns("tuple[PortInfo, PortInfo]"),
            kDetectLeaderDoc);
    ix::def(m, "_manual_role_picker", &manual_role_picker,
            Sig().arg("port_a", "PortInfo").arg("port_b", "PortInfo").returns("tuple[PortInfo, PortInfo]"),
            "Fallback: let user manually pick which port is the leader.");
    ix::def(m, "detect_cameras", &detect_cameras, Sig().returns("list[tuple[int, int, int, int]]"),
            kDetectCamerasDoc);
}
