// SPDX-License-Identifier: MIT
// Listing the ports: a made-up sysfs and /dev in a scratch directory, with ports a PC
// has (a UART, a ttyS with none behind it, one behind a serial-base port as Linux 6.5
// and later show it, a pseudo-terminal), USB adapters with and without names and a
// by-id link, and a lock file and a flock held by another process.

#include "console/console.h"
#include "port/list/port_list.h"
#include "pty_harness.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wiretest {
namespace {

struct Port {
    std::string path, driver, maker, product, by_id;
    pid_t holder;
};

bool operator==(const Port &a, const Port &b) {
    return a.path == b.path && a.driver == b.driver && a.maker == b.maker &&
           a.product == b.product && a.by_id == b.by_id && a.holder == b.holder;
}

void PrintTo(const Port &port, std::ostream *os) {
    *os << "{" << port.path << ", " << port.driver << ", " << port.maker << ", " << port.product
        << ", " << port.by_id << ", " << port.holder << "}";
}

std::vector<Port> Listed(const std::string &sys, const std::string &dev, const std::string &lock) {
    std::vector<Port> ports;
    auto each = [](const PortListEntry &entry, void *context) {
        static_cast<std::vector<Port> *>(context)->push_back(
            {entry.path, entry.driver, entry.maker, entry.product, entry.by_id, entry.holder});
    };
    EXPECT_TRUE(PortListEach(each, &ports, sys.c_str(), dev.c_str(), lock.c_str()))
        << strerror(errno);
    return ports;
}

// What call wrote to descriptor fd (1 or 2), sent to a file meanwhile.
std::string WrittenBy(const ScratchDir &dir, int fd, const std::function<void()> &call) {
    const std::string capture = dir.File("written-to-" + std::to_string(fd));
    fflush(nullptr);
    int saved = dup(fd);
    int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, fd);
    close(file);
    call();
    fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    return ReadFile(capture);
}

// Makes the directories path lies in.
void MakeParents(const std::string &path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
}

void Make(const std::string &path, const std::string &contents = "") {
    MakeParents(path);
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(contents.c_str(), file);
    fclose(file);
}

void Link(const std::string &target, const std::string &link) {
    MakeParents(link);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << ": " << strerror(errno);
}

class PortList : public ::testing::Test {
  protected:
    void SetUp() override {
        // A UART on the platform bus, the way Linux before 6.5 shows it, and two more
        // ports on it: one with no UART behind it, one with no /dev node.
        const std::string uarts = "devices/platform/serial8250";
        Link("../../../bus/platform/drivers/serial8250", Sys(uarts + "/driver"));
        for (const char *name : {"ttyS0", "ttyS1", "ttyS2"}) {
            Link("../../" + uarts + "/tty/" + name, Sys("class/tty/") + name);
            Link("../../../serial8250", Sys(uarts + "/tty/" + name + "/device"));
            Make(Sys(uarts + "/tty/" + name + "/type"),
                 name == std::string("ttyS1") ? "0\n" : "4\n");
        }
        // A UART found by PnP, behind serial-base's controller and port devices.
        const std::string pnp = "devices/pnp0/00:00";
        Link("../../../bus/pnp/drivers/serial", Sys(pnp + "/driver"));
        Link("../../../../bus/serial-base", Sys(pnp + "/00:00:0/subsystem"));
        Link("../../../../bus/serial-base/drivers/ctrl", Sys(pnp + "/00:00:0/driver"));
        Link("../../../../../bus/serial-base", Sys(pnp + "/00:00:0/00:00:0.0/subsystem"));
        Link("../../../../../bus/serial-base/drivers/port", Sys(pnp + "/00:00:0/00:00:0.0/driver"));
        Link("../../../00:00:0.0", Sys(pnp + "/00:00:0/00:00:0.0/tty/ttyS10/device"));
        Make(Sys(pnp + "/00:00:0/00:00:0.0/tty/ttyS10/type"), "4\n");
        Link("../../" + pnp + "/00:00:0/00:00:0.0/tty/ttyS10", Sys("class/tty/ttyS10"));
        // A pseudo-terminal master: no device behind it.
        Make(Sys("devices/virtual/tty/ptmx/dev"), "5:2\n");
        Link("../../devices/virtual/tty/ptmx", Sys("class/tty/ptmx"));
        // USB adapters: the root hub and the first adapter have names; the adapter's are
        // the port's.
        const std::string hub = "devices/pci0000:00/0000:00:14.0/usb1";
        Make(Sys(hub + "/idVendor"), "1d6b\n");
        Make(Sys(hub + "/manufacturer"), "Linux xhci-hcd\n");
        Make(Sys(hub + "/1-1/idVendor"), "0403\n");
        Make(Sys(hub + "/1-1/manufacturer"), "FTDI\n");
        Make(Sys(hub + "/1-1/product"), "FT232R USB UART\n");
        const std::string adapter = hub + "/1-1/1-1:1.0/ttyUSB0";
        Link("../../../../../../../bus/usb-serial/drivers/ftdi_sio", Sys(adapter + "/driver"));
        Link("../../../ttyUSB0", Sys(adapter + "/tty/ttyUSB0/device"));
        Link("../../" + adapter + "/tty/ttyUSB0", Sys("class/tty/ttyUSB0"));
        // One with no strings of its own.
        Make(Sys(hub + "/1-2/idVendor"), "1a86\n");
        const std::string plain = hub + "/1-2/1-2:1.0/ttyUSB1";
        Link("../../../../../../../bus/usb-serial/drivers/ch341-uart", Sys(plain + "/driver"));
        Link("../../../ttyUSB1", Sys(plain + "/tty/ttyUSB1/device"));
        Link("../../" + plain + "/tty/ttyUSB1", Sys("class/tty/ttyUSB1"));

        for (const char *node : {"ttyS0", "ttyS1", "ttyS10", "ttyUSB0", "ptmx"}) {
            Make(Dev(node));
        }
        Link("../../ttyUSB0", Dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0"));
        Link("../../ttyACM0", Dev("serial/by-id/usb-Gone_Modem-if00"));
        ASSERT_EQ(mkdir(Lock().c_str(), 0755), 0);

        // Another process holds ttyUSB0 by its lock file and ttyS10 by a flock; ttyS0
        // has the lock file of a process that is gone.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(hold_), 0);
        const std::string flocked = Dev("ttyS10");
        holder_ = fork();
        ASSERT_GE(holder_, 0);
        if (holder_ == 0) {
            close(hold_[1]);
            char byte = 0;
            int fd = open(flocked.c_str(), O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], &byte, 1) != 1) {
                _exit(1);
            }
            ssize_t ignored = read(hold_[0], &byte, 1); // until the test ends
            (void)ignored;
            _exit(0);
        }
        close(ready[1]);
        close(hold_[0]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder did not take its flock";
        close(ready[0]);
        Make(Lock("LCK..ttyUSB0"), PidText(holder_));
        pid_t gone = fork();
        if (gone == 0) {
            _exit(0);
        }
        waitpid(gone, nullptr, 0);
        Make(Lock("LCK..ttyS0"), PidText(gone));
    }

    void TearDown() override {
        close(hold_[1]);
        if (holder_ > 0) {
            waitpid(holder_, nullptr, 0);
        }
    }

    std::string Sys(const std::string &path = "") const {
        return dir_.File("sys") + (path.empty() ? "" : "/" + path);
    }
    std::string Dev(const std::string &path = "") const {
        return dir_.File("dev") + (path.empty() ? "" : "/" + path);
    }
    std::string Lock(const std::string &name = "") const {
        return dir_.File("lock") + (name.empty() ? "" : "/" + name);
    }
    static std::string PidText(pid_t pid) {
        char text[16];
        snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
        return text;
    }

    ScratchDir dir_;
    pid_t holder_ = -1;
    int hold_[2] = {-1, -1};
};

TEST_F(PortList, GivesEachPortInNameOrderWithItsDriverAdapterLinkAndHolder) {
    const std::vector<Port> expected = {
        {Dev("ttyS0"), "serial8250", "", "", "", 0},
        {Dev("ttyS2"), "serial8250", "", "", "", 0},
        {Dev("ttyS10"), "serial", "", "", "", holder_},
        {Dev("ttyUSB0"), "ftdi_sio", "FTDI", "FT232R USB UART",
         "usb-FTDI_FT232R_USB_UART_A10K-if00-port0", holder_},
        {Dev("ttyUSB1"), "ch341-uart", "", "", "", 0},
    };
    const std::vector<Port> listed = Listed(Sys(), Dev(), Lock());
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(listed[i], expected[i]) << "port " << i;
    }
}

TEST_F(PortList, PrintsOneLineAPortWithTheEmptyFieldsLeftOut) {
    int status = -1;
    const std::string printed = WrittenBy(dir_, 1, [&] {
        status = ConsoleListPorts("wiretalk", Sys().c_str(), Dev().c_str(), Lock().c_str());
    });
    EXPECT_EQ(status, 0);
    const std::string held = "  in use by process " + std::to_string(holder_);
    EXPECT_EQ(printed, Dev("ttyS0") + "  serial8250\n" + Dev("ttyS2") + "  serial8250\n" +
                           Dev("ttyS10") + "  serial" + held + "\n" + Dev("ttyUSB0") +
                           "  ftdi_sio  FTDI FT232R USB UART  "
                           "usb-FTDI_FT232R_USB_UART_A10K-if00-port0" +
                           held + "\n" + Dev("ttyUSB1") + "  ch341-uart\n");
}

// A platform with no sysfs, or something else where it would be.
struct CannotList {
    const char *name;
    bool class_tty_a_file;
    const char *reason; // after "wiretalk: cannot list the ports here: "
};

class PortListCannot : public ::testing::TestWithParam<CannotList> {};

TEST_P(PortListCannot, SaysWhyOnStandardErrorWithStatusOne) {
    ScratchDir dir;
    const std::string sys = dir.File("sys");
    ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
    if (GetParam().class_tty_a_file) {
        Make(sys + "/class");
    }
    int status = -1;
    std::string printed;
    const std::string said = WrittenBy(dir, 2, [&] {
        printed = WrittenBy(dir, 1, [&] {
            status = ConsoleListPorts("wiretalk", sys.c_str(), "/dev", "/var/lock");
        });
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed, "");
    std::string reason = GetParam().reason;
    if (reason.empty()) {
        reason = "no " + sys + "/class/tty";
    }
    EXPECT_EQ(said, "wiretalk: cannot list the ports here: " + reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Platforms, PortListCannot,
                         ::testing::Values(CannotList{"NoSysfs", false, ""},
                                           CannotList{"NotADirectory", true, "Not a directory"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace wiretest
