// Preloaded into a child process of the slow-spool test (test_slow_spool_disk.py) and of
// bench/bench_slow_link.py --slow-spool-ms: every pwrite to the upload spool file takes
// SLOW_SPOOL_MS milliseconds more (a slow SD card on a robot computer).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (!real_pwrite) real_pwrite = dlsym(RTLD_NEXT, "pwrite");
    char path[64], target[512];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t k = readlink(path, target, sizeof target - 1);
    if (k > 0) {
        target[k] = 0;
        if (strstr(target, "quorlix-upload-spool")) {
            long ms = atol(getenv("SLOW_SPOOL_MS") ? getenv("SLOW_SPOOL_MS") : "0");
            struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
            nanosleep(&ts, NULL);
        }
    }
    return real_pwrite(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }
