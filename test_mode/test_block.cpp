// SPDX-License-Identifier: MIT
#include "test_block.h"
