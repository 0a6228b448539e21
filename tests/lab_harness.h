// SPDX-License-Identifier: MIT
// A lab of device servers on this machine: four test hosts, each a network namespace
// with a veth into one bridge, each running Debian's ser2net in front of four links of
// its own. ser2net serves both ends of every link as RFC 2217 ports on its host's
// address. A link is two pseudo-terminals joined by a cable the lab plays, as a serial
// line: it carries the bytes at the rate the line is set to, holds the sending end's
// writer back while its buffer is full, and drops what the receiving end cannot take at
// once (an overrun) or has closed. The build host, where the programs run, is a
// namespace of the lab's too: it holds the bridge and its address, so nothing of the
// lab reaches the machine's own network, and the addresses (10.35.0.0/24) are the same
// in every run. The namespaces' names carry the test process's PID, so two runs at once
// do not meet, and a run takes down what a killed one left.
#ifndef LAB_HARNESS_H
#define LAB_HARNESS_H

#include "pty_harness.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wiretest {

// What a lab command gave: its status and what it said on both streams.
struct CommandResult {
    int status = -1;
    std::string said;
};

class Lab {
  public:
    static const int kHosts = 4;
    static const int kLinks = 4; // a host

    Lab();
    ~Lab();
    Lab(const Lab &) = delete;
    Lab &operator=(const Lab &) = delete;

    // Makes the namespaces, the bridge and the veths, the cables, and starts every
    // host's ser2net. False, with the reason in *why, where the lab cannot be made
    // here (not root, no `ip netns`, no ser2net); what was made is taken down again.
    bool Make(std::string *why);
    // Stops every ser2net and the cables, and deletes the namespaces (which takes the
    // bridge, the veths and any drop rule with them), each step whether or not the one
    // before it failed; a second call does nothing.
    void TakeDown();
    // Whether any namespace of this lab is still there.
    bool AnyLeft() const;

    // The URLs of link's ends on host (0-based): the sending end (where wiretalk
    // writes) and the receiving end (where wirelisten reads).
    std::string SendingUrl(int host, int link) const;
    std::string ReceivingUrl(int host, int link) const;

    // Cuts host off: drops every frame on its veth, both ways (nftables, in the build
    // host's namespace). Mend takes the rule away again.
    CommandResult Cut(int host);
    CommandResult Mend(int host);
    // Stops host's ser2net; starts it (again, on the same ports) and waits until it
    // listens on every one (false when it does not).
    void StopServer(int host);
    bool StartServer(int host);
    // What host's ser2net said.
    std::string ServerLog(int host) const;

    // Starts exe with args in the build host's namespace, its standard output and
    // error in files named name.out and name.err in the scratch directory.
    std::unique_ptr<Process> Run(const std::string &name, const std::string &exe,
                                 const std::vector<std::string> &args) const;
    std::string File(const std::string &name) const {
        return dir_.File(name);
    }

    // What the cable of link on host has carried to the receiving end, and what it
    // dropped there since the receiving end could not take it (or had it closed).
    struct CableCounts {
        unsigned long long carried = 0;
        unsigned long long dropped = 0;
    };
    CableCounts Counts(int host, int link) const;

  private:
    // A process of the lab's: no standard input, no wrapper, its output and error in
    // name.out and name.err in the scratch directory.
    Process::Options Options(const std::string &name) const;

    // Runs `ip ARGS...`, or ARGS in the namespace space, with a deadline.
    CommandResult Ip(const std::vector<std::string> &args) const;
    CommandResult InNamespace(const std::string &space, const std::vector<std::string> &args) const;
    struct Link {
        PtyCable sending;   // ser2net writes its slave; the relay reads its master
        PtyCable receiving; // the relay writes its master; ser2net reads its slave
        std::atomic<unsigned long long> carried{0};
        std::atomic<unsigned long long> dropped{0};
    };
    struct Host {
        std::string space;
        std::string address;
        std::array<std::unique_ptr<Link>, kLinks> links;
        std::unique_ptr<Process> server;
        std::array<int, kLinks> keepers{{-1, -1, -1, -1}}; // a client on each sending end
    };
    CommandResult SmallBuffers(const std::string &space) const;
    void RemoveStaleLabs() const;
    bool WaitListening(int host) const;
    void Relay();

    ScratchDir dir_;
    std::string prefix_;
    std::string build_host_;
    std::array<Host, kHosts> hosts_;
    bool made_ = false;
    std::atomic<bool> stop_{false};
    std::thread relay_;
};

} // namespace wiretest

#endif
