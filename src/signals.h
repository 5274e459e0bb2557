// SPDX-License-Identifier: ISC
// The signals that end the relay, held and taken.
#pragma once

#include <csignal>

void hold_ending_signals();
const sigset_t *held_signals_mask();
void release_ending_signals();
int take_signal(bool &from_terminal);
void die_of(int signal);
