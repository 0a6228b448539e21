// SPDX-License-Identifier: MIT
#include "console/view_options.h"

// The format in stamp counts only while timestamp is set; timestamp without a format gives kClock.
ReceivedStamp ViewStamps(const ViewChoices &chosen) {
    return !chosen.timestamp                      ? ReceivedStamp::kNone
           : chosen.stamp != ReceivedStamp::kNone ? chosen.stamp
                                                  : ReceivedStamp::kClock;
}
