// SPDX-License-Identifier: MIT
// What the programs print, as the tests expect it, and helpers to pick it apart.
#ifndef WIRE_EXPECT_H
#define WIRE_EXPECT_H

#include "pty_harness.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {

// text with every "[HH:MM:SS.mmm] " at a line's start made "<stamp>"; anywhere, every one
// (a terminal's, after a lone CR too).
inline std::string Stamps(const std::string &text, bool anywhere = false) {
    const std::string shape = "[00:00:00.000] ";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        bool stamp =
            (anywhere || at == 0 || text[at - 1] == '\n') && text.size() - at >= shape.size();
        for (size_t i = 0; stamp && i < shape.size(); ++i) {
            stamp = shape[i] == '0' ? isdigit(static_cast<unsigned char>(text[at + i])) != 0
                                    : text[at + i] == shape[i];
        }
        out += stamp ? "<stamp>" : text.substr(at, 1);
        at += stamp ? shape.size() : 1;
    }
    return out;
}

// Every byte value, 0 to 255, rounds times over.
inline std::string EveryByteValue(int rounds) {
    std::string bytes;
    for (int round = 0; round < rounds; ++round) {
        for (int value = 0; value < 256; ++value) {
            bytes += static_cast<char>(value);
        }
    }
    return bytes;
}

// The programs under test: the ports they open by default are links in the scratch
// directory a test runs them in.
#ifdef WIRELISTEN_UNDER_TEST
const Program kListener{"wirelisten", WIRELISTEN_UNDER_TEST, "ttyS1"};
const Program kTalker{"wiretalk", WIRETALK_UNDER_TEST, "ttyS0"};

// The environment that loads the fault shim into a program with settings ("NAME=value").
// Run such a program unwrapped: the shim must stand between it and its C library.
inline std::vector<std::string> WithFaultShim(std::vector<std::string> settings) {
    const char *asan = getenv("ASAN_OPTIONS");
    settings.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM);
    // The shim comes before the sanitizer's runtime in a sanitized build.
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                       ":verify_asan_link_order=0");
    return settings;
}

// One pseudo-terminal that both programs' port names lead to, in a scratch directory
// that reach says who may enter.
struct OnePort {
    explicit OnePort(Reach reach = Reach::kThisUser) : dir(reach) {
        cable.LinkAs(dir.File("ttyS0"));
        cable.LinkAs(dir.File("ttyS1"));
    }
    // Starts program in the scratch directory; only the talker gets an input pipe.
    std::unique_ptr<Process> Start(const Program &program, Process::Options options = {}) {
        options.cwd = dir.path();
        options.input_pipe = options.input_pipe && std::string(program.name) == kTalker.name;
        return std::make_unique<Process>(program.exe, options);
    }
    ScratchDir dir;
    PtyCable cable;
};

// A program on a port on another machine, in the scratch directory of port, its
// standard error in a file.
struct Remote {
    OnePort port;
    std::string error_file = port.dir.File("stderr.txt");
    std::unique_ptr<Process> Start(const Program &program, std::vector<std::string> args) {
        Process::Options options;
        options.args = std::move(args);
        options.error_file = error_file;
        return port.Start(program, options);
    }
    std::string Errors() const {
        return ReadFile(error_file);
    }
};
#endif

const std::string kBanner = "============================\n";
const std::string kTimeout = "====================>timeout\n";
// "생성된 쓰레드의 ID : " in EUC-KR
const std::string kThreadIdPrefix =
    "\xbb\xfd\xbc\xba\xb5\xc8 \xbe\xb2\xb7\xb9\xb5\xe5\xc0\xc7 ID : ";

// "쓰레드 Join 오류" in EUC-KR
const std::string kThreadError = "\xbe\xb2\xb7\xb9\xb5\xe5 Join \xbf\xc0\xb7\xf9";

const std::string kDescriptorLine = "fd====> 3\n";

// The length of the start-up output at the front of out, in its one order: the
// descriptor line, the thread line, main's banner and the worker's. npos while it is not
// all there, or not in that order.
inline size_t StartupLength(const std::string &out) {
    if (out.compare(0, kDescriptorLine.size(), kDescriptorLine) != 0) {
        return std::string::npos;
    }
    size_t at = kDescriptorLine.size();
    if (out.compare(at, kThreadIdPrefix.size(), kThreadIdPrefix) != 0) {
        return std::string::npos;
    }
    size_t digits = out.find_first_not_of("0123456789", at + kThreadIdPrefix.size());
    if (digits == std::string::npos || digits == at + kThreadIdPrefix.size() ||
        out.compare(digits, 2, " \n") != 0) {
        return std::string::npos;
    }
    at = digits + 2;
    if (out.compare(at, 2 * kBanner.size(), kBanner + kBanner) != 0) {
        return std::string::npos;
    }
    return at + 2 * kBanner.size();
}

// The line settings both programs apply, at speed (a B<rate> constant), word by word.
inline void ExpectLineSettings(const struct termios &tio, speed_t speed) {
    EXPECT_EQ(tio.c_iflag, tcflag_t{IGNBRK | INPCK}) << "input flags";
    EXPECT_EQ(tio.c_oflag, 0u) << "output flags";
    EXPECT_EQ(tio.c_lflag, 0u) << "local flags";
    EXPECT_EQ(tio.c_cflag, tcflag_t{speed | CS8 | CREAD | CLOCAL})
        << "control flags: the baud bits, 8N1, receiver on, modem lines ignored, no "
           "hardware flow control";
    EXPECT_EQ(cfgetospeed(&tio), speed);
    EXPECT_EQ(cfgetispeed(&tio), speed);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

// The line a program gives standard error for its port: "wirelisten: ttyS1: in use".
inline std::string PortMessage(const Program &program, const std::string &path,
                               const std::string &reason) {
    return std::string(program.name) + ": " + path + ": " + reason + "\n";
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

#ifdef WIRELISTEN_UNDER_TEST
// Starts program on the port and waits until it has claimed and set it up: a listener's
// start-up lines, a talker's descriptor line.
inline std::unique_ptr<Process> StartReady(OnePort &port, const Program &program,
                                           Process::Options options = {}) {
    auto started = port.Start(program, options);
    if (std::string(program.name) == kListener.name) {
        EXPECT_NE(AwaitStartup(*started), std::string::npos) << started->output();
    } else {
        EXPECT_TRUE(started->ReadOutputContaining(kDescriptorLine)) << started->output();
    }
    return started;
}
#endif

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

// What a listener showed of what arrived, after its start-up lines' two banners; "" when
// it showed none.
inline std::string ShownAfterStartUp(const std::string &output) {
    const size_t started = output.find(kBanner + kBanner);
    return started == std::string::npos ? ""
                                        : Received(output.substr(started + 2 * kBanner.size()));
}

#ifdef WIRELISTEN_UNDER_TEST
// A listener on the port at url, ended: the last of its errors is reason, said as a port's
// message, and what it showed after its start-up begins with shown ("fd====> 3" alone
// when shown is "").
inline void ExpectListenerEnded(Process &listener, const Remote &remote, const std::string &url,
                                const std::string &reason, const std::string &shown) {
    const std::string errors = remote.Errors();
    const std::string last = PortMessage(kListener, url, reason);
    EXPECT_GE(errors.size(), last.size()) << errors;
    EXPECT_EQ(errors.substr(errors.size() >= last.size() ? errors.size() - last.size() : 0), last);
    listener.ReadOutputUntil([](const std::string &) { return false; });
    const std::string out = listener.output();
    if (!shown.empty()) {
        // What arrived comes after the start-up lines (-m's line among them).
        EXPECT_EQ(ShownAfterStartUp(out).substr(0, shown.size()), shown) << out;
    } else {
        EXPECT_EQ(out, kDescriptorLine);
    }
}
#endif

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
