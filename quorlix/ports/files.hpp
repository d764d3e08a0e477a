// The saved files on disk: whole-file JSON written through a temporary file that takes the old
// file's place in one rename, and read only from a regular file (never a named pipe or a device),
// with the nesting of the JSON text bounded before it is parsed.
// Private to quorlix/ports.cpp (one translation unit).
#pragma once

#include "common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace discovery {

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

}  // namespace discovery
