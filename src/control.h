// SPDX-License-Identifier: ISC
// Faults on demand at the control socket.
#pragma once

#include <sys/types.h>

// Lets the caller's own wait loop drive a control socket: descriptors are handed out, their
// readiness comes back as flags, and requested faults are collected through the take calls.
bool control_open(const char *path, bool paced, bool command, const bool networked[2], const bool unpluggable[2]);
void control_close();
int control_listener();
int control_reader();
int control_writer();
void control_serve(bool listener_ready, bool readable, bool writable);
void control_send_answers();
long long control_take_stall(int way);
long long control_take_unplug(int way);
bool control_take_unstall();
// The answer has two parts, the returned int and the milliseconds passed back through the
// reference.
int control_take_breaks(int way, long long &ms);
bool control_take_attach(int &listener, int &conn, pid_t &attacher);
bool control_take_lines(int way, int &on, int &off);
