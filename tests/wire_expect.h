// SPDX-License-Identifier: MIT
// What the programs print, as the tests expect it, and helpers to pick it apart.
#ifndef WIRE_EXPECT_H
#define WIRE_EXPECT_H

#include "pty_harness.h"

#include <string>
#include <vector>

namespace wiretest {

const std::string kBanner = "============================\n";
const std::string kTimeout = "====================>timeout\n";
// "생성된 쓰레드의 ID : " in EUC-KR
const std::string kThreadIdPrefix =
    "\xbb\xfd\xbc\xba\xb5\xc8 \xbe\xb2\xb7\xb9\xb5\xe5\xc0\xc7 ID : ";

// "쓰레드 Join 오류" in EUC-KR
const std::string kThreadError = "\xbe\xb2\xb7\xb9\xb5\xe5 Join \xbf\xc0\xb7\xf9";

const std::string kDescriptorLine = "fd====> 3\n";

// The length of the start-up output at the front of out: the descriptor line, then the
// thread line and two banners in any order. npos while it is not all there (or wrong).
inline size_t StartupLength(const std::string &out) {
    if (out.compare(0, kDescriptorLine.size(), kDescriptorLine) != 0) {
        return std::string::npos;
    }
    size_t at = kDescriptorLine.size();
    int banners = 0;
    int thread_lines = 0;
    while (banners + thread_lines < 3) {
        if (out.compare(at, kBanner.size(), kBanner) == 0) {
            ++banners;
            at += kBanner.size();
        } else if (out.compare(at, kThreadIdPrefix.size(), kThreadIdPrefix) == 0) {
            size_t digits = out.find_first_not_of("0123456789", at + kThreadIdPrefix.size());
            if (digits == std::string::npos || digits == at + kThreadIdPrefix.size() ||
                out.compare(digits, 2, " \n") != 0) {
                return std::string::npos;
            }
            ++thread_lines;
            at = digits + 2;
        } else {
            return std::string::npos;
        }
    }
    return banners == 2 && thread_lines == 1 ? at : std::string::npos;
}

inline std::string RemoveAll(std::string text, const std::string &what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
    return text;
}

// Waits for a listener's start-up output; gives its length, or npos at the deadline.
inline size_t AwaitStartup(Process &listener) {
    listener.ReadOutputUntil(
        [](const std::string &out) { return StartupLength(out) != std::string::npos; });
    return StartupLength(listener.output());
}

// Whether a listener's output ends in a whole banner: it has printed all it read and is
// waiting on the port again.
inline bool BackWaiting(const std::string &output) {
    return output.size() >= kBanner.size() &&
           output.compare(output.size() - kBanner.size(), kBanner.size(), kBanner) == 0;
}

// The text a listener received: its output with banners and timeout lines taken out.
inline std::string Received(const std::string &output) {
    return RemoveAll(RemoveAll(output, kTimeout), kBanner);
}

// Where got first departs from expected, with the bytes around it, for a failure
// message about long streams.
inline std::string FirstDifference(const std::string &got, const std::string &expected) {
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
        ++at;
    }
    size_t from = at < 40 ? 0 : at - 40;
    return "first difference at byte " + std::to_string(at) + " of " +
           std::to_string(expected.size()) + "\n  got:      \"" + got.substr(from, 80) +
           "\"\n  expected: \"" + expected.substr(from, 80) + "\"";
}

// The 100-byte block that carries text on the wire.
inline std::string Block(const std::string &text) {
    std::string block = text;
    block.resize(100, '\0');
    return block;
}

// The blocks of a run of texts, one after the other.
inline std::string Blocks(const std::vector<std::string> &texts) {
    std::string wire;
    for (const std::string &text : texts) {
        wire += Block(text);
    }
    return wire;
}

// wiretalk's echo of a run of texts.
inline std::string Echo(const std::vector<std::string> &texts) {
    std::string echo;
    for (const std::string &text : texts) {
        echo += "data : " + text + "\n";
    }
    return echo;
}

} // namespace wiretest

#endif
