// SPDX-License-Identifier: MIT
// The marks a port puts in the stream under -m, as the kernel's PARMRK makes them (a
// break, a byte in error, a received 0xff), decoded whole and however the reads cut them.

#include "port/local/port_marks.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// The plain bytes of a marked stream, with "<break>" where each break came.
std::string Decoded(const std::string &marked, const std::vector<size_t> &cuts) {
    PortMarks marks;
    std::string got;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(marked.size());
    for (size_t end : ends) {
        const auto *in = reinterpret_cast<const unsigned char *>(marked.data()) + from;
        for (size_t at = 0; at < end - from;) {
            std::vector<unsigned char> out(end - from - at + 1);
            size_t used = 0;
            bool brk = false;
            const size_t count =
                PortMarksDecode(&marks, in + at, end - from - at, out.data(), &used, &brk);
            EXPECT_LE(count, out.size());
            got.append(reinterpret_cast<const char *>(out.data()), count);
            got += brk ? "<break>" : "";
            at += used;
        }
        from = end;
    }
    return got;
}

struct MarksCase {
    const char *name;
    std::string marked;
    std::string plain;
};

const MarksCase kMarksCases[] = {
    {"PlainBytes", "hello\n", "hello\n"},
    {"AReceived0xff",
     std::string("a\xff\xff"
                 "b"),
     std::string("a\xff"
                 "b")},
    {"ABreak", std::string("ab\xff\0\0cd", 7), "ab<break>cd"},
    {"ByteInError",
     std::string("a\xff\0X"
                 "b",
                 5),
     std::string("a\0b", 3)},
    {"BreaksBackToBack", std::string("\xff\0\0\xff\0\0", 6), "<break><break>"},
    {"ZeroBytesStay", std::string("\0\0x\0", 4), std::string("\0\0x\0", 4)},
    {"LoneMarkKept",
     std::string("\xff"
                 "A"),
     std::string("\xff"
                 "A")},
    {"0xffThenBreak", std::string("\xff\xff\xff\0\0", 5), std::string("\xff<break>")},
};

class MarksTest : public ::testing::TestWithParam<MarksCase> {};

TEST_P(MarksTest, DecodesWholeAndInAnyPieces) {
    const MarksCase &c = GetParam();
    EXPECT_EQ(Decoded(c.marked, {}), c.plain);
    for (size_t cut = 1; cut < c.marked.size(); ++cut) {
        EXPECT_EQ(Decoded(c.marked, {cut}), c.plain) << "cut after " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, MarksTest, ::testing::ValuesIn(kMarksCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A long random stream, marked as the kernel marks it, read back in random pieces.
TEST(MarksStream, RandomBytesAndBreaksInRandomPieces) {
    std::mt19937 random(25);
    std::string marked;
    std::string plain;
    for (int i = 0; i < 20000; ++i) {
        const int kind = static_cast<int>(random() % 20);
        const char byte = static_cast<char>(random() % 256);
        if (kind == 0) {
            marked += std::string("\xff\0\0", 3);
            plain += "<break>";
        } else if (kind == 1 && byte != '\0') {
            marked += std::string("\xff\0", 2) + byte;
            plain += '\0';
        } else if (byte == '\xff') {
            marked += "\xff\xff";
            plain += byte;
        } else {
            marked += byte;
            plain += byte;
        }
    }
    std::vector<size_t> cuts;
    for (size_t at = random() % 7; at < marked.size(); at += 1 + random() % 300) {
        cuts.push_back(at);
    }
    EXPECT_EQ(Decoded(marked, cuts), plain);
}

} // namespace
} // namespace wiretest
