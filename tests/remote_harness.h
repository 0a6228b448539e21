// SPDX-License-Identifier: MIT
// Test harness for ports on other machines: Debian's ser2net as the device server in
// front of a pseudo-terminal cable, and a scripted server in this process that answers
// as a test tells it to, faults included.
#ifndef REMOTE_HARNESS_H
#define REMOTE_HARNESS_H

#include "pty_harness.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wiretest {

// Whether Debian's ser2net is installed; the tests that need it skip without it.
bool HaveSer2net();

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();

// Whether something listens on 127.0.0.1:port (/proc/net/tcp), without connecting.
bool ListeningOn(int port);

// ser2net in the foreground, with a configuration of its own in dir, serving each cable
// on 127.0.0.1 at a free port, RFC 2217 or raw TCP, taking max_connections clients.
class Ser2net {
  public:
    struct Line {
        const PtyCable *cable;
        bool rfc2217 = true;
        int max_connections = 1;
        bool char_delay = true; // ser2net's wait of a few characters' time before it
                                // sends what came (its default), or none
    };
    Ser2net(const ScratchDir &dir, std::vector<Line> lines);
    ~Ser2net();
    // Starts it (again, on the same ports) and waits until it listens on every one.
    void Start();
    // Stops it and waits until it has ended.
    void Stop();
    // The URL of the i'th line: "rfc2217://127.0.0.1:PORT" or "tcp://127.0.0.1:PORT".
    std::string Url(size_t i = 0) const;
    // What ser2net said: its standard output and standard error.
    std::string Log() const;

  private:
    const ScratchDir &dir_;
    std::vector<Line> lines_;
    std::vector<int> ports_;
    std::unique_ptr<Process> process_;
};

// How the scripted server answers the settings, where other servers differ from ser2net.
struct AnswerManner {
    // The bytes of each answer's value by command (1-5): the value as ser2net sends it,
    // then zero bytes, or only its first bytes when fewer (a command not named: as
    // ser2net sends it).
    std::map<int, size_t> widths;
    // The answers held until this many commands came, then sent last first (0, 1: each
    // at once).
    size_t reversed = 0;
    // SET-CONTROL's DTR and RTS left unanswered, as ser2net leaves them on a pty.
    bool lines_unanswered = false;
};

// One side of the scripted server's connection, for its script.
class ServerSide {
  public:
    explicit ServerSide(int fd) : fd_(fd) {}
    // From now on every send goes in pieces of at most piece bytes, each a read of its
    // own at the client (0: whole).
    void SplitSends(size_t piece) {
        piece_ = piece;
    }
    void Send(const std::string &bytes) const;
    // Sends unit again and again, faster than a client reads, until the client has gone
    // (true) or most has passed.
    bool Flood(const std::string &unit, milliseconds most) const;
    // From now on AnswerSettings answers in manner.
    void AnswerAs(const AnswerManner &manner) {
        manner_ = manner;
    }
    // Answers the client's COM-PORT-OPTION requests as a device server that keeps a
    // line at 9600 8N1 without flow control would, until the client has set all five
    // settings (count commands: ten, the five asked and the five set), and then for its
    // PURGE-DATA when purged; answer(command, asked) may give another value (asked
    // otherwise).
    void AnswerSettings(const std::function<unsigned long(int, unsigned long)> &answer = nullptr,
                        size_t count = 10, bool purged = true);
    // Reads until the client has sent a COM-PORT-OPTION command (SET-MODEMSTATE-MASK is
    // 11) with value; false at the deadline.
    bool AwaitCommand(int command, const std::string &value);
    // Reads until the client has sent count data bytes (Telnet undone), the deadline
    // passes or the client closes; gives them.
    std::string ReadData(size_t count, milliseconds deadline = kDeadline);
    // Serves the client's stream as a device server whose port takes per_ms data bytes a
    // millisecond: it reads what comes at once and hands the data to the port at that
    // pace, answers each SET-BAUDRATE once the data before it has reached the port, and
    // when the client closes, drops what the port has not taken, as a server that drops
    // its connection to the port then does. Gives the data bytes that reached the port.
    size_t ServeSlowPort(size_t per_ms);
    // Every byte the client sent, raw.
    const std::string &raw() const {
        return raw_;
    }
    // The values of each setting command (1-5) the client sent, in order.
    const std::vector<std::pair<int, unsigned long>> &sets() const {
        return sets_;
    }

  private:
    bool ReadSome(milliseconds deadline);
    int fd_;
    size_t piece_ = 0;
    std::string raw_;
    size_t data_taken_ = 0;
    // The line as the server keeps it: each setting command's value.
    std::map<int, unsigned long> current_ = {{1, 9600}, {2, 8}, {3, 1}, {4, 1}, {5, 1}};
    std::vector<std::pair<int, unsigned long>> sets_;
    size_t decoded_ = 0;
    AnswerManner manner_;
};

// A server on 127.0.0.1 at a free port that takes one connection and runs script on
// it, on a thread of its own, then closes it.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::function<void(ServerSide &)> script);
    ~ScriptedServer();
    // Waits for the script to end.
    void Join();
    std::string Url(const char *scheme = "rfc2217") const;
    // What the client sent (after Join).
    const ServerSide *side() const {
        return side_.get();
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::function<void(ServerSide &)> script_;
    std::unique_ptr<ServerSide> side_;
    std::thread thread_;
};

inline const char kServerClosed[] = "the device server closed the connection";
// ser2net's greeting, as measured: WILL SGA, DO SGA, WILL ECHO, DONT ECHO, DO BINARY,
// WILL BINARY, DO COM-PORT-OPTION.
inline const std::string kGreeting("\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01\xff\xfd\x00"
                                   "\xff\xfb\x00\xff\xfd\x2c",
                                   21);

} // namespace wiretest

#endif
