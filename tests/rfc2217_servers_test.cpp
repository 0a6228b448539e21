// SPDX-License-Identifier: MIT
// RFC 2217 servers that answer otherwise than ser2net, played by the scripted server:
// values longer than their command's (a rate as an 8-byte long), values other than the
// ones asked, answers out of order, DTR and RTS left unanswered as ser2net leaves them
// on a pty, and a flood of Telnet commands during the set-up that must not hold it past
// --connect-timeout.

#include "port/port.h"
#include "pty_harness.h"
#include "remote_harness.h"
#include "wire_expect.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// The setting commands' values, 1 to 5.
using Answer = std::function<unsigned long(int, unsigned long)>;

// A server that answers in manner: the settings and the purge, then the session's
// first line of data.
std::function<void(ServerSide &)> Taking(AnswerManner manner) {
    return [manner](ServerSide &side) {
        side.AnswerAs(manner);
        side.Send(kGreeting);
        side.AnswerSettings();
        side.Send("ok\n");
    };
}

// A server that answers in manner and gives another value where answer says: the
// settings, then the first values put back.
std::function<void(ServerSide &)> Refusing(AnswerManner manner, Answer answer) {
    return [manner, answer](ServerSide &side) {
        side.AnswerAs(manner);
        side.Send(kGreeting);
        side.AnswerSettings(answer, 10, false);
        side.AnswerSettings(nullptr, 5, false);
    };
}

// Another value for setting (1-5) than the one asked, whatever was asked.
Answer Giving(int setting, unsigned long value) {
    return [setting, value](int command, unsigned long asked) {
        return command == setting ? value : asked;
    };
}

struct ServerCase {
    const char *name;
    std::vector<std::string> options;
    std::function<void(ServerSide &)> script;
    int status;
    std::string reason;     // the last line of standard error
    std::string shown = ""; // what the listener shows first, "" for nothing
    std::function<void(const ServerSide &)> check = [](const ServerSide &) {};
};

AnswerManner Widths(std::map<int, size_t> widths) {
    AnswerManner manner;
    manner.widths = std::move(widths);
    return manner;
}

AnswerManner Reversed() {
    AnswerManner manner;
    manner.reversed = 5;
    return manner;
}

AnswerManner LinesUnanswered() {
    AnswerManner manner;
    manner.lines_unanswered = true;
    return manner;
}

// The settings the client sent, from the eleventh on: those it put back after a refusal.
std::function<void(const ServerSide &)> PutBack(std::vector<std::pair<int, unsigned long>> kept) {
    return [kept](const ServerSide &side) {
        ASSERT_EQ(side.sets().size(), 15u);
        const std::vector<std::pair<int, unsigned long>> sent(side.sets().begin() + 10,
                                                              side.sets().end());
        EXPECT_EQ(sent, kept);
    };
}

const std::vector<std::pair<int, unsigned long>> kFirstValues = {
    {1, 9600}, {2, 8}, {3, 1}, {4, 1}, {5, 1}};

const ServerCase kServerCases[] = {
    // The rate as an 8-byte long: the rate, then 4 zero bytes.
    {"RateAsALong", {"-b", "115200"}, Taking(Widths({{1, 8}})), 1, kServerClosed, "ok\n"},
    {"EveryValueLonger",
     {"-b", "19200", "-d", "7", "-p", "even", "-s", "2", "-f", "soft"},
     Taking(Widths({{1, 8}, {2, 4}, {3, 4}, {4, 4}, {5, 2}})),
     1,
     kServerClosed,
     "ok\n"},
    // The longest subnegotiation the client takes: 256 bytes, the option's and the
    // command's among them.
    {"RateInTheLongestAnswer", {}, Taking(Widths({{1, 254}})), 1, kServerClosed, "ok\n"},
    {"RatePastTheLongestAnswer",
     {},
     Taking(Widths({{1, 255}})),
     255,
     "protocol error: a subnegotiation longer than 256 bytes"},
    {"RateTooShort",
     {},
     Taking(Widths({{1, 2}})),
     255,
     "protocol error: a SET-BAUDRATE answer of 2 bytes"},
    {"ParityEmpty",
     {},
     Taking(Widths({{3, 0}})),
     255,
     "protocol error: a SET-PARITY answer of 0 bytes"},
    // Another value than the one asked, in a longer answer: refused as a local port
    // refuses it, the first values put back.
    {"OtherRateAsALong",
     {"-b", "115200"},
     Refusing(Widths({{1, 8}}), Giving(1, 9600)),
     255,
     "port cannot run at 115200 baud (nearest 9600)",
     "",
     PutBack(kFirstValues)},
    {"OtherParityLonger",
     {"-p", "mark"},
     Refusing(Widths({{3, 4}}), Giving(3, 1)),
     255,
     "port cannot take mark parity",
     "",
     PutBack(kFirstValues)},
    {"OtherStopBits", {"-s", "2"}, Refusing({}, Giving(4, 1)), 255, "port cannot take 2 stop bits"},
    {"OtherFlow",
     {"-f", "soft"},
     Refusing({}, Giving(5, 1)),
     255,
     "port cannot take software flow control"},
    // Each five answers sent last first.
    {"AnswersInReverse",
     {"-b", "19200", "-d", "7", "-p", "odd", "-s", "2", "-f", "hard"},
     Taking(Reversed()),
     1,
     kServerClosed,
     "ok\n"},
    {"OtherValueAmongAnswersInReverse",
     {"-b", "57600", "-d", "6"},
     Refusing(Reversed(), Giving(2, 8)),
     255,
     "port cannot take 6 data bits",
     "",
     PutBack(kFirstValues)},
    // DTR and RTS unanswered, as ser2net on a pty: a session that sets neither goes on,
    // and one that does ends as a line that was not confirmed ends.
    {"LinesUnansweredNoneSet", {}, Taking(LinesUnanswered()), 1, kServerClosed, "ok\n"},
    {"LinesUnansweredModemShown", {"-m"}, Taking(LinesUnanswered()), 1, kServerClosed, "ok\n"},
    {"LinesUnansweredDtrSet",
     {"--dtr", "on", "--connect-timeout", "0.3"},
     Taking(LinesUnanswered()),
     255,
     "device server did not answer SET-CONTROL"},
    {"LinesUnansweredRtsSet",
     {"--rts", "off", "--connect-timeout", "0.3"},
     Taking(LinesUnanswered()),
     255,
     "device server did not answer SET-CONTROL"},
};

class ServerThatDiffersTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerThatDiffersTest, IsTakenOrGivesItsClearError) {
    const ServerCase &c = GetParam();
    ScriptedServer server(c.script);
    Remote remote;
    std::vector<std::string> args = c.options;
    args.push_back(server.Url());
    auto listener = remote.Start(kListener, args);
    EXPECT_EQ(listener->Wait(), c.status) << remote.Errors();
    server.Join();
    ExpectListenerEnded(*listener, remote, server.Url(), c.reason, c.shown);
    ASSERT_NE(server.side(), nullptr);
    c.check(*server.side());
}

INSTANTIATE_TEST_SUITE_P(Scripts, ServerThatDiffersTest, ::testing::ValuesIn(kServerCases),
                         ::testing::PrintToStringParamName());

// A server that floods the set-up with Telnet commands and never answers what is
// waited for: a 1 s --connect-timeout still ends it at about 1 s, with the timeout's
// message, however fast the commands come.
struct FloodCase {
    const char *name;
    std::string unit;                 // sent again and again
    size_t answered;                  // the settings answered first: none, the asks, all ten
    std::vector<std::string> options; // of the listener, before --connect-timeout 1
    const char *left;                 // what the client waits for
};

const FloodCase kFloodCases[] = {
    {"WillWont", "\xff\xfb\x03\xff\xfc\x03", 0, {}, "SET-BAUDRATE"},
    {"Nop", "\xff\xf1", 0, {}, "SET-BAUDRATE"},
    {"DoRefused", "\xff\xfd\x18", 0, {}, "SET-BAUDRATE"},
    {"WillWontAfterTheAsks", "\xff\xfb\x03\xff\xfc\x03", 5, {}, "SET-BAUDRATE"},
    {"WillWontWhileDtrIsSet", "\xff\xfb\x03\xff\xfc\x03", 10, {"--dtr", "on"}, "SET-CONTROL"},
};

class SetUpFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(SetUpFloodTest, EndsAtTheConnectTimeout) {
    const FloodCase &c = GetParam();
    ScriptedServer server([&c](ServerSide &side) {
        side.Send(kGreeting);
        if (c.answered != 0) {
            side.AnswerSettings(nullptr, c.answered, false);
        }
        EXPECT_TRUE(side.Flood(c.unit, milliseconds(6000))) << "the client is still there";
    });
    Remote remote;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--connect-timeout", "1", server.Url()});
    auto listener = remote.Start(kListener, args);
    EXPECT_EQ(listener->Wait(), 255) << remote.Errors();
    const auto took = std::chrono::steady_clock::now() - start;
    // Loose, for the slow builds the tests also run under (valgrind, sanitizers): a wait
    // that overran ran as long as the flood, 6 s.
    EXPECT_LT(took, std::chrono::seconds(5)) << "a 1 s timeout overrun";
    server.Join();
    EXPECT_EQ(remote.Errors(), PortMessage(kListener, server.Url(),
                                           std::string("device server did not answer ") + c.left));
}

INSTANTIATE_TEST_SUITE_P(Scripts, SetUpFloodTest, ::testing::ValuesIn(kFloodCases),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
