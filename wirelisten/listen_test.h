// SPDX-License-Identifier: MIT
// listen_test.h - wirelisten --test and --reflect: what the link test's receiving end
// (link_receiver.h) is asked to do, and the run over several ports: each DEVICE opened
// (one that cannot be is that port's failure; under -r it is waited for), one worker
// over all of them, the status from every port's verdict, and --junit's report.
//
// Several ports are counted apart, each with its own verdict, where two or more DEVICEs
// are named, or --expect or --junit is given (these take the report of several ports,
// for one port too). Status: 0 when every port passed, 3 when any failed, 255 when
// none could be opened (without -r), 1 when the log, the wait or the report failed.
#ifndef LISTEN_TEST_H
#define LISTEN_TEST_H

#include "link_check/link_receiver.h"
#include "wirelisten/listen_loop.h"

#include <csignal>

// What the receiving end is asked to do, from the session's choices.
LinkReceiving ListenTestHow(const ListenSession &session, const volatile sig_atomic_t *stop);

// Whether the test run is the run over several ports, as above.
bool ListenSeveral(const ListenChoices &chosen);

// The run over several ports: opens them, counts, reports and ends the program.
[[noreturn]] void ListenTestPorts(ListenSession &session, volatile sig_atomic_t *stop);

#endif
