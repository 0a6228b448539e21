// SPDX-License-Identifier: MIT
// Ports on other machines, end to end: the programs on a device server's port, with
// Debian's ser2net in front of a pseudo-terminal cable whose far end the test plays
// (the settings applied and read back on the pty behind it, text and 0xFF bytes both
// ways, the link test, a server that stops and comes back, a second client), addresses
// where nothing listens or nothing answers, and a scripted server that breaks the
// protocol or answers another value than the one asked for.

#include "line_rate.h"
#include "port/port.h"
#include "port/remote/telnet_codec.h"
#include "pty_harness.h"
#include "remote_harness.h"
#include "wire_expect.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

// ---- ser2net ----

#define NEED_SER2NET()                                                                             \
    if (!HaveSer2net()) {                                                                          \
        GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";                      \
    }

struct SettingCase {
    const char *name;
    std::vector<std::string> options;
    unsigned long rate;
    tcflag_t cflag; // the frame and flow bits of the pty behind the server
    tcflag_t iflag_flow;
};
const tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;

const SettingCase kSettingCases[] = {
    {"Fast", {"-b", "115200"}, 115200, CS8, 0},
    {"TwoStopBits", {"-b", "19200", "-s", "2"}, 19200, CS8 | CSTOPB, 0},
    {"HardwareFlow", {"-b", "57600", "-f", "hard"}, 57600, CS8 | CRTSCTS, 0},
    {"SoftwareFlow", {"-b", "38400", "-f", "soft"}, 38400, CS8, IXON | IXOFF},
    // ser2net answers 7 data bits although the pty keeps 8: over RFC 2217 the read-back
    // is the server's word.
    {"SevenDataBitsAtTheServersWord", {"-b", "2400", "-d", "7"}, 2400, CS8, 0},
};

class RemoteSettingsTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(RemoteSettingsTest, AppliesEachSettingOnThePortBehindTheServer) {
    NEED_SER2NET();
    const SettingCase &c = GetParam();
    Remote remote;
    Ser2net server(remote.port.dir, {{&remote.port.cable}});
    std::vector<std::string> args = c.options;
    // By name, through getaddrinfo: where localhost is ::1 as well, that address is
    // refused and the next one tried.
    const std::string url = server.Url();
    args.push_back("rfc2217://localhost:" + url.substr(url.rfind(':') + 1));
    auto listener = remote.Start(kListener, args);
    ASSERT_NE(AwaitStartup(*listener), std::string::npos) << listener->output() << remote.Errors();
    ReportedRate rate;
    ASSERT_TRUE(ReadReportedRate(remote.port.cable.slave(), &rate));
    EXPECT_EQ(rate.output, c.rate);
    struct termios tio;
    ASSERT_EQ(tcgetattr(remote.port.cable.slave(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & kFrameBits, c.cflag);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), c.iflag_flow);
    EXPECT_EQ(remote.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Ser2net, RemoteSettingsTest, ::testing::ValuesIn(kSettingCases),
                         ::testing::PrintToStringParamName());

// Two programs on one URL (max-connections: 2): typed text reaches the far end as its
// block, and what the far end sends, 0xFF bytes among it, reaches the listener's view
// and its log exactly. Over tcp:// the same bytes pass untouched.
TEST(RemoteData, CarriesTextBothWaysAndEveryByteExactly) {
    NEED_SER2NET();
    for (const bool rfc2217 : {true, false}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "tcp");
        Remote remote;
        Ser2net server(remote.port.dir, {{&remote.port.cable, rfc2217, 2}});
        auto listener = remote.Start(kListener, {"-l", "log.bin", server.Url()});
        // The log is descriptor 3, the socket 4.
        ASSERT_TRUE(listener->ReadOutputContaining("fd====> 4\n")) << remote.Errors();
        ASSERT_TRUE(listener->ReadOutputContaining(kBanner + kBanner)) << remote.Errors();
        auto talker = remote.Start(kTalker, {server.Url()});
        ASSERT_TRUE(talker->ReadOutputContaining("fd====> 3\n")) << remote.Errors();

        talker->WriteInput("caf\xc3\xa9 \xff\xfe!\n");
        EXPECT_EQ(remote.port.cable.Read(100), Block("caf\xc3\xa9 \xff\xfe!\n"));
        const std::string sent = std::string("\xff\xff hello \xff\x01\n", 12);
        remote.port.cable.Write(sent);
        EXPECT_TRUE(listener->ReadOutputUntil([&](const std::string &out) {
            return Received(out).find(sent) != std::string::npos;
        })) << listener->output();
        EXPECT_TRUE(Eventually([&] { return ReadFile(remote.port.dir.File("log.bin")) == sent; }));

        talker->WriteInput("q\n");
        EXPECT_EQ(talker->Wait(), 0);
        listener->Signal(SIGTERM);
        listener->Wait();
    }
}

std::string JsonField(const std::string &line, const std::string &key) {
    const size_t at = line.find("\"" + key + "\": ");
    return at == std::string::npos ? ""
                                   : line.substr(at + key.size() + 4, line.find_first_of(",}", at) -
                                                                          at - key.size() - 4);
}

// The link test from one server's port to another's, the far ends joined: no block
// lost.
TEST(RemoteData, LinkTestThroughTheServerLosesNoBlock) {
    NEED_SER2NET();
    TwoPorts ports;
    WireCarrier carrier(ports.talk_cable, ports.listen_cable, 0);
    Ser2net server(ports.dir, {{&ports.talk_cable}, {&ports.listen_cable}});
    Process::Options options;
    options.cwd = ports.dir.path();
    options.input_pipe = false;
    options.error_file = ports.dir.File("listener.err");
    options.args = {"--test", "--json", "-b", "115200", server.Url(1)};
    Process listener(kListener.exe, options);
    ASSERT_TRUE(Eventually([&] {
        return ReadFile(options.error_file).find("waiting for test blocks") != std::string::npos;
    }));
    options.error_file = ports.dir.File("talker.err");
    options.args = {"--test", "--count", "300", "-b", "115200", server.Url(0)};
    Process talker(kTalker.exe, options);
    EXPECT_EQ(talker.Wait(), 0) << ReadFile(options.error_file);
    EXPECT_EQ(listener.Wait(), 0) << listener.output();
    ASSERT_TRUE(listener.ReadOutputContaining("\"summary\""));
    const std::string out = listener.output();
    const std::string summary = out.substr(out.find("{\"event\": \"summary\""));
    EXPECT_EQ(JsonField(summary, "good"), "300") << summary;
    EXPECT_EQ(JsonField(summary, "lost"), "0") << summary;
}

// The server stopped mid-session: the port is gone (status 1); under -r the listener
// waits and goes on once the server is back, with the same settings.
TEST(RemoteGone, ServerStoppedEndsTheSessionOrIsWaitedForUnderReconnect) {
    NEED_SER2NET();
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "-r" : "without -r");
        Remote remote;
        Ser2net server(remote.port.dir, {{&remote.port.cable}});
        std::vector<std::string> args = {"-b", "19200", server.Url()};
        if (reconnect) {
            args.push_back("-r");
        }
        auto listener = remote.Start(kListener, args);
        ASSERT_NE(AwaitStartup(*listener), std::string::npos)
            << listener->output() << remote.Errors() << server.Log();
        server.Stop();
        const std::string gone = PortMessage(kListener, server.Url(), kServerClosed);
        if (!reconnect) {
            EXPECT_EQ(listener->Wait(), 1);
            listener->ReadOutputUntil([](const std::string &) { return false; });
            EXPECT_EQ(remote.Errors(), gone);
            EXPECT_TRUE(listener->output().find("read error\n") != std::string::npos);
            continue;
        }
        ASSERT_TRUE(Eventually(
            [&] { return remote.Errors().find("waiting for the port") != std::string::npos; }));
        struct termios tio;
        ASSERT_EQ(tcgetattr(remote.port.cable.slave(), &tio), 0);
        cfsetospeed(&tio, B9600);
        cfsetispeed(&tio, B9600);
        ASSERT_EQ(tcsetattr(remote.port.cable.slave(), TCSANOW, &tio), 0);
        server.Start();
        ASSERT_TRUE(listener->ReadOutputUntil([](const std::string &out) {
            return out.find("fd====> ", out.find("read error\n")) != std::string::npos &&
                   BackWaiting(out);
        })) << listener->output()
            << remote.Errors();
        ReportedRate rate;
        ASSERT_TRUE(ReadReportedRate(remote.port.cable.slave(), &rate));
        EXPECT_EQ(rate.output, 19200u) << "the same settings again";
        // The server may take the set-up's PURGE-DATA after a first write: written
        // again until it shows.
        EXPECT_TRUE(Eventually(
            [&] {
                remote.port.cable.Write("back\n");
                return listener->ReadOutputContaining("back\n", milliseconds(100));
            },
            kDeadline, milliseconds(0)))
            << listener->output();
        EXPECT_EQ(remote.Errors(),
                  gone + PortMessage(kListener, server.Url(), "waiting for the port"));
        listener->Signal(SIGTERM);
        listener->Wait();
    }
}

// A sender whose server went away: the next block is a write error (status 1), not a
// SIGPIPE death.
TEST(RemoteGone, WriteToAStoppedServerIsAWriteError) {
    NEED_SER2NET();
    Remote remote;
    Ser2net server(remote.port.dir, {{&remote.port.cable}});
    auto talker = remote.Start(kTalker, {server.Url()});
    ASSERT_TRUE(talker->ReadOutputContaining("fd====> 3\n")) << remote.Errors();
    server.Stop();
    for (int i = 0; i < 3 && talker->TryWriteInput("more\n"); ++i) {
        std::this_thread::sleep_for(milliseconds(50)); // the first may still go out
    }
    EXPECT_EQ(talker->Wait(), 1);
    talker->ReadOutputUntil([](const std::string &) { return false; });
    EXPECT_TRUE(talker->output().find("write error\n") != std::string::npos) << talker->output();
    EXPECT_EQ(remote.Errors(), PortMessage(kTalker, server.Url(), kServerClosed));
}

// A sender waiting for input sees its server go at once, with nothing typed: the
// session ends as a failed write ends it.
TEST(RemoteGone, AServerThatGoesWhileTheSenderWaitsForInputEndsItAtOnce) {
    NEED_SER2NET();
    Remote remote;
    Ser2net server(remote.port.dir, {{&remote.port.cable}});
    auto talker = remote.Start(kTalker, {server.Url()});
    ASSERT_TRUE(talker->ReadOutputContaining("fd====> 3\n")) << remote.Errors();
    server.Stop();
    EXPECT_EQ(talker->Wait(), 1);
    talker->ReadOutputUntil([](const std::string &) { return false; });
    EXPECT_EQ(talker->output(), "fd====> 3\nwrite error\n");
    EXPECT_EQ(remote.Errors(), PortMessage(kTalker, server.Url(), kServerClosed));
}

// A second client of a server that takes one is refused with the server's text, and
// shows none of it as data.
TEST(RemoteRefused, SecondClientIsRefusedWithTheServersText) {
    NEED_SER2NET();
    Remote remote;
    Ser2net server(remote.port.dir, {{&remote.port.cable}});
    auto first = remote.Start(kListener, {server.Url()});
    ASSERT_NE(AwaitStartup(*first), std::string::npos) << remote.Errors();
    Process::Options options;
    options.args = {server.Url()};
    options.error_file = remote.port.dir.File("second.err");
    auto second = remote.port.Start(kListener, options);
    EXPECT_EQ(second->Wait(), 255);
    EXPECT_EQ(
        ReadFile(options.error_file),
        PortMessage(kListener, server.Url(), "refused by the device server: Port already in use"));
    second->ReadOutputUntil([](const std::string &) { return false; });
    EXPECT_EQ(second->output(), "fd====> 3\n");
    first->Signal(SIGTERM);
    first->Wait();
}

// Where nothing listens, and where nothing answers: a socket that listens with a
// backlog of 0 and one connection queued that it never accepts, so the next connect
// waits out --connect-timeout.
TEST(RemoteRefused, AddressWhereNothingListensOrNothingAnswers) {
    Remote remote;
    const std::string nobody = "rfc2217://127.0.0.1:" + std::to_string(FreeTcpPort());
    auto refused = remote.Start(kListener, {nobody});
    EXPECT_EQ(refused->Wait(), 255);
    refused->ReadOutputUntil([](const std::string &) { return false; });
    EXPECT_EQ(refused->output(), "fd====> -1\n");
    EXPECT_EQ(remote.Errors(),
              PortMessage(kListener, nobody, "cannot connect: Connection refused"));

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    const int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string silent = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    auto waited = remote.Start(kTalker, {"--connect-timeout", "0.3", silent});
    EXPECT_EQ(waited->Wait(), 255);
    EXPECT_EQ(remote.Errors(),
              PortMessage(kTalker, silent, "cannot connect: Connection timed out"));
    close(queued);
    close(listener);
}

// ---- A scripted server ----

std::string ComPort(int command, const std::string &value) {
    return std::string("\xff\xfa\x2c", 3) + static_cast<char>(command) + value + "\xff\xf0";
}

// A script that answers setting (1-5) with value whatever was asked, then takes the
// values the client gave at first, sent back.
std::function<void(ServerSide &)> Answering(int setting, unsigned long value) {
    return [setting, value](ServerSide &side) {
        side.Send(kGreeting);
        side.AnswerSettings(
            [setting, value](int command, unsigned long asked) {
                return command == setting ? value : asked;
            },
            10, false);
        side.AnswerSettings(nullptr, 5, false);
    };
}

struct HostileCase {
    const char *name;
    const char *scheme;
    std::vector<std::string> options;
    std::function<void(ServerSide &)> script;
    int status;
    std::string reason;     // what standard error says
    std::string shown = ""; // what the listener shows first, "" for nothing
    std::function<void(const ServerSide &)> check = [](const ServerSide &) {};
};

const HostileCase kHostileCases[] = {
    {"SplitAtEveryByte",
     "rfc2217",
     {},
     [](ServerSide &side) {
         side.SplitSends(1);
         side.Send(kGreeting);
         side.AnswerSettings();
         side.Send(std::string("sp\xff\xfflit\xff\xfa\x2c\x6a\x00\xff\xf0 \n", 16));
     },
     1,
     kServerClosed,
     "sp\xfflit \n"},
    {"EndlessSubnegotiation",
     "rfc2217",
     {},
     [](ServerSide &side) {
         side.Send(kGreeting);
         side.AnswerSettings();
         side.Send("before\n" + std::string("\xff\xfa\x2c\x6a") + std::string(100000, 'x'));
         side.ReadData(1, milliseconds(5000)); // until the client has gone
     },
     1,
     "protocol error: a subnegotiation longer than 256 bytes",
     "before\n"},
    {"UnknownOptions",
     "rfc2217",
     {},
     [](ServerSide &side) {
         side.Send(kGreeting + "\xff\xfd\x18\xff\xfb\x1f");
         side.AnswerSettings();
         side.Send("hi\n");
     },
     1,
     kServerClosed,
     "hi\n",
     [](const ServerSide &side) {
         const std::string &raw = side.raw();
         EXPECT_NE(raw.find("\xff\xfc\x18"), std::string::npos) << "WONT TERMINAL-TYPE";
         EXPECT_NE(raw.find("\xff\xfe\x1f"), std::string::npos) << "DONT NAWS";
         EXPECT_NE(raw.find("\xff\xfe\x01"), std::string::npos) << "DONT ECHO";
         EXPECT_EQ(raw.find("\xff\xfe\x01"), raw.rfind("\xff\xfe\x01")) << "answered once";
     }},
    {"IacAtTheEndOfARead",
     "rfc2217",
     {},
     [](ServerSide &side) {
         side.Send(kGreeting);
         side.AnswerSettings();
         side.Send("abc\xff");
         std::this_thread::sleep_for(milliseconds(20)); // a read of its own
         side.Send("\xff"
                   "def\n");
     },
     1,
     kServerClosed,
     "abc\xff"
     "def\n"},
    {"OtherRate",
     "rfc2217",
     {"-b", "115200"},
     Answering(1, 9600),
     255,
     "port cannot run at 115200 baud (nearest 9600)",
     "",
     [](const ServerSide &side) {
         ASSERT_EQ(side.sets().size(), 15u);
         EXPECT_EQ(side.sets()[10], std::make_pair(1, 9600UL));
         EXPECT_EQ(side.sets()[11], std::make_pair(2, 8UL));
     }},
    {"OtherDataBits", "rfc2217", {"-d", "7"}, Answering(2, 8), 255, "port cannot take 7 data bits"},
    {"OtherParity",
     "rfc2217",
     {"-p", "mark"},
     Answering(3, 1),
     255,
     "port cannot take mark parity"},
    {"DtrReadBackFromTheAnswer",
     "rfc2217",
     {"--dtr", "off"},
     [](ServerSide &side) {
         side.Send(kGreeting);
         side.AnswerSettings(nullptr, 10, false);
         side.AnswerSettings(nullptr, 1); // SET-CONTROL DTR off, answered so
         side.Send("ok\n");
     },
     1,
     kServerClosed,
     "ok\n",
     [](const ServerSide &side) {
         ASSERT_GE(side.sets().size(), 11u);
         EXPECT_EQ(side.sets()[10], std::make_pair(5, 9UL));
     }},
    {"DtrOtherState",
     "rfc2217",
     {"--dtr", "on"},
     [](ServerSide &side) {
         side.Send(kGreeting);
         side.AnswerSettings(nullptr, 10, false);
         side.AnswerSettings([](int, unsigned long) { return 9UL; }, 1, false);
         side.AnswerSettings(nullptr, 5, false);
     },
     255,
     "port cannot take DTR on"},
    // -m: a break the server tells of is shown where it came, and 0xff bytes stay data.
    {"BreakShownInItsPlace",
     "rfc2217",
     {"-m"},
     [](ServerSide &side) {
         side.Send(kGreeting);
         side.AnswerSettings();
         side.Send(std::string("a\xff\xff\xff\xff", 5) + ComPort(106, "\x10") + "b\n");
     },
     1,
     kServerClosed,
     "a\xff\xff\nbreak\nb\n"},
    {"NoAnswer",
     "rfc2217",
     {"--connect-timeout", "0.3"},
     [](ServerSide &side) {
         side.Send(kGreeting);
         side.ReadData(1, milliseconds(5000));
     },
     255,
     "device server did not answer SET-BAUDRATE"},
    // A busy line: more of the port's data than the client holds comes before the
    // answers, and the set-up still reads them (the data goes with the purge).
    {"DataBeforeItsAnswers",
     "rfc2217",
     {"--connect-timeout", "1"},
     [](ServerSide &side) {
         side.Send(kGreeting + std::string(65536, 'x'));
         side.AnswerSettings();
         side.Send("ok\n");
     },
     1,
     kServerClosed,
     "ok\n"},
    {"RefusedWithItsText",
     "rfc2217",
     {},
     [](ServerSide &side) { side.Send(kGreeting + "Port already in use\r\n"); },
     255,
     "refused by the device server: Port already in use"},
    {"RawRefusedWithItsText",
     "tcp",
     {},
     [](ServerSide &side) { side.Send("busy\r\n"); },
     255,
     "refused by the device server: busy"},
    {"LineErrorsCounted",
     "rfc2217",
     {},
     [](ServerSide &side) {
         side.Send(kGreeting);
         side.AnswerSettings();
         side.Send(ComPort(106, "\x08") + ComPort(106, "\x18") + ComPort(106, "\x04") + "z\n");
     },
     1,
     "line errors since start: 2 framing, 1 parity, 0 overrun, 0 buffer overrun, 1 break\n"
     "wirelisten: URL: " +
         std::string(kServerClosed),
     "z\n"},
};

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTest, GivesItsClearErrorOrIsHandled) {
    const HostileCase &c = GetParam();
    ScriptedServer server(c.script);
    Remote remote;
    std::vector<std::string> args = c.options;
    args.push_back(server.Url(c.scheme));
    auto listener = remote.Start(kListener, args);
    EXPECT_EQ(listener->Wait(), c.status) << remote.Errors();
    server.Join();
    std::string reason = c.reason;
    const size_t url = reason.find("URL");
    if (url != std::string::npos) {
        reason.replace(url, 3, server.Url(c.scheme));
    }
    ExpectListenerEnded(*listener, remote, server.Url(c.scheme), reason, c.shown);
    ASSERT_NE(server.side(), nullptr);
    c.check(*server.side());
}

INSTANTIATE_TEST_SUITE_P(Scripts, HostileServerTest, ::testing::ValuesIn(kHostileCases),
                         ::testing::PrintToStringParamName());

// FLOWCONTROL-SUSPEND holds what the sender writes until FLOWCONTROL-RESUME comes. It is
// sent before the settings are answered, so the sender has it before it reads a line.
TEST(RemoteFlow, SuspendHoldsTheSenderUntilResume) {
    ScriptedServer server([](ServerSide &side) {
        side.Send(kGreeting);
        side.Send(ComPort(108, ""));
        side.AnswerSettings();
        EXPECT_EQ(side.ReadData(100, milliseconds(300)), "") << "sent while suspended";
        side.Send(ComPort(109, ""));
        EXPECT_EQ(side.ReadData(100), Block("held\n"));
    });
    Remote remote;
    auto talker = remote.Start(kTalker, {server.Url()});
    ASSERT_TRUE(talker->ReadOutputContaining("fd====> 3\n")) << remote.Errors();
    talker->WriteInput("held\n");
    server.Join();
    talker->CloseInput();
    talker->Wait();
}

// The tail of a send reaches the port behind a server that drops its connection to the
// port as soon as the client closes: before it closes, the client asks for the current
// speed and waits for the answer, which comes once the bytes before it are on the port.
TEST(RemoteTail, EveryByteOfARawSendReachesThePortBeforeTheClose) {
    std::string sent;
    for (size_t i = 0; i < 2053; ++i) {
        sent += static_cast<char>(i * 7 % 256); // 0xff bytes among them
    }
    size_t on_port = 0;
    ScriptedServer server([&on_port](ServerSide &side) {
        side.Send(kGreeting);
        side.AnswerSettings();
        on_port = side.ServeSlowPort(4);
    });
    Remote remote;
    WriteText(remote.port.dir.File("tail.bin"), sent);
    Process::Options options;
    options.args = {"--raw", server.Url()};
    options.input_pipe = false;
    options.input_file = remote.port.dir.File("tail.bin");
    options.error_file = remote.error_file;
    auto talker = remote.port.Start(kTalker, options);
    EXPECT_EQ(talker->Wait(), 0) << remote.Errors();
    server.Join();
    EXPECT_EQ(on_port, sent.size()) << "bytes that reached the port behind the server";
    EXPECT_EQ(remote.Errors(), "");
}

// Through ser2net, either kind: a raw send of a file reaches the far end whole, and the
// close after it is as quick as before.
TEST(RemoteTail, ARawSendThroughSer2netArrivesWhole) {
    NEED_SER2NET();
    for (const bool rfc2217 : {true, false}) {
        SCOPED_TRACE(rfc2217 ? "rfc2217" : "tcp");
        std::string sent;
        for (size_t i = 0; i < 2053; ++i) {
            sent += static_cast<char>(i * 7 % 256);
        }
        Remote remote;
        Ser2net server(remote.port.dir, {{&remote.port.cable, rfc2217}});
        WriteText(remote.port.dir.File("tail.bin"), sent);
        Process::Options options;
        options.args = {"--raw", server.Url()};
        options.input_pipe = false;
        options.input_file = remote.port.dir.File("tail.bin");
        options.error_file = remote.error_file;
        auto talker = remote.port.Start(kTalker, options);
        EXPECT_EQ(remote.port.cable.Read(sent.size()), sent);
        EXPECT_EQ(talker->Wait(), 0) << remote.Errors();
        EXPECT_EQ(remote.Errors(), "");
    }
}

// A tcp:// sender starts at once: what it writes reaches the server well inside the
// second within which a server's close would still be a refusal.
TEST(RemoteStart, ATcpSendersWritesGoOutAtOnce) {
    std::string early;
    ScriptedServer server([&early](ServerSide &side) {
        early = side.ReadData(3, milliseconds(700)); // from the connect on
        side.ReadData(1 << 20, milliseconds(3000));  // until the client has gone
    });
    Remote remote;
    auto talker = remote.Start(kTalker, {"--raw", server.Url("tcp")});
    talker->WriteInput("hi\n");
    talker->CloseInput();
    server.Join();
    EXPECT_EQ(early, "hi\n") << "not sent within 700 ms of the connect";
    EXPECT_EQ(talker->Wait(), 0) << remote.Errors();
}

// A pause of --line-delay or --char-delay waits for what went before it to leave a port
// on another machine, and the session goes on: every line arrives, either kind.
struct PausedSendCase {
    const char *name;
    const char *scheme;
    const char *pause;
};

const PausedSendCase kPausedSendCases[] = {
    {"Rfc2217LineDelay", "rfc2217", "--line-delay"},
    {"Rfc2217CharDelay", "rfc2217", "--char-delay"},
    {"TcpLineDelay", "tcp", "--line-delay"},
    {"TcpCharDelay", "tcp", "--char-delay"},
};

class PausedSendTest : public ::testing::TestWithParam<PausedSendCase> {};

TEST_P(PausedSendTest, EveryLineArrivesAndTheSessionGoesOn) {
    const PausedSendCase &c = GetParam();
    const std::string lines = "a\nb\nc\n";
    const bool rfc2217 = std::string(c.scheme) == "rfc2217";
    std::string got;
    size_t on_port = 0;
    ScriptedServer server([&](ServerSide &side) {
        if (rfc2217) {
            side.Send(kGreeting);
            side.AnswerSettings();
            on_port = side.ServeSlowPort(1000);
        } else {
            got = side.ReadData(lines.size(), milliseconds(5000));
            side.ReadData(1 << 20, milliseconds(3000)); // until the client has gone
        }
    });
    Remote remote;
    auto talker = remote.Start(kTalker, {"--raw", c.pause, "5", server.Url(c.scheme)});
    talker->WriteInput(lines);
    talker->CloseInput();
    EXPECT_EQ(talker->Wait(), 0) << remote.Errors();
    server.Join();
    if (rfc2217) {
        EXPECT_EQ(on_port, lines.size()) << "bytes that reached the port behind the server";
    } else {
        EXPECT_EQ(got, lines);
    }
    EXPECT_EQ(remote.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Pauses, PausedSendTest, ::testing::ValuesIn(kPausedSendCases),
                         ::testing::PrintToStringParamName());

// A server that ends a tcp:// sender's connection within its first second, before the
// sender saw anything of it, refused it: its text (or that it closed) is the reason and
// the status that of a refused open, whether the sender was writing a file or a typed
// line.
struct LateRefusalCase {
    const char *name;
    std::vector<std::string> options;
    bool from_file; // the input a file written at once, or a line typed once refused
    std::string said;
    const char *reason;
};

const LateRefusalCase kLateRefusalCases[] = {
    {"FileWithItsText", {"--raw"}, true, "busy\r\n", "refused by the device server: busy"},
    {"TypedBlockWithItsText", {}, false, "busy\r\n", "refused by the device server: busy"},
    {"TypedRawWithoutText",
     {"--raw"},
     false,
     "",
     "refused by the device server: it closed the connection"},
};

class LateRefusalTest : public ::testing::TestWithParam<LateRefusalCase> {};

TEST_P(LateRefusalTest, IsARefusalWithItsText) {
    const LateRefusalCase &c = GetParam();
    ScriptedServer server([&c](ServerSide &side) { side.Send(c.said); });
    Remote remote;
    WriteText(remote.port.dir.File("input.txt"), "hello\n");
    Process::Options options;
    options.args = c.options;
    options.args.push_back(server.Url("tcp"));
    options.input_pipe = !c.from_file;
    options.input_file = remote.port.dir.File("input.txt");
    options.error_file = remote.error_file;
    auto talker = remote.port.Start(kTalker, options);
    server.Join();
    if (!c.from_file) {
        talker->WriteInput("hello\n");
        talker->CloseInput();
    }
    EXPECT_EQ(talker->Wait(), 255) << remote.Errors();
    EXPECT_EQ(remote.Errors(), PortMessage(kTalker, server.Url("tcp"), c.reason));
    talker->ReadOutputUntil([](const std::string &) { return false; });
    EXPECT_EQ(talker->output().find("write error"), std::string::npos) << talker->output();
}

INSTANTIATE_TEST_SUITE_P(Scripts, LateRefusalTest, ::testing::ValuesIn(kLateRefusalCases),
                         ::testing::PrintToStringParamName());

// A link test whose server suspends it for good: the time still ends the run, asleep,
// and the end block that cannot go is said.
TEST(RemoteFlow, ATestRunHeldBySuspendEndsAtItsTimeAsleep) {
    ScriptedServer server([](ServerSide &side) {
        side.Send(kGreeting);
        side.AnswerSettings();
        side.Send(ComPort(108, ""));
        side.ReadData(SIZE_MAX); // until the client has gone
    });
    Remote remote;
    auto talker = remote.Start(kTalker, {"--test", "--seconds", "2", server.Url()});
    ASSERT_TRUE(talker->ReadOutputContaining("     1 s  sent ")) << remote.Errors();
    const long before = CpuTicks(talker->pid());
    ASSERT_TRUE(talker->ReadOutputContaining("summary  sent ")) << remote.Errors();
    EXPECT_LT(CpuTicks(talker->pid()) - before, 30) << "ticks of CPU time while suspended";
    EXPECT_EQ(talker->Wait(), 1);
    server.Join();
    EXPECT_EQ(remote.Errors(),
              PortMessage(kTalker, server.Url(),
                          "the port takes nothing more: the end block is not sent"));
    EXPECT_NE(talker->output().find(", the port has taken nothing for "), std::string::npos)
        << talker->output();
}

// The modem lines over RFC 2217, in this process: DTR and RTS set through SET-CONTROL
// and read back from the server's answer (another state is refused), the inputs from
// NOTIFY-MODEMSTATE, asked for once they are looked at and taken in by the reader.
TEST(RemoteLines, OutputsReadBackFromTheAnswerInputsFromTheNotify) {
    ScriptedServer server([](ServerSide &side) {
        side.Send(kGreeting);
        side.AnswerSettings();
        side.AnswerSettings(nullptr, 1, false); // DTR raised: answered so
        side.AnswerSettings([](int, unsigned long asked) { return asked == 12 ? 11UL : asked; }, 1,
                            false); // RTS dropped: answered raised
        EXPECT_TRUE(side.AwaitCommand(11, "\xff")) << "SET-MODEMSTATE-MASK, every line";
        side.Send(ComPort(107, "\x11") + "x"); // CTS up, and changed; then a byte
        side.ReadData(1, milliseconds(5000));  // until the client has gone
    });
    PortRequest request;
    const std::string url = server.Url();
    request.path = url.c_str();
    request.role = PortRole::kReceiver; // a sender's port drops what it receives
    request.baud = 9600;
    PortResult opened = PortOpen(request);
    ASSERT_EQ(opened.outcome, PortOutcome::kReady) << opened.reason;
    Port port = opened.port;
    EXPECT_EQ(PortLinesRaise(port, kPortDtr), 0);
    EXPECT_EQ(PortLinesDrop(port, kPortRts), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(PortFailure(port, EPROTO), "port cannot take RTS off");
    unsigned lines = 0;
    EXPECT_EQ(PortLinesGet(port, &lines), 0); // asks for the lines
    EXPECT_EQ(lines, unsigned{kPortDtr | kPortRts});
    EXPECT_EQ(PortLinesWait(port, kPortCts), -1) << "no thread of its own";
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(PortWait(port, static_cast<int>(kDeadline.count())), 1);
    char byte = 0;
    EXPECT_EQ(PortRead(port, &byte, 1), 1);
    EXPECT_EQ(byte, 'x') << "the data after the notice";
    EXPECT_EQ(PortLinesGet(port, &lines), 0);
    EXPECT_EQ(lines, unsigned{kPortDtr | kPortRts | kPortCts});
    PortLineChanges changes;
    ASSERT_TRUE(PortLinesChanges(port, &changes));
    EXPECT_EQ(changes.cts, 1u);
    EXPECT_EQ(changes.dsr, 0u);
    PortClose(&port);
    server.Join();
    ASSERT_GE(server.side()->sets().size(), 12u);
    EXPECT_EQ(server.side()->sets()[10], std::make_pair(5, 8UL)) << "SET-CONTROL DTR on";
    EXPECT_EQ(server.side()->sets()[11], std::make_pair(5, 12UL)) << "SET-CONTROL RTS off";
}

// The open's modem step over RFC 2217 puts back what it changed when the server refuses
// a line: asked for DTR off and RTS off by a server that keeps RTS on, the refusal is
// RTS off's, and DTR goes on again before the settings are put back.
TEST(RemoteLines, ARefusedLinePutsBackTheLinesTheOpenChanged) {
    ScriptedServer server([](ServerSide &side) {
        side.Send(kGreeting);
        side.AnswerSettings(nullptr, 10, false);
        const auto keeps_rts = [](int, unsigned long asked) { return asked == 12 ? 11UL : asked; };
        // Every SET-CONTROL after the settings, up to the first setting put back.
        while (side.sets().back().first != 1) {
            const size_t before = side.sets().size();
            side.AnswerSettings(keeps_rts, 1, false);
            if (side.sets().size() == before) {
                return; // the client went
            }
        }
        side.AnswerSettings(nullptr, 4, false);
    });
    PortRequest request;
    const std::string url = server.Url();
    request.path = url.c_str();
    request.role = PortRole::kReceiver;
    request.baud = 9600;
    request.dtr = PortLevel::kOff;
    request.rts = PortLevel::kOff;
    const PortResult opened = PortOpen(request);
    EXPECT_EQ(opened.outcome, PortOutcome::kCannotTake);
    EXPECT_EQ(opened.refused_modem, PortModem::kRtsOff);
    EXPECT_FALSE(PortIsOpen(opened.port));
    server.Join();
    const auto &sets = server.side()->sets();
    ASSERT_GE(sets.size(), 13u);
    EXPECT_EQ(sets[10], std::make_pair(5, 9UL)) << "SET-CONTROL DTR off";
    EXPECT_EQ(sets[11], std::make_pair(5, 12UL)) << "SET-CONTROL RTS off";
    const auto restored = std::find(sets.begin() + 12, sets.end(), std::make_pair(1, 9600UL));
    EXPECT_NE(std::find(sets.begin() + 12, restored, std::make_pair(5, 8UL)), restored)
        << "no SET-CONTROL DTR on after the refusal, before the settings were put back";
}

// A break under way when the program is ended by a signal is ended first: the server
// gets SET-CONTROL break-off before the connection closes.
TEST(RemoteLines, ASignalDuringTheOpensBreakEndsTheBreak) {
    std::promise<void> breaking;
    ScriptedServer server([&breaking](ServerSide &side) {
        side.Send(kGreeting);
        side.AnswerSettings(nullptr, 10, false);
        const bool started = side.AwaitCommand(5, "\x05");
        breaking.set_value();
        EXPECT_TRUE(started) << "no SET-CONTROL break-on";
        EXPECT_TRUE(side.AwaitCommand(5, "\x06")) << "no SET-CONTROL break-off before the close";
    });
    Remote remote;
    auto talker = remote.Start(kTalker, {"--break", "5000", server.Url()});
    ASSERT_EQ(breaking.get_future().wait_for(kDeadline), std::future_status::ready);
    talker->Signal(SIGTERM);
    EXPECT_EQ(talker->Wait(), 128 + SIGTERM) << remote.Errors();
    server.Join();
}

} // namespace
} // namespace wiretest
