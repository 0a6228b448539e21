// SPDX-License-Identifier: MIT
// The host side of the vm tier: a QEMU guest with two UARTs and, where asked, an FTDI
// USB-serial adapter, running this tree's programs on the real Linux drivers, on one of
// two machines (Arch): a PC with two 16550s (ttyS0, ttyS1), or an arm64 "virt" board
// with its PL011 (ttyAMA0) and a PCI 16550 (ttyS0).
//
// The guest boots Debian's kernel with an initramfs made of the prepared base (busybox
// and modules, from prepare.sh), the programs, the guest init and one scenario script,
// plus any input files the test gives. Its consoles are virtio consoles, never the ports
// under test: hvc0 is the kernel's and the scenario's log, hvc1 carries results to the
// host ("KEY VALUE" lines), hvc2 carries words from the host to the guest. The kernel's
// command line tells the scenario its ports: wire.talk= for wiretalk, wire.listen= for
// wirelisten. The UARTs' far ends are unix sockets, or host pseudo-terminals where a
// test reads the line speed QEMU applies; the host carries bytes between them (the
// null-modem cable), back into one of them (a loopback plug) or plays the far end
// itself. Every guest is killed, SIGKILL at the last, when its test ends.
#ifndef VM_RUNNER_H
#define VM_RUNNER_H

#include "pty_harness.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace wirevm {

using wiretest::Clock;
using wiretest::milliseconds;

// A whole guest run, boot included, must end within this.
const milliseconds kGuestDeadline{120000};

// A guest machine: its QEMU, its two UARTs, and what QEMU's models of them can show.
struct Arch {
    std::string name; // Debian's name, and the folder of its kernel and programs
    std::string qemu;
    std::string qemu_package;
    std::vector<std::string> machine; // QEMU's arguments for the machine
    // Per UART, by its host end (0, 1): the guest's device, QEMU's option and the
    // prefix of its value before the chardev's name, whether QEMU applies the guest's
    // line speed to a host pseudo-terminal behind it, and the guest's driver of it, as
    // sysfs names it.
    struct Uart {
        std::string device;
        std::string option;
        std::string value;
        bool speed_reaches_host;
        std::string driver;
    };
    std::array<Uart, 2> uarts;
    size_t talk_end;   // the UART wiretalk uses, paired with...
    size_t listen_end; // ...the UART wirelisten uses
};
extern const Arch kAmd64;
extern const Arch kArm64;
// Test names show an Arch by its name.
void PrintTo(const Arch &arch, std::ostream *os);

// The host's ends of serial lines: each a connected socket or a pty master. Every byte
// read from an end is kept and, where carry_to names an end, written to it, without
// waiting (what that end cannot take yet is held for it): to the other end for a
// null-modem cable, back to itself for a loopback plug. Reading never stops unless a
// test pauses an end.
class HostLine {
  public:
    static constexpr int kNowhere = -1;
    HostLine(std::vector<int> ends, std::vector<int> carry_to);
    ~HostLine();
    HostLine(const HostLine &) = delete;
    HostLine &operator=(const HostLine &) = delete;

    // Stops or resumes taking bytes from end: what the guest sends there then waits in
    // QEMU and, once that is full, in the guest's port.
    void Pause(size_t end);
    void Resume(size_t end);
    // Pauses end once count bytes in all have been read from it.
    void PauseAt(size_t end, size_t count);
    // Writes bytes into end, as the far end of that line would.
    void Write(size_t end, const std::string &bytes);
    // Everything read from end so far.
    std::string Taken(size_t end) const;
    // Waits until at least count bytes were read from end; false at the deadline.
    bool AwaitTaken(size_t end, size_t count, milliseconds deadline) const;
    // Waits until QEMU has read every byte written into the socket end; false at the
    // deadline.
    bool AwaitDelivered(size_t end, milliseconds deadline) const;

  private:
    void Run();

    std::vector<int> ends_;
    std::vector<int> carry_to_;
    mutable std::mutex mutex_;
    std::vector<std::string> taken_;
    std::vector<size_t> pause_at_; // reading from each end stops at this count
    std::vector<std::unique_ptr<std::mutex>> writing_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Wiring {
    bool host_ptys = false;    // the UARTs' far ends are host pseudo-terminals, not sockets
    bool carry = true;         // the host carries bytes between the two UARTs
    bool usb = false;          // an FTDI adapter on an xHCI controller
    bool usb_host_pty = false; // the adapter's far end is a host pseudo-terminal
    bool usb_loopback = false; // the host sends what the adapter sends back into it
    bool loopback = false;     // both programs on the listen UART, which the host loops
                               // back to itself (instead of carry)
    bool plugs = false;        // each UART looped back to itself, a loopback plug on
                               // each (instead of carry)
    bool breaks = false;       // the UARTs' sockets speak telnet, so the host can send a
                               // break (kBreak); without host_ptys
};

// What the host writes into a UART's socket end under Wiring::breaks for a break on the
// line: telnet's IAC BRK, which QEMU gives its UART as a break.
const char kBreak[] = "\xff\xf3";

class Guest {
  public:
    // What is missing for the tier to run here, or "" when everything is at hand.
    static std::string Missing(const Arch &arch);

    // Boots scenario (tests/vm/scenarios/<scenario>.sh) on arch with files placed in the
    // guest (path, contents).
    Guest(const Arch &arch, const std::string &scenario, const Wiring &wiring,
          const std::map<std::string, std::string> &files = {});
    ~Guest();
    Guest(const Guest &) = delete;
    Guest &operator=(const Guest &) = delete;

    // Waits for the guest's result key; gives its value. At the deadline the test fails
    // and "" is given.
    std::string Await(const std::string &key, milliseconds deadline = kGuestDeadline);
    // A result the guest gave as a hex dump of a file, as bytes.
    std::string AwaitBytes(const std::string &key, milliseconds deadline = kGuestDeadline);
    // Sends a word the guest waits for.
    void Tell(const std::string &word);
    // Sends one QMP command and waits for its answer; gives it.
    std::string Qmp(const std::string &command);
    // Runs one command of QEMU's human monitor ("i /b 0x3fc") through QMP; gives what it
    // printed.
    std::string Monitor(const std::string &command);
    // Waits for a QMP event by name; false at the deadline.
    bool AwaitQmpEvent(const std::string &event, milliseconds deadline);
    // Whether the guest has given result key by now.
    bool Gave(const std::string &key);
    // Waits for the scenario to end and the guest to power off; false at the deadline.
    bool Finish(milliseconds deadline = kGuestDeadline);

    HostLine &uarts() {
        return *uarts_;
    }
    // The host ends of uarts() behind wiretalk's port and wirelisten's port.
    size_t talk_end() const {
        return talk_end_;
    }
    size_t listen_end() const {
        return listen_end_;
    }
    HostLine &usb() {
        return *usb_;
    }
    // With host_ptys: the pseudo-terminal behind UART end 0 or 1; with usb_host_pty,
    // the one behind ttyUSB0 (2).
    const wiretest::PtyCable &host_pty(size_t port) const {
        return *ptys_[port];
    }
    // The last lines of the guest's console log and results, for a failure message.
    std::string Tail() const;

  private:
    bool PollResults();
    std::string QmpLine(milliseconds deadline);

    wiretest::ScratchDir dir_;
    size_t talk_end_;
    size_t listen_end_;
    std::vector<std::unique_ptr<wiretest::PtyCable>> ptys_;
    pid_t qemu_ = -1;
    bool reaped_ = false;
    int control_ = -1;
    int qmp_ = -1;
    std::string qmp_buffer_;
    std::vector<std::string> qmp_events_;
    std::unique_ptr<HostLine> uarts_;
    std::unique_ptr<HostLine> usb_;
    std::string results_text_;
    size_t results_read_ = 0;
    std::map<std::string, std::string> results_;
};

} // namespace wirevm

#endif
