// SPDX-License-Identifier: MIT
#include "console/log_file.h"

#include "port/write_all.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const mode_t kLogMode = 0644; // a new log, less the umask
const char kForeignLink[] = "a link another user made in a shared directory";
const int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Whether the symbolic link at path may be followed, as protected_symlinks decides: it
// is this user's, or its directory is not sticky and world-writable, or it is the
// directory owner's.
bool MayFollow(const char *path) {
    struct stat link;
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) {
        return false;
    }
    if (link.st_uid == geteuid()) {
        return true;
    }
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else if (static_cast<size_t>(slash - path) < sizeof dir) {
        memcpy(dir, path, static_cast<size_t>(slash - path));
        dir[slash - path] = '\0';
    } else {
        return false;
    }
    struct stat parent;
    if (stat(dir, &parent) != 0) {
        return false;
    }
    const bool shared = (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0;
    return !shared || parent.st_uid == link.st_uid;
}

} // namespace

int LogFileOpen(const char *path, const char **why) {
    int fd = open(path, kOpenFlags | O_NOFOLLOW, kLogMode);
    struct stat link;
    // A final link gives ELOOP, or EACCES where the kernel applies protected_symlinks.
    if (fd < 0 && (errno == ELOOP || errno == EACCES) && lstat(path, &link) == 0 &&
        S_ISLNK(link.st_mode)) {
        if (!MayFollow(path)) {
            *why = kForeignLink;
            return -1;
        }
        fd = open(path, kOpenFlags, kLogMode);
    }
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    // Opened without waiting; written with it from here on.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int LogFileWrite(int fd, const void *buf, size_t len) {
    sigset_t pipe_signal;
    sigset_t before;
    sigset_t pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const int written = WriteAll(fd, buf, len);
    const int error = errno;
    if (written != 0 && error == EPIPE && !was_pending) {
        // The SIGPIPE this write raised is taken here, not left to end the program.
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return written;
}
