// SPDX-License-Identifier: MIT
// The JUnit report in-process: reports of tables of ports and their lines, each file read
// back by Python's XML parser, which says what it found; the lines of long runs; where
// the file goes, and what it leaves alone.

#include "link_check/link_junit.h"
#include "pty_harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// What the parser found, in document order: a key and a value, each value as hexadecimal
// UTF-8 so that every character comes back exactly. A file that is not well-formed, or
// not of the shape asked for, ends it with an error.
const char kDump[] = R"(
import sys, time, socket, xml.etree.ElementTree as E
root = E.parse(sys.argv[1]).getroot()
def out(key, value):
    print(key, value.encode("utf-8").hex())
def counts(e, keys):
    return " ".join(k + "=" + e.get(k) for k in keys)
assert root.tag == "testsuites", root.tag
out("testsuites", counts(root, ["tests", "failures", "errors", "time"]))
assert len(root) == 1 and root[0].tag == "testsuite", list(root)
suite = root[0]
out("testsuite", counts(suite, ["name", "tests", "failures", "errors", "time"]))
started = time.mktime(time.strptime(suite.get("timestamp"), "%Y-%m-%dT%H:%M:%S"))
out("started", str(int(started)))
out("this host", str(suite.get("hostname") == socket.gethostname()))
for case in suite:
    assert case.tag == "testcase", case.tag
    out("testcase", case.get("name"))
    out("classname time", case.get("classname") + " " + case.get("time"))
    for e in case:
        if e.tag in ("failure", "error"):
            out(e.tag + " " + e.get("type"), e.get("message"))
            out(e.tag + " text", e.text or "")
        elif e.tag == "system-out":
            out("system-out", e.text or "")
        else:
            raise ValueError(e.tag)
)";

using Found = std::vector<std::pair<std::string, std::string>>;

// Takes two hex digits for each byte, so "c3a9" gives the two bytes of one character. The test k +
// 1 < size() also holds for an empty string, where size() - 1 would wrap round. An odd last digit
// is dropped.
std::string FromHex(const std::string &hex) {
    std::string bytes;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    }
    return bytes;
}

// Runs the parser over path: what it found, or a failure of the test.
Found Parse(const ScratchDir &dir, const std::string &path) {
    const std::string python = FindProgram("python3");
    EXPECT_NE(python, "") << "python3 reads the report";
    // The script is written anew at each call, into the test's own scratch directory; Names()
    // skips it for that reason.
    const std::string script = dir.File("dump.py");
    WriteText(script, kDump);
    // Both paths go through a shell inside single quotes, so spaces in them do no harm but a
    // single quote would end the quoting.
    FILE *out = popen((python + " '" + script + "' '" + path + "'").c_str(), "r");
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) {
        text.append(buf, n);
    }
    // An assertion or parse error in the script makes Python exit with a status other than 0,
    // which shows here; the report itself is printed to help find out why.
    EXPECT_EQ(pclose(out), 0) << ReadFile(path);
    Found found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Keys may hold spaces but hexadecimal never does, so the last space is the boundary:
        // "failure link 6d" gives the key "failure link" and the value "m". An empty value leaves
        // the line ending in that space, and substr then gives an empty string.
        const size_t space = line.rfind(' ');
        found.emplace_back(line.substr(0, space), FromHex(line.substr(space + 1)));
    }
    return found;
}

// Makes a failed comparison readable: control bytes print as \x0a and the like, and the backslash
// is escaped too, so that a real one is not taken for the start of an escape. Bytes from 0x80 up
// pass through, which keeps UTF-8 legible.
std::string Shown(const Found &found) {
    std::ostringstream os;
    for (const auto &f : found) {
        os << f.first << ": ";
        for (const char c : f.second) {
            const unsigned u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f || c == '\\') {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", u);
                os << hex;
            } else {
                os << c;
            }
        }
        os << "\n";
    }
    return os.str();
}

// The script turns the report's timestamp back into seconds with mktime, which reads it as local
// time. The expected number is thus the same in every time zone as long as the report writes local
// time.
const time_t kStarted = 1799056800; // 2027-01-04 10:00:00 UTC
// The same number as kStarted, as the script prints it; the two must change together.
const char kStartedText[] = "1799056800";

// The lines a parse of any report starts with.
Found Head(const std::string &tests, const std::string &failures, const std::string &errors,
           const std::string &seconds) {
    // The keys stand in the order in which the script asks for them. One string serves both
    // elements because the only suite in the file must carry the same totals as the root.
    const std::string counts =
        "tests=" + tests + " failures=" + failures + " errors=" + errors + " time=" + seconds;
    return {{"testsuites", counts},
            {"testsuite", "name=wirelisten --test " + counts},
            {"started", kStartedText},
            {"this host", "True"}};
}

// Takes a by value, so the caller's list stays as it was and the tables can build each row from a
// fresh Head().
Found Joined(Found a, const Found &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A scratch directory, a report of ports in it and what they say.
struct Written {
    // Declared first because path is initialised from it. Members are destroyed in reverse order
    // after the destructor's body, so the directory is still there when the report is closed.
    ScratchDir dir;
    std::string path = dir.File("report.xml");
    JunitReport report;
    std::vector<JunitPort> ports;
    // Closes the report also when a test returns early from a fatal assertion.
    ~Written() {
        JunitClose(&report);
    }
    void Open(size_t count) {
        const char *why = "";
        // A fatal assertion leaves only this method, not the test that called it; callers
        // therefore wrap Open in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(JunitOpen(&report, path.c_str(), count, &why)) << why;
    }
    void Spool(size_t port, const std::string &text) {
        // The length is passed along, so text with a zero byte in it arrives whole.
        JunitSpool(&report, port, text.data(), text.size());
    }
    // JunitWrite gets a bare pointer to the ports and no count, so before this call ports must
    // hold one entry for each port that Open was told of, in the order of the indexes used with
    // Spool.
    Found Write(double seconds) {
        JunitRun run;
        run.started = kStarted;
        run.seconds = seconds;
        const char *why = "";
        EXPECT_TRUE(JunitWrite(report, run, ports.data(), &why)) << why;
        return Parse(dir, path);
    }
};

// ---- Reports of tables of ports ----

struct PortCase {
    const char *name;
    // Null and "" are both expected to leave out the "source: " line; any other text becomes the
    // first line of system-out, for a port that passed as well.
    const char *source;
    JunitVerdict verdict;
    // Expected twice for a port that did not pass: as the message attribute and as the text of its
    // failure or error element. Null for ports that passed.
    const char *message;
    // The report gives three decimals, so 11.9996 is expected as 12.000 and 0.0004 as 0.000. A tie
    // such as the 3.0625 of a whole run goes to the even digit, 3.062.
    double seconds;
};

// One report from end to end: what goes in, by port and by spooled line, and all that the parser
// must find in the file.
struct ReportCase {
    const char *name;
    std::vector<PortCase> ports;
    // The first of each pair is an index into ports. Lines of different ports are mixed on
    // purpose, to show that the report sorts them out: in OneFailure a1, b1, b2, a2, b3 must come
    // back as b1, b2, b3 for the port that failed.
    std::vector<std::pair<size_t, std::string>> lines; // spooled in this order
    double seconds;
    Found found;
};

// Longer than the other messages, with commas and numbers as in a real summary; it must come back
// unchanged from both the attribute and the text.
const char kCounts[] =
    "lost 12, duplicated 0, reordered 0, damaged 1, stray bytes 0, bit errors 3 in 4096 bits";
const char kThis[] = "/dev/ttyUSB0 (this machine)";
const JunitVerdict kPass = JunitVerdict::kPassed;
const JunitVerdict kFail = JunitVerdict::kFailed;
const JunitVerdict kError = JunitVerdict::kError;

const std::vector<ReportCase> kReportCases = {
    {"AllPass",
     {{"/dev/ttyUSB1", kThis, kPass, nullptr, 12.25},
      {"/dev/ttyUSB3", "", kPass, nullptr, 12},
      {"rfc2217://lab:4001", "port 2", kPass, nullptr, 11.9996},
      {"tcp://[::1]:7", nullptr, kPass, nullptr, 0.0004}},
     {{0, "/dev/ttyUSB1:      1 s: good 10\n"}, {2, "rfc2217://lab:4001:      1 s: good 9\n"}},
     12.5,
     Joined(Head("4", "0", "0", "12.500"), {{"testcase", "/dev/ttyUSB1"},
                                            {"classname time", "wirelisten.link 12.250"},
                                            {"system-out", "source: /dev/ttyUSB0 (this machine)\n"},
                                            {"testcase", "/dev/ttyUSB3"},
                                            {"classname time", "wirelisten.link 12.000"},
                                            {"testcase", "rfc2217://lab:4001"},
                                            {"classname time", "wirelisten.link 12.000"},
                                            {"system-out", "source: port 2\n"},
                                            {"testcase", "tcp://[::1]:7"},
                                            {"classname time", "wirelisten.link 0.000"}})},
    {"OneFailure",
     {{"/dev/ttyUSB1", kThis, kPass, nullptr, 3}, {"/dev/ttyUSB3", "", kFail, kCounts, 2.5}},
     {{0, "a1\n"}, {1, "b1\n"}, {1, "b2\n"}, {0, "a2\n"}, {1, "b3"}},
     3.0625,
     Joined(Head("2", "1", "0", "3.062"), {{"testcase", "/dev/ttyUSB1"},
                                           {"classname time", "wirelisten.link 3.000"},
                                           {"system-out", "source: /dev/ttyUSB0 (this machine)\n"},
                                           {"testcase", "/dev/ttyUSB3"},
                                           {"classname time", "wirelisten.link 2.500"},
                                           {"failure link", kCounts},
                                           {"failure text", kCounts},
                                           {"system-out", "b1\nb2\nb3\n"}})},
    {"AnError",
     {{"/dev/ttyUSB5", nullptr, kError, "No such file or directory", 0},
      {"/dev/ttyUSB1", "port 1", kError, "the port went: Input/output error", 7},
      {"/dev/ttyUSB3", nullptr, kFail, "lost 1; fails: no end block came", 8}},
     {{1, "one\n"}, {2, "x\ny\n"}, {1, "two\nthree\n"}},
     8,
     Joined(Head("3", "1", "2", "8.000"), {{"testcase", "/dev/ttyUSB5"},
                                           {"classname time", "wirelisten.link 0.000"},
                                           {"error port", "No such file or directory"},
                                           {"error text", "No such file or directory"},
                                           {"testcase", "/dev/ttyUSB1"},
                                           {"classname time", "wirelisten.link 7.000"},
                                           {"error port", "the port went: Input/output error"},
                                           {"error text", "the port went: Input/output error"},
                                           {"system-out", "source: port 1\none\ntwo\nthree\n"},
                                           {"testcase", "/dev/ttyUSB3"},
                                           {"classname time", "wirelisten.link 8.000"},
                                           {"failure link", "lost 1; fails: no end block came"},
                                           {"failure text", "lost 1; fails: no end block came"},
                                           {"system-out", "x\ny\n"}})},
    // Markup, a control byte, bytes of no UTF-8 character (0xff, an overlong '/', a
    // surrogate, U+FFFE, one past U+10FFFF, one cut short) and characters of 2 to 4 bytes;
    // tab, LF and CR, kept in attributes and text.
    {"AwkwardBytes",
     {{"a&b<c>\"d'e\x01"
       "f\xffg\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "<&>\"\x1b[0m", kFail, "lost 1,\tdamaged 2\nnext\r\"&\x7f\xc0\xaf", 1},
      {"\xed\xa0\x80|\xef\xbf\xbe|\xf4\x90\x80\x80|\xe2\x82", nullptr, kError, "\x02", 1}},
     {{0, std::string("z\x00y\x1f\t\r\n", 7)}, {0, "]]>&amp;\n"}, {1, "\xe2\x82"}},
     1,
     Joined(Head("2", "1", "1", "1.000"),
            {{"testcase", "a&b<c>\"d'e?f?g\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
             {"classname time", "wirelisten.link 1.000"},
             {"failure link", "lost 1,\tdamaged 2\nnext\r\"&\x7f??"},
             {"failure text", "lost 1,\tdamaged 2\nnext\r\"&\x7f??"},
             {"system-out", "source: <&>\"?[0m\nz?y?\t\r\n]]>&amp;\n"},
             {"testcase", "???|???|????|??"},
             {"classname time", "wirelisten.link 1.000"},
             {"error port", "?"},
             {"error text", "?"},
             {"system-out", "??\n"}})},
};

class JunitReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(JunitReportTest, TheParserFindsEveryPortAsSaid) {
    const ReportCase &c = GetParam();
    Written w;
    ASSERT_NO_FATAL_FAILURE(w.Open(c.ports.size()));
    // Lines are spooled before any verdict is known, as in a real run, so the report has to take
    // those of every port and choose only when it is written.
    for (const auto &line : c.lines) {
        w.Spool(line.first, line.second);
    }
    for (const PortCase &p : c.ports) {
        JunitPort port;
        port.name = p.name;
        port.source = p.source;
        port.verdict = p.verdict;
        port.message = p.message;
        port.seconds = p.seconds;
        w.ports.push_back(port);
    }
    const Found found = w.Write(c.seconds);
    EXPECT_EQ(found, c.found) << Shown(found) << "\n" << ReadFile(w.path);
}

INSTANTIATE_TEST_SUITE_P(Reports, JunitReportTest, ::testing::ValuesIn(kReportCases),
                         ::testing::PrintToStringParamName());

// ---- The lines of many ports ----

std::string LineOf(size_t port, size_t k) {
    // The run of sevens is k % 17 long, so line lengths keep changing and lines do not fall on
    // regular offsets in the spool. LineOf(0, 3) is "port 0: 3 s: good 777\n".
    return "port " + std::to_string(port) + ": " + std::to_string(k) + " s: good " +
           std::string(k % 17, '7') + "\n";
}

// Lines of four ports, spooled in turn, a few at a time: the two that fail get theirs
// back, in order, and no other port's.
TEST(JunitLines, TheLinesOfEachFailingPortComeBackAloneAndInOrder) {
    const size_t kPorts = 4;
    const size_t kLines = 1500; // well within a port's head
    Written w;
    ASSERT_NO_FATAL_FAILURE(w.Open(kPorts));
    std::string expected[kPorts];
    for (size_t k = 0; k < kLines; ++k) {
        for (size_t p = 0; p < kPorts; ++p) {
            // Turns the order by one each round: 0 1 2 3, then 1 2 3 0, and so on, so that no port
            // always follows the same neighbour.
            const size_t port = (p + k) % kPorts;
            std::string text = LineOf(port, k);
            if (k % 3 == 0) { // two lines in one call
                // Besides the two full lines the call ends in "again" with no newline.
                text += LineOf(port, k) + "again";
            }
            // The report must end that unfinished line itself, so that the port's next call starts
            // a new one; hence the newline that is in expected but was not in text.
            expected[port] += text + (k % 3 == 0 ? "\n" : "");
            w.Spool(port, text);
        }
    }
    const char *names[kPorts] = {"p0", "p1", "p2", "p3"};
    // One failure and one error, each followed by a port that passed, so both kinds are seen to
    // get their lines and lines of p1 or p3 would show if they leaked.
    const JunitVerdict verdicts[kPorts] = {kFail, kPass, kError, kPass};
    for (size_t p = 0; p < kPorts; ++p) {
        JunitPort port;
        port.name = names[p];
        port.verdict = verdicts[p];
        port.message = "m";
        w.ports.push_back(port);
    }
    const Found found = w.Write(1);
    Found outs;
    for (const auto &f : found) {
        // Keeps the names along with the lines, so that the comparison also shows which port each
        // system-out belongs to.
        if (f.first == "system-out" || f.first == "testcase") {
            outs.push_back(f);
        }
    }
    const Found wanted = {{"testcase", "p0"}, {"system-out", expected[0]}, {"testcase", "p1"},
                          {"testcase", "p2"}, {"system-out", expected[2]}, {"testcase", "p3"}};
    EXPECT_EQ(outs, wanted);
}

// Puts back the newline that getline takes off, so the results compare directly with the strings
// that were spooled. A last line without a newline would look the same as one with it.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line + "\n");
    }
    return lines;
}

// A port whose lines run past what is kept: its first lines, a line that says how many
// were left out, and its last, each part as long as it may be; the spool stays within
// its room however many came.
TEST(JunitLines, ALongRunKeepsItsFirstAndLastLinesAndCountsTheRest) {
    const size_t kLines = 40000;
    Written w;
    ASSERT_NO_FATAL_FAILURE(w.Open(3));
    std::vector<std::string> sent;
    size_t longest = 0;
    for (size_t k = 0; k < kLines; ++k) {
        sent.push_back(LineOf(1, k));
        // Goes in before the newline, so each line still ends properly but holds a two-byte
        // character. If a cut between its bytes were not mended, question marks would turn up and
        // the comparisons with sent would fail.
        sent.back().insert(sent.back().size() - 1, "\xc3\xa9"); // cut, now and then, by a read
        // The longest line is the slack allowed below when checking how full the head and the tail
        // are.
        longest = std::max(longest, sent.back().size());
        w.Spool(1, sent.back());
        // A second port spools as often in the same file, so the kept lines of port 1 are
        // interleaved with others. Port 2 spools nothing at all.
        w.Spool(0, "short\n");
    }
    struct stat spool;
    ASSERT_EQ(fstat(fileno(w.report.spool), &spool), 0);
    // The bound depends on the number of ports alone, 3 here, and not on kLines.
    EXPECT_LE(static_cast<uint64_t>(spool.st_size), 3 * (kJunitHeadBytes + kJunitTailBytes));
    for (const char *name : {"a", "b", "c"}) {
        JunitPort port;
        port.name = name;
        // Only "b", which is port 1, fails; the other two must add no system-out, so out below
        // holds the lines of port 1 and nothing else.
        port.verdict = name[0] == 'b' ? kFail : kPass;
        port.message = "m";
        w.ports.push_back(port);
    }
    const Found found = w.Write(1);
    std::string out;
    for (const auto &f : found) {
        out += f.first == "system-out" ? f.second : "";
    }
    const std::vector<std::string> lines = Lines(out);
    size_t marker = 0;
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // "... ". Spooled lines begin with "port " and cannot be mistaken for the marker.
    while (marker < lines.size() && lines[marker].rfind("... ", 0) != 0) {
        ++marker;
    }
    ASSERT_LT(marker, lines.size()) << "no line says what was left out";
    // Skips the four characters of "... "; stoul then stops at the space after the number. The
    // next check builds the whole line again from that number, so its wording is tested too.
    const size_t left_out = std::stoul(lines[marker].substr(4));
    EXPECT_EQ(lines[marker], "... " + std::to_string(left_out) + " lines left out ...\n");
    const size_t tail = lines.size() - marker - 1;
    // No line may be lost uncounted or shown twice: with 100 lines before the marker and 50 after
    // it, the marker has to say 39850.
    EXPECT_EQ(marker + left_out + tail, kLines);
    uint64_t head_bytes = 0;
    for (size_t k = 0; k < marker; ++k) {
        EXPECT_EQ(lines[k], sent[k]);
        head_bytes += lines[k].size();
    }
    uint64_t tail_bytes = 0;
    for (size_t k = 0; k < tail; ++k) {
        // The tail must be the very last lines sent: if 50 were kept, the first of them is
        // sent[39950].
        EXPECT_EQ(lines[marker + 1 + k], sent[kLines - tail + k]);
        tail_bytes += lines[marker + 1 + k].size();
    }
    EXPECT_LE(head_bytes, kJunitHeadBytes);
    // The head must also be full: what remains of its room is less than the longest line.
    EXPECT_GT(head_bytes + longest, kJunitHeadBytes);
    EXPECT_LE(tail_bytes, kJunitTailBytes);
    // The tail may fall short by nearly two of the longest lines, where the head is allowed only
    // one.
    EXPECT_GT(tail_bytes + 2 * longest, kJunitTailBytes);
}

// A spool that can keep no more keeps nothing after, and says so in each failing port's
// lines.
TEST(JunitLines, ASpoolThatFailsIsSaid) {
    Written w;
    ASSERT_NO_FATAL_FAILURE(w.Open(2));
    w.Spool(0, "kept\n");
    // The real spool is set aside, not closed, because it already holds "kept\n" and is needed
    // again for the write.
    FILE *const spool = w.report.spool;
    // Writes to /dev/full fail with ENOSPC, which gives a full disk on demand. The mode "r+"
    // allows reading and writing, as a spool needs.
    w.report.spool = fopen("/dev/full", "r+");
    ASSERT_NE(w.report.spool, nullptr);
    w.Spool(0, "lost\n");
    fclose(w.report.spool);
    // Put back before the report is written, so that "kept\n" can be read, and before Written
    // closes the report, which would otherwise find a stream that is already closed.
    w.report.spool = spool;
    // This spool would take the line without trouble. That "after" is still missing from the
    // expected text shows that the first failure is remembered in the report and stops all later
    // spooling.
    w.Spool(0, "after\n");
    // The order gives the index: the failed port is 0, the one spooled to, and the passed port is
    // 1, which must say nothing about the lost lines.
    for (const JunitVerdict verdict : {kFail, kPass}) {
        JunitPort port;
        port.name = verdict == kFail ? "failed" : "passed";
        port.verdict = verdict;
        port.message = "m";
        w.ports.push_back(port);
    }
    const Found found = w.Write(1);
    // The reason is taken from strerror, so the test does not depend on the C library's wording;
    // the closing bracket is added in the comparison.
    const std::string said = std::string("(the lines could not all be kept: ") + strerror(ENOSPC);
    EXPECT_EQ(found,
              Joined(Head("2", "1", "0", "1.000"), {{"testcase", "failed"},
                                                    {"classname time", "wirelisten.link 0.000"},
                                                    {"failure link", "m"},
                                                    {"failure text", "m"},
                                                    {"system-out", "kept\n" + said + ")\n"},
                                                    {"testcase", "passed"},
                                                    {"classname time", "wirelisten.link 0.000"}}))
        << Shown(found);
}

// ---- Where the file goes ----

// What stands at FILE before the report is opened, or is put there once it is.
enum class Standing { kNothing, kFile, kLink, kDanglingLink, kDirectory, kFifo, kNoDirectory };

// Returns void because the fatal assertions of gtest need it; callers check with
// ASSERT_NO_FATAL_FAILURE. Nothing may stand at path yet, or symlink, mkdir and mkfifo fail.
void Put(Standing standing, const std::string &path, const ScratchDir &dir) {
    switch (standing) {
    case Standing::kNothing:
        break;
    case Standing::kFile:
        WriteText(path, "an old report\n");
        break;
    case Standing::kLink:
        WriteText(dir.File("target"), "kept\n");
        // The link is relative, so it resolves in its own directory, where the target was just
        // written.
        ASSERT_EQ(symlink("target", path.c_str()), 0);
        break;
    case Standing::kDanglingLink:
        // No file of this name is ever made by the test. If the report were written through the
        // link, "elsewhere" would appear among the names at the end.
        ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
        break;
    case Standing::kDirectory:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    case Standing::kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
    // Nothing to make: the test points path into a subdirectory that it never creates.
    case Standing::kNoDirectory:
        break;
    }
}

// The names in dir, sorted.
std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A missing directory gives an empty list, which is what the row NotInAMissingDirectory
    // expects.
    if (d == nullptr) {
        return names;
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "dump.py") {
            names.push_back(name);
        }
    }
    closedir(d);
    // readdir promises no order, so the names are sorted to compare with the rows, which list them
    // sorted.
    std::sort(names.begin(), names.end());
    return names;
}

struct PlaceCase {
    const char *name;
    Standing before;                // at FILE when the report is opened
    Standing after;                 // put at FILE (once removed) between the open and the write
    const char *open_why;           // null: the open succeeds
    // Looked at only if the open succeeded; the rows whose open fails leave it null.
    const char *write_why;          // null: the write succeeds
    std::vector<std::string> names; // in the directory at the end
};

// The system's own text for ENOENT, expected word for word when the directory is missing.
const char kNoEntry[] = "No such file or directory";
const char kNotRegular[] = "not a regular file";

// Links are replaced as links, dangling or not, and a directory or FIFO is refused whether it
// stood there at the start or came after the open. After a refusal the names must still be just
// what was there, so no half-made file may remain.
const std::vector<PlaceCase> kPlaceCases = {
    {"New", Standing::kNothing, Standing::kNothing, nullptr, nullptr, {"report.xml"}},
    {"OverAFile", Standing::kFile, Standing::kFile, nullptr, nullptr, {"report.xml"}},
    {"OverALink", Standing::kLink, Standing::kLink, nullptr, nullptr, {"report.xml", "target"}},
    {"OverADanglingLink",
     Standing::kDanglingLink,
     Standing::kDanglingLink,
     nullptr,
     nullptr,
     {"report.xml"}},
    {"NotOverADirectory",
     Standing::kDirectory,
     Standing::kDirectory,
     kNotRegular,
     nullptr,
     {"report.xml"}},
    {"NotOverAFifo", Standing::kFifo, Standing::kFifo, kNotRegular, nullptr, {"report.xml"}},
    {"NotInAMissingDirectory",
     Standing::kNoDirectory,
     Standing::kNoDirectory,
     kNoEntry,
     nullptr,
     {}},
    {"NotOverADirectoryMadeSince",
     Standing::kNothing,
     Standing::kDirectory,
     nullptr,
     kNotRegular,
     {"report.xml"}},
    {"NotOverAFifoMadeSince",
     Standing::kFile,
     Standing::kFifo,
     nullptr,
     kNotRegular,
     {"report.xml"}},
};

class JunitPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(JunitPlaceTest, TheReportReplacesWhatItMayAndLeavesNothingBehind) {
    const PlaceCase &c = GetParam();
    ScratchDir dir;
    // Also the directory listed at the end, so for kNoDirectory the test sees that the report did
    // not create it.
    const std::string where = c.before == Standing::kNoDirectory ? dir.File("gone") : dir.path();
    const std::string path = where + "/report.xml";
    ASSERT_NO_FATAL_FAILURE(Put(c.before, path, dir));
    JunitReport report;
    const char *why = "";
    const bool opened = JunitOpen(&report, path.c_str(), 1, &why);
    EXPECT_EQ(opened, c.open_why == nullptr) << why;
    if (!opened) {
        EXPECT_STREQ(why, c.open_why);
    } else {
        if (c.after != c.before) {
            // Only what unlink can remove may be in before when after differs; in the table that
            // is a plain file. With kNothing there is nothing to remove and the check passes as 0
            // == 0.
            ASSERT_EQ(c.before == Standing::kNothing ? 0 : unlink(path.c_str()), 0);
            ASSERT_NO_FATAL_FAILURE(Put(c.after, path, dir));
        }
        JunitSpool(&report, 0, "a line\n", 7);
        JunitPort port;
        port.name = "p";
        port.verdict = JunitVerdict::kFailed;
        port.message = "lost 1";
        JunitRun run;
        run.started = kStarted;
        const bool written = JunitWrite(report, run, &port, &why);
        EXPECT_EQ(written, c.write_why == nullptr) << why;
        if (!written) {
            EXPECT_STREQ(why, c.write_why);
        } else {
            struct stat st;
            // lstat does not follow links, so a link still standing at path would fail the next
            // check even if it led to a regular file.
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The mask can be read only by setting it, so it is set to 0 for a moment and put
            // straight back.
            const mode_t mask = umask(0);
            umask(mask);
            // The permissions must be those of any newly created file: with a mask of 022 that is
            // 0644. A report first written to a file with mode 0600 and moved into place as it was
            // would fail here.
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
            const Found found = Parse(dir, path);
            // Four entries from the head, then the name, the class and time, the failure, its text
            // and the spooled line.
            EXPECT_EQ(found.size(), 9u) << Shown(found);
        }
    }
    // Called after a failed open too, and before the directory is listed, so that the list shows
    // what stays once the report is done with.
    JunitClose(&report);
    EXPECT_EQ(Names(where), c.names);
    if (c.before == Standing::kLink) {
        // The old target keeps its content, which shows that the link was replaced and not
        // followed.
        EXPECT_EQ(ReadFile(dir.File("target")), "kept\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Places, JunitPlaceTest, ::testing::ValuesIn(kPlaceCases),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
