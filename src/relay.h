// SPDX-License-Identifier: ISC
// The relay: each way on its own, as on a cable, and what the others may do to a
// way.
#pragma once

#include "command.h"
#include "ends.h"
#include "locks.h"
#include "modem.h"
#include "options.h"
#include "way.h"

int relay(End ends[2], Watch &watch, Lines &lines, const Options &opts, const Command &command);
