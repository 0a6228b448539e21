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
const char kForeignFile[] = "a file another user made in a shared directory";
const int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Where a log sits: its directory, held open where it can be so that what is checked is
// the directory the log was opened in, and the log's name there.
struct Place {
    int dir_fd = -1; // or -1, where the directory cannot be opened: then path is used
    struct stat dir {};
    bool dir_known = false;
    const char *path = nullptr;
    const char *base = nullptr;
};

// Copies the directory part of path into dir (size bytes): false when it is too long.
bool DirOf(const char *path, char *dir, size_t size) {
    const char *slash = strrchr(path, '/');
    const char *from = slash == nullptr ? "." : path;
    const size_t len = slash == nullptr || slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= size) {
        return false;
    }
    memcpy(dir, from, len);
    dir[len] = '\0';
    return true;
}

// Finds path's directory and opens it; a path with no name after its last slash, or a
// directory that cannot be opened, leaves dir_fd -1 (and the directory stat()ed by name).
Place PlaceOf(const char *path) {
    Place place;
    place.path = path;
    const char *slash = strrchr(path, '/');
    place.base = slash == nullptr ? path : slash + 1;
    char dir[PATH_MAX];
    if (!DirOf(path, dir, sizeof dir)) {
        return place;
    }
    if (*place.base != '\0') {
        place.dir_fd = open(dir, kDirFlags);
    }
    place.dir_known =
        place.dir_fd >= 0 ? fstat(place.dir_fd, &place.dir) == 0 : stat(dir, &place.dir) == 0;
    return place;
}

// Whether dir is sticky and world-writable, as /tmp is.
bool Shared(const struct stat &dir) {
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
}

// Opens the log's name in its directory, with flags.
int OpenIn(const Place &place, int flags) {
    return place.dir_fd >= 0 ? openat(place.dir_fd, place.base, flags, kLogMode)
                             : open(place.path, flags, kLogMode);
}

// lstat()s the log's name in its directory.
int LstatIn(const Place &place, struct stat *st) {
    return place.dir_fd >= 0 ? fstatat(place.dir_fd, place.base, st, AT_SYMLINK_NOFOLLOW)
                             : lstat(place.path, st);
}

// Whether link, the symbolic link at the log's name, may be followed, as
// protected_symlinks decides: it is this user's, or its directory is not sticky and
// world-writable, or it is the directory owner's.
bool MayFollow(const Place &place, const struct stat &link) {
    if (link.st_uid == geteuid()) {
        return true;
    }
    return place.dir_known && (!Shared(place.dir) || place.dir.st_uid == link.st_uid);
}

// The directory a followed link's target sits in, stat()ed into *dir: false when it
// cannot be found (and the link's own directory stands for it).
bool TargetDir(const Place &place, struct stat *dir) {
    char target[PATH_MAX];
    const ssize_t len = place.dir_fd >= 0
                            ? readlinkat(place.dir_fd, place.base, target, sizeof target - 1)
                            : readlink(place.path, target, sizeof target - 1);
    if (len <= 0) {
        return false;
    }
    target[len] = '\0';
    char at[PATH_MAX];
    if (!DirOf(target, at, sizeof at)) {
        return false;
    }
    if (at[0] == '/') {
        return stat(at, dir) == 0;
    }
    return place.dir_fd >= 0 && fstatat(place.dir_fd, at, dir, 0) == 0;
}

// Whether the opened log fd may be written, as protected_regular and protected_fifos
// decide: a regular file or FIFO in a sticky, world-writable directory must be this
// user's or the directory owner's, and a regular file there must have one link only.
bool MayWrite(int fd, const struct stat &dir) {
    struct stat log;
    if (fstat(fd, &log) != 0) {
        return false;
    }
    if (!(S_ISREG(log.st_mode) || S_ISFIFO(log.st_mode)) || !Shared(dir)) {
        return true;
    }
    if (S_ISREG(log.st_mode) && log.st_nlink > 1) {
        return false;
    }
    return log.st_uid == geteuid() || log.st_uid == dir.st_uid;
}

// Moves fd to the lowest free descriptor, so the directory held open while it was opened
// leaves no gap below it.
int Lowest(int fd) {
    const int low = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (low < 0) {
        return fd;
    }
    if (low > fd) {
        close(low);
        return fd;
    }
    close(fd);
    return low;
}

} // namespace

int LogFileOpen(const char *path, const char **why) {
    const Place place = PlaceOf(path);
    int fd = OpenIn(place, kOpenFlags | O_NOFOLLOW);
    struct stat link;
    struct stat dir = place.dir;
    bool dir_known = place.dir_known;
    // A final link gives ELOOP, or EACCES where the kernel applies protected_symlinks.
    if (fd < 0 && (errno == ELOOP || errno == EACCES) && LstatIn(place, &link) == 0 &&
        S_ISLNK(link.st_mode)) {
        if (!MayFollow(place, link)) {
            *why = kForeignLink;
            if (place.dir_fd >= 0) {
                close(place.dir_fd);
            }
            return -1;
        }
        // The link is its owner's or the directory owner's, so it stays what was checked.
        fd = OpenIn(place, kOpenFlags);
        if (fd >= 0 && TargetDir(place, &dir)) {
            dir_known = true;
        }
    }
    const int error = errno;
    if (place.dir_fd >= 0) {
        close(place.dir_fd);
    }
    if (fd < 0) {
        *why = strerror(error);
        return -1;
    }
    if (dir_known && !MayWrite(fd, dir)) {
        close(fd);
        *why = kForeignFile;
        return -1;
    }
    fd = Lowest(fd);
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
