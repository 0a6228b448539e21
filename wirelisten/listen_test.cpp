// SPDX-License-Identifier: MIT
#include "wirelisten/listen_test.h"

#include "console/console.h"
#include "link_check/link_junit.h"
#include "link_check/link_ports.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <unistd.h>

namespace {

// WriteJunit fills an array of kLinkMostPorts entries and hands it to the report, so the two
// limits have to change together.
static_assert(kJunitMostPorts == kLinkMostPorts, "a report has room for every port");
// ListenTestPorts takes device_count as its count and indexes ports with it, with no check of its
// own. Equal limits keep that index in range as long as the command line holds to its own.
static_assert(kCommandLineMostDevices == kLinkMostPorts, "a run has room for every DEVICE");

const int kPortStatus = 255; // no port could be opened
const int kUsageStatus = 2;
// Room for Counts at its longest: 83 characters of wording and eight 64-bit numbers of up to 20
// digits make 243, which leaves 76 bytes for the separator, the fault and the terminator.
const size_t kMessageBytes = 320;

// What the worker over several ports is given.
struct Several {
    ListenSession *session = nullptr;
    volatile sig_atomic_t *stop = nullptr;
    LinkPort ports[kLinkMostPorts];
    size_t count = 0;
    // The sources --expect names, indexed as ports is, in the order of the DEVICEs.
    LinkExpected expected;
    // A path that is not null is what tells TestManyLoop that a report was asked for.
    JunitReport junit;
    time_t started = 0;
};

// Called by the receiver for a port's report lines; port is the index into Several::ports. arg has
// to be the JunitReport that TestManyLoop sets as spool_arg.
void SpoolLine(size_t port, const char *line, void *arg) {
    JunitReport *report = static_cast<JunitReport *>(arg);
    JunitSpool(report, port, line, strlen(line));
}

// "lost 12, duplicated 0, reordered 0, damaged 1, stray bytes 0, bit errors 3 in 4096
// bits", and why the port failed beside its counts.
void Counts(const LinkPortEnd &end, char *out, size_t size) {
    const TestCounts &c = end.counts;
    snprintf(out, size,
             "good %" PRIu64 ", lost %" PRIu64 ", duplicated %" PRIu64 ", reordered %" PRIu64
             ", damaged %" PRIu64 ", stray bytes %" PRIu64 ", bit errors %" PRIu64 " in %" PRIu64
             " bits%s%s",
             c.good, c.lost, c.duplicated, c.reordered, c.damaged, c.stray_bytes, c.bit_errors,
             c.bits_compared, end.fault != nullptr ? "; " : "",
             end.fault != nullptr ? end.fault : "");
}

// --junit: the report of every port's end; false where it could not be written (said).
bool WriteJunit(const Several &several, const LinkPortEnd *ends) {
    const size_t count = several.count;
    // Static, as the messages of all ports together are large for a worker's stack. The entries
    // point into messages, which therefore has to last until JunitWrite is done. The process ends
    // after this one call, so nothing is reused.
    static JunitPort ports[kLinkMostPorts];
    static char messages[kLinkMostPorts][kMessageBytes];
    for (size_t i = 0; i < count; ++i) {
        const LinkPortEnd &end = ends[i];
        Counts(end, messages[i], sizeof messages[i]);
        ports[i].name = several.ports[i].device;
        ports[i].source = end.source;
        // A port that never opened or went away is an error, as the link itself was not judged;
        // one that stayed and did not pass, say with 12 blocks lost, is a failure. passed is
        // looked at first and outranks both.
        ports[i].verdict = end.passed                ? JunitVerdict::kPassed
                           : !end.opened || end.gone ? JunitVerdict::kError
                                                     : JunitVerdict::kFailed;
        ports[i].message = messages[i];
        ports[i].seconds = end.seconds;
    }
    JunitRun run;
    run.started = several.started;
    // The ports are counted side by side, so the run lasts as long as its longest port: 10 s and
    // 12.5 s give 12.5, not 22.5.
    for (size_t i = 0; i < count; ++i) {
        run.seconds = ends[i].seconds > run.seconds ? ends[i].seconds : run.seconds;
    }
    const char *why = nullptr;
    if (!JunitWrite(several.junit, run, ports, &why)) {
        fprintf(stderr, "%s: %s: %s\n", kListenProgram, several.junit.path, why);
        return false;
    }
    return true;
}

// The worker: receives on all the ports, writes the report and ends the process with the status,
// so it does not return.
void *TestManyLoop(void *arg) {
    Several &several = *static_cast<Several *>(arg);
    LinkReceiving how = ListenTestHow(*several.session, several.stop);
    // The table is for a person at a terminal; output that is piped, redirected or JSON goes
    // without it.
    how.table = isatty(STDOUT_FILENO) != 0 && !how.json;
    if (several.junit.path != nullptr) {
        how.spool = SpoolLine;
        how.spool_arg = &several.junit;
    }
    static LinkPortEnd ends[kLinkMostPorts];
    const LinkReceived received = LinkReceiveMany(how, several.ports, several.count, ends);
    // A broken run ends here, before WriteJunit, so its ends are not reported as verdicts.
    if (received == LinkReceived::kBroken) {
        exit(kListenFailureStatus);
    }
    // A report that could not be written outranks the verdict: the status is 1 even if every port
    // passed.
    if (several.junit.path != nullptr && !WriteJunit(several, ends)) {
        exit(kListenFailureStatus);
    }
    exit(received == LinkReceived::kPassed ? 0 : kListenFailedStatus);
}

// The run's, built in place once it starts: storage never touched costs no memory.
alignas(Several) unsigned char several_storage[sizeof(Several)];

[[noreturn]] void Misuse(const char *why) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kListenProgram, why,
            kListenProgram);
    exit(kUsageStatus);
}

} // namespace

LinkReceiving ListenTestHow(const ListenSession &session, const volatile sig_atomic_t *stop) {
    LinkReceiving how;
    how.program = kListenProgram;
    how.device = session.chosen.device;
    how.request = session.request;
    how.reconnect = session.chosen.reconnect;
    how.reflect = session.chosen.reflect;
    how.json = session.chosen.json;
    how.seconds = session.chosen.seconds;
    how.interval = session.chosen.interval;
    how.baud = session.chosen.baud;
    how.frame = session.chosen.frame;
    // 0 stands for --block-bytes not given, so the default is put in here; interval is handed on
    // as it is, its 0 included.
    how.block_bytes =
        session.chosen.block_bytes != 0 ? session.chosen.block_bytes : kTestBlockBytes;
    how.log_fd = session.log_fd;
    how.log = session.chosen.log;
    how.stop = stop;
    return how;
}

// One DEVICE with --test alone gives false; the same DEVICE with --junit or --expect gives true.
bool ListenSeveral(const ListenChoices &chosen) {
    return chosen.test &&
           (chosen.device_count > 1 || chosen.expect != nullptr || chosen.junit != nullptr);
}

// The --expect list and the report file are settled before a port is opened, so a mistake in
// either ends the program without touching a device.
void ListenTestPorts(ListenSession &session, volatile sig_atomic_t *stop) {
    void *place = several_storage;
    // Never destroyed: the worker uses it until exit ends the process.
    Several &several = *new (place) Several(); // the worker's, for the life of the process
    const ListenChoices &chosen = session.chosen;
    several.session = &session;
    several.stop = stop;
    several.count = chosen.device_count;
    several.started = time(nullptr);
    char why[kMessageBytes];
    if (chosen.expect != nullptr && !LinkExpectParse(chosen.expect, chosen.devices, several.count,
                                                     &several.expected, why, sizeof why)) {
        Misuse(why);
    }
    const char *junit_why = nullptr;
    if (chosen.junit != nullptr &&
        !JunitOpen(&several.junit, chosen.junit, several.count, &junit_why)) {
        fprintf(stderr, "%s: %s: %s\n", kListenProgram, chosen.junit, junit_why);
        exit(kListenFailureStatus);
    }
    bool any = false;
    for (size_t i = 0; i < several.count; ++i) {
        LinkPort &port = several.ports[i];
        port.device = chosen.devices[i];
        port.request = session.request;
        port.request.path = chosen.devices[i];
        port.expected = several.expected.source[i];
        // A port that cannot be opened does not stop the others; its outcome is kept beside it.
        // kPastLimit is the exception and ends the run at once with status 1.
        const PortResult opened = ConsoleOpenPort(kListenProgram, port.request, false);
        if (opened.outcome == PortOutcome::kPastLimit) {
            exit(kListenFailureStatus);
        }
        port.port = opened.port;
        // Carried over so that a wait under -r does not repeat the refusal the open has just
        // printed.
        port.said.outcome = opened.outcome; // said already
        port.said.error = opened.error;
        if (opened.outcome == PortOutcome::kReady) {
            LineErrorsStart(&port.errors, port.port);
            any = true;
        }
    }
    // One open port is enough to start. With none, the run goes on under -r alone, where the ports
    // may still appear.
    if (!any && !chosen.reconnect) {
        exit(kPortStatus);
    }
    ConsoleStopOn(stop);
    exit(ConsoleRunWorker(kListenProgram, TestManyLoop, &several, true));
}
