// SPDX-License-Identifier: MIT
// The Telnet codec of a port on another machine, in this process: a table of streams
// from a server with the data, answers, COM-PORT-OPTION subnegotiations and protocol
// errors each must give, the same streams cut at every byte and at random places (the
// output may not depend on the cuts), and what goes out.

#include "port/remote/telnet_codec.h"
#include "pty_harness.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

using Bytes = std::string;

const char I = static_cast<char>(kTelnetIac);
const char kSb = static_cast<char>(kTelnetSb);
const char kCom = static_cast<char>(kTelnetComPort);

Bytes B(std::initializer_list<int> bytes) {
    Bytes out;
    for (int byte : bytes) {
        out += static_cast<char>(byte);
    }
    return out;
}

// What a codec gave for a stream: its data, its answers, its subnegotiations (each as
// "command:value bytes in hex;"), and its error.
struct Output {
    Bytes data, answers, com_port, error;
    bool operator==(const Output &other) const {
        return data == other.data && answers == other.answers && com_port == other.com_port &&
               error == other.error;
    }
};

void Answer(void *context, const uint8_t *bytes, size_t len) {
    static_cast<Output *>(context)->answers.append(reinterpret_cast<const char *>(bytes), len);
}

void ComPort(void *context, uint8_t command, const uint8_t *value, size_t len) {
    Output &out = *static_cast<Output *>(context);
    out.com_port += std::to_string(command) + ":";
    char hex[3];
    for (size_t i = 0; i < len; ++i) {
        snprintf(hex, sizeof hex, "%02x", value[i]);
        out.com_port += hex;
    }
    out.com_port += ";";
}

// Decodes stream cut at cuts (offsets, ascending).
Output Decode(const Bytes &stream, const std::vector<size_t> &cuts) {
    Output out;
    TelnetCodec codec;
    uint8_t greeting[kTelnetGreetingBytes];
    TelnetStart(&codec, TelnetSink{Answer, ComPort, &out}, greeting);
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t to : ends) {
        std::vector<uint8_t> data(to - from + 1);
        const size_t n =
            TelnetDecode(&codec, reinterpret_cast<const uint8_t *>(stream.data()) + from, to - from,
                         data.data());
        out.data.append(reinterpret_cast<const char *>(data.data()), n);
        from = to;
    }
    out.error = codec.error != nullptr ? codec.error : "";
    return out;
}

struct CodecCase {
    const char *name;
    Bytes stream;
    Output expected;
};

const Bytes kSer2netGreeting =
    B({255, 251, 3, 255, 253, 3, 255, 251, 1, 255, 254, 1, 255, 253, 0, 255, 251, 0, 255, 253, 44});

const CodecCase kCodecCases[] = {
    {"DataAlone", "hello\r\n", {"hello\r\n", "", "", ""}},
    {"DoubledIacIsOneDataByte",
     B({'a', 255, 255, 'b', 255, 255}),
     {B({'a', 255, 'b', 255}), "", "", ""}},
    // The client offered SGA and BINARY both ways and COM-PORT-OPTION: of ser2net's
    // greeting only WILL ECHO is new, and refused.
    {"Ser2netGreeting", kSer2netGreeting + "x", {"x", B({255, 254, 1}), "", ""}},
    {"UnknownOptionsRefused",
     B({255, 253, 24, 255, 251, 31, 255, 253, 24}),
     {"", B({255, 252, 24, 255, 254, 31, 255, 252, 24}), "", ""}},
    // An option agreed and then turned off is answered once; the second DONT is not.
    {"AgreedOptionTurnedOff",
     B({255, 253, 0, 255, 254, 0, 255, 254, 0, 255, 251, 3, 255, 252, 3}),
     {"", B({255, 252, 0, 255, 254, 3}), "", ""}},
    {"OtherCommandsCarryNothing", B({'a', 255, 241, 255, 249, 255, 242, 'b'}), {"ab", "", "", ""}},
    // A rate of 65535 comes as 00 00 ff ff ff ff.
    {"RateAnswerWithIacInside",
     B({'<', 255, 250, 44, 101, 0, 0, 255, 255, 255, 255, 255, 240, '>'}),
     {"<>", "", "101:0000ffff;", ""}},
    {"LineStateAndModemState",
     B({255, 250, 44, 106, 8, 255, 240, 255, 250, 44, 107, 0x30, 255, 240}),
     {"", "", "106:08;107:30;", ""}},
    {"OtherOptionsSubnegotiationIgnored", B({255, 250, 24, 1, 255, 240, 'z'}), {"z", "", "", ""}},
    {"EndlessSubnegotiation",
     B({'k', 'e', 'p', 't'}) + B({255, 250, 44, 106}) + Bytes(300, 'x') + "lost",
     {"kept", "", "", "a subnegotiation longer than 256 bytes"}},
    {"IacBeforeNoCommand",
     Bytes("ok") + I + '\x10' + "lost",
     {"ok", "", "", "IAC followed by 16, which is no command"}},
    {"IacInsideSubnegotiation",
     Bytes("ok") + I + kSb + kCom + '\x65' + I + 'A' + "lost",
     {"ok", "", "", "IAC followed by 65 inside a subnegotiation"}},
};

class TelnetCodecTest : public ::testing::TestWithParam<CodecCase> {};

std::string Show(const Output &out) {
    return "data \"" + out.data + "\" (" + std::to_string(out.data.size()) + " bytes), " +
           std::to_string(out.answers.size()) + " answer bytes, com-port \"" + out.com_port +
           "\", error \"" + out.error + "\"";
}

TEST_P(TelnetCodecTest, GivesTheSameForEveryCutOfTheStream) {
    const CodecCase &c = GetParam();
    const Output whole = Decode(c.stream, {});
    EXPECT_EQ(whole.data, c.expected.data);
    EXPECT_EQ(whole.answers, c.expected.answers);
    EXPECT_EQ(whole.com_port, c.expected.com_port);
    EXPECT_EQ(whole.error, c.expected.error);

    std::vector<size_t> every_byte;
    for (size_t at = 1; at < c.stream.size(); ++at) {
        every_byte.push_back(at);
    }
    const Output bytewise = Decode(c.stream, every_byte);
    EXPECT_TRUE(bytewise == whole) << "a byte at a time: " << Show(bytewise);

    std::mt19937 random(20261225);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        for (size_t at = 1; at < c.stream.size(); ++at) {
            if (random() % 4 == 0) {
                cuts.push_back(at);
            }
        }
        const Output cut = Decode(c.stream, cuts);
        ASSERT_TRUE(cut == whole) << "round " << round << ": " << Show(cut);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, TelnetCodecTest, ::testing::ValuesIn(kCodecCases),
                         ::testing::PrintToStringParamName());

// One long stream of all the cases that do not break the protocol, one after the other,
// cut at random: the same output as whole.
TEST(TelnetCodec, LongStreamCutAtRandomGivesTheSameOutput) {
    Bytes stream;
    std::mt19937 random(4711);
    for (int i = 0; i < 50; ++i) {
        for (const CodecCase &c : kCodecCases) {
            if (c.expected.error.empty()) {
                stream += c.stream;
            }
        }
        for (int j = 0; j < 64; ++j) {
            stream += static_cast<char>(random() % 256);
            if (stream.back() == I) {
                stream += I;
            }
        }
    }
    const Output whole = Decode(stream, {});
    EXPECT_EQ(whole.error, "");
    for (int round = 0; round < 50; ++round) {
        std::vector<size_t> cuts;
        for (size_t at = 1; at < stream.size(); at += 1 + random() % 97) {
            cuts.push_back(at);
        }
        ASSERT_TRUE(Decode(stream, cuts) == whole) << "round " << round;
    }
}

TEST(TelnetCodec, OffersItsOptionsAndEscapesWhatGoesOut) {
    TelnetCodec codec;
    Output out;
    uint8_t greeting[kTelnetGreetingBytes];
    const size_t n = TelnetStart(&codec, TelnetSink{Answer, ComPort, &out}, greeting);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(greeting), n),
              B({255, 251, 44, 255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3}));

    const uint8_t rate[] = {0, 0, 255, 255}; // 65535
    uint8_t command[6 + 2 * sizeof rate];
    const size_t len = TelnetComPortCommand(1, rate, sizeof rate, command);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(command), len),
              B({255, 250, 44, 1, 0, 0, 255, 255, 255, 255, 255, 240}));

    const uint8_t data[] = {'a', 255, 0, 255};
    uint8_t escaped[2 * sizeof data];
    const size_t escaped_len = TelnetEscape(data, sizeof data, escaped);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(escaped), escaped_len),
              B({'a', 255, 255, 0, 255, 255}));
}

} // namespace
} // namespace wiretest
