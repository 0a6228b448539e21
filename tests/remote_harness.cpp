// SPDX-License-Identifier: MIT
#include "remote_harness.h"

#include "tcp_table.h"

#include "port/remote/telnet_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wiretest {

namespace {

// Gives remote-port tests a device server on loopback, either a child ser2net run from a generated
// YAML file or a script on a thread in this process. The scripted server accepts one connection,
// wraps it in a ServerSide and runs the test's script on it. ServerSide appends what it receives
// to one raw buffer and decodes that buffer from its first byte for each question, while separate
// counters remember which commands and data were already used. Tests read those records after
// Join, once the thread has stopped writing them.
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// A socket listening on 127.0.0.1 at a free port; *port is the port.
int Listen(int backlog, int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail("socket");
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is left 0, so bind lets the kernel choose a free one; getsockname then overwrites
    // address with the choice.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        Fail("listen");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

} // namespace

bool HaveSer2net() {
    return !FindProgram("ser2net").empty();
}

int FreeTcpPort() {
    int port = 0;
    close(Listen(1, &port));
    return port;
}

bool ListeningOn(int port) {
    return TcpTableListens("/proc/net/tcp", "127.0.0.1", port);
}

// ---- ser2net ----

Ser2net::Ser2net(const ScratchDir &dir, std::vector<Line> lines)
    : dir_(dir), lines_(std::move(lines)) {
    std::string config;
    for (size_t i = 0; i < lines_.size(); ++i) {
        // Ports are chosen once, here, so a later Stop and Start keeps both the configuration and
        // the URLs already handed out valid.
        ports_.push_back(FreeTcpPort());
        config += "connection: &line" + std::to_string(i) + "\n" +
                  "    accepter: " + (lines_[i].rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") +
                  "127.0.0.1," + std::to_string(ports_[i]) + "\n" + "    connector: serialdev," +
                  lines_[i].cable->slave_name() + ",9600n81,local\n" + "    options:\n" +
                  "      max-connections: " + std::to_string(lines_[i].max_connections) + "\n" +
                  (lines_[i].char_delay ? "" : "      chardelay: false\n");
    }
    WriteText(dir_.File("ser2net.yaml"), config);
    Start();
}

Ser2net::~Ser2net() {
    Stop();
}

void Ser2net::Start() {
    Process::Options options;
    options.input_pipe = false;
    options.wrap = false;
    options.output_file = dir_.File("ser2net.out");
    options.error_file = dir_.File("ser2net.err");
    options.args = {"-n", "-u", "-P", dir_.File("ser2net.pid"), "-c", dir_.File("ser2net.yaml")};
    options.cwd = dir_.path();
    process_ = std::make_unique<Process>("ser2net", options);
    for (int port : ports_) {
        // Looking in the kernel's table instead of connecting matters: a probe connection could
        // take the only client place of a line with max_connections 1.
        if (!Eventually([&] { return ListeningOn(port) || process_->Ended(); })) {
            throw std::runtime_error("ser2net does not listen on port " + std::to_string(port) +
                                     ": " + Log());
        }
    }
}

void Ser2net::Stop() {
    // Does nothing when already stopped, so the destructor may follow a test's own Stop. Waiting
    // for the exit before returning lets Start bind the same ports again.
    if (process_ != nullptr) {
        process_->Signal(SIGTERM);
        process_->Wait();
        process_.reset();
    }
}

std::string Ser2net::Url(size_t i) const {
    return std::string(lines_[i].rfc2217 ? "rfc2217" : "tcp") +
           "://127.0.0.1:" + std::to_string(ports_[i]);
}

std::string Ser2net::Log() const {
    return ReadFile(dir_.File("ser2net.out")) + ReadFile(dir_.File("ser2net.err"));
}

// ---- The scripted server ----

void ServerSide::Send(const std::string &bytes) const {
    const size_t piece = piece_;
    // With piece 2, five bytes go out as 2, 2 and 1. An empty string gives a step of 0, but the
    // loop is then never entered.
    const size_t step = piece == 0 ? bytes.size() : piece;
    for (size_t at = 0; at < bytes.size(); at += step) {
        const std::string part = bytes.substr(at, step);
        // MSG_NOSIGNAL makes a closed connection an error return; otherwise SIGPIPE could kill the
        // whole test process.
        if (send(fd_, part.data(), part.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(part.size())) {
            return; // the client has gone: the test looks at what it said
        }
        if (piece != 0) {
            std::this_thread::sleep_for(milliseconds(1)); // each piece a read of its own
        }
    }
}

bool ServerSide::Flood(const std::string &unit, milliseconds most) const {
    // The units from a file in memory by sendfile, no copy of this side's own, and a
    // large send buffer: however fast the client reads, the next bytes are pending.
    std::string bytes;
    while (bytes.size() < (1 << 20)) {
        bytes += unit;
    }
    const int file = memfd_create("flood", MFD_CLOEXEC);
    if (file < 0) {
        Fail("memfd_create");
    }
    for (int i = 0; i < 16; ++i) {
        if (write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            Fail("write");
        }
    }
    const int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const Clock::time_point until = Clock::now() + most;
    const off_t whole = static_cast<off_t>(16 * bytes.size());
    off_t at = 0; // a short send goes on where it stopped: no unit is cut
    bool gone = false;
    while (!gone && Clock::now() < until) {
        at = at == whole ? 0 : at;
        gone = sendfile(fd_, file, &at, static_cast<size_t>(whole - at)) < 0;
    }
    close(file);
    return gone;
}

bool ServerSide::ReadSome(milliseconds deadline) {
    struct pollfd in = {fd_, POLLIN, 0};
    // False stands for a timeout, an error or a closed connection alike. poll takes a negative
    // timeout as no limit, so deadline has to be zero or more.
    if (poll(&in, 1, static_cast<int>(deadline.count())) <= 0) {
        return false;
    }
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
}

namespace {

// The server's view of the client's stream: its data and its COM-PORT-OPTION commands.
struct Decoded {
    std::string data;
    std::vector<std::pair<int, std::string>> commands;
};

void Ignore(void *, const uint8_t *, size_t) {}

void Command(void *context, uint8_t command, const uint8_t *value, size_t len) {
    static_cast<Decoded *>(context)->commands.emplace_back(
        command, std::string(reinterpret_cast<const char *>(value), len));
}

// Starts a fresh codec on the whole stream each time, so a command cut off at the end of raw
// simply appears in a later call once its rest has come. As raw_ only grows, a command keeps its
// index between calls, which decoded_ relies on. The codec's greeting stays in a local buffer and
// is not sent.
Decoded DecodeClient(const std::string &raw) {
    Decoded decoded;
    TelnetCodec codec;
    uint8_t greeting[kTelnetGreetingBytes];
    TelnetStart(&codec, TelnetSink{Ignore, Command, &decoded}, greeting);
    std::string data(raw.size(), '\0');
    const size_t n = TelnetDecode(&codec, reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
                                  reinterpret_cast<uint8_t *>(&data[0]));
    decoded.data = data.substr(0, n);
    return decoded;
}

// Reads the value as big-endian: 00 00 25 80 becomes 9600. An empty value gives 0.
unsigned long Number(const std::string &value) {
    unsigned long number = 0;
    for (char c : value) {
        number = number << 8 | static_cast<uint8_t>(c);
    }
    return number;
}

// The bytes of an answer's value as ser2net sends it: 4 for the rate, 1 for the others.
size_t OwnWidth(int command) {
    return command == 101 ? 4 : 1;
}

// An answer to command with value, in width bytes: its own bytes first, then zero bytes.
std::string ComPortCommand(int command, unsigned long value, size_t width) {
    const uint8_t bytes[] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                             static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    std::string own = command == 101 ? std::string(reinterpret_cast<const char *>(bytes), 4)
                                     : std::string(1, static_cast<char>(bytes[3]));
    own.resize(width, '\0');
    std::vector<uint8_t> out(6 + 2 * own.size());
    const size_t n =
        TelnetComPortCommand(static_cast<uint8_t>(command),
                             reinterpret_cast<const uint8_t *>(own.data()), own.size(), out.data());
    return std::string(reinterpret_cast<char *>(out.data()), n);
}

// Whether a SET-CONTROL value sets DTR or RTS.
bool SetsLine(unsigned long value) {
    return value == 8 || value == 9 || value == 11 || value == 12;
}

} // namespace

void ServerSide::AnswerSettings(const std::function<unsigned long(int, unsigned long)> &answer,
                                size_t count, bool purged) {
    const size_t wanted = sets_.size() + count;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    std::vector<std::string> held;
    while (sets_.size() < wanted) {
        const Decoded decoded = DecodeClient(raw_);
        for (; decoded_ < decoded.commands.size() && sets_.size() < wanted; ++decoded_) {
            const auto &[command, value] = decoded.commands[decoded_];
            if (command < 1 || command > 5) {
                continue;
            }
            const unsigned long asked = Number(value);
            sets_.emplace_back(command, asked);
            if (asked != 0) {
                current_[command] = answer != nullptr ? answer(command, asked) : asked;
            }
            if (manner_.lines_unanswered && command == 5 && SetsLine(asked)) {
                continue;
            }
            const auto width = manner_.widths.find(command);
            held.push_back(ComPortCommand(command + 100, current_[command],
                                          width == manner_.widths.end() ? OwnWidth(command + 100)
                                                                        : width->second));
            if (held.size() >= manner_.reversed || sets_.size() == wanted) {
                for (auto at = held.rbegin(); at != held.rend(); ++at) {
                    Send(*at);
                }
                held.clear();
            }
        }
        if (sets_.size() < wanted &&
            (Clock::now() > deadline ||
             !ReadSome(std::chrono::duration_cast<milliseconds>(deadline - Clock::now())))) {
            return;
        }
    }
    // After a whole set-up, the client has its server discard what it holds: data sent
    // from then on is the session's.
    while (purged && Clock::now() < deadline) {
        const Decoded decoded = DecodeClient(raw_);
        for (const auto &command : decoded.commands) {
            if (command.first == 12) {
                return;
            }
        }
        if (!ReadSome(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()))) {
            return;
        }
    }
}

bool ServerSide::AwaitCommand(int command, const std::string &value) {
    const Clock::time_point deadline = Clock::now() + kDeadline;
    for (;;) {
        // Earlier commands count too, and none is used up. The loop's reference to a member keeps
        // the temporary Decoded alive.
        for (const auto &sent : DecodeClient(raw_).commands) {
            if (sent.first == command && sent.second == value) {
                return true;
            }
        }
        if (Clock::now() > deadline ||
            !ReadSome(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()))) {
            return false;
        }
    }
}

namespace {

// The client's stream with where in its data each COM-PORT-OPTION command came.
struct Placed {
    std::string data;
    std::vector<std::pair<int, size_t>> commands;
};

void Place(void *context, uint8_t command, const uint8_t *, size_t) {
    Placed &placed = *static_cast<Placed *>(context);
    placed.commands.emplace_back(command, placed.data.size());
}

Placed PlaceClient(const std::string &raw) {
    Placed placed;
    TelnetCodec codec;
    uint8_t greeting[kTelnetGreetingBytes];
    TelnetStart(&codec, TelnetSink{Ignore, Place, &placed}, greeting);
    for (char c : raw) {
        uint8_t byte = 0;
        if (TelnetDecode(&codec, reinterpret_cast<const uint8_t *>(&c), 1, &byte) == 1) {
            placed.data += static_cast<char>(byte);
        }
    }
    return placed;
}

} // namespace

size_t ServerSide::ServeSlowPort(size_t per_ms) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + kDeadline;
    size_t answered = decoded_; // the commands before these were answered already
    for (;;) {
        const size_t elapsed = static_cast<size_t>(
            std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
        const Placed placed = PlaceClient(raw_);
        const size_t on_port = std::min(placed.data.size(), elapsed * per_ms);
        for (; answered < placed.commands.size(); ++answered) {
            const auto [command, at] = placed.commands[answered];
            if (command == 1 && at > on_port) {
                break; // the data before it is not yet on the port
            }
            if (command == 1) {
                Send(ComPortCommand(101, current_[1], 4));
            }
        }
        struct pollfd in = {fd_, POLLIN, 0};
        if (Clock::now() > deadline || (poll(&in, 1, 1) > 0 && !ReadSome(milliseconds(0)))) {
            return on_port; // the client closed: what the port had not taken is lost
        }
    }
}

std::string ServerSide::ReadData(size_t count, milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    while (DecodeClient(raw_).data.size() < data_taken_ + count && Clock::now() < until &&
           ReadSome(std::chrono::duration_cast<milliseconds>(until - Clock::now()))) {
    }
    // Bytes beyond count stay for the next call: with 10 received, taking 4 makes the next read
    // start at the fifth. A timeout gives whatever there is.
    const std::string got = DecodeClient(raw_).data.substr(data_taken_, count);
    data_taken_ += got.size();
    return got;
}

ScriptedServer::ScriptedServer(std::function<void(ServerSide &)> script)
    : script_(std::move(script)) {
    // Listening before the thread starts makes Url valid at once, and an early client waits in the
    // backlog until accepted.
    listener_ = Listen(1, &port_);
    thread_ = std::thread([this] {
        struct pollfd in = {listener_, POLLIN, 0};
        // The limit lets Join return even if no client ever connects; side() is then null.
        if (poll(&in, 1, static_cast<int>(kDeadline.count())) != 1) {
            return;
        }
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const int on = 1;
        // Without Nagle's delay, the small pieces of a split send leave separately instead of
        // being gathered.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        side_ = std::make_unique<ServerSide>(fd);
        script_(*side_);
        // side_ outlives the connection: its records remain readable, but its descriptor is no
        // longer usable.
        close(fd);
    });
}

ScriptedServer::~ScriptedServer() {
    // The thread uses listener_, so it must end before the close; destroying a thread still
    // joinable would also terminate the program.
    Join();
    close(listener_);
}

void ScriptedServer::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string ScriptedServer::Url(const char *scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

} // namespace wiretest
