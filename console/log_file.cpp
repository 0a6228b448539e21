// SPDX-License-Identifier: MIT
#include "log_file.h"

#include "write_all.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

const mode_t kLogMode = 0644; // a new log, less the umask

} // namespace

int LogFileOpen(const char *path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
}

int LogFileWrite(int fd, const void *buf, size_t len) {
    return WriteAll(fd, buf, len);
}
