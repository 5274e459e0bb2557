// SPDX-License-Identifier: ISC
// A terminal's settings as numbers, through the kernel's termios2, which carries
// any speed, BOTHER's too: read into Settings, and a real port set from them.
#pragma once

#include "ends.h"

bool tty_settings(int fd, Settings &s);
void tty_frame(unsigned int cflag, Settings &s);
bool tty_set_raw(int fd, const Settings &s);
