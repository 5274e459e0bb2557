// SPDX-License-Identifier: ISC
// What a client set on its end, looked at as its bytes cross.
#pragma once

#include "ends.h"

void settings_at_start(End ends[2]);
void look_at_line(End ends[2], int i, bool warn);
void look_at_settings(End ends[2], int i);
void tell_lifted(End ends[2], int i);
