// SPDX-License-Identifier: MIT
#include "test_tally.h"
