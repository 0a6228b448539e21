// SPDX-License-Identifier: MIT
#include "lab_harness.h"

#include "line_rate.h"
#include "tcp_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {

namespace {

// The first TCP port of a host's ser2net: link l's sending end is kFirstPort + 2 l, its
// receiving end the one after.
const int kFirstPort = 2000;

// A lab command that takes longer than this is stuck.
const milliseconds kCommandDeadline{10000};

std::string IpProgram() {
    const std::string found = FindProgram("ip");
    if (!found.empty()) {
        return found;
    }
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

std::string Ser2netProgram() {
    const std::string found = FindProgram("ser2net");
    return found.empty() && access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : found;
}

std::string NftProgram() {
    const std::string found = FindProgram("nft");
    return found.empty() && access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : found;
}

// The name of the drop table that cuts host off.
std::string CutTable(int host) {
    return "cut" + std::to_string(host);
}

// Whether a socket listens on address:port in the namespace of process pid, as that
// namespace's /proc/net/tcp shows it.
bool ListeningIn(pid_t pid, const std::string &address, int port) {
    return TcpTableListens("/proc/" + std::to_string(pid) + "/net/tcp", address, port);
}

// A TCP connection to address:port made from the network namespace space (by a thread
// of its own, since a thread's namespace is its own): the descriptor, or -1.
int ConnectFrom(const std::string &space, const std::string &address, int port) {
    int fd = -1;
    std::thread([&] {
        const int here = open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
        if (here < 0 || setns(here, CLONE_NEWNET) != 0) {
            if (here >= 0) {
                close(here);
            }
            return;
        }
        close(here);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(fd);
            fd = -1;
        }
    }).join();
    return fd;
}

} // namespace

Lab::Lab() : prefix_("wirelab" + std::to_string(getpid())) {
    build_host_ = prefix_ + "-build";
    for (int h = 0; h < kHosts; ++h) {
        hosts_[h].space = prefix_ + "-host" + std::to_string(h);
        hosts_[h].address = "10.35.0." + std::to_string(11 + h);
    }
}

Lab::~Lab() {
    TakeDown();
}

CommandResult Lab::Ip(const std::vector<std::string> &args) const {
    CommandResult result;
    const std::string ip = IpProgram();
    if (ip.empty()) {
        result.said = "ip: not found";
        return result;
    }
    Process::Options options;
    options.input_pipe = false;
    options.wrap = false;
    options.cwd = dir_.path();
    options.output_file = dir_.File("command.out");
    options.error_file = dir_.File("command.err");
    options.args = args;
    Process command(ip, options);
    result.status = command.Wait(kCommandDeadline);
    result.said = ReadFile(options.output_file) + ReadFile(options.error_file);
    return result;
}

CommandResult Lab::InNamespace(const std::string &space,
                               const std::vector<std::string> &args) const {
    std::vector<std::string> words = {"netns", "exec", space};
    words.insert(words.end(), args.begin(), args.end());
    return Ip(words);
}

CommandResult Lab::SmallBuffers(const std::string &space) const {
    // TCP's buffers as a device server's: at most 32 KiB a socket each way (a Linux
    // machine's own let a socket grow to megabytes, seconds of data at the lab's rates,
    // which a sender fills at once and then waits for).
    return InNamespace(space, {"sysctl", "-q", "-w", "net.ipv4.tcp_rmem=4096 16384 32768",
                               "net.ipv4.tcp_wmem=4096 16384 32768"});
}

void Lab::RemoveStaleLabs() const {
    // A lab whose test process was killed (a deadline, a crash) is taken down by the
    // next: its processes ended, its namespaces deleted.
    DIR *spaces = opendir("/run/netns");
    if (spaces == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    for (struct dirent *entry = readdir(spaces); entry != nullptr; entry = readdir(spaces)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 7, "wirelab") != 0) {
            continue;
        }
        const pid_t owner = static_cast<pid_t>(atol(name.c_str() + 7));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    closedir(spaces);
    for (const std::string &space : stale) {
        std::istringstream pids(Ip({"netns", "pids", space}).said);
        for (long pid; pids >> pid;) {
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
        Ip({"netns", "delete", space});
    }
}

bool Lab::Make(std::string *why) {
    if (geteuid() != 0) {
        *why = "the lab of network namespaces needs root";
        return false;
    }
    if (IpProgram().empty() || Ser2netProgram().empty() || NftProgram().empty()) {
        *why = "the lab needs ip (iproute2), ser2net and nft (nftables)";
        return false;
    }
    RemoveStaleLabs();
    made_ = true; // from here on TakeDown has something to take down
    auto step = [why](const CommandResult &result, const std::string &what) {
        if (result.status != 0) {
            *why = "cannot make the lab: " + what + ": " + result.said;
        }
        return result.status == 0;
    };
    const CommandResult first = Ip({"netns", "add", build_host_});
    if (first.status != 0) {
        *why = "ip netns cannot be made here: " + first.said;
        TakeDown();
        return false;
    }
    bool made = step(SmallBuffers(build_host_), "TCP buffers") &&
                step(Ip({"-n", build_host_, "link", "set", "lo", "up"}), "lo") &&
                step(Ip({"-n", build_host_, "link", "add", "br0", "type", "bridge"}), "bridge") &&
                step(Ip({"-n", build_host_, "addr", "add", "10.35.0.1/24", "dev", "br0"}),
                     "bridge address") &&
                step(Ip({"-n", build_host_, "link", "set", "br0", "up"}), "bridge up");
    for (int h = 0; made && h < kHosts; ++h) {
        const Host &host = hosts_[h];
        const std::string veth = "host" + std::to_string(h);
        made = step(Ip({"netns", "add", host.space}), "namespace " + host.space) &&
               step(SmallBuffers(host.space), "TCP buffers") &&
               step(Ip({"-n", host.space, "link", "set", "lo", "up"}), "lo") &&
               step(Ip({"-n", build_host_, "link", "add", veth, "type", "veth", "peer", "name",
                        "eth0", "netns", host.space}),
                    "veth") &&
               step(Ip({"-n", build_host_, "link", "set", veth, "master", "br0", "up"}),
                    "bridge port") &&
               step(Ip({"-n", host.space, "addr", "add", host.address + "/24", "dev", "eth0"}),
                    "host address") &&
               step(Ip({"-n", host.space, "link", "set", "eth0", "up"}), "host veth up");
    }
    if (!made) {
        TakeDown();
        return false;
    }
    for (Host &host : hosts_) {
        for (auto &link : host.links) {
            link = std::make_unique<Link>();
        }
    }
    for (Host &host : hosts_) {
        for (auto &link : host.links) {
            for (const PtyCable *end : {&link->sending, &link->receiving}) {
                struct termios line;
                if (tcgetattr(end->slave(), &line) != 0 || cfsetspeed(&line, B50) != 0 ||
                    tcsetattr(end->slave(), TCSANOW, &line) != 0) {
                    *why = "cannot set a pty's rate";
                    TakeDown();
                    return false;
                }
            }
        }
    }
    stop_ = false;
    relay_ = std::thread([this] { Relay(); });
    for (int h = 0; h < kHosts; ++h) {
        std::string config;
        for (int l = 0; l < kLinks; ++l) {
            const Link &link = *hosts_[h].links[l];
            for (int end = 0; end < 2; ++end) {
                const PtyCable &cable = end == 0 ? link.sending : link.receiving;
                config += "connection: &link" + std::to_string(l) + (end == 0 ? "s" : "r") +
                          "\n    accepter: telnet(rfc2217),tcp," + hosts_[h].address + "," +
                          std::to_string(kFirstPort + 2 * l + end) + "\n    connector: serialdev," +
                          cable.slave_name() +
                          ",9600n81,local\n    options:\n      max-connections: " +
                          (end == 0 ? "2" : "1") + "\n";
            }
        }
        WriteText(dir_.File("ser2net" + std::to_string(h) + ".yaml"), config);
        if (!StartServer(h)) {
            *why = "ser2net does not listen in " + hosts_[h].space + ": " + ServerLog(h);
            TakeDown();
            return false;
        }
    }
    return true;
}

bool Lab::WaitListening(int h) const {
    const Host &host = hosts_[h];
    for (int l = 0; l < 2 * kLinks; ++l) {
        if (!Eventually([&] {
                return host.server->Ended() ||
                       ListeningIn(host.server->pid(), host.address, kFirstPort + l);
            }) ||
            host.server->Ended()) {
            return false;
        }
    }
    return true;
}

Process::Options Lab::Options(const std::string &name) const {
    Process::Options options;
    options.input_pipe = false;
    options.wrap = false; // run through ip netns exec, never a wrapper
    options.cwd = dir_.path();
    options.output_file = dir_.File(name + ".out");
    options.error_file = dir_.File(name + ".err");
    return options;
}

bool Lab::StartServer(int h) {
    Host &host = hosts_[h];
    const std::string name = "ser2net" + std::to_string(h);
    Process::Options options = Options(name);
    options.args = {"netns",    "exec",
                    host.space, Ser2netProgram(),
                    "-n",       "-u",
                    "-P",       dir_.File(name + ".pid"),
                    "-c",       dir_.File(name + ".yaml")};
    // `ip netns exec` runs the program in its own place, so the process is ser2net.
    host.server = std::make_unique<Process>(IpProgram(), options);
    if (!WaitListening(h)) {
        return false;
    }
    // A second client on every sending end, which sends nothing and stays: ser2net then
    // keeps the pty open when the program on it goes. When its last client goes, ser2net
    // throws away what the pty still holds (a pty says it has nothing to drain) and puts
    // the pty back to 38400 baud, so a sender's last blocks, on their way in the pty or
    // still in ser2net, would be lost at its end, which a UART's driver, which waits for
    // its bytes to leave, does not do.
    for (int l = 0; l < kLinks; ++l) {
        host.keepers[l] = ConnectFrom(build_host_, host.address, kFirstPort + 2 * l);
        if (host.keepers[l] < 0) {
            return false;
        }
    }
    return true;
}

void Lab::StopServer(int h) {
    Host &host = hosts_[h];
    for (int &keeper : host.keepers) {
        if (keeper >= 0) {
            close(keeper);
            keeper = -1;
        }
    }
    if (host.server != nullptr) {
        host.server->Signal(SIGTERM);
        host.server->Wait(milliseconds(5000));
        host.server.reset();
    }
}

std::string Lab::ServerLog(int h) const {
    const std::string name = "ser2net" + std::to_string(h);
    return ReadFile(dir_.File(name + ".out")) + ReadFile(dir_.File(name + ".err"));
}

void Lab::TakeDown() {
    if (!made_) {
        return;
    }
    made_ = false;
    for (int h = 0; h < kHosts; ++h) {
        StopServer(h);
    }
    if (relay_.joinable()) {
        stop_ = true;
        relay_.join();
    }
    for (Host &host : hosts_) {
        for (auto &link : host.links) {
            link.reset();
        }
        Ip({"netns", "delete", host.space});
    }
    Ip({"netns", "delete", build_host_});
}

bool Lab::AnyLeft() const {
    struct stat info;
    bool left = stat(("/run/netns/" + build_host_).c_str(), &info) == 0;
    for (const Host &host : hosts_) {
        left = left || stat(("/run/netns/" + host.space).c_str(), &info) == 0;
    }
    return left;
}

std::string Lab::SendingUrl(int host, int link) const {
    return "rfc2217://" + hosts_[host].address + ":" + std::to_string(kFirstPort + 2 * link);
}

std::string Lab::ReceivingUrl(int host, int link) const {
    return "rfc2217://" + hosts_[host].address + ":" + std::to_string(kFirstPort + 2 * link + 1);
}

CommandResult Lab::Cut(int host) {
    // Both ways on the bridge's end of the host's veth: what the host sends is dropped
    // as it comes in (ingress), what is sent to it as it goes out (egress). The host's
    // own stack sees nothing: no error on a send, no link going down, as a cable cut
    // somewhere between two switches.
    const std::string device = "host" + std::to_string(host);
    const std::string table = CutTable(host);
    const std::string rules = "table netdev " + table + " {\n  chain in {\n    type filter hook " +
                              "ingress device \"" + device + "\" priority 0;\n    drop\n  }\n" +
                              "  chain out {\n    type filter hook egress device \"" + device +
                              "\" priority 0;\n    drop\n  }\n}\n";
    const std::string file = dir_.File(table + ".nft");
    WriteText(file, rules);
    return InNamespace(build_host_, {NftProgram(), "-f", file});
}

CommandResult Lab::Mend(int host) {
    return InNamespace(build_host_, {NftProgram(), "delete", "table", "netdev", CutTable(host)});
}

std::unique_ptr<Process> Lab::Run(const std::string &name, const std::string &exe,
                                  const std::vector<std::string> &args) const {
    Process::Options options = Options(name);
    options.args = {"netns", "exec", build_host_, exe};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return std::make_unique<Process>(IpProgram(), options);
}

Lab::CableCounts Lab::Counts(int host, int link) const {
    const Link &cable = *hosts_[host].links[link];
    CableCounts counts;
    counts.carried = cable.carried;
    counts.dropped = cable.dropped;
    return counts;
}

namespace {

// A cable's buffer of bytes on their way, as a UART's transmit buffer and the driver's
// behind it: the sending end's writer is held (its pty stopped) while it is nearly full.
// It holds more than the receiving end's pty, server and socket take together, so a
// host cut off always has bytes left on the line that its receiving end cannot take,
// however the sender's writes happened to fill what is before the cable.
const size_t kCableBytes = 256 * 1024;
// Room kept for what the writer put in the pty before it was stopped (a pty takes
// about 12 KiB).
const size_t kPtyBytes = 16 * 1024;

// The rate each pty is left at before ser2net opens it, and so again after it closes it:
// a rate no lab line runs at.
const unsigned long kClosedBaud = 50;

struct Pace {
    std::vector<char> ring = std::vector<char>(kCableBytes);
    size_t head = 0;   // the oldest byte
    size_t count = 0;  // bytes held
    bool held = false; // the sending pty stopped
    double credit = 0; // bytes the line may carry now
    double per_ms = 0; // bytes a millisecond at the line's rate
    bool deaf = true;  // the receiving end closed
    Clock::time_point rate_read;
};

} // namespace

void Lab::Relay() {
    // One thread for every cable. A cable takes what its sending end's writer puts in
    // the pty at once, so the pty holds nothing when ser2net closes it (ser2net throws
    // away what a pty still holds then: a pty says it has nothing to drain), and holds
    // the writer back while its buffer is nearly full by stopping the pty's output
    // (tcflow), as a UART's driver holds a writer back. It carries the bytes at the rate
    // the line was set to (ten bits a character) and gives the receiving end what it
    // takes at once; the rest is dropped, as a UART's receiver drops what comes while
    // its buffer is full.
    std::vector<Link *> links;
    for (Host &host : hosts_) {
        for (auto &link : host.links) {
            links.push_back(link.get());
        }
    }
    std::vector<Pace> paces(links.size());
    std::vector<struct pollfd> ends(links.size());
    Clock::time_point last = Clock::now();
    while (!stop_) {
        for (size_t i = 0; i < links.size(); ++i) {
            const bool room = kCableBytes - paces[i].count >= kPtyBytes;
            ends[i] = {links[i]->sending.master(), static_cast<short>(room ? POLLIN : 0), 0};
        }
        poll(ends.data(), ends.size(), 2);
        const Clock::time_point now = Clock::now();
        const double elapsed_ms = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
        for (size_t i = 0; i < links.size(); ++i) {
            Link &link = *links[i];
            Pace &pace = paces[i];
            // Takes what the sending end wrote.
            while (kCableBytes - pace.count >= kPtyBytes) {
                const size_t tail = (pace.head + pace.count) % kCableBytes;
                const size_t most = std::min(kCableBytes - tail, kCableBytes - pace.count);
                const ssize_t n = read(link.sending.master(), &pace.ring[tail], most);
                if (n <= 0) {
                    break;
                }
                pace.count += static_cast<size_t>(n);
            }
            const bool full = kCableBytes - pace.count < 2 * kPtyBytes;
            if (full != pace.held) {
                tcflow(link.sending.slave(), full ? TCOOFF : TCOON);
                pace.held = full;
            }
            // Carries it at the line's rate.
            // The line's rate is the higher of its two ends'. An end at kClosedBaud is
            // one ser2net has closed (it puts a pty back to the settings it found);
            // a closed receiving end receives nothing, as a UART no one has open: what
            // comes is dropped, and nothing waits there for ser2net's next open.
            if (now - pace.rate_read > milliseconds(20)) {
                ReportedRate sending, receiving;
                if (ReadReportedRate(link.sending.slave(), &sending) &&
                    ReadReportedRate(link.receiving.slave(), &receiving)) {
                    const auto open = [](unsigned long baud) {
                        return baud != kClosedBaud ? baud : 0;
                    };
                    const unsigned long baud =
                        std::max(open(sending.output), open(receiving.output));
                    pace.per_ms = baud != 0 ? static_cast<double>(baud) / 10000.0 : pace.per_ms;
                    pace.deaf = receiving.output == kClosedBaud;
                }
                if (pace.deaf) {
                    tcflush(link.receiving.slave(), TCIFLUSH);
                }
                pace.rate_read = now;
            }
            // No more than 16 characters and 10 ms saved up: a UART's FIFO, and the
            // relay's turns.
            pace.credit = std::min(pace.credit + pace.per_ms * elapsed_ms, 16.0 + 10 * pace.per_ms);
            size_t due = std::min(pace.count, static_cast<size_t>(pace.credit));
            pace.credit -= static_cast<double>(due);
            while (due > 0) {
                const size_t n = std::min(due, kCableBytes - pace.head);
                const ssize_t taken =
                    pace.deaf ? 0 : write(link.receiving.master(), &pace.ring[pace.head], n);
                const size_t given = taken > 0 ? static_cast<size_t>(taken) : 0;
                link.carried += given;
                link.dropped += n - given;
                pace.head = (pace.head + n) % kCableBytes;
                pace.count -= n;
                due -= n;
            }
        }
    }
}

} // namespace wiretest
