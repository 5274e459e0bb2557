// SPDX-License-Identifier: ISC
// The device kind of end: a real port at a path.
#pragma once

#include "ends.h"

bool device_end_open(End &end, int index, const char *path);
