// SPDX-License-Identifier: ISC
// A terminal's settings as numbers, through the kernel's termios2, which carries
// any speed, BOTHER's too: read into Settings, and a real port set from them.
#pragma once

#include <termios.h>

// What the client of an end set on it, as far as a cable would show it.
struct Settings {
	speed_t speed;  // output speed in baud, a custom one too; 0 unknown
	int data_bits;
	char parity;    // 'N', 'O', 'E', 'M' or 'S'
	int stop_bits;
	bool hung_up;   // B0
	bool rtscts;
	bool ixon;
	bool ixany;   // with ixon: any byte starts its output again
	bool ixoff;
	bool locked;
	bool watches_carrier;  // CLOCAL off: a carrier lost hangs it up
	// The data bits and parity its client asked, where a pseudo-terminal forgot
	// them; 0: as those above. A real port at the other end takes these.
	int data_bits_asked;
	char parity_asked;
};

bool tty_settings(int fd, Settings &s);
void tty_frame(unsigned int cflag, Settings &s);
bool tty_set_raw(int fd, const Settings &s);
