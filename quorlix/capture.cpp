// Recording with a robot: the logged observation of each frame, the fixed-rate control loop, the
// episode cycle that the browser commands, the browser's camera choice and the capture entry.
//
// The control loop is the real-time part. Everything that is this module's own work happens here
// in C++: the pacing arithmetic runs on the monotonic clock read natively, the shaping of each
// frame builds its mapping and float32 state vector without intermediate Python objects, method
// calls on the robot, the teleoperator and the session go out as vector calls with interned names,
// and the texts, names and argument tuples that every iteration uses are made once per module.
// Only the devices, the pipelines and the session are called through Python, as they must be; the
// pacing itself is LeRobot's precise_sleep, which leaves the GIL to the session's threads while it
// waits.
//
// The module's own functions call each other directly in C++ while they are the module's own; a
// program or a test that replaces one of them in the module is heard, as Python code would hear
// it, because each call site looks the name up first.
#include <quorlix_interop/interop.hpp>

#include <pybind11/numpy.h>

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace ix;

// The module's imported names, looked up at call time.
Globals global;

constexpr double kCommandPollLoop = 0.001;   // seconds a control step waits for a browser command
constexpr double kCommandPollWait = 0.01;    // seconds a poll between episodes waits
constexpr double kConnectTimeout = 600.0;    // seconds to wait for the browser to connect
constexpr long kFallbackFps = 30;            // recording rate when no camera reports a frame rate
constexpr size_t kKeyCacheSize = 64;

// ---------------------------------------------------------------------------------------------
// Objects made once when the module loads. They live in a capsule in the module's namespace, so
// that they are released with the module, with the GIL held.

struct State {
    // Texts compared with or sent to the browser, and the keys of a logged observation.
    py::object s_end, s_end_episode, s_retry_episode, s_start, s_select_cameras;
    py::object s_timestamp, s_state, s_image_prefix, s_camera_prefix, s_empty;
    py::object s_waiting, s_recording, s_idle, s_camera_selection;
    py::object s_episode, s_completed, s_retried, s_cameras, s_selected;
    py::object s_ended, s_reason, s_error, s_frames, s_delivered, s_not_delivered, s_pending;
    // Attribute and method names.
    py::object n_wait_for_command, n_is_connected, n_get_action, n_send_action;
    py::object n_get_observation, n_update_frame, n_log_frame, n_end_episode, n_reset_episode;
    py::object n_send_status, n_ndim, n_item, n_tolist, n_values, n_startswith;
    py::object n_episode_frame_count, n_connect, n_close, n_items, n_get_camera_selection;
    py::object n_episode_index, n_total_frame_count, n_delivery_counts;
    // Keyword names and the poll time-outs.
    py::object kw_timeout, kw_episode_end, poll_loop, poll_wait;
    // The clock that `time.perf_counter` is when the module loads.
    py::object perf_counter;
    // This module's own functions, to tell them from replacements.
    struct Own {
        py::object name, fn;
    };
    Own own_filter_cameras, own_build_observation, own_stream_preview, own_end_episode;
    Own own_wait_for_command, own_get_state_and_action, own_capture_frame, own_teleop_loop;
    Own own_run_session, own_run_camera_selection;
};

State* st = nullptr;
PyObject* this_module = nullptr;  // borrowed: the module outlives its functions

py::object intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// ---------------------------------------------------------------------------------------------
// Small calls through the interpreter

py::object call_method(py::handle obj, const py::object& name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

py::object call_method(py::handle obj, const py::object& name, py::handle arg) {
    return steal(PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr()));
}

py::object call_method(py::handle obj, const py::object& name, py::handle a, py::handle b) {
    PyObject* args[] = {obj.ptr(), a.ptr(), b.ptr()};
    return steal(PyObject_VectorcallMethod(name.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(keyword=value) with the one keyword named in `kwnames`.
py::object call_method_kw(py::handle obj, const py::object& name, const py::object& kwnames, py::handle value) {
    PyObject* args[] = {obj.ptr(), value.ptr()};
    return steal(PyObject_VectorcallMethod(name.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

// obj.name(a, b, keyword=value) with the one keyword named in `kwnames`.
py::object call_method_kw(py::handle obj, const py::object& name, py::handle a, py::handle b,
                          const py::object& kwnames, py::handle value) {
    PyObject* args[] = {obj.ptr(), a.ptr(), b.ptr(), value.ptr()};
    return steal(PyObject_VectorcallMethod(name.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

py::object call1(py::handle fn, py::handle arg) { return steal(PyObject_CallOneArg(fn.ptr(), arg.ptr())); }

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// key.startswith("observation.images."), natively for a text.
bool is_image_key(py::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(key.ptr(), st->s_image_prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return truthy(call_method(key, st->n_startswith, st->s_image_prefix));
}

// A dict whose items() is dict's own: iterated natively.
bool plain_dict(py::handle mapping) { return PyDict_CheckExact(mapping.ptr()); }

template <typename F>
void items_of(py::handle mapping, F&& f) {
    if (plain_dict(mapping)) {
        // The references are held while f runs, so that a change of the mapping by f cannot free
        // them; PyDict_Next stays within the table whatever happens to it.
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping.ptr(), &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object value = py::reinterpret_borrow<py::object>(v);
            f(key, value);
        }
        return;
    }
    for (py::handle item : call_method(mapping, st->n_items)) {
        py::object pair = py::reinterpret_borrow<py::object>(item);
        py::object key = steal(PySequence_GetItem(pair.ptr(), 0));
        py::object value = steal(PySequence_GetItem(pair.ptr(), 1));
        f(key, value);
    }
}

// list(action.values())
py::object action_list(py::handle action) {
    if (PyDict_CheckExact(action.ptr())) return steal(PyDict_Values(action.ptr()));
    return steal(PySequence_List(call_method(action, st->n_values).ptr()));
}

// ---------------------------------------------------------------------------------------------
// The clock: time.perf_counter, read natively while it is the interpreter's own.

struct Clock {
    py::object patched;  // a replacement of time.perf_counter, or null

    static Clock current() {
        py::object fn = global("time").attr("perf_counter");
        Clock c;
        if (!fn.is(st->perf_counter)) c.patched = fn;
        return c;
    }

    double now() const {
        if (!patched) {
            // The interpreter's perf_counter: CLOCK_MONOTONIC in nanoseconds, divided by 1e9.
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
            return static_cast<double>(ns) / 1e9;
        }
        double t = PyFloat_AsDouble(patched().ptr());
        if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return t;
    }
};

double as_double(py::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// A limit in seconds given by the caller, as a double that compares with clock differences as
// the Python number would (an int too large for a double is beyond every reading).
double limit_seconds(py::handle value) {
    if (PyLong_Check(value.ptr())) {
        double d = PyLong_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            int positive = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT);
            if (positive < 0) throw py::error_already_set();
            return positive == 1 ? HUGE_VAL : -HUGE_VAL;
        }
        return d;
    }
    return as_double(steal(PyNumber_Float(value.ptr())));
}

// ---------------------------------------------------------------------------------------------
// Shaping a processed observation

// Camera keys of the camera names seen so far ("front" -> "observation.images.cam_front"), so
// that the keys of a robot's cameras are made once and not for every frame.
class CameraKeys {
public:
    py::object operator()(py::handle name) {
        if (PyUnicode_CheckExact(name.ptr())) {
            for (auto& [known, key] : entries_) {
                if (known.ptr() == name.ptr()) return key;
            }
            for (auto& [known, key] : entries_) {
                if (PyUnicode_Compare(known.ptr(), name.ptr()) == 0) return key;
            }
            py::object key = make(name);
            if (entries_.size() < kKeyCacheSize) entries_.emplace_back(py::reinterpret_borrow<py::object>(name), key);
            return key;
        }
        return make(name);
    }

    static py::object make(py::handle name) {
        py::object text = steal(PyObject_Format(name.ptr(), st->s_empty.ptr()));
        return steal(PyUnicode_Concat(st->s_camera_prefix.ptr(), text.ptr()));
    }

private:
    std::vector<std::pair<py::object, py::object>> entries_;
};

// The NumPy names that shaping uses, as the module sees them when a call begins.
struct NumPy {
    py::object ndarray, number_types, array, float32;

    static NumPy current() {
        py::object np = global("np");
        NumPy n;
        n.ndarray = np.attr("ndarray");
        n.number_types = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)),
                                        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)),
                                        np.attr("floating"), np.attr("integer"));
        n.array = np.attr("array");
        n.float32 = np.attr("float32");
        return n;
    }

    bool is_array(py::handle v) const {
        if (PyType_Check(ndarray.ptr()) && Py_TYPE(ndarray.ptr()) == &PyType_Type) {
            return PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(ndarray.ptr()));
        }
        int r = PyObject_IsInstance(v.ptr(), ndarray.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
};

// The numbers of the "state" vector, in order. Kept as doubles while every value converts to
// float32 through a double exactly as NumPy converts it; any other value (a text inside an array,
// an integer beyond 2**53) turns the collection into a list of the Python values, which NumPy then
// converts itself, with its own results and errors.
class StateValues {
public:
    void clear() {
        doubles_.clear();
        objects_ = py::object();
    }

    void add(double x) {
        if (objects_) {
            append(steal(PyFloat_FromDouble(x)));
        } else {
            doubles_.push_back(x);
        }
    }

    // A value as `item()` or `tolist()` gives it.
    void add_object(py::handle v) {
        PyObject* p = v.ptr();
        if (PyFloat_CheckExact(p)) return add(PyFloat_AS_DOUBLE(p));
        if (PyBool_Check(p)) return add(p == Py_True ? 1.0 : 0.0);
        if (PyLong_CheckExact(p)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow == 0 && n <= kExact && n >= -kExact) return add(static_cast<double>(n));
        }
        to_objects();
        append(py::reinterpret_borrow<py::object>(v));
    }

    // The elements of a one-dimensional array read from its buffer; false when its element type
    // is not one that converts exactly (the caller then takes tolist()).
    bool add_buffer(py::handle array) {
        Py_buffer view;
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        bool done = read_buffer(view);
        PyBuffer_Release(&view);
        return done;
    }

    // The float32 vector: made and filled natively, or by np.array from the Python values.
    py::object make(const NumPy& np) const {
        if (objects_) {
            return np.array(objects_, "dtype"_a = np.float32);
        }
        py::array_t<float> out(static_cast<py::ssize_t>(doubles_.size()));
        float* dst = out.mutable_data();
        for (size_t i = 0; i < doubles_.size(); ++i) dst[i] = static_cast<float>(doubles_[i]);
        return out;
    }

private:
    static constexpr long long kExact = 1LL << 53;

    void append(const py::object& v) {
        if (PyList_Append(objects_.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }

    void to_objects() {
        if (objects_) return;
        objects_ = steal(PyList_New(0));
        for (double x : doubles_) append(steal(PyFloat_FromDouble(x)));
        doubles_.clear();
    }

    template <typename T>
    bool read_as(const Py_buffer& v) {
        if (v.itemsize != static_cast<Py_ssize_t>(sizeof(T))) return false;
        const char* base = static_cast<const char*>(v.buf);
        const Py_ssize_t n = v.shape[0], stride = v.strides[0];
        // Integers beyond 2**53 are left to NumPy (its conversion of a Python int).
        if constexpr (std::is_integral_v<T> && sizeof(T) >= 8) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                T x;
                std::memcpy(&x, base + i * stride, sizeof(T));
                if constexpr (std::is_signed_v<T>) {
                    if (x > kExact || x < -kExact) return false;
                } else {
                    if (x > static_cast<T>(kExact)) return false;
                }
            }
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            T x;
            std::memcpy(&x, base + i * stride, sizeof(T));
            add(static_cast<double>(x));
        }
        return true;
    }

    bool read_half(const Py_buffer& v) {
        if (v.itemsize != 2) return false;
        const char* base = static_cast<const char*>(v.buf);
        for (Py_ssize_t i = 0; i < v.shape[0]; ++i) {
            double x = PyFloat_Unpack2(base + i * v.strides[0], 1);
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            add(x);
        }
        return true;
    }

    bool read_buffer(const Py_buffer& v) {
        if (v.ndim != 1 || v.format == nullptr) return false;
        const char* f = v.format;
        if (f[0] == '@' || f[0] == '=' || (f[0] == '<' && PY_LITTLE_ENDIAN) || (f[0] == '>' && !PY_LITTLE_ENDIAN)) {
            ++f;
        }
        if (f[0] == '\0' || f[1] != '\0') return false;
        switch (f[0]) {
            case '?': return read_as<bool>(v);
            case 'b': return read_as<signed char>(v);
            case 'B': return read_as<unsigned char>(v);
            case 'h': return read_as<short>(v);
            case 'H': return read_as<unsigned short>(v);
            case 'i': return read_as<int>(v);
            case 'I': return read_as<unsigned int>(v);
            case 'l': return read_as<long>(v);
            case 'L': return read_as<unsigned long>(v);
            case 'q': return read_as<long long>(v);
            case 'Q': return read_as<unsigned long long>(v);
            case 'e': return read_half(v);
            case 'f': return read_as<float>(v);
            case 'd': return read_as<double>(v);
            default: return false;
        }
    }

    std::vector<double> doubles_;
    py::object objects_;  // a list once a value needs NumPy's own conversion
};

// What shaping needs between calls: the NumPy names, the camera keys, the state buffer.
struct Shaping {
    NumPy np = NumPy::current();
    CameraKeys keys;
    StateValues state;

    // Fills `out` with the image entries and then "state" of a processed observation. With
    // `selected`, image entries whose camera key is not in it are left out (the selection of a
    // logged observation applied while it is built).
    void build(py::handle processed, py::dict& out, py::handle selected) {
        state.clear();
        items_of(processed, [&](const py::object& key, const py::object& value) {
            if (equals(key, st->s_timestamp)) return;
            PyObject* v = value.ptr();
            if (np.is_array(value)) {
                long ndim = PyLong_AsLong(py::object(value.attr(st->n_ndim)).ptr());
                if (ndim == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (ndim >= 2) {
                    py::object camera_key = keys(key);
                    if (selected && !contains(selected, camera_key)) return;
                    out[camera_key] = value;
                } else if (ndim == 0) {
                    state.add_object(call_method(value, st->n_item));
                } else if (ndim == 1 && !state.add_buffer(value)) {
                    for (py::handle x : call_method(value, st->n_tolist)) state.add_object(x);
                }
                return;
            }
            if (PyFloat_CheckExact(v)) return state.add(PyFloat_AS_DOUBLE(v));
            int number = PyObject_IsInstance(v, np.number_types.ptr());
            if (number < 0) throw py::error_already_set();
            if (number == 1) state.add(as_double(steal(PyNumber_Float(v))));
        });
        out[st->s_state] = state.make(np);
    }
};

// ---------------------------------------------------------------------------------------------
// This module's functions as a program sees them

// The module function when a program replaced it, else null (call the C++ code).
py::object replaced(const State::Own& own) {
    py::object now = steal(PyObject_GetAttr(this_module, own.name.ptr()));
    return now.is(own.fn) ? py::object() : now;
}

// ---------------------------------------------------------------------------------------------
// Observation shaping

py::object filter_cameras(py::object obs, py::object selected_cameras) {
    py::dict out;
    items_of(obs, [&](const py::object& key, const py::object& value) {
        if (!is_image_key(key) || contains(selected_cameras, key)) out[key] = value;
    });
    return out;
}

py::object build_observation_for_logging(py::object obs_transition) {
    Shaping shaping;
    py::dict out;
    shaping.build(obs_transition, out, py::handle());
    return out;
}

py::object process_observation(py::handle robot, py::handle robot_observation_processor) {
    return call1(robot_observation_processor, call_method(robot, st->n_get_observation));
}

// The logged observation of one frame: the robot read once, its images filtered by the selection,
// "state" and then "timestamp".
py::object capture_frame(py::handle robot, py::handle robot_observation_processor, py::handle selected_cameras,
                         py::handle timestamp, Shaping& shaping) {
    py::object processed = process_observation(robot, robot_observation_processor);
    py::object build = replaced(st->own_build_observation);
    py::object filter = replaced(st->own_filter_cameras);
    if (!build && !filter) {
        py::dict out;
        shaping.build(processed, out, selected_cameras);
        out[st->s_timestamp] = timestamp;
        return out;
    }
    py::object obs;
    if (build) {
        obs = build(processed);
    } else {
        py::dict out;
        shaping.build(processed, out, py::handle());
        obs = std::move(out);
    }
    obs[st->s_timestamp] = timestamp;
    if (filter) return filter(obs, selected_cameras);
    return filter_cameras(obs, py::reinterpret_borrow<py::object>(selected_cameras));
}

py::object capture_frame_fn(py::object robot, py::object robot_observation_processor, py::object selected_cameras,
                            py::object timestamp) {
    Shaping shaping;
    return capture_frame(robot, robot_observation_processor, selected_cameras, timestamp, shaping);
}

// Through the module name, as the loops call it.
py::object capture_frame_call(py::handle robot, py::handle rop, py::handle selected, py::handle timestamp,
                              Shaping& shaping) {
    if (py::object f = replaced(st->own_capture_frame)) return f(robot, rop, selected, timestamp);
    return capture_frame(robot, rop, selected, timestamp, shaping);
}

// The processed teleoperator action: the raw action through the pipeline, paired with the robot
// state. No robot has a state apart from its observation, and reading the observation means
// reading the cameras, which no control step can afford; LeRobot's default pipelines take the
// pair with no observation (None) and use none, so None is the state given.
py::object read_action(py::handle teleop, py::handle teleop_action_processor) {
    py::object raw = call_method(teleop, st->n_get_action);
    py::object pair = steal(PyTuple_Pack(2, raw.ptr(), Py_None));
    return call1(teleop_action_processor, pair);
}

py::object get_robot_state_and_action(py::object robot, py::object teleop, py::object teleop_action_processor) {
    return py::make_tuple(py::none(), read_action(teleop, teleop_action_processor));
}

// The action of this control step, through the module name.
py::object read_action_call(py::handle robot, py::handle teleop, py::handle tap) {
    if (py::object f = replaced(st->own_get_state_and_action)) {
        return steal(PySequence_GetItem(f(robot, teleop, tap).ptr(), 1));
    }
    return read_action(teleop, tap);
}

void stream_preview_frames(py::handle robot, py::handle robot_observation_processor, py::handle session,
                           Shaping& shaping) {
    py::object processed = process_observation(robot, robot_observation_processor);
    items_of(processed, [&](const py::object& key, const py::object& value) {
        if (!shaping.np.is_array(value)) return;
        long ndim = PyLong_AsLong(py::object(value.attr(st->n_ndim)).ptr());
        if (ndim == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (ndim == 3) call_method(session, st->n_update_frame, shaping.keys(key), value);
    });
}

void stream_preview_frames_fn(py::object robot, py::object robot_observation_processor, py::object session) {
    Shaping shaping;
    stream_preview_frames(robot, robot_observation_processor, session, shaping);
}

// ---------------------------------------------------------------------------------------------
// The closing frame and the wait between episodes

void log_info(const std::string& text) { global("logging").attr("info")(text); }
void log_info(py::handle text) { global("logging").attr("info")(text); }
void log_warning(const std::string& text) { global("logging").attr("warning")(text); }

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::object seconds(double value) { return steal(PyFloat_FromDouble(value)); }

// Logs the closing frame of an episode (a fresh action and frame, flagged as the episode's end)
// and ends the episode on the backend.
void end_episode(py::handle robot, py::handle teleop, py::handle rop, py::handle tap, py::handle session,
                 py::handle selected, py::handle timestamp, Shaping& shaping) {
    py::object action = read_action_call(robot, teleop, tap);
    py::object frame = capture_frame_call(robot, rop, selected, timestamp, shaping);
    call_method_kw(session, st->n_log_frame, frame, action_list(action), st->kw_episode_end, Py_True);
    call_method(session, st->n_end_episode);
}

void end_episode_fn(py::object robot, py::object teleop, py::object robot_observation_processor,
                    py::object teleop_action_processor, py::object session, py::object selected_cameras,
                    py::object timestamp) {
    Shaping shaping;
    end_episode(robot, teleop, robot_observation_processor, teleop_action_processor, session, selected_cameras,
                timestamp, shaping);
}

void end_episode_call(py::handle robot, py::handle teleop, py::handle rop, py::handle tap, py::handle session,
                      py::handle selected, double timestamp, Shaping& shaping) {
    py::object ts = seconds(timestamp);
    if (py::object f = replaced(st->own_end_episode)) {
        f(robot, teleop, rop, tap, session, selected, ts);
        return;
    }
    end_episode(robot, teleop, rop, tap, session, selected, ts, shaping);
}

bool session_connected(py::handle session) {
    return truthy(steal(PyObject_GetAttr(session.ptr(), st->n_is_connected.ptr())));
}

// Polls the browser until it sends an accepted command or "end", or is gone ("end"), pushing one
// preview frame per camera between polls.
py::object wait_for_command(py::object session, py::object robot, py::object robot_observation_processor,
                            py::object accept) {
    Shaping shaping;
    for (;;) {
        py::object command = call_method_kw(session, st->n_wait_for_command, st->kw_timeout, st->poll_wait);
        if (PyUnicode_Check(command.ptr()) && (contains(accept, command) || equals(command, st->s_end))) {
            return command;
        }
        if (!session_connected(session)) return st->s_end;
        if (py::object f = replaced(st->own_stream_preview)) {
            f(robot, robot_observation_processor, session);
        } else {
            stream_preview_frames(robot, robot_observation_processor, session, shaping);
        }
        check_signals();
    }
}

py::object wait_for_command_call(py::handle session, py::handle robot, py::handle rop, py::handle accept) {
    if (py::object f = replaced(st->own_wait_for_command)) {
        return f(session, robot, rop, "accept"_a = accept);
    }
    return wait_for_command(py::reinterpret_borrow<py::object>(session), py::reinterpret_borrow<py::object>(robot),
                            py::reinterpret_borrow<py::object>(rop), py::reinterpret_borrow<py::object>(accept));
}

// ---------------------------------------------------------------------------------------------
// The control loop

// Seconds of one control step: one frame period when the frame rate is above the minimum control
// rate, else the frame period divided by the smallest whole number that reaches that rate.
double control_interval(py::handle fps, py::handle min_control_frequency_hz) {
    py::object one = seconds(1.0);
    int above = PyObject_RichCompareBool(fps.ptr(), min_control_frequency_hz.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    if (above == 1) return as_double(steal(PyNumber_TrueDivide(one.ptr(), fps.ptr())));
    py::object quotient = steal(PyNumber_FloorDivide(min_control_frequency_hz.ptr(), fps.ptr()));
    py::object multiplier = steal(PyNumber_Long(quotient.ptr()));
    py::object remainder = steal(PyNumber_Remainder(min_control_frequency_hz.ptr(), fps.ptr()));
    if (!equals(remainder, py::int_(0))) multiplier = steal(PyNumber_Add(multiplier.ptr(), py::int_(1).ptr()));
    py::object effective_frequency = steal(PyNumber_Multiply(fps.ptr(), multiplier.ptr()));
    return as_double(steal(PyNumber_TrueDivide(one.ptr(), effective_frequency.ptr())));
}

// ---------------------------------------------------------------------------------------------
// Real-time priority of the loop's thread
//
// Under load a thread of normal priority loses its processor in the spinning end of the pacing
// wait, and is woken late when the GIL comes free, so the step starts late. As robot controllers
// do, the thread that runs the control loop is raised to SCHED_FIFO at a modest priority for the
// loop's duration where the process is allowed to (an RLIMIT_RTPRIO limit or CAP_SYS_NICE; see
// the README), and set back as it was when the loop ends. Elsewhere it stays as it is. The
// priority lies below that of the kernel's interrupt threads on a real-time kernel, which serve
// the motors' USB adapters. Threads started from the loop meanwhile (the upload workers start on
// the first frame) and child processes do not inherit the policy (SCHED_RESET_ON_FORK). The loop
// itself never spins: the only spin is the end of LeRobot's pacing wait, bounded by it.

constexpr int kLoopPriority = 10;

class RealTimeLoopThread {
public:
    RealTimeLoopThread() {
        policy_ = sched_getscheduler(0);
        if (policy_ < 0 || sched_getparam(0, &param_) != 0) return;
        const int base = policy_ & ~SCHED_RESET_ON_FORK;
        if (base == SCHED_FIFO || base == SCHED_RR || base == SCHED_DEADLINE) return;  // already real-time
        sched_param raised{};
        raised.sched_priority = kLoopPriority;
        int err = set(SCHED_FIFO | SCHED_RESET_ON_FORK, raised);
        rlimit limit{};
        if (err == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(kLoopPriority)) {
            raised.sched_priority = static_cast<int>(limit.rlim_cur);  // the highest the limit grants
            err = set(SCHED_FIFO | SCHED_RESET_ON_FORK, raised);
        }
        if (err != 0) {
            global("logging").attr("debug")("Control loop at normal priority: real-time scheduling not permitted (" +
                                            std::string(std::strerror(err)) + ")");
            return;
        }
        raised_ = true;
        try {
            global("logging").attr("debug")("Control loop at real-time priority (SCHED_FIFO " +
                                            std::to_string(raised.sched_priority) + ")");
        } catch (...) {
            restore();  // no destructor runs for a constructor that throws
            throw;
        }
    }

    ~RealTimeLoopThread() { restore(); }

    RealTimeLoopThread(const RealTimeLoopThread&) = delete;
    RealTimeLoopThread& operator=(const RealTimeLoopThread&) = delete;

private:
    void restore() {
        if (!raised_) return;
        raised_ = false;
        // Without CAP_SYS_NICE the reset-on-fork flag cannot be cleared again; the policy and
        // priority go back all the same.
        if (set(policy_, param_) == EPERM) set(policy_ | SCHED_RESET_ON_FORK, param_);
    }

    // The calling thread's policy (pid 0 is the calling thread); the error number, 0 on success.
    static int set(int policy, const sched_param& param) {
        return sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
    }

    int policy_ = -1;
    sched_param param_{};
    bool raised_ = false;
};

// A thread that waits for the GIL sleeps up to the interpreter's switch interval (5 ms by
// default) before it asks the holder to let go, and when the GIL comes free while another waiter
// was woken for it, the rest sleep on until that interval ends. With the video tracks, the upload
// workers and any other Python thread of the program wanting the GIL, each of the loop's takes of
// the GIL can cost it that much. While the loop runs the interval is shortened; a shorter one
// that the program set stays, and the program's own value comes back when the loop ends (unless
// the program changed it meanwhile).
constexpr double kLoopSwitchInterval = 0.0002;  // seconds

class ShortSwitchInterval {
public:
    ShortSwitchInterval() : sys_(import("sys")) {
        saved_ = as_double(sys_.attr("getswitchinterval")());
        if (saved_ <= kLoopSwitchInterval) return;
        sys_.attr("setswitchinterval")(kLoopSwitchInterval);
        changed_ = true;
    }

    ~ShortSwitchInterval() {
        if (!changed_) return;
        try {
            // The interpreter keeps whole microseconds: ours is the value within a tenth of one.
            const double now = as_double(sys_.attr("getswitchinterval")());
            if (std::fabs(now - kLoopSwitchInterval) < 1e-7) sys_.attr("setswitchinterval")(saved_);
        } catch (py::error_already_set&) {
            // Nothing to do about it while the loop ends (the interpreter is shutting down).
        }
    }

    ShortSwitchInterval(const ShortSwitchInterval&) = delete;
    ShortSwitchInterval& operator=(const ShortSwitchInterval&) = delete;

private:
    py::object sys_;
    double saved_ = 0.0;
    bool changed_ = false;
};

py::object optional_attr(py::handle obj, const char* name);

// Whether the robot can carry out any entry of the action: a robot that declares its action
// entries (LeRobot's `action_features`) gets only actions naming at least one of them. LeRobot's
// keyboard teleoperator names the keys held down, which no arm takes, and an SO arm given an
// action without any of its joints fails instead of holding still.
bool robot_takes(const py::object& features, py::handle action) {
    if (!features || !PyDict_Check(features.ptr()) || !PyDict_Check(action.ptr())) return true;
    PyObject* key = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(action.ptr(), &pos, &key, nullptr)) {
        int found = PyDict_Contains(features.ptr(), key);
        if (found < 0) throw py::error_already_set();
        if (found == 1) return true;
    }
    return false;
}

// The deadlines of an episode's frames: start + k * interval for k = 1, 2, ...
class FrameSchedule {
public:
    FrameSchedule(double start, double interval) : start_(start), interval_(interval) {}

    // Whether a frame is due at `now`. When one is, it is taken: the next deadline is the first one
    // after `now`, so that a step that finds several due takes one frame, not a burst of them.
    bool take(double now) {
        if (now < due()) return false;
        ++k_;
        if (due() <= now) {
            const double behind = std::floor((now - start_) / interval_);
            if (behind + 1.0 > static_cast<double>(k_)) k_ = static_cast<long long>(behind) + 1;
            while (due() <= now) ++k_;  // rounding of the division
        }
        return true;
    }

private:
    double due() const { return start_ + static_cast<double>(k_) * interval_; }

    double start_, interval_;
    long long k_ = 1;
};

py::object teleop_loop(py::object teleop, py::object robot, py::object fps, py::object teleop_action_processor,
                       py::object robot_observation_processor, py::object selected_cameras, py::object duration,
                       py::object session, py::object min_control_frequency_hz) {
    const Clock clock = Clock::current();
    double start = clock.now();
    const double observation_interval_s = as_double(steal(PyNumber_TrueDivide(seconds(1.0).ptr(), fps.ptr())));
    const double control_interval_s = control_interval(fps, min_control_frequency_hz);
    // Frames are due on fixed deadlines of the episode clock, start + k / fps (k = 1, 2, ...), so
    // that the recorded rate is the declared one: a late frame does not push the later ones back.
    FrameSchedule frames(start, observation_interval_s);

    const bool with_session = !session.is_none();
    const bool with_duration = !duration.is_none();
    const double duration_s = with_duration ? limit_seconds(duration) : 0.0;
    const py::object precise_sleep = global("precise_sleep");
    const py::object action_features = optional_attr(robot, "action_features");
    Shaping shaping;
    const RealTimeLoopThread realtime;
    const ShortSwitchInterval switch_interval;

    auto leave = [&](const py::object& reason) { return py::make_tuple(reason, seconds(start)); };
    auto close_episode = [&]() {
        end_episode_call(robot, teleop, robot_observation_processor, teleop_action_processor, session,
                         selected_cameras, clock.now() - start, shaping);
    };

    for (;;) {
        const double loop_start = clock.now();

        if (with_session) {
            py::object command = call_method_kw(session, st->n_wait_for_command, st->kw_timeout, st->poll_loop);
            // Nothing arrived (most steps): only the connection is tested.
            const bool none = command.is_none();
            if (!none && equals(command, st->s_end)) {
                log_info("Stop recording requested");
                return leave(st->s_end);
            }
            // A lost browser ends the episode before any command of the same poll is acted on.
            if (!session_connected(session)) {
                log_info("Browser disconnected");
                return leave(st->s_end);
            }
            if (!none && equals(command, st->s_end_episode)) {
                close_episode();
                log_info("Episode ended.");
                return leave(st->s_end_episode);
            }
            if (!none && equals(command, st->s_retry_episode)) {
                // The episode starts over on a new clock, and its frames on deadlines of that clock.
                call_method(session, st->n_reset_episode);
                py::dict data;
                data[st->s_retried] = py::bool_(true);
                call_method(session, st->n_send_status, st->s_recording, data);
                start = clock.now();
                frames = FrameSchedule(start, observation_interval_s);
                log_info("Episode reset. Recording restarted.");
                continue;
            }
            // Any other command (start, select_cameras, an arrow mapping) is not for this loop.
        }

        py::object action = read_action_call(robot, teleop, teleop_action_processor);

        // A step that finds a frame due takes it, timed on the episode clock when it is read.
        if (frames.take(clock.now())) {
            const double taken = clock.now();
            py::object obs = capture_frame_call(robot, robot_observation_processor, selected_cameras,
                                                seconds(taken - start), shaping);
            if (with_session) {
                items_of(obs, [&](const py::object& key, const py::object& value) {
                    if (is_image_key(key)) call_method(session, st->n_update_frame, key, value);
                });
                call_method(session, st->n_log_frame, obs, action_list(action));
            }
        }

        if (robot_takes(action_features, action)) call_method(robot, st->n_send_action, action);

        // Pacing from the top of this step; LeRobot's precise_sleep returns at once for an overrun.
        const double dt_s = clock.now() - loop_start;
        call1(precise_sleep, seconds(control_interval_s - dt_s));

        if (with_duration && clock.now() - start >= duration_s) {
            if (with_session) close_episode();
            return leave(py::str("duration"));
        }
        check_signals();
    }
}

// ---------------------------------------------------------------------------------------------
// The recording session

void send_status(py::handle session, const py::object& status, py::dict data) {
    call_method(session, st->n_send_status, status, data);
}

py::dict episode_data(long long episode) {
    py::dict data;
    data[st->s_episode] = py::int_(episode);
    return data;
}

// The recording frame rate: the smallest non-zero camera frame rate.
py::object recording_fps(py::handle robot) {
    py::list cam_fps;
    for (py::handle camera : call_method(robot.attr("config").attr("cameras"), st->n_values)) {
        py::object fps = camera.attr("fps");
        if (truthy(fps)) cam_fps.append(fps);
    }
    py::object camera_fps;
    if (cam_fps.empty()) {
        camera_fps = py::int_(kFallbackFps);
        log_warning(cat("No camera has a non-zero frame rate: recording at ", camera_fps, " fps"));
    } else {
        py::object builtins = import("builtins");
        camera_fps = builtins.attr("min")(cam_fps);
        if (py::len(py::set(cam_fps)) > 1) {
            log_warning(cat("Cameras have different FPS values: ", cam_fps, ". Using minimum (", camera_fps,
                            ") to avoid dropping frames."));
        }
    }
    log_info(cat("Using camera FPS: ", camera_fps));
    return camera_fps;
}

py::object robot_type_of(py::handle robot) {
    PyObject* name = nullptr;
    if (PyObject_GetOptionalAttr(robot.ptr(), intern("name").ptr(), &name) < 0) throw py::error_already_set();
    if (name == nullptr) return py::str("unknown");
    return py::reinterpret_steal<py::object>(name);
}

py::object run_camera_selection_call(py::handle cfg, py::handle session, py::handle robot, py::handle rop,
                                     py::handle camera_names);

py::object teleop_loop_call(py::handle teleop, py::handle robot, py::handle fps, py::handle duration,
                            py::handle tap, py::handle rop, py::handle session, py::handle selected) {
    if (py::object f = replaced(st->own_teleop_loop)) {
        return f("teleop"_a = teleop, "robot"_a = robot, "fps"_a = fps, "duration"_a = duration,
                 "teleop_action_processor"_a = tap, "robot_observation_processor"_a = rop, "session"_a = session,
                 "selected_cameras"_a = selected);
    }
    auto obj = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    return teleop_loop(obj(teleop), obj(robot), obj(fps), obj(tap), obj(rop), obj(selected), obj(duration),
                       obj(session), seconds(100.0));
}

// An error of this module's C++ code (never expected) as the Python error it would be.
py::error_already_set as_python_error(const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// How a session ends

// The one-line text of an error, its type and message, as the operator's page and the command
// line show it.
std::string error_line(py::handle error) {
    std::string type = "error";
    std::string message;
    try {
        type = py::str(py::type::handle_of(error).attr("__name__"));
        message = py::str(error);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;  // an error's text that cannot be made leaves its type
    }
    std::string line;
    bool blank = false;
    for (char c : message) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (space) {
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    return line.empty() ? type : type + ": " + line;
}

// a > b with Python's comparison.
bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The final status "ended" to the browser, sent just before the session is closed, while the
// control channel is still open: why the session ends, and whether an error ended it. Nothing is
// sent once the browser is gone. Telling the browser never stands in the way of closing the
// session: a failure to send is let go.
void send_ended(py::handle session, const std::string& reason, bool error) {
    try {
        if (!session_connected(session)) return;
        py::dict data;
        data[st->s_reason] = py::str(reason);
        data[st->s_error] = py::bool_(error);
        send_status(session, st->s_ended, data);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

constexpr const char* kEndedByOperator = "Session ended by the operator";
constexpr const char* kInterrupted = "Interrupted on the robot computer";

// The session's delivery figures (a mapping of "frames", "delivered", "not_delivered" and
// "pending") for one upload episode, or for the whole session with None; null when the session
// keeps no such figures.
py::object delivery_counts(py::handle session, py::handle episode) {
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttr(session.ptr(), st->n_delivery_counts.ptr(), &method) < 0) {
        throw py::error_already_set();
    }
    if (method == nullptr) return py::object();
    return call1(steal(method), episode);
}

// What the capture entry learns of a session it ran: the error that ended the episode cycle
// (already logged as "Session error"), and the session's frames and how many of them did not
// reach the backend (null when the session keeps no delivery figures).
struct SessionOutcome {
    py::object error;
    py::object frames;
    py::object undelivered;
};

// Logs the end-of-session summary once the session is closed: the episodes the backend confirmed,
// the frames recorded and, where the session counts them, the frames not delivered (given up or
// still pending), at WARNING when there are any.
void log_summary(py::handle session, SessionOutcome* outcome) {
    py::object episodes = session.attr(st->n_episode_index);
    py::object counts = delivery_counts(session, py::none());
    if (!counts) {
        py::object frames = session.attr(st->n_total_frame_count);
        log_info(cat("Session summary: ", episodes, " episode(s), ", frames, " frames recorded"));
        if (outcome != nullptr) outcome->frames = frames;
        return;
    }
    py::object frames = counts[st->s_frames];
    py::object undelivered = steal(PyNumber_Add(py::object(counts[st->s_not_delivered]).ptr(),
                                                py::object(counts[st->s_pending]).ptr()));
    const std::string line = cat("Session summary: ", episodes, " episode(s), ", frames, " frames recorded, ",
                                 undelivered, " not delivered");
    if (greater(undelivered, py::int_(0))) {
        log_warning(line);
    } else {
        log_info(line);
    }
    if (outcome != nullptr) {
        outcome->frames = frames;
        outcome->undelivered = undelivered;
    }
}

// Closes the session on a way out that carries an error or an interrupt, which goes on
// afterwards: a failure of the close is logged in one line, unless it is itself an interrupt (a
// second Ctrl-C), which then goes on in its place. A session that had connected is summed up.
void close_quietly(py::handle session, bool with_export, bool connected, SessionOutcome* outcome) {
    try {
        session.attr(st->n_close)("export"_a = with_export, "blocking"_a = true);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        log_warning("Closing the session failed: " + error_line(e.value()));
        return;
    }
    if (!connected) return;
    try {
        log_summary(session, outcome);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

py::object run_session_impl(py::object robot, py::object teleop, py::object teleop_action_processor,
                            py::object robot_observation_processor, py::object camera_names,
                            py::object selected_cameras, py::object robot_cfg, py::object teleop_cfg,
                            py::object duration, py::object user_id, SessionOutcome* outcome) {
    py::object camera_fps = recording_fps(robot);

    // Connection. From here on the session is closed on every way out: its loop thread and the
    // peer must not outlive it.
    py::object session_class = import("quorlix.session").attr("TavemoSession");
    py::object session = session_class("camera_names"_a = camera_names, "repo_id"_a = "teleoperation",
                                       "robot_type"_a = robot_type_of(robot), "fps"_a = camera_fps,
                                       "user_id"_a = user_id);
    bool connected = false;
    try {
        connected = truthy(session.attr(st->n_connect)("timeout"_a = kConnectTimeout));
    } catch (py::error_already_set&) {
        close_quietly(session, false, false, nullptr);
        throw;
    }
    if (!connected) {
        log_warning("Connection timeout");
        call_method(session, st->n_close);
        return py::none();
    }
    log_info("Browser connected");

    // Camera choice, when none is known. An error or interrupt during the choice closes the
    // session, telling the browser why, and goes on to the caller.
    if (!truthy(selected_cameras)) {
        try {
            py::object cfg = global("TeleoperateConfig")("teleop"_a = teleop_cfg, "robot"_a = robot_cfg,
                                                         "selected_cameras"_a = py::list());
            selected_cameras =
                run_camera_selection_call(cfg, session, robot, robot_observation_processor, camera_names);
        } catch (py::error_already_set& e) {
            const bool interrupted = e.matches(PyExc_KeyboardInterrupt);
            send_ended(session, interrupted ? std::string(kInterrupted) : error_line(e.value()), !interrupted);
            close_quietly(session, false, true, outcome);
            throw;
        }
        if (selected_cameras.is_none()) {
            send_ended(session, kEndedByOperator, false);
            call_method(session, st->n_close);
            log_summary(session, outcome);
            return py::none();
        }
    }

    // Episode cycle: waiting, recording, idle, until the browser ends the session
    bool export_dataset = false;
    auto close = [&](bool with_export) {
        session.attr(st->n_close)("export"_a = with_export, "blocking"_a = true);
    };
    try {
        try {
            const Clock clock = Clock::current();
            Shaping shaping;
            py::set accept_start;
            accept_start.add(st->s_start);
            int counted_attr = PyObject_HasAttrWithError(session.ptr(), st->n_delivery_counts.ptr());
            if (counted_attr < 0) throw py::error_already_set();
            const bool counted = counted_attr == 1;
            long long episode_count = 0;
            for (;;) {
                send_status(session, st->s_waiting, episode_data(episode_count + 1));
                py::object cmd = wait_for_command_call(session, robot, robot_observation_processor, accept_start);
                if (equals(cmd, st->s_end)) {
                    export_dataset = true;
                    break;
                }
                ++episode_count;
                send_status(session, st->s_recording, episode_data(episode_count));
                // The upload episode being recorded (a retry records it again under the same index).
                py::object upload_episode = counted ? py::object(session.attr(st->n_episode_index)) : py::object();
                py::object result = teleop_loop_call(teleop, robot, camera_fps, duration, teleop_action_processor,
                                                     robot_observation_processor, session, selected_cameras);
                py::object reason = steal(PySequence_GetItem(result.ptr(), 0));
                if (equals(reason, st->s_end)) {
                    // The open episode gets its closing frame on its own clock when it holds frames.
                    int has_frames = PyObject_RichCompareBool(session.attr(st->n_episode_frame_count).ptr(),
                                                              py::int_(0).ptr(), Py_GT);
                    if (has_frames < 0) throw py::error_already_set();
                    if (has_frames == 1) {
                        double clock_start = as_double(steal(PySequence_GetItem(result.ptr(), 1)));
                        end_episode_call(robot, teleop, robot_observation_processor, teleop_action_processor,
                                         session, selected_cameras, clock.now() - clock_start, shaping);
                    }
                    export_dataset = true;
                    break;
                }
                py::dict idle = episode_data(episode_count);
                idle[st->s_completed] = py::bool_(true);
                // What became of the frames of the episode just ended, as the upload client counts
                // them right after the episode end.
                if (counted) {
                    py::object counts = delivery_counts(session, upload_episode);
                    for (const py::object* key :
                         {&st->s_frames, &st->s_delivered, &st->s_not_delivered, &st->s_pending}) {
                        if (contains(counts, *key)) idle[*key] = counts[*key];
                    }
                }
                send_status(session, st->s_idle, idle);
            }
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::exception& e) {
            throw as_python_error(e);
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            log_info("KeyboardInterrupt - exiting without export");
            send_ended(session, kInterrupted, false);
            close_quietly(session, false, true, outcome);
            throw;
        }
        if (!e.matches(PyExc_Exception)) {
            close(export_dataset);
            throw;
        }
        global("logging").attr("error")("Session error", "exc_info"_a = e.value());
        if (outcome != nullptr) outcome->error = e.value();
        // The episode that was open is not ended: its frames are reported, not passed off as an
        // episode. The episodes ended before the error are still exported.
        bool any_ended = false;
        try {
            py::object open_frames = session.attr(st->n_episode_frame_count);
            if (greater(open_frames, py::int_(0))) {
                log_warning(cat("Episode ", session.attr(st->n_episode_index), " not ended: its ", open_frames,
                                " frames were recorded before the session error"));
            }
            any_ended = greater(session.attr(st->n_episode_index), py::int_(0));
        } catch (py::error_already_set& inner) {
            if (!is_ordinary(inner)) {
                close_quietly(session, false, true, outcome);
                throw;
            }
        }
        send_ended(session, error_line(e.value()), true);
        close(any_ended);
        log_summary(session, outcome);
        return selected_cameras;
    }
    send_ended(session, kEndedByOperator, false);
    close(export_dataset);
    log_summary(session, outcome);
    return selected_cameras;
}

py::object run_session(py::object robot, py::object teleop, py::object teleop_action_processor,
                       py::object robot_observation_processor, py::object camera_names, py::object selected_cameras,
                       py::object robot_cfg, py::object teleop_cfg, py::object duration, py::object user_id) {
    return run_session_impl(std::move(robot), std::move(teleop), std::move(teleop_action_processor),
                            std::move(robot_observation_processor), std::move(camera_names),
                            std::move(selected_cameras), std::move(robot_cfg), std::move(teleop_cfg),
                            std::move(duration), std::move(user_id), nullptr);
}

py::object run_session_call(py::handle robot, py::handle teleop, py::handle tap, py::handle rop,
                            py::handle camera_names, py::handle selected, py::handle robot_cfg, py::handle teleop_cfg,
                            py::handle duration, SessionOutcome* outcome) {
    if (py::object f = replaced(st->own_run_session)) {
        return f(robot, teleop, tap, rop, camera_names, selected, "robot_cfg"_a = robot_cfg,
                 "teleop_cfg"_a = teleop_cfg, "duration"_a = duration);
    }
    auto obj = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    return run_session_impl(obj(robot), obj(teleop), obj(tap), obj(rop), obj(camera_names), obj(selected),
                            obj(robot_cfg), obj(teleop_cfg), obj(duration), py::none(), outcome);
}

// ---------------------------------------------------------------------------------------------
// Connecting the devices

// An attribute that may be missing (or whose lookup fails): a null object then, and for None.
py::object optional_attr(py::handle obj, const char* name) {
    if (!obj) return py::object();
    try {
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttrString(obj.ptr(), name, &value) < 0) throw py::error_already_set();
        if (value == nullptr || value == Py_None) {
            Py_XDECREF(value);
            return py::object();
        }
        return py::reinterpret_steal<py::object>(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

// `the follower arm "my_follower" on /dev/ttyACM0`: what the operator knows the device by (the
// type name is left out: one configuration class of the library serves several arm models).
// Whatever the device does not tell is left out.
std::string describe_device(py::handle device, bool is_robot) {
    py::object cfg = optional_attr(device, "config");
    py::object id = optional_attr(device, "id");
    if (!id) id = optional_attr(cfg, "id");
    py::object port = optional_attr(cfg, "port");
    std::string text = "the ";
    text += is_robot ? "follower arm" : (port ? "leader arm" : "teleoperator");
    if (id) text += cat(" \"", id, "\"");
    if (port) text += cat(" on ", port);
    return text;
}

// Connects one device. An ordinary error of the library (a motor that does not answer or has the
// wrong model, a port that cannot be opened, a calibration that does not match the motors) comes
// out as DeviceConnectionError with one message that names the device, the library's error as its
// cause. LeRobot asks on the terminal when no calibration file matches the motors; without a
// terminal that question ends in EOFError, which is told as what it means.
void connect_device(py::handle device, bool is_robot) {
    try {
        device.attr("connect")();
        // A device can come back from connect() unconnected: LeRobot's keyboard teleoperator
        // only warns when it finds no X display to listen to, and then fails on its first read.
        py::object connected = optional_attr(device, "is_connected");
        if (connected && !truthy(connected)) {
            std::string reason = "it reports that it is not connected after connecting";
            if (!is_robot && !optional_attr(optional_attr(device, "config"), "port")) {
                reason += " (LeRobot's keyboard teleoperator listens to the keys of an X display through pynput, "
                          "and finds none here: no DISPLAY, a Wayland session, or pynput is missing; use --leader "
                          "or run it in the robot computer's desktop session)";
            }
            raise(global("DeviceConnectionError")(cat("Could not connect ", describe_device(device, is_robot), ": ",
                                                      reason)));
        }
    } catch (py::error_already_set& e) {
        if (e.matches(global("DeviceConnectionError"))) throw;
        if (!e.matches(PyExc_Exception)) throw;
        std::string reason;
        if (e.matches(PyExc_EOFError)) {
            reason = "it needs calibrating: its motors do not match its calibration file";
            PyObject* path = nullptr;
            if (PyObject_GetOptionalAttrString(device.ptr(), "calibration_fpath", &path) < 0) PyErr_Clear();
            if (path != nullptr) {
                reason += cat(" (", py::reinterpret_steal<py::object>(path), ")");
            }
            reason += ", or it has none, and LeRobot asks on the terminal, which this run does not have. "
                      "Run the command in a terminal to calibrate it.";
        } else {
            // The library's text, without its blank lines; a multi-line diagnosis (the motors
            // found and expected) keeps its lines.
            py::object text = py::str(e.value());
            std::string lines;
            for (py::handle line : text.attr("splitlines")()) {
                py::object stripped = line.attr("rstrip")();
                if (!truthy(stripped.attr("strip")())) continue;
                if (!lines.empty()) lines += "\n";
                lines += py::str(stripped).cast<std::string>();
            }
            if (lines.empty()) lines = py::str(py::type::of(e.value()).attr("__name__")).cast<std::string>();
            reason = lines;
        }
        std::string message = cat("Could not connect ", describe_device(device, is_robot), ": ", reason);
        py::object error = global("DeviceConnectionError")(message);
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        raise(error);
    }
}

void connect_device_fn(py::object device, py::object role) {
    bool is_robot = equals(role, py::str("robot"));
    if (!is_robot && !equals(role, py::str("teleoperator"))) {
        raise(PyExc_ValueError, cat("role must be 'robot' or 'teleoperator', got ", py::repr(role)));
    }
    connect_device(device, is_robot);
}

// ---------------------------------------------------------------------------------------------
// The capture entry

// Disconnects the teleoperator and then the robot, each once, whatever the other one did. With
// `quiet` (another error or an interrupt is on its way out) a failure is logged in one line;
// otherwise the first failure is raised once both were attempted, and a second one logged.
void disconnect_devices(py::handle teleop, py::handle robot, bool quiet) {
    std::optional<py::error_already_set> first;
    for (py::handle device : {teleop, robot}) {
        try {
            device.attr("disconnect")();
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
            if (!quiet && !first) {
                first.emplace(std::move(e));
                continue;
            }
            log_warning(cat("Disconnecting ", py::repr(device), " failed: ", error_line(e.value())));
        }
    }
    if (first) throw std::move(*first);
}

void teleoperate(py::object cfg) {
    global("init_logging")();
    log_info(py::str(global("pformat")(global("asdict")(cfg))));

    py::object teleop = global("make_teleoperator_from_config")(cfg.attr("teleop"));
    py::object robot = global("make_robot_from_config")(cfg.attr("robot"));
    std::vector<py::object> pipelines;
    for (py::handle p : global("make_default_processors")()) {
        if (pipelines.size() == 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        pipelines.push_back(py::reinterpret_borrow<py::object>(p));
    }
    if (pipelines.size() != 3) {
        raise(PyExc_ValueError, cat("not enough values to unpack (expected 3, got ", pipelines.size(), ")"));
    }
    const py::object& teleop_action_processor = pipelines[0];
    const py::object& robot_observation_processor = pipelines[2];

    // The teleoperator first, then the robot. A robot that cannot be connected leaves nothing
    // connected behind it; from then on both are disconnected in that order whatever happens.
    connect_device(teleop, false);
    try {
        connect_device(robot, true);
    } catch (py::error_already_set& e) {
        try {
            teleop.attr("disconnect")();
        } catch (py::error_already_set& inner) {
            if (!is_ordinary(inner)) throw;
            log_warning(cat("Disconnecting ", py::repr(teleop), " failed: ", error_line(inner.value())));
        }
        throw;
    }
    SessionOutcome outcome;
    try {
        py::list camera_names;
        int has_cameras = PyObject_HasAttrWithError(robot.ptr(), intern("cameras").ptr());
        if (has_cameras < 0) throw py::error_already_set();
        if (has_cameras == 1) {
            for (py::handle name : robot.attr("cameras")) camera_names.append(CameraKeys::make(name));
        }
        run_session_call(robot, teleop, teleop_action_processor, robot_observation_processor, camera_names,
                         cfg.attr("selected_cameras"), cfg.attr("robot"), cfg.attr("teleop"),
                         cfg.attr("teleop_time_s"), &outcome);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            disconnect_devices(teleop, robot, true);
            throw;
        }
        log_info("Shutting down...");
        disconnect_devices(teleop, robot, true);
        return;
    } catch (...) {
        disconnect_devices(teleop, robot, true);
        throw;
    }
    disconnect_devices(teleop, robot, static_cast<bool>(outcome.error));

    // A session that failed, or whose frames did not all reach the backend, is not a good
    // recording: the caller is told so (the session's error was logged with its traceback).
    if (outcome.error) {
        PyErr_SetRaisedException(outcome.error.release().ptr());
        throw py::error_already_set();
    }
    if (outcome.undelivered && greater(outcome.undelivered, py::int_(0))) {
        raise(PyExc_RuntimeError,
              cat(outcome.undelivered, " of ", outcome.frames, " recorded frames were not delivered to the backend"));
    }
}

// ---------------------------------------------------------------------------------------------
// The browser's camera choice

// The browser's choice restricted to this robot's camera keys, in the browser's order. Other
// names (a page of another robot, a hand-made message) are dropped with a warning and never
// saved; a choice that holds no known name is no choice at all, the empty list.
py::list known_cameras(py::handle selected, py::handle camera_names) {
    py::list known;
    py::list unknown;
    if (PyList_Check(selected.ptr()) || PyTuple_Check(selected.ptr())) {
        for (py::handle name : selected) {
            if (PyUnicode_Check(name.ptr()) && contains(camera_names, name)) {
                known.append(name);
            } else {
                unknown.append(name);
            }
        }
    } else {
        unknown.append(selected);
    }
    if (!unknown.empty()) {
        log_warning(cat("Ignoring camera name(s) from the browser that are not cameras of this robot: ", unknown,
                        " (cameras: ", camera_names, ")"));
    }
    return known;
}

py::object run_camera_selection(py::object cfg, py::object session, py::object robot,
                                py::object robot_observation_processor, py::object camera_names) {
    py::object preselected = cfg.attr("selected_cameras");
    if (!truthy(camera_names)) return truthy(preselected) ? preselected : py::list();
    if (truthy(preselected)) return preselected;

    // Every camera is offered and every camera is preselected.
    py::dict data;
    data[st->s_cameras] = camera_names;
    data[st->s_selected] = camera_names;
    send_status(session, st->s_camera_selection, data);
    log_info("Waiting for camera selection from browser...");

    py::set accept;
    accept.add(st->s_select_cameras);
    py::object cmd = wait_for_command_call(session, robot, robot_observation_processor, accept);
    if (equals(cmd, st->s_end)) return py::none();

    py::object selected = known_cameras(call_method(session, st->n_get_camera_selection), camera_names);
    log_info(cat("Cameras selected: ", selected));

    // Kept in the saved setup, when there is one, for the next start.
    py::object ports = import("quorlix.ports");
    py::object load_capture_setup = ports.attr("load_capture_setup");
    py::object save_capture_setup = ports.attr("save_capture_setup");
    py::object setup = load_capture_setup();
    if (!setup.is_none()) {
        setup.attr("selected_cameras") = selected;
        save_capture_setup(setup);
    }
    return selected;
}

py::object run_camera_selection_call(py::handle cfg, py::handle session, py::handle robot, py::handle rop,
                                     py::handle camera_names) {
    if (py::object f = replaced(st->own_run_camera_selection)) {
        return f(cfg, session, robot, rop, camera_names);
    }
    auto obj = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    return run_camera_selection(obj(cfg), obj(session), obj(robot), obj(rop), obj(camera_names));
}

// ---------------------------------------------------------------------------------------------
// Documentation texts

constexpr const char* kModuleDoc =
    "Simple script to control a robot from teleoperation.\n"
    "\n"
    "Example:\n"
    "\n"
    "```shell\n"
    "lerobot-teleoperate \\\n"
    "    --robot.type=so101_follower \\\n"
    "    --robot.port=/dev/ttyACM0 \\\n"
    "    --robot.id=my_follower \\\n"
    "    --robot.cameras=\"{ front: {type: opencv, index_or_path: 0, width: 640, height: 480, fps: 30}}\" \\\n"
    "    --teleop.type=so101_leader \\\n"
    "    --teleop.port=/dev/ttyACM1 \\\n"
    "    --teleop.id=my_leader\n"
    "```\n";

constexpr const char* kFilterCamerasDoc =
    "Keep only the selected camera images of an observation.\n"
    "\n"
    "Entries whose key does not begin with \"observation.images.\" are always kept; image\n"
    "entries are kept when their key is in `selected_cameras`. Returns a new mapping in the\n"
    "order of `obs`.";

constexpr const char* kBuildObservationDoc =
    "Shape a processed robot observation into the mapping logged for one frame.\n"
    "\n"
    "Arrays of two or more dimensions become images under \"observation.images.cam_<key>\";\n"
    "0-d and 1-d arrays and numbers become the float32 vector \"state\", in key order; a\n"
    "\"timestamp\" of the robot and any other value are dropped.";

constexpr const char* kStreamPreviewDoc =
    "Read the robot once and push every camera image (3-d arrays) to the browser preview.";

constexpr const char* kEndEpisodeDoc =
    "Log the closing frame of an episode and end the episode on the backend.\n"
    "\n"
    "Reads a fresh action and frame, logs the frame flagged as the episode end with the given\n"
    "episode clock reading, then calls the session's end_episode. The action is not sent.";

constexpr const char* kWaitForCommandDoc =
    "Wait for a browser command in `accept` while keeping every camera preview moving.\n"
    "\n"
    "Returns the accepted command, or \"end\" when the browser sends \"end\" or is no longer\n"
    "connected. Other commands are discarded. There is no time limit.";

constexpr const char* kGetStateActionDoc =
    "Read the teleoperator action and process it.\n"
    "\n"
    "The teleoperator-action pipeline gets the pair (raw action, robot state) with the robot\n"
    "state None: the robot's observation would cost a camera read on every control step, and\n"
    "LeRobot's default pipelines use none. Returns (robot_state, processed_action), the state\n"
    "being that None.";

constexpr const char* kCaptureFrameDoc =
    "Read one robot observation and shape it into the logged observation of one frame.\n"
    "\n"
    "The selected camera images, \"state\" and then \"timestamp\" set to `timestamp`.";

constexpr const char* kTeleoperateConfigDoc =
    "What the capture command hands to `teleoperate`: the LeRobot teleoperator and robot\n"
    "configurations, a per-episode time limit, the WebRTC settings, the repository id and the\n"
    "preselected camera keys.";

constexpr const char* kTeleopLoopDoc =
    "Drive the robot from the teleoperator at a fixed control rate and record one episode.\n"
    "\n"
    "The control rate is `fps` raised by the smallest whole factor that reaches\n"
    "`min_control_frequency_hz` (120 Hz at 30 fps). Every step polls the browser (1 ms),\n"
    "reads and sends the action (not when it names none of the robot's `action_features`,\n"
    "as a keyboard's keys do) and waits for the rest of the step. Frames are due on\n"
    "the deadlines start + k / fps of the episode clock (k = 1, 2, ...): a step that finds one\n"
    "due captures, previews and logs a frame, timestamped on the episode clock; a late step\n"
    "takes one frame and skips the deadlines already passed. \"retry_episode\" resets the\n"
    "episode on the backend and restarts the episode clock and its deadlines.\n"
    "\n"
    "Returns (reason, clock_start): the exit reason (\"end\" when the browser sent \"end\" or\n"
    "disconnected, without a closing frame; \"end_episode\" or \"duration\" after the closing\n"
    "frame) and the time.perf_counter reading at which the episode clock started (the loop's\n"
    "beginning or its latest retry), on which a caller times a closing frame of its own.";

constexpr const char* kRunSessionDoc =
    "Run one complete recording session with a connected robot and teleoperator.\n"
    "\n"
    "Records at the smallest camera frame rate, waits up to 600 s for the browser, asks it\n"
    "for the cameras when none are selected, then runs the waiting/recording/idle episode\n"
    "cycle until the browser ends the session, and closes the session (with the dataset\n"
    "export when the browser ended it).\n"
    "\n"
    "Returns the recorded camera keys, or None when the browser did not connect or ended the\n"
    "session during the camera choice. The session is closed on every way out, and the\n"
    "browser, while connected, is told why with the status \"ended\". A keyboard interrupt\n"
    "closes without export and is raised again; an error during the episode cycle is logged\n"
    "as \"Session error\", the open episode reported as not ended, and the episodes ended\n"
    "before it are exported; an error before the cycle is raised. After closing, a summary\n"
    "line gives the episodes ended, the frames recorded and those not delivered.";

constexpr const char* kTeleoperateDoc =
    "Teleoperate a robot and record one session through the browser.\n"
    "\n"
    "Builds and connects the teleoperator and then the robot, runs the recording session,\n"
    "and disconnects the teleoperator and then the robot, each once, also after an interrupt\n"
    "from the keyboard (which ends it normally) or an error. An error that ended the session,\n"
    "or frames that did not reach the backend, are raised once both are disconnected.";

constexpr const char* kConnectDeviceDoc =
    "Connect a robot (`role` \"robot\") or a teleoperator (`role` \"teleoperator\").\n"
    "\n"
    "An error of the library while connecting (a motor that does not answer or reports another\n"
    "model, a port that cannot be opened, a calibration that does not match the motors) is raised\n"
    "as DeviceConnectionError with one message naming the device, the library's error as its\n"
    "cause. Interruptions pass unchanged.";

constexpr const char* kDeviceConnectionErrorDoc =
    "A robot or teleoperator could not be connected; the message names the device and says why.";

constexpr const char* kRunCameraSelectionDoc =
    "Run interactive camera selection via browser UI.\n"
    "\n"
    "Returns selected camera list, or None if the user cancelled.";

}  // namespace

// Defines a module function and keeps it as one of the module's own.
template <typename F>
State::Own own(py::module_& m, const char* name, F&& f, const Sig& sig, const char* doc) {
    return {intern(name), def(m, name, std::forward<F>(f), sig, doc)};
}

IX_MODULE(capture, m) {
    m.doc() = kModuleDoc;
    global.bind(m);
    this_module = m.ptr();

    m.attr("logging") = import("logging");
    m.attr("time") = import("time");
    m.attr("asdict") = import("dataclasses", "asdict");
    m.attr("dataclass") = import("dataclasses", "dataclass");
    m.attr("field") = import("dataclasses", "field");
    m.attr("pformat") = import("pprint", "pformat");
    m.attr("Any") = import("typing", "Any");
    m.attr("np") = import("numpy");
    py::object processor = import("lerobot.processor");
    for (const char* name : {"RobotAction", "RobotObservation", "RobotProcessorPipeline", "make_default_processors"}) {
        m.attr(name) = processor.attr(name);
    }
    py::object robots = import("lerobot.robots");
    for (const char* name : {"Robot", "RobotConfig", "make_robot_from_config"}) m.attr(name) = robots.attr(name);
    py::object teleoperators = import("lerobot.teleoperators");
    for (const char* name : {"Teleoperator", "TeleoperatorConfig", "make_teleoperator_from_config"}) {
        m.attr(name) = teleoperators.attr(name);
    }
    m.attr("precise_sleep") = import("lerobot.utils.robot_utils", "precise_sleep");
    m.attr("init_logging") = import("lerobot.utils.utils", "init_logging");
    m.attr("config") = import("quorlix.config");

    {
        py::dict ns;
        ns["__doc__"] = kDeviceConnectionErrorDoc;
        ns["__module__"] = m.attr("__name__");
        m.attr("DeviceConnectionError") = import("builtins", "type")(
            "DeviceConnectionError", py::make_tuple(import("builtins", "ConnectionError")), ns);
    }

    st = new State();
    m.attr("_native_state") = py::capsule(st, [](void* p) {
        if (st == p) st = nullptr;
        delete static_cast<State*>(p);
    });
    st->s_end = intern("end");
    st->s_end_episode = intern("end_episode");
    st->s_retry_episode = intern("retry_episode");
    st->s_start = intern("start");
    st->s_select_cameras = intern("select_cameras");
    st->s_timestamp = intern("timestamp");
    st->s_state = intern("state");
    st->s_image_prefix = intern("observation.images.");
    st->s_camera_prefix = intern("observation.images.cam_");
    st->s_empty = intern("");
    st->s_waiting = intern("waiting");
    st->s_recording = intern("recording");
    st->s_idle = intern("idle");
    st->s_camera_selection = intern("camera_selection");
    st->s_episode = intern("episode");
    st->s_completed = intern("completed");
    st->s_retried = intern("retried");
    st->s_cameras = intern("cameras");
    st->s_selected = intern("selected");
    st->s_ended = intern("ended");
    st->s_reason = intern("reason");
    st->s_error = intern("error");
    st->s_frames = intern("frames");
    st->s_delivered = intern("delivered");
    st->s_not_delivered = intern("not_delivered");
    st->s_pending = intern("pending");
    st->n_wait_for_command = intern("wait_for_command");
    st->n_is_connected = intern("is_connected");
    st->n_get_action = intern("get_action");
    st->n_send_action = intern("send_action");
    st->n_get_observation = intern("get_observation");
    st->n_update_frame = intern("update_frame");
    st->n_log_frame = intern("log_frame");
    st->n_end_episode = intern("end_episode");
    st->n_reset_episode = intern("reset_episode");
    st->n_send_status = intern("send_status");
    st->n_ndim = intern("ndim");
    st->n_item = intern("item");
    st->n_tolist = intern("tolist");
    st->n_values = intern("values");
    st->n_startswith = intern("startswith");
    st->n_episode_frame_count = intern("episode_frame_count");
    st->n_connect = intern("connect");
    st->n_close = intern("close");
    st->n_items = intern("items");
    st->n_get_camera_selection = intern("get_camera_selection");
    st->n_episode_index = intern("episode_index");
    st->n_total_frame_count = intern("total_frame_count");
    st->n_delivery_counts = intern("delivery_counts");
    st->kw_timeout = py::make_tuple(intern("timeout"));
    st->kw_episode_end = py::make_tuple(intern("episode_end"));
    st->poll_loop = seconds(kCommandPollLoop);
    st->poll_wait = seconds(kCommandPollWait);
    st->perf_counter = import("time", "perf_counter");

    const std::string kPipeline = "RobotProcessorPipeline";
    st->own_filter_cameras = own(m, "filter_cameras", &filter_cameras,
                                 Sig().arg("obs", "dict[str, Any]").arg("selected_cameras", "list[str]")
                                     .returns("dict[str, Any]"),
                                 kFilterCamerasDoc);
    st->own_build_observation = own(m, "build_observation_for_logging", &build_observation_for_logging,
                                    Sig().arg("obs_transition", "dict[str, Any]").returns("dict[str, Any]"),
                                    kBuildObservationDoc);
    st->own_stream_preview = own(m, "_stream_preview_frames", &stream_preview_frames_fn,
                                 Sig().arg("robot", "Robot").arg("robot_observation_processor", kPipeline)
                                     .arg("session", "Any").returns(""),
                                 kStreamPreviewDoc);
    st->own_end_episode = own(m, "_end_episode", &end_episode_fn,
                              Sig().arg("robot", "Robot").arg("teleop", "Teleoperator")
                                  .arg("robot_observation_processor", kPipeline)
                                  .arg("teleop_action_processor", kPipeline).arg("session", "Any")
                                  .arg("selected_cameras", "list[str]").arg("timestamp", "float").returns(""),
                              kEndEpisodeDoc);
    st->own_wait_for_command = own(m, "_wait_for_command", &wait_for_command,
                                   Sig().arg("session", "Any").arg("robot", "Robot")
                                       .arg("robot_observation_processor", kPipeline).arg("accept", "set[str]")
                                       .returns("str"),
                                   kWaitForCommandDoc);
    st->own_get_state_and_action = own(m, "_get_robot_state_and_action", &get_robot_state_and_action,
                                       Sig().arg("robot", "Robot").arg("teleop", "Teleoperator")
                                           .arg("teleop_action_processor", kPipeline)
                                           .returns("tuple[RobotObservation | None, RobotAction]"),
                                       kGetStateActionDoc);
    st->own_capture_frame = own(m, "_capture_frame", &capture_frame_fn,
                                Sig().arg("robot", "Robot").arg("robot_observation_processor", kPipeline)
                                    .arg("selected_cameras", "list[str]").arg("timestamp", "float")
                                    .returns("dict[str, Any]"),
                                kCaptureFrameDoc);

    // The configuration record, a dataclass; the signalling URL default is the setting as it
    // stands now.
    py::object field = m.attr("field");
    auto annotation = [&](const char* text) { return detail::eval_annotation(text, m); };
    py::list fields;
    fields.append(py::make_tuple("teleop", m.attr("TeleoperatorConfig")));
    fields.append(py::make_tuple("robot", m.attr("RobotConfig")));
    fields.append(py::make_tuple("teleop_time_s", annotation("float | None"), py::none()));
    fields.append(py::make_tuple("use_webrtc", annotation("bool"), true));
    fields.append(py::make_tuple("webrtc_server_url", annotation("str"),
                                 m.attr("config").attr("TAVEMO_HTTP_SERVER")));
    fields.append(py::make_tuple("repo_id", annotation("str"), "teleoperation"));
    fields.append(py::make_tuple("selected_cameras", annotation("list[str]"),
                                 field("default_factory"_a = annotation("list"))));
    py::dict ns;
    ns["__doc__"] = kTeleoperateConfigDoc;
    m.attr("TeleoperateConfig") = import("dataclasses", "make_dataclass")(
        "TeleoperateConfig", fields, "namespace"_a = ns, "module"_a = m.attr("__name__"));

    st->own_teleop_loop = own(m, "teleop_loop", &teleop_loop,
                              Sig().arg("teleop", "Teleoperator").arg("robot", "Robot").arg("fps", "int")
                                  .arg("teleop_action_processor", kPipeline)
                                  .arg("robot_observation_processor", kPipeline)
                                  .arg("selected_cameras", "list[str]").arg("duration", "float | None", py::none())
                                  .arg("session", "Any", py::none())
                                  .arg("min_control_frequency_hz", "float", 100.0)
                                  .returns("tuple[str, float]"),
                              kTeleopLoopDoc);
    st->own_run_session = own(m, "run_session", &run_session,
                              Sig().arg("robot", "Robot").arg("teleop", "Teleoperator")
                                  .arg("teleop_action_processor", kPipeline)
                                  .arg("robot_observation_processor", kPipeline)
                                  .arg("camera_names", "list[str]").arg("selected_cameras", "list[str] | None")
                                  .arg("robot_cfg", "RobotConfig | None", py::none())
                                  .arg("teleop_cfg", "TeleoperatorConfig | None", py::none())
                                  .arg("duration", "float | None", py::none())
                                  .arg("user_id", "str | None", py::none())
                                  .returns("list[str] | None"),
                              kRunSessionDoc);
    def(m, "teleoperate", &teleoperate, Sig().arg("cfg", "TeleoperateConfig").returns(""), kTeleoperateDoc);
    def(m, "_connect_device", &connect_device_fn, Sig().arg("device", "Any").arg("role", "str").returns(""),
        kConnectDeviceDoc);
    st->own_run_camera_selection = own(m, "_run_camera_selection", &run_camera_selection,
                                       Sig().arg("cfg", "TeleoperateConfig").arg("session", "Any")
                                           .arg("robot", "Robot").arg("robot_observation_processor", kPipeline)
                                           .arg("camera_names", "list[str]").returns("list[str] | None"),
                                       kRunCameraSelectionDoc);
}
