// SPDX-License-Identifier: MIT
#include "vm_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wirevm {

namespace {

// Boots a QEMU guest from an initramfs packed on the spot and works the host ends of its serial
// lines, results, control words and QMP. Guest's constructor writes the archive, forks QEMU and
// connects to its sockets; after that tests wait on results that are re-read from a log file.
// HostLine runs one thread that reads each line end, records the bytes and passes them on, while
// test threads steer it through state guarded by mutexes. Guest's own methods take no locks, and
// several of them share the flag that says QEMU has been reaped.
const char kVmDir[] = VM_DIR;
const char kSourceDir[] = VM_SOURCE_DIR;
const char kGuestBuildDir[] = VM_GUEST_BUILD_DIR;

// The guest's programs, each built per architecture into guest-<arch>/bin.
const char *const kPrograms[] = {"wirelisten", "wiretalk", "wire_guest"};

std::string Built(const Arch &arch, const std::string &program) {
    return std::string(kGuestBuildDir) + "/guest-" + arch.name + "/bin/" + program;
}

std::string Prepared(const Arch &arch, const std::string &file) {
    return std::string(kVmDir) + "/" + arch.name + "/" + file;
}

// Looks through PATH directory by directory, as execvp will when the guest is started. With PATH
// unset the stream is empty, the loop never runs and the answer is false.
bool OnPath(const std::string &program) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

bool Exists(const std::string &path) {
    return access(path.c_str(), R_OK) == 0;
}

// The message takes its reason from errno, so errno must still hold the failure to be reported; a
// caller with no failed system call behind it sets errno first.
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// One entry of a cpio archive in the "newc" format the kernel unpacks.
void AddCpioEntry(std::string &archive, const std::string &name, unsigned mode,
                  const std::string &data) {
    // Counts on across archives, so entries never share an inode number within one test process.
    static unsigned inode = 100000;
    // Six characters of magic and 13 fields of 8 hex digits make 110, and the terminating NUL
    // makes 111.
    char header[111];
    snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
             inode++, mode, 0U, 0U, 1U, 0U, static_cast<unsigned>(data.size()), 0U, 0U, 0U, 0U,
             static_cast<unsigned>(name.size() + 1), 0U);
    archive += header;
    archive += name;
    archive += '\0';
    // The format wants the data to start on a multiple of 4, counted from the start of the
    // archive. For "init" as the first entry, 110 + 4 + 1 gives 115, padded to 116. The size
    // written in the header counts the name's NUL but none of this padding.
    archive.resize((archive.size() + 3) / 4 * 4, '\0');
    archive += data;
    archive.resize((archive.size() + 3) / 4 * 4, '\0');
}

// Connects to a unix socket QEMU listens on, waiting for QEMU to make it.
int ConnectUnix(const std::string &path, milliseconds deadline) {
    auto until = Clock::now() + deadline;
    for (;;) {
        // Each try takes a fresh socket, as one whose connect failed can't be relied on for
        // another. The deadline is checked after a try, so even a zero deadline gets one attempt.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // The path and its NUL must fit in sun_path, so a path of exactly that size is refused
        // too. A scratch directory with a long name can bring this about.
        if (path.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            Fail(path);
        }
        strcpy(address.sun_path, path.c_str());
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
            // Set after the connect, so that the connect itself may still block; from here on,
            // reads with nothing to give return EAGAIN.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        close(fd);
        if (Clock::now() >= until) {
            Fail("connect " + path);
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Carriage returns go first, so they don't count towards width. With count 30, a text of 45 lines
// starts at index 15, and a text of 12 lines is given whole.
std::string LastLines(const std::string &text, size_t count, size_t width) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.size() > width) {
            line = line.substr(0, width) + "...";
        }
        lines.push_back(line);
    }
    std::string tail;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        tail += "  " + lines[i] + "\n";
    }
    return tail;
}

} // namespace

// The PC's UARTs are ACPI devices, driven by 8250_pnp, whose driver is "serial".
const Arch kAmd64{"amd64",
                  "qemu-system-x86_64",
                  "qemu-system-x86",
                  {"-accel", "tcg"}, // KVM here hangs stock kernels
                  {{{"/dev/ttyS0", "-serial", "chardev:", true, "serial"},
                    {"/dev/ttyS1", "-serial", "chardev:", true, "serial"}}},
                  0,
                  1};
// QEMU's PL011 keeps a host pseudo-terminal at 115200 whatever the guest sets, and
// stops the whole guest when the host stops reading; its PCI 16550 does neither. So
// wiretalk, whose waits on a full port are tested, uses the 16550, driven by 8250_pci,
// whose driver is "serial" too.
const Arch kArm64{"arm64",
                  "qemu-system-aarch64",
                  "qemu-system-arm",
                  {"-M", "virt", "-cpu", "cortex-a57", "-accel", "tcg"},
                  {{{"/dev/ttyAMA0", "-serial", "chardev:", false, "uart-pl011"},
                    {"/dev/ttyS0", "-device", "pci-serial,chardev=", true, "serial"}}},
                  1,
                  0};

void PrintTo(const Arch &arch, std::ostream *os) {
    *os << arch.name;
}

// The sizes come from the member ends_, which is declared first and so already filled; the
// parameter has been moved from. A mutex can't be moved, hence the pointers in writing_. The
// thread starts last, since Run uses all the other members at once.
HostLine::HostLine(std::vector<int> ends, std::vector<int> carry_to)
    : ends_(std::move(ends)), carry_to_(std::move(carry_to)), taken_(ends_.size()),
      pause_at_(ends_.size(), std::string::npos) {
    for (size_t i = 0; i < ends_.size(); ++i) {
        writing_.push_back(std::make_unique<std::mutex>());
    }
    thread_ = std::thread([this] { Run(); });
}

// Run looks at stop_ once a turn, and its poll and its idle sleep last at most 20 ms, so the
// thread sees the flag soon. The join keeps the members alive until Run has returned.
HostLine::~HostLine() {
    stop_ = true;
    thread_.join();
}

void HostLine::Pause(size_t end) {
    PauseAt(end, 0);
}

// npos is larger than any count of bytes taken, so the end never reaches its limit.
void HostLine::Resume(size_t end) {
    PauseAt(end, std::string::npos);
}

// The count runs from the start of the line, not from this call: with 100 bytes taken, a count of
// 150 lets 50 more in, and a count of 100 or less lets in none. Run picks the limit up at its next
// turn, as a turn settles its read sizes before it polls.
void HostLine::PauseAt(size_t end, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    pause_at_[end] = count;
}

void HostLine::Write(size_t end, const std::string &bytes) {
    // This lock keeps a test's bytes from mixing with those Run carries to the same end. It is
    // apart from mutex_, so Taken and AwaitTaken go on however long the write lasts.
    std::lock_guard<std::mutex> lock(*writing_[end]);
    // A guest that is gone closes its end, and the write ends with it.
    wiretest::TryWriteAll(ends_[end], bytes);
}

std::string HostLine::Taken(size_t end) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_[end];
}

bool HostLine::AwaitTaken(size_t end, size_t count, milliseconds deadline) const {
    auto until = Clock::now() + deadline;
    for (;;) {
        {
            // Held for the check alone: Run needs the same mutex to add to taken_, so sleeping
            // with it held would keep the count from growing.
            std::lock_guard<std::mutex> lock(mutex_);
            if (taken_[end].size() >= count) {
                return true;
            }
        }
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Asks the kernel how much the peer has yet to read from the socket. Bytes that Run still holds
// back for this end have not entered the socket and are not counted.
bool HostLine::AwaitDelivered(size_t end, milliseconds deadline) const {
    auto until = Clock::now() + deadline;
    int unread = 0;
    while (ioctl(ends_[end], SIOCOUTQ, &unread) == 0 && unread > 0) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return unread == 0;
}

void HostLine::Run() {
    std::vector<bool> open(ends_.size(), true);
    // What is carried to each end, and what an end that loops back to itself gave, that
    // has yet to go in. It goes in without waiting: a wait here would stop the reading
    // that QEMU waits for in turn, as its FTDI model holds the whole guest while its line
    // is not read, and a round trip through the guest (a reflector) does while the
    // guest's port holds what the host has not read.
    std::vector<std::string> held(ends_.size());
    // Sends as much as the end takes now and keeps the rest, in order, for a later turn; EAGAIN
    // and EINTR leave everything held. The send call works on sockets alone, so a
    // pseudo-terminal's master answers ENOTSOCK and gets a plain write instead. Run's thread is
    // the sole user of held, so the lock here is for the end, not for the string.
    auto put = [&](size_t i) {
        if (held[i].empty()) {
            return;
        }
        std::lock_guard<std::mutex> lock(*writing_[i]);
        const ssize_t n =
            send(ends_[i], held[i].data(), held[i].size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            held[i].erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == ENOTSOCK) {
            wiretest::TryWriteAll(ends_[i], held[i]); // a pseudo-terminal's master
            held[i].clear();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            held[i].clear(); // QEMU has gone
        }
    };
    char buf[4096];
    while (!stop_) {
        for (size_t i = 0; i < ends_.size(); ++i) {
            put(i);
        }
        std::vector<struct pollfd> wanted;
        std::vector<size_t> which;
        std::vector<size_t> most(ends_.size(), 0);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < ends_.size(); ++i) {
                // An end is read while it is open and below its limit. Since Run alone adds to
                // taken_, the room worked out here can't shrink through other reads before this
                // turn's read.
                const bool reading = open[i] && taken_[i].size() < pause_at_[i];
                const short events =
                    static_cast<short>((reading ? POLLIN : 0) | (!held[i].empty() ? POLLOUT : 0));
                // An end with nothing to wait for is left out altogether: poll reports a hang-up
                // even when no events are asked for, so a closed end in the list would make every
                // poll return at once and the loop spin.
                if (events != 0) {
                    wanted.push_back({ends_[i], events, 0});
                    // Maps a place in wanted back to its end: with end 0 paused and end 1 read,
                    // wanted has one entry and which[0] is 1.
                    which.push_back(i);
                    // Never reads past the pause count: with 4090 bytes taken and a limit of 4100,
                    // the read asks for 10 bytes, not 4096.
                    most[i] = reading ? std::min(sizeof buf, pause_at_[i] - taken_[i].size()) : 0;
                }
            }
        }
        // Every end is paused or closed and nothing is held. The sleep stands in for poll's wait,
        // after which limits and stop_ are looked at again.
        if (wanted.empty()) {
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        if (poll(wanted.data(), wanted.size(), 20) <= 0) {
            continue;
        }
        for (size_t k = 0; k < wanted.size(); ++k) {
            // A hang-up or an error leads to a read as well, so that bytes still queued are taken
            // before the end is marked closed. A size of 0 means the end was polled for writing
            // alone.
            if ((wanted[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || most[which[k]] == 0) {
                continue; // room to put what is held, which the next turn puts
            }
            size_t i = which[k];
            ssize_t n = read(ends_[i], buf, most[i]);
            if (n > 0) {
                std::string bytes(buf, static_cast<size_t>(n));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    taken_[i] += bytes;
                }
                if (carry_to_[i] != kNowhere) {
                    const size_t to = static_cast<size_t>(carry_to_[i]);
                    // Joins the back of what is already held, so bytes reach the other end in the
                    // order they were read, even after a partial send.
                    held[to] += bytes;
                    put(to);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                open[i] = false; // QEMU has gone
            }
        }
    }
}

// Gives the first thing missing, in the order QEMU, prepared kernel and base, built programs, with
// a hint for getting it.
std::string Guest::Missing(const Arch &arch) {
    if (!OnPath(arch.qemu)) {
        return arch.qemu + " is not installed (apt-get install " + arch.qemu_package + ")";
    }
    if (!Exists(Prepared(arch, "vmlinuz")) || !Exists(Prepared(arch, "base.cpio"))) {
        return "no " + arch.name + " guest kernel in " + kVmDir + "/" + arch.name +
               " (prepare it: cmake --build build --target vm-prepare)";
    }
    for (const char *program : kPrograms) {
        if (!Exists(Built(arch, program))) {
            return "the guest program " + Built(arch, program) +
                   " is not built (for arm64: apt-get install g++-aarch64-linux-gnu"
                   " libc6-dev-arm64-cross, then configure again)";
        }
    }
    return "";
}

Guest::Guest(const Arch &arch, const std::string &scenario, const Wiring &wiring,
             const std::map<std::string, std::string> &files)
    : talk_end_(wiring.loopback ? arch.listen_end : arch.talk_end), listen_end_(arch.listen_end) {
    // The initramfs: the prepared base, then this tree's programs, the init, the
    // scenario and the test's files.
    std::string archive;
    // Modes are octal with the file type in front: 0100755 is an executable regular file, 0100644
    // a plain one and 040755 a directory.
    AddCpioEntry(archive, "init", 0100755, wiretest::ReadFile(std::string(kSourceDir) + "/init"));
    AddCpioEntry(archive, "scenario", 0100755,
                 wiretest::ReadFile(std::string(kSourceDir) + "/scenarios/" + scenario + ".sh"));
    for (const char *program : kPrograms) {
        AddCpioEntry(archive, std::string("bin/") + program, 0100755,
                     wiretest::ReadFile(Built(arch, program)));
    }
    // The directory comes before the files in it, as the kernel unpacks entries in order and makes
    // no missing parents. Only input itself is made here, so the keys of files should be plain
    // names without folders.
    AddCpioEntry(archive, "input", 040755, "");
    for (const auto &[path, contents] : files) {
        AddCpioEntry(archive, "input/" + path, 0100644, contents);
    }
    AddCpioEntry(archive, "TRAILER!!!", 0, "");
    {
        // The kernel unpacks joined archives one after the other, so these entries come on top of
        // the base. The block closes the stream, which flushes it to disk before QEMU opens the
        // file.
        std::ofstream initrd(dir_.File("initrd.cpio"), std::ios::binary);
        initrd << wiretest::ReadFile(Prepared(arch, "base.cpio")) << archive;
    }

    std::vector<std::string> args = {arch.qemu};
    args.insert(args.end(), arch.machine.begin(), arch.machine.end());
    // The order of the virtconsole devices gives them their numbers in the guest, hvc0 to hvc2, so
    // moving one would swap the log, results and control channels. With panic=-1 a panicking
    // kernel reboots at once, and -no-reboot turns that into QEMU's exit, which Await notices
    // without sitting out its deadline. The sockets have wait=off so that QEMU doesn't hold its
    // start until the host connects.
    args.insert(args.end(),
                {
                    "-nodefaults",
                    "-display",
                    "none",
                    "-no-reboot",
                    "-m",
                    "256",
                    "-kernel",
                    Prepared(arch, "vmlinuz"),
                    "-initrd",
                    dir_.File("initrd.cpio"),
                    "-append",
                    "console=hvc0 panic=-1 quiet wire.scenario=" + scenario +
                        " wire.talk=" + arch.uarts[talk_end_].device +
                        " wire.listen=" + arch.uarts[listen_end_].device,
                    "-device",
                    "virtio-serial-pci",
                    "-chardev",
                    "file,id=console,path=" + dir_.File("console.log"),
                    "-device",
                    "virtconsole,chardev=console",
                    "-chardev",
                    "file,id=results,path=" + dir_.File("results.log"),
                    "-device",
                    "virtconsole,chardev=results",
                    "-chardev",
                    "socket,id=control,server=on,wait=off,path=" + dir_.File("control.sock"),
                    "-device",
                    "virtconsole,chardev=control",
                    "-qmp",
                    "unix:" + dir_.File("qmp.sock") + ",server=on,wait=off",
                });
    for (int port = 0; port < 2; ++port) {
        // The name ends the device's value: port 0 gives "chardev:s0" after -serial, and arm64's
        // port 1 gives "pci-serial,chardev=s1" after -device.
        std::string id = "s" + std::to_string(port);
        if (wiring.host_ptys) {
            ptys_.push_back(std::make_unique<wiretest::PtyCable>());
            args.insert(args.end(),
                        {"-chardev", "serial,id=" + id + ",path=" + ptys_.back()->slave_name()});
        } else {
            args.insert(args.end(), {"-chardev", "socket,id=" + id + ",server=on,wait=off" +
                                                     (wiring.breaks ? ",telnet=on" : "") +
                                                     ",path=" + dir_.File(id + ".sock")});
        }
        const Arch::Uart &uart = arch.uarts[static_cast<size_t>(port)];
        args.insert(args.end(), {uart.option, uart.value + id});
    }
    if (wiring.usb) {
        std::string chardev = "socket,id=u0,server=on,wait=off,path=" + dir_.File("u0.sock");
        if (wiring.usb_host_pty) {
            // Keeps places 0 and 1 for the UARTs, as null pointers when those use sockets, so the
            // adapter's pseudo-terminal is at index 2 either way, where host_pty(2) looks for it.
            ptys_.resize(2);
            ptys_.push_back(std::make_unique<wiretest::PtyCable>());
            chardev = "serial,id=u0,path=" + ptys_.back()->slave_name();
        }
        args.insert(args.end(), {"-device", "qemu-xhci,id=xhci", "-chardev", chardev, "-device",
                                 "usb-serial,bus=xhci.0,chardev=u0,id=usbser0"});
    }

    // The pointers lead into the strings of args, which must not change from here until the exec.
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    int log = open(dir_.File("qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fflush(nullptr);
    qemu_ = fork();
    if (qemu_ < 0) {
        Fail("fork");
    }
    // The child makes nothing but plain system calls, since other threads of the test may have
    // held locks at the fork. The copies dup2 makes lose the close-on-exec flag, so QEMU keeps its
    // log. If the exec fails, _exit leaves without running the test program's exit handlers, and
    // the parent sees QEMU as ended.
    if (qemu_ == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(log);

    // Connect before the guest boots: an FTDI adapter whose chardev is not open is
    // not plugged in at all.
    const milliseconds kStart{10000};
    const int kNowhere = HostLine::kNowhere;
    // The index is the end read from, the value the end written to. {1, 0} crosses the two lines
    // and {0, 1} turns each back on itself; loopback on amd64, where the listen end is 1, gives
    // {-1, 1}. When several are set, loopback wins over plugs, and plugs over carry.
    std::vector<int> carry_to = {kNowhere, kNowhere};
    if (wiring.loopback) {
        carry_to[listen_end_] = static_cast<int>(listen_end_);
    } else if (wiring.plugs) {
        carry_to = {0, 1};
    } else if (wiring.carry) {
        carry_to = {1, 0};
    }
    if (wiring.host_ptys) {
        uarts_ = std::make_unique<HostLine>(
            std::vector<int>{ptys_[0]->master(), ptys_[1]->master()}, carry_to);
    } else {
        uarts_ =
            std::make_unique<HostLine>(std::vector<int>{ConnectUnix(dir_.File("s0.sock"), kStart),
                                                        ConnectUnix(dir_.File("s1.sock"), kStart)},
                                       carry_to);
    }
    if (wiring.usb) {
        int end =
            wiring.usb_host_pty ? ptys_[2]->master() : ConnectUnix(dir_.File("u0.sock"), kStart);
        // A line with a single end, so tests address the adapter as end 0 of usb().
        usb_ = std::make_unique<HostLine>(std::vector<int>{end},
                                          std::vector<int>{wiring.usb_loopback ? 0 : kNowhere});
    }
    control_ = ConnectUnix(dir_.File("control.sock"), kStart);
    qmp_ = ConnectUnix(dir_.File("qmp.sock"), kStart);
    QmpLine(kStart); // the greeting
    // QMP refuses other commands until this one is done. The greeting must have been read before
    // it, or Qmp would take the greeting for the answer.
    Qmp(R"({"execute": "qmp_capabilities"})");
}

Guest::~Guest() {
    // Once QEMU has been reaped its process number may belong to another process, so no signal is
    // sent then.
    if (!reaped_) {
        kill(qemu_, SIGTERM);
        auto until = Clock::now() + milliseconds(2000);
        while (!reaped_ && Clock::now() < until) {
            reaped_ = waitpid(qemu_, nullptr, WNOHANG) == qemu_;
            std::this_thread::sleep_for(milliseconds(10));
        }
        if (!reaped_) {
            // A QEMU stuck on a stalled USB chardev ignores SIGTERM.
            kill(qemu_, SIGKILL);
            waitpid(qemu_, nullptr, 0);
        }
    }
    // Comes after QEMU has ended, so the logs hold all it wrote, and before the scratch directory
    // goes with the members.
    if (::testing::Test::HasFailure()) {
        std::cerr << Tail();
    }
    // Stops the carrying threads while the pseudo-terminals they read are still open.
    uarts_.reset();
    usb_.reset();
    for (int fd : {control_, qmp_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Reads the whole file again and parses on from results_read_, which moves past complete lines
// only; a half-written line waits for a later call. True means there was unparsed text, which may
// be no more than such a half line.
bool Guest::PollResults() {
    std::string text = wiretest::ReadFile(dir_.File("results.log"));
    if (text.size() <= results_read_) {
        return false;
    }
    results_text_ = text;
    size_t end;
    while ((end = text.find('\n', results_read_)) != std::string::npos) {
        std::string line = text.substr(results_read_, end - results_read_);
        results_read_ = end + 1;
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        size_t space = line.find(' ');
        // The key ends at the first space: "rx 10 bytes" gives "rx" and "10 bytes". A line without
        // a space is all key, with an empty value.
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        // emplace leaves an existing key alone, so the first value given for a key stands.
        results_.emplace(key, value);
    }
    return true;
}

std::string Guest::Await(const std::string &key, milliseconds deadline) {
    auto until = Clock::now() + deadline;
    for (;;) {
        PollResults();
        auto found = results_.find(key);
        if (found != results_.end()) {
            return found->second;
        }
        // Watches for QEMU's exit too, so a guest that dies early ends the wait at once.
        if (!reaped_ && waitpid(qemu_, nullptr, WNOHANG) == qemu_) {
            reaped_ = true;
        }
        if (reaped_ || Clock::now() >= until) {
            // One more look, as the result may have been written between the last poll and QEMU's
            // exit or the deadline.
            PollResults();
            found = results_.find(key);
            if (found != results_.end()) {
                return found->second;
            }
            ADD_FAILURE() << "the guest never gave \"" << key << "\" ("
                          << (reaped_ ? "it powered off" : "deadline") << ")";
            return "";
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

bool Guest::Gave(const std::string &key) {
    PollResults();
    return results_.count(key) != 0;
}

std::string Guest::AwaitBytes(const std::string &key, milliseconds deadline) {
    std::string hex = Await(key, deadline);
    std::string bytes;
    // Two digits make a byte: "4a0d" gives 0x4a and 0x0d. A last digit without a partner is
    // dropped, and stoi throws on text that doesn't begin as hex.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

void Guest::Tell(const std::string &word) {
    wiretest::TryWriteAll(control_, word + "\n");
}

// One read may bring several lines or part of one; what follows the first newline stays in
// qmp_buffer_ for the next call. An empty result stands for the deadline, a closed connection or a
// read error alike. The time left is worked out anew before each poll, so pieces trickling in
// don't extend the wait.
std::string Guest::QmpLine(milliseconds deadline) {
    auto until = Clock::now() + deadline;
    size_t end;
    while ((end = qmp_buffer_.find('\n')) == std::string::npos) {
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        struct pollfd in = {qmp_, POLLIN, 0};
        if (left <= 0 || poll(&in, 1, static_cast<int>(left)) <= 0) {
            return "";
        }
        char buf[4096];
        ssize_t n = read(qmp_, buf, sizeof buf);
        if (n <= 0) {
            return "";
        }
        qmp_buffer_.append(buf, static_cast<size_t>(n));
    }
    std::string line = qmp_buffer_.substr(0, end);
    qmp_buffer_.erase(0, end + 1);
    return line;
}

std::string Guest::Qmp(const std::string &command) {
    wiretest::TryWriteAll(qmp_, command + "\n");
    for (;;) {
        std::string line = QmpLine(milliseconds(10000));
        if (line.empty()) {
            ADD_FAILURE() << "QMP gave no answer to " << command;
            return "";
        }
        // Events may come between a command and its answer. They are kept for AwaitQmpEvent, and
        // each one starts the 10 seconds afresh.
        if (line.find("\"event\"") != std::string::npos) {
            qmp_events_.push_back(line);
        } else {
            return line;
        }
    }
}

// The command goes into the JSON as it stands, so it must hold no quotes or backslashes. The text
// between the key and the last quote is given with its JSON escapes intact, so a line end shows as
// the characters \r\n. An answer without a returned string, such as an error, gives "".
std::string Guest::Monitor(const std::string &command) {
    const std::string answer =
        Qmp(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + command +
            R"("}})");
    const std::string key = R"("return": ")";
    const size_t from = answer.find(key);
    const size_t to = answer.rfind('"');
    return from == std::string::npos || to < from + key.size()
               ? ""
               : answer.substr(from + key.size(), to - from - key.size());
}

bool Guest::AwaitQmpEvent(const std::string &event, milliseconds deadline) {
    auto until = Clock::now() + deadline;
    const std::string wanted = "\"" + event + "\"";
    for (;;) {
        // Events are never removed, so one that came before this call counts, and a second wait
        // for the same name succeeds at once.
        for (const std::string &line : qmp_events_) {
            if (line.find(wanted) != std::string::npos) {
                return true;
            }
        }
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        std::string line = QmpLine(left);
        if (!line.empty()) {
            qmp_events_.push_back(line);
        }
    }
}

bool Guest::Finish(milliseconds deadline) {
    Await("done", deadline);
    // Powering off gets a deadline of its own, so the call may take up to twice the given time. If
    // Await already saw QEMU exit, the loop is skipped.
    auto until = Clock::now() + deadline;
    while (!reaped_ && Clock::now() < until) {
        reaped_ = waitpid(qemu_, nullptr, WNOHANG) == qemu_;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return reaped_;
}

std::string Guest::Tail() const {
    return "---- guest console, last lines\n" +
           LastLines(wiretest::ReadFile(dir_.File("console.log")), 30, 200) +
           "---- guest results, last lines\n" +
           LastLines(wiretest::ReadFile(dir_.File("results.log")), 10, 200) + "---- qemu\n" +
           LastLines(wiretest::ReadFile(dir_.File("qemu.log")), 10, 200);
}

} // namespace wirevm
