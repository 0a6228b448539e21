// SPDX-License-Identifier: MIT
#include "port/list/port_list.h"

#include "port/claim/port_claim.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// a/b into out; false when it does not fit.
bool Join(char (&out)[PATH_MAX], const char *a, const char *b) {
    int n = snprintf(out, sizeof out, "%s/%s", a, b);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// text into out, cut short where it does not fit.
void Copy(char *out, size_t size, const char *text) {
    const size_t length = strnlen(text, size - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

const char *BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The first line of the file dir/name into out, without its newline; "" and false when
// there is no such file (or it cannot be read).
bool ReadAttribute(const char *dir, const char *name, char *out, size_t size) {
    out[0] = '\0';
    char path[PATH_MAX];
    if (!Join(path, dir, name)) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0) {
        out[0] = '\0';
        return false;
    }
    out[n] = '\0';
    out[strcspn(out, "\n")] = '\0';
    return true;
}

bool Exists(const char *dir, const char *name) {
    char path[PATH_MAX];
    struct stat st;
    return Join(path, dir, name) && lstat(path, &st) == 0;
}

// The basename of the target of the link dir/name into out; "" when there is none.
void LinkBaseName(const char *dir, const char *name, char *out, size_t size) {
    out[0] = '\0';
    char path[PATH_MAX];
    char target[PATH_MAX];
    ssize_t n = Join(path, dir, name) ? readlink(path, target, sizeof target - 1) : -1;
    if (n > 0) {
        target[n] = '\0';
        Copy(out, size, BaseName(target));
    }
}

// Cuts the last component off dir, as long as it stays below root; false at the root.
bool Up(char *dir, const char *root) {
    const size_t root_length = strlen(root);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr || static_cast<size_t>(slash - dir) <= root_length) {
        return false;
    }
    *slash = '\0';
    return true;
}

// Whether dir lies below root, both real paths.
bool Below(const char *dir, const char *root) {
    const size_t root_length = strlen(root);
    return strncmp(dir, root, root_length) == 0 && dir[root_length] == '/';
}

// Names with the numbers in them compared as numbers: ttyS2 before ttyS10.
int CompareNames(const char *a, const char *b) {
    const char *p = a;
    const char *q = b;
    while (*p != '\0' && *q != '\0') {
        if (*p >= '0' && *p <= '9' && *q >= '0' && *q <= '9') {
            while (*p == '0') {
                ++p;
            }
            while (*q == '0') {
                ++q;
            }
            const size_t p_digits = strspn(p, "0123456789");
            const size_t q_digits = strspn(q, "0123456789");
            if (p_digits != q_digits) {
                return p_digits < q_digits ? -1 : 1;
            }
            const int order = strncmp(p, q, p_digits);
            if (order != 0) {
                return order;
            }
            p += p_digits;
            q += q_digits;
        } else if (*p != *q) {
            return static_cast<unsigned char>(*p) < static_cast<unsigned char>(*q) ? -1 : 1;
        } else {
            ++p;
            ++q;
        }
    }
    if (*p != *q) {
        return *p == '\0' ? -1 : 1;
    }
    return strcmp(a, b); // the same but for leading zeros
}

int ByName(const struct dirent **a, const struct dirent **b) {
    return CompareNames((*a)->d_name, (*b)->d_name);
}

int NotHidden(const struct dirent *entry) {
    return entry->d_name[0] != '.' ? 1 : 0;
}

// The driver of the hardware behind the port whose device is the real path device,
// below devices: serial-base's own port and controller devices are passed over.
void DriverOf(const char *device, const char *devices, char *out, size_t size) {
    char dir[PATH_MAX];
    Copy(dir, sizeof dir, device);
    char subsystem[64];
    do {
        LinkBaseName(dir, "subsystem", subsystem, sizeof subsystem);
    } while (strcmp(subsystem, "serial-base") == 0 && Up(dir, devices));
    LinkBaseName(dir, "driver", out, size);
}

// The manufacturer and product strings of the USB device the port's device is part of:
// the nearest one up from it, below devices, with an idVendor. An adapter that has no
// strings has none listed, not those of the hub it hangs on.
void UsbNamesOf(const char *device, const char *devices, PortListEntry &entry) {
    char dir[PATH_MAX];
    Copy(dir, sizeof dir, device);
    do {
        if (Exists(dir, "idVendor")) {
            ReadAttribute(dir, "manufacturer", entry.maker, sizeof entry.maker);
            ReadAttribute(dir, "product", entry.product, sizeof entry.product);
            return;
        }
    } while (Up(dir, devices));
}

// The name in dev_root/serial/by-id that leads to the device node at the real path
// node; the first by name when several do.
void ByIdOf(const char *dev_root, const char *node, char *out, size_t size) {
    out[0] = '\0';
    char by_id[PATH_MAX];
    DIR *links = Join(by_id, dev_root, "serial/by-id") ? opendir(by_id) : nullptr;
    if (links == nullptr) {
        return;
    }
    while (const struct dirent *link = readdir(links)) {
        char path[PATH_MAX];
        char target[PATH_MAX];
        if (link->d_name[0] == '.' || !Join(path, by_id, link->d_name) ||
            realpath(path, target) == nullptr || strcmp(target, node) != 0) {
            continue;
        }
        if (out[0] == '\0' || strcmp(link->d_name, out) < 0) {
            Copy(out, size, link->d_name);
        }
    }
    closedir(links);
}

// A live lock file for name, else an exclusive flock on the device node at node; reason
// gets why a lock file name that holds no lock file holds the port.
pid_t HolderOf(const char *lock_dir, const char *name, const char *node, char *reason,
               size_t reason_size) {
    const pid_t by_file = LockFileHolder(lock_dir, name, reason, reason_size);
    if (by_file != 0 || reason[0] != '\0') {
        return by_file;
    }
    struct stat st;
    return stat(node, &st) == 0 ? FlockHolderOf(st.st_dev, st.st_ino) : 0;
}

// Fills entry for the tty class entry name in class_dir; false when it is no port.
bool Describe(const char *class_dir, const char *name, const char *devices, const char *dev_root,
              const char *lock_dir, PortListEntry &entry) {
    memset(&entry, 0, sizeof entry);
    char tty[PATH_MAX];
    char link[PATH_MAX];
    char device[PATH_MAX];
    if (!Join(tty, class_dir, name) || !Join(link, tty, "device") ||
        realpath(link, device) == nullptr) {
        return false; // no device behind it
    }
    char type[16];
    if (ReadAttribute(tty, "type", type, sizeof type) && strcmp(type, "0") == 0) {
        return false; // no UART behind it
    }
    char node[PATH_MAX];
    if (!Join(node, dev_root, name)) {
        return false;
    }
    Copy(entry.path, sizeof entry.path, node);
    if (devices[0] != '\0' && Below(device, devices)) {
        DriverOf(device, devices, entry.driver, sizeof entry.driver);
        UsbNamesOf(device, devices, entry);
    } else {
        LinkBaseName(device, "driver", entry.driver, sizeof entry.driver);
    }
    char real_node[PATH_MAX];
    if (realpath(node, real_node) != nullptr) {
        ByIdOf(dev_root, real_node, entry.by_id, sizeof entry.by_id);
    }
    entry.holder = HolderOf(lock_dir, name, node, entry.lock_reason, sizeof entry.lock_reason);
    return true;
}

} // namespace

bool PortListEach(void (*each)(const PortListEntry &, void *), void *context, const char *sys_root,
                  const char *dev_root, const char *lock_dir) {
    char class_dir[PATH_MAX];
    if (!Join(class_dir, sys_root, "class/tty")) {
        errno = ENAMETOOLONG;
        return false;
    }
    struct dirent **names = nullptr;
    const int count = scandir(class_dir, &names, NotHidden, ByName);
    if (count < 0) {
        return false;
    }
    // Walks up from a device stop below this; "" when it cannot be told.
    char devices_link[PATH_MAX];
    char devices[PATH_MAX] = "";
    if (!Join(devices_link, sys_root, "devices") || realpath(devices_link, devices) == nullptr) {
        devices[0] = '\0';
    }
    for (int i = 0; i < count; ++i) {
        PortListEntry entry;
        if (Describe(class_dir, names[i]->d_name, devices, dev_root, lock_dir, entry)) {
            each(entry, context);
        }
        free(names[i]);
    }
    free(names);
    return true;
}
